// The citations of a turn: the rule the system prompt states, the rendering of what the answer
// cites against the evidence that was really in the prompt, and the entries a shrinking prompt
// may drop.
#include <algorithm>
#include <set>

#include "base/py.h"
#include "base/rx.h"
#include "base/text.h"
#include "code/dialogue_worker/dialogue_worker_internal.h"

namespace rovuqx::dialogue_worker {

namespace {

constexpr const char* kUnverified = "（未核实的引文）";

}  // namespace

std::string citation_instruction(const Json& contexts, bool enabled) {
  if (!enabled) return "只依据给定资料回答，不显示引用编号。";
  auto listed = [&](bool web) {
    std::vector<std::string> labels;
    if (contexts.is_array()) {
      for (const Json& entry : contexts) {
        if ((json::get(entry, "kind") == "web") == web) labels.push_back("[" + py::str_or_empty(json::get(entry, "label")) + "]");
      }
    }
    return text::join(labels, "、");
  };
  std::vector<std::string> groups;
  for (const auto& [title, labels] : {std::pair{"本地文献：", listed(false)}, std::pair{"公开检索：", listed(true)}}) {
    if (!labels.empty()) groups.push_back(title + labels);
  }
  if (groups.empty()) return "没有提供来源。不要编造引用编号。";
  return "本次可用来源编号：" + text::join(groups, "；") +
         "。用自己的话回答问题。每个依据资料作出的判断紧跟支持它的编号，不要另列编号清单。没有证据就说明，不要另造编号或链接。"
         "题名和书目信息不能证明论文的研究结论。";
}

namespace detail {

// Keep model prose; render citations only against the retained prompt evidence.
std::string checked_citations(const std::string& text, const Json& contexts, bool enabled) {
  std::set<std::string> known;
  if (contexts.is_array()) {
    for (const Json& entry : contexts) {
      // A public source counts only with the address it was found at.
      if (json::get(entry, "kind") == "web" && json::string_or_empty(entry, "url").empty()) continue;
      known.insert(py::str_or_empty(json::get(entry, "label")));
    }
  }
  return turn_patterns().get("LINK_CITATION").sub(text, [&](const rx::Match& m) -> std::string {
    if (!enabled) return "";
    const std::string label(m.group(1));
    return known.contains(label) ? "[" + label + "]" : kUnverified;
  });
}

std::vector<std::size_t> Turn::optional_contexts() const {
  std::set<std::string> cited;
  for (const rx::Match& match : turn_patterns().get("BARE_CITATION").finditer(answer)) cited.insert(std::string(match.group(1)));
  std::vector<Json> seen;
  std::vector<std::size_t> optional;
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    const Json& entry = contexts[i];
    const Json origin = Json::array({json::get(entry, "kind"), json::get(entry, "document"), json::get(entry, "attachment")});
    const bool repeated = std::find(seen.begin(), seen.end(), origin) != seen.end();
    if (!py::truthy(json::get(entry, "selected")) && !cited.contains(py::str_or_empty(json::get(entry, "label"))) &&
        repeated) {
      optional.push_back(i);
    }
    if (!repeated) seen.push_back(origin);
  }
  std::reverse(optional.begin(), optional.end());
  return optional;
}

}  // namespace detail
}  // namespace rovuqx::dialogue_worker
