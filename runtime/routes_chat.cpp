// The page's chat turns: start one, read its status, stop it (dialogue_jobs holds the turns).
#include "code/dialogue_jobs/dialogue_jobs.h"
#include "runtime/routes.h"

namespace rovuqx::runtime {

std::vector<Route> chat_routes() {
  return {
      {"POST", "/api/chat", [](const Request& request) { return dialogue_jobs::start(request.body); }},
      {"GET", "/api/chat/status",
       [](const Request& request) {
         const auto id = request.query.find("id");
         return dialogue_jobs::status(id == request.query.end() ? Json() : Json(id->second));
       }},
      {"POST", "/api/chat/cancel",
       [](const Request& request) { return dialogue_jobs::cancel(json::get(request.body, "id")); }},
  };
}

}  // namespace rovuqx::runtime
