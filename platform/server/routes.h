// The local server's JSON entry points, as a table of plain handlers.
//
// Each group of entry points lives in its own routes_<group>.cpp and is listed in routes.cpp.
// Handlers take the parsed request and return the JSON body of a 200 answer. A thrown
// rovuqx::Error answers with its http_status (400 for a ValueError without one, 500 otherwise)
// and the body {"error": <Chinese message>}. No HTTP library type appears here.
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

struct Route {
  std::string method;
  std::string path;  // exact match
  Handler handler;
};

// Every entry point of the server.
std::vector<Route> routes();

// The groups, one per routes_<group>.cpp.
std::vector<Route> template_routes();
std::vector<Route> model_routes();
std::vector<Route> profile_routes();
std::vector<Route> flow_routes();

}  // namespace rovuqx::server
