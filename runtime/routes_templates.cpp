/*
 * Serves the prompt-template settings over one path: GET reads them, POST passes the request body
 * unexamined to template_preferences, whose result becomes the answer.
 */
#include "code/template_preferences/template_preferences.h"
#include "runtime/routes.h"

namespace rovuqx::runtime {

std::vector<Route> template_routes() {
  return {
      {"GET", "/api/prompt-templates", [](const Request&) { return template_preferences::get_settings(); }},
      {"POST", "/api/prompt-templates",
       [](const Request& request) { return template_preferences::save_settings(request.body); }},
  };
}

}  // namespace rovuqx::runtime
