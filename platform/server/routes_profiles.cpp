#include "base/errors.h"
#include "code/remote_models/remote_models.h"
#include "platform/server/routes.h"

namespace rovuqx::server {

namespace {

// The page names a profile by {"id": ...}; an absent id names none.
Json profile_id(const Request& request) {
  if (!request.body.is_object()) throw ValueError("请求内容必须是 JSON 对象");
  auto found = request.body.find("id");
  return found == request.body.end() ? Json("") : *found;
}

}  // namespace

// The settings page's online profiles. Every answer carries public views only: whether a key is
// saved, never the key or its stored form.
std::vector<Route> profile_routes() {
  return {
      {"GET", "/api/api-profiles", [](const Request&) { return remote_models::profiles(); }},
      {"POST", "/api/api-profiles",
       [](const Request& request) {
         if (!request.body.is_object()) throw ValueError("请求内容必须是 JSON 对象");
         return Json{{"profile", remote_models::save_profile(request.body)}, {"profiles", remote_models::profiles()}};
       }},
      {"POST", "/api/api-profiles/select",
       [](const Request& request) { return remote_models::select_profile(profile_id(request)); }},
      {"POST", "/api/api-profiles/delete",
       [](const Request& request) { return remote_models::delete_profile(profile_id(request)); }},
  };
}

}  // namespace rovuqx::server
