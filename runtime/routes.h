// The local server's JSON entry points: the only place where the HTTP layer meets the modules.
//
// Each group of entry points lives in its own routes_<group>.cpp and is listed in routes.cpp.
#pragma once

#include <vector>

#include "platform/server/route.h"

namespace rovuqx::runtime {

using server::Request;
using server::Route;

// Every entry point of the server.
std::vector<Route> routes();

// The groups, one per routes_<group>.cpp.
std::vector<Route> template_routes();
std::vector<Route> model_routes();
std::vector<Route> profile_routes();
std::vector<Route> flow_routes();

}  // namespace rovuqx::runtime
