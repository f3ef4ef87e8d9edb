/*
 * Joins the route groups into one list for the server, in the order they are written below, moving
 * each route instead of copying it.
 */
#include "runtime/routes.h"

namespace rovuqx::runtime {

std::vector<Route> routes() {
  std::vector<Route> all;
  for (auto group :
       {template_routes, model_routes, profile_routes, flow_routes, job_routes, dialogue_routes, probe_routes,
        excerpt_routes, document_routes, chat_routes, update_routes}) {
    auto part = group();
    all.insert(all.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  return all;
}

}  // namespace rovuqx::runtime
