#include "platform/outside/glossary/glossary.h"

#include <map>
#include <string>

#include "base/json.h"
#include "base/errors.h"
#include "base/py.h"
#include "base/text.h"
#include "platform/settings/settings.h"

namespace rovuqx::glossary {

namespace {

}  // namespace

Json merge(const Json& terms) {
  if (terms.is_null()) return Json::array();
  if (!terms.is_array()) throw ValueError("术语表格式无效：应为术语条目的列表");
  Json out = Json::array();
  std::map<std::string, std::size_t> position;  // merge key -> index in out
  for (const Json& term : terms) {
    if (!term.is_object()) continue;
    const std::string source = text::strip(py::str_or_empty(term.value("source", Json())));
    const std::string target = text::strip(py::str_or_empty(term.value("target", Json())));
    if (source.empty() || target.empty()) continue;
    const bool case_sensitive = py::truthy(term.value("case_sensitive", Json(false)));
    Json entry = {{"source", source}, {"target", target}, {"case_sensitive", case_sensitive}};
    const std::string key = (case_sensitive ? "=" + source : "~" + text::casefold(source));
    auto found = position.find(key);
    if (found != position.end()) {
      out[found->second] = std::move(entry);
    } else {
      position.emplace(key, out.size());
      out.push_back(std::move(entry));
    }
  }
  return out;
}

Json merged() {
  const Json config = settings::config();
  auto found = config.find("glossary");
  return merge(found == config.end() ? Json() : *found);
}

}  // namespace rovuqx::glossary
