// Comparing our regular expressions with golden tables made by python3's `re`: the flag letters
// of a pattern and its matches in the tables' form.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/rx.h"
#include "base/text.h"

namespace rovuqx::testing {

// "i", "m", "s" in that order, as the golden scripts write re's flags.
inline std::string flag_letters(unsigned flags) {
  std::string out;
  if (flags & rx::IGNORECASE) out += 'i';
  if (flags & rx::MULTILINE) out += 'm';
  if (flags & rx::DOTALL) out += 's';
  return out;
}

// Every match of finditer as [start, end, group 1, ...] in code points, an unmatched group null.
inline Json python_matches(const rx::Regex& pattern, const std::string& subject) {
  const text::CodePointIndex index(subject);
  Json found = Json::array();
  for (const rx::Match& m : pattern.finditer(subject)) {
    Json one = Json::array({index.to_code_point(m.start()), index.to_code_point(m.end())});
    for (std::size_t g = 1; g <= m.groups(); ++g) one.push_back(m.matched(g) ? Json(std::string(m.group(g))) : Json());
    found.push_back(one);
  }
  return found;
}

// Checks a module's named patterns against a golden table {"subjects": [...], "patterns": [{"name",
// "pattern", "flags", "cases": [{"subject": <index>, "finditer": [...], "fullmatch"?: bool}]}]}:
// the same names with the same texts and flags, and Python's matches on every subject.
inline void expect_golden_patterns(const rx::PatternTable& table, const Json& golden) {
  std::set<std::string> python, ours;
  for (const Json& entry : golden["patterns"]) python.insert(entry["name"].get<std::string>());
  for (const rx::NamedPattern& p : table) {
    ours.insert(std::string(p.name));
    for (const Json& entry : golden["patterns"]) {
      if (entry["name"] != p.name) continue;
      EXPECT_EQ(entry["pattern"].get<std::string>(), p.text) << p.name;
      EXPECT_EQ(entry["flags"].get<std::string>(), flag_letters(p.flags)) << p.name;
    }
  }
  EXPECT_EQ(ours, python);
  const Json& subjects = golden["subjects"];
  for (const Json& entry : golden["patterns"]) {
    const std::string name = entry["name"];
    if (!ours.count(name)) continue;
    const rx::Regex& pattern = table.get(name);
    for (const Json& c : entry["cases"]) {
      const std::string subject = subjects[c["subject"].get<std::size_t>()];
      EXPECT_EQ(python_matches(pattern, subject), c["finditer"]) << name << " on " << json::dumps(subject);
      if (c.contains("fullmatch")) {
        EXPECT_EQ(pattern.fullmatch(subject).has_value(), c["fullmatch"].get<bool>()) << name << " on " << json::dumps(subject);
      }
    }
  }
}

}  // namespace rovuqx::testing
