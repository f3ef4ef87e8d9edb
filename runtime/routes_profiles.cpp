#include "base/errors.h"
#include "code/remote_models/client.h"
#include "code/remote_models/remote_models.h"
#include "runtime/routes.h"

namespace rovuqx::runtime {

namespace {

// The page names a profile by {"id": ...}; an absent id names none.
Json profile_id(const Request& request) {
  if (!request.body.is_object()) throw ValueError("请求内容必须是 JSON 对象");
  return json::get(request.body, "id", "");
}

// A member of the request's JSON object, null when absent.
const Json& field(const Request& request, const char* key) {
  if (!request.body.is_object()) throw ValueError("请求内容必须是 JSON 对象");
  return json::get(request.body, key);
}

// {"id", "kind" ("connection" when absent), "model"}: the self-test's record.
Json test_profile(const Request& request) {
  const Json kind = field(request, "kind");
  return remote_models::test_profile(
      {.profile_id = field(request, "id"), .kind = kind.is_null() ? Json("connection") : kind, .model = field(request, "model")});
}

// {"id"}: the refreshed ids, and the profiles as they now stand.
Json refresh_models(const Request& request) {
  Json ids = remote_models::models(field(request, "id"));
  return {{"models", std::move(ids)}, {"profiles", remote_models::profiles()}};
}

}  // namespace

// The settings page's online profiles. Every answer carries public views only: whether a key is
// saved, never the key or its stored form. While the store cannot be loaded every entry point
// answers 400 with the message that names the file, except the reset, which sets the damaged file
// aside and answers with the fresh, empty list.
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
      {"POST", "/api/api-profiles/reset", [](const Request&) { return remote_models::reset_profiles(); }},
      {"POST", "/api/api-profiles/test", test_profile},
      {"POST", "/api/api-profiles/models", refresh_models},
  };
}

}  // namespace rovuqx::runtime
