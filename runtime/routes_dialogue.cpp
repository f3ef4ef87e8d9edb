/*
 * Maps the page's conversation and history requests onto dialogue_vault and dialogue_recall,
 * keeping no state of its own. GET handlers take their arguments as text from the query string.
 * POST handlers first pass the body through body_of, then pick out its fields. Document paths
 * mostly go through document_of, so that a missing document reaches the stores as an empty string.
 */
#include <optional>
#include <string>

#include "base/errors.h"
#include "code/dialogue_recall/dialogue_recall.h"
#include "code/dialogue_vault/dialogue_vault.h"
#include "runtime/routes.h"

namespace rovuqx::runtime {

namespace {

// Returns a reference into the request, so the result must not outlive it. Handlers call this
// before reading any field, since indexing a const body by key needs an object.
const Json& body_of(const Request& request) {
  if (!request.body.is_object()) throw ValueError("请求格式无效");
  return request.body;
}

// A document path sent by the page: absent or null is no document; anything but text is refused.
std::string document_of(const Json& value) {
  if (value.is_null()) return "";
  if (!value.is_string()) throw ValueError("文稿路径无效");
  return value.get<std::string>();
}

// The fallback stands in only for an absent parameter: "?scope=" gives an empty string, not
// "current".
std::string query_of(const Request& request, const std::string& name, const std::string& fallback) {
  const auto it = request.query.find(name);
  return it == request.query.end() ? fallback : it->second;
}

}  // namespace

// The page's conversation (load, revision-checked save, archive, quotes) and the history page
// (list, read, delete a record or one turn, restore, copy). Refusals answer 4xx with the
// store's Chinese sentence; a stale revision answers 409.
std::vector<Route> dialogue_routes() {
  return {
      {"GET", "/api/conversation",
       [](const Request& request) { return dialogue_vault::load(query_of(request, "document", "")); }},
      {"POST", "/api/conversation",
       [](const Request& request) {
         const Json& body = body_of(request);
         // Keeps an absent key apart from an explicit null: {} passes nullopt, while {"expected":
         // null} passes an optional holding null. The contains check must come first, because
         // indexing a const object with a missing key is undefined.
         const std::optional<Json> expected = body.contains("expected") ? std::optional<Json>(body["expected"]) : std::nullopt;
         return dialogue_vault::save(document_of(json::get(body, "document")), json::get(body, "messages"), expected);
       }},
      {"POST", "/api/conversation/archive",
       [](const Request& request) {
         const Json& body = body_of(request);
         return dialogue_vault::archive(document_of(json::get(body, "document")), json::get(body, "messages"));
       }},
      {"POST", "/api/conversation/quotes",
       [](const Request& request) {
         return Json{{"quotes", dialogue_vault::question_quotes(json::get(body_of(request), "quotes"))}};
       }},
      {"GET", "/api/history",
       [](const Request& request) {
         return dialogue_recall::list_history(query_of(request, "document", ""), query_of(request, "scope", "current"),
                                              query_of(request, "kind", "all"));
       }},
      {"GET", "/api/history/item",
       [](const Request& request) {
         const auto id = request.query.find("id");
         // A missing id is passed as null, a given one as a JSON string even when it is all
         // digits.
         return dialogue_recall::get_item(id == request.query.end() ? Json() : Json(id->second));
       }},
      {"POST", "/api/history/delete",
       [](const Request& request) {
         const Json& body = body_of(request);
         return dialogue_recall::delete_record(json::get(body, "id"), json::get(body, "expected"));
       }},
      {"POST", "/api/history/delete-turn",
       [](const Request& request) {
         const Json& body = body_of(request);
         return dialogue_recall::delete_turn(document_of(json::get(body, "document")), json::get(body, "start"),
                                             json::get(body, "expected"));
       }},
      {"POST", "/api/history/restore",
       [](const Request& request) {
         const Json& body = body_of(request);
         const Json& document = json::get(body, "document");
         // Null is tested before document_of, which would turn it into an empty string: null gives
         // nullopt, "" gives an optional holding "".
         return dialogue_recall::restore(json::get(body, "id"),
                                         document.is_null() ? std::nullopt : std::optional<std::string>(document_of(document)));
       }},
      {"POST", "/api/history/copy",
       [](const Request& request) {
         const Json& body = body_of(request);
         // The document is handed over as raw JSON, without document_of, so null and an empty
         // string stay distinct.
         return dialogue_recall::copy_to_document(json::get(body, "id"), json::get(body, "document"));
       }},
  };
}

}  // namespace rovuqx::runtime
