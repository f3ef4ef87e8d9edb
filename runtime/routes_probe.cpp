#include "base/errors.h"
#include "code/rendition_probe/rendition_probe.h"
#include "runtime/routes.h"

namespace rovuqx::runtime {

namespace {

std::string trial_id(const Json& value) {
  if (!value.is_string()) throw ValueError("试译不存在或所属窗口已关闭", 404);
  return value.get<std::string>();
}

}  // namespace

// The trial translation: start one (the paragraph, its context, the stage, the model choice and
// unsaved template edits), read its public view, cancel it.
std::vector<Route> probe_routes() {
  return {
      {"POST", "/api/translation-tests", [](const Request& request) { return rendition_probe::start(request.body); }},
      {"GET", "/api/translation-tests/status",
       [](const Request& request) {
         const auto id = request.query.find("id");
         return rendition_probe::status(trial_id(id == request.query.end() ? Json() : Json(id->second)));
       }},
      {"POST", "/api/translation-tests/cancel",
       [](const Request& request) { return rendition_probe::cancel(trial_id(json::get(request.body, "id"))); }},
  };
}

}  // namespace rovuqx::runtime
