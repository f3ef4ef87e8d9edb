// The HTTP layer's entry-point type: a plain handler table that the server dispatches to.
//
// Handlers take the parsed request and return the JSON body of a 200 answer; a route that answers
// with a file (a page image) has a content handler instead, which returns its bytes and type. A thrown
// rovuqx::Error answers with its http_status (400 for a ValueError without one, 500 otherwise)
// and the body {"error": <Chinese message>}. No HTTP library type appears here, and the layer knows
// no module: the table is built by the runtime (runtime/routes.h) and handed to server::run.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"

namespace rovuqx::server {

struct Request {
  std::string method;                         // "GET", "POST", "DELETE"
  std::string path;                           // without the query
  std::map<std::string, std::string> query;   // decoded query parameters
  Json body;                                  // parsed JSON body; null when empty
};

using Handler = std::function<Json(const Request&)>;

// A non-JSON answer: the bytes of a file and their media type.
struct Content {
  std::string body;
  std::string type;
};
using ContentHandler = std::function<Content(const Request&)>;

struct Route {
  std::string method;
  std::string path;  // exact match
  Handler handler;
  ContentHandler content = nullptr;  // used instead of `handler` when set
};

}  // namespace rovuqx::server
