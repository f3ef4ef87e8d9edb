// Scripted outside modules for the planner's tests: the DOI finder and query_for of the golden
// script (the first "10.<digits>/<non-space>", trailing ".,;" dropped, lower-cased), the four
// provider ids, and paper_text's for_context as the identity.
#pragma once

#include <string>
#include <vector>

#include "base/rx.h"
#include "base/text.h"
#include "code/dialogue_lookup/dialogue_lookup.h"

namespace rovuqx::dialogue_lookup::testing {

class FakeServices : public LookupServices {
 public:
  bool has_doi(const std::string& text) const override { return doi_.search(text).has_value(); }
  Json query_for(const Json& request) const override {
    queries.push_back(request);
    const std::string question = request["question"];
    const auto m = doi_.search(question);
    return m ? text::lower(text::rstrip(m->group(), ".,;")) : question;
  }
  bool known_provider(const std::string& name) const override {
    return name == "crossref" || name == "openalex" || name == "wiki-en" || name == "wiki-zh";
  }
  Json for_context(const std::string& text) const override { return text; }
  mutable std::vector<Json> queries;

 private:
  rx::Regex doi_{R"(10\.\d{4,9}/\S+)"};
};

}  // namespace rovuqx::dialogue_lookup::testing
