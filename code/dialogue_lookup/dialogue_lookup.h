// Public lookup planning for a chat turn: whether a question is looked up publicly, with which short
// public query and which providers, and the removal of the open paper from the found sources.
//
// plan_lookup honours an explicit refusal of going online, builds a direct plan from a question that
// itself asks for a search (or from the open paper's terms), asks the chat model for a compact JSON
// decision when the turn has context, and keeps the direct plan when the model declines, fails or
// drifts away from it. Only a query that passes safe_query ever becomes a plan: the direct plan,
// the DOI shortcut and the model's proposal all go through it.
//
// What the planner borrows from the outside lookup and paper_text modules is one interface,
// LookupServices; default_services() is those modules themselves, and tests hand in their own. Patterns are built once and read-only; every
// function is pure apart from the services and the model callback and may run on any thread.
//
// Errors: ValueError with the Chinese sentence for a bad model decision ("检索决策格式有误",
// "未指定可用的检索源", "没有可用的公开检索词或来源"); absorbed for a question that asks for a
// search, passed on otherwise. Errors of the services pass through.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace rovuqx::dialogue_lookup {

// What the planner borrows from the outside modules.
class LookupServices {
 public:
  virtual ~LookupServices() = default;
  // net_lookup: does the text contain a DOI anywhere.
  virtual bool has_doi(const std::string& text) const = 0;
  // net_lookup: the query of a request mapping; for a DOI question, that DOI in normalised form.
  virtual Json query_for(const Json& request) const = 0;
  // net_lookup: is `name` one of its provider ids.
  virtual bool known_provider(const std::string& name) const = 0;
  // paper_text: a text prepared as model context.
  virtual Json for_context(const std::string& text) const = 0;
};

// net_lookup's DOI pattern, query_for and PROVIDERS, and paper_text's for_context. Stateless.
const LookupServices& default_services();

// A public lookup: a short query (or a DOI) and provider ids in order of preference.
struct LookupPlan {
  std::string query;
  std::vector<std::string> providers;
  bool operator==(const LookupPlan&) const = default;
};

// The model callback: the two chat messages in, the reply (normally text) out.
using Generate = std::function<Json(const Json& messages)>;

extern const std::string DECISION_PROMPT;

// The found sources only, no answer of the model.
bool results_only(const std::string& question);
// The question itself asks for a public lookup (an explicit refusal of going online wins).
bool explicit_lookup(const std::string& question);

// The plan for a chat turn with automatic lookup, or none. `job` is the chat request ("question",
// "history", "article"), `contexts` its evidence entries (the first 3 "excerpt"s are read).
std::optional<LookupPlan> plan_lookup(const Json& job, const Json& contexts, const Generate& generate,
                                      const LookupServices& services = default_services());

// The query of a turn whose lookup mode names the sources ("literature", "reference", "both"):
// net_lookup's query of the request when the question is no search request and that query is
// safe; otherwise the topic the search request names (or, for an academic one, the open paper's
// terms). "" when no safe query can be made.
std::string explicit_query(const Json& job, const LookupServices& services = default_services());

// The found sources without the open paper, for a question about related or other literature;
// `rows` unchanged otherwise.
Json exclude_current_paper(const Json& job, const Json& rows,
                           const LookupServices& services = default_services());

// Building blocks, public for the chat turn and the tests.
std::string keywords(const std::string& text, std::size_t limit);
bool safe_query(const Json& value);
std::string topic_from_question(const std::string& question,
                                const LookupServices& services = default_services());
std::string front(const std::string& article);
std::string paper_title(const std::string& head);
std::string paper_terms(const std::string& article);
std::string title_key(const std::string& text);

}  // namespace rovuqx::dialogue_lookup
