// The planner's outside modules as they are: the public lookup client and the paper text helper.
#include "code/dialogue_lookup/dialogue_lookup.h"
#include "platform/outside/net_lookup/net_lookup.h"
#include "platform/outside/paper_text/paper_text.h"

namespace rovuqx::dialogue_lookup {

namespace {

class OutsideServices final : public LookupServices {
 public:
  bool has_doi(const std::string& text) const override { return net_lookup::has_doi(text); }
  Json query_for(const Json& request) const override { return net_lookup::query_for(request); }
  bool known_provider(const std::string& name) const override { return net_lookup::is_provider(name); }
  Json for_context(const std::string& text) const override { return paper_text::for_context(text); }
};

}  // namespace

const LookupServices& default_services() {
  static const OutsideServices services;
  return services;
}

}  // namespace rovuqx::dialogue_lookup
