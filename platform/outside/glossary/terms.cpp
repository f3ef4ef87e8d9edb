// The task's term list with the built-in entries, and keep-marker protection of its terms.
#include <algorithm>
#include <cstdio>

#include "base/errors.h"
#include "base/py.h"
#include "base/rx.h"
#include "base/text.h"
#include "platform/outside/glossary/glossary.h"

namespace rovuqx::glossary {
namespace {

// Renderings of operations-research terms that a translation should not vary.
const Json& defaults() {
  static const Json entries = Json::parse(R"([
    {"source": "ambiguity set", "target": "模糊集", "case_sensitive": false},
    {"source": "chance constraint", "target": "机会约束", "case_sensitive": false}
  ])");
  return entries;
}

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The marker form the engine's keep markers use, so that one restoration resolves every atom.
std::string marker(std::size_t index) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "ROVUKEEP%06zuEND", index);
  return buffer;
}

std::string field(const Json& entry, const char* key) {
  const auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : py::str(*it);
}

}  // namespace

Json with_defaults(const Json& glossary) {
  Json out = merge(glossary);
  for (const Json& entry : defaults()) {
    const std::string key = text::casefold(entry["source"].get<std::string>());
    const bool present = std::any_of(
        out.begin(), out.end(), [&](const Json& e) { return text::casefold(e["source"].get<std::string>()) == key; });
    if (!present) out.push_back(entry);
  }
  return out;
}

std::string protect_terms(std::string_view text, std::vector<std::string>& saved, const Json& terms) {
  if (terms.is_null()) return std::string(text);
  if (!terms.is_array()) throw ValueError("术语表格式无效：应为术语条目的列表");
  struct Term {
    std::string source, target;
    bool case_sensitive;
  };
  std::vector<Term> list;
  for (const Json& entry : terms) {
    if (!entry.is_object()) continue;
    Term term{field(entry, "source"), field(entry, "target"), py::truthy(entry.value("case_sensitive", Json(false)))};
    if (!term.source.empty() && !term.target.empty()) list.push_back(std::move(term));
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const Term& a, const Term& b) { return a.source.size() > b.source.size(); });
  // Existing markers come first in the alternation, so no term is found inside one.
  std::string pattern = R"((ROVUKEEP\d{6,}END))";
  for (const Term& term : list) {
    pattern += "|(";
    if (!term.case_sensitive) pattern += "(?i:";
    if (ascii_alnum(term.source.front())) pattern += R"((?<!\w))";
    pattern += rx::escape(term.source);
    if (ascii_alnum(term.source.back())) pattern += R"((?!\w))";
    if (!term.case_sensitive) pattern += ")";
    pattern += ")";
  }
  if (list.empty()) return std::string(text);
  const rx::Regex compiled(pattern);
  return compiled.sub(text, [&](const rx::Match& m) {
    if (m.matched(1)) return std::string(m.group());
    for (std::size_t g = 2; g <= m.groups(); ++g) {
      if (!m.matched(g)) continue;
      saved.push_back(list[g - 2].target);
      return marker(saved.size() - 1);
    }
    return std::string(m.group());
  });
}

}  // namespace rovuqx::glossary
