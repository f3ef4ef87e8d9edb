// Comparing our regular expressions with golden tables made by python3's `re`: the flag letters
// of a pattern and its matches in the tables' form.
#pragma once

#include <string>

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

}  // namespace rovuqx::testing
