#include "base/errors.h"
#include "code/excerpt_rendition/excerpt_rendition.h"
#include "runtime/routes.h"

namespace rovuqx::runtime {

// The translation of a passage selected in a document: start one (the document, the passage, its
// page and the route choice), read its public view, cancel it.
std::vector<Route> excerpt_routes() {
  return {
      {"POST", "/api/selection-translations",
       [](const Request& request) {
         const Json& body = request.body;
         if (!body.is_object()) throw ValueError("选区翻译请求格式无效", 400);
         return excerpt_rendition::start(json::get(body, "document", ""), json::get(body, "text"), body);
       }},
      {"GET", "/api/selection-translations/status",
       [](const Request& request) {
         const auto id = request.query.find("id");
         return excerpt_rendition::status(id == request.query.end() ? Json() : Json(id->second));
       }},
      {"POST", "/api/selection-translations/cancel",
       [](const Request& request) { return excerpt_rendition::cancel(json::get(request.body, "id")); }},
  };
}

}  // namespace rovuqx::runtime
