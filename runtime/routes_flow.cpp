#include "base/errors.h"
#include "code/flow_preferences/flow_preferences.h"
#include "runtime/routes.h"

namespace rovuqx::runtime {

// The model-step settings page: the page model with its revision, and the revision-checked save
// (a stale revision answers 409, a rejected choice 400).
std::vector<Route> flow_routes() {
  return {
      {"GET", "/api/model-steps", [](const Request&) { return flow_preferences::describe(); }},
      {"POST", "/api/model-steps",
       [](const Request& request) {
         if (!request.body.is_object()) throw ValueError("模型步骤设置格式无效");
         return flow_preferences::save(request.body);
       }},
  };
}

}  // namespace rovuqx::runtime
