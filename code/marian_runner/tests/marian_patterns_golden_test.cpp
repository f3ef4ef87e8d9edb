// Every pattern of the Marian translation against Python's answers, written by
// tools/golden_marian_runner.py.
#include <gtest/gtest.h>

#include <set>

#include "base/testing/testing.h"
#include "base/testing/rx_golden.h"
#include "base/text.h"
#include "code/marian_runner/marian_runner_internal.h"

namespace rovuqx::marian_runner {
namespace {

// The table is read once, at the first call; both tests share it by reference.
const Json& golden() {
  static const Json table = rovuqx::testing::golden("code/marian_runner/tests/golden/marian_patterns.json");
  return table;
}

TEST(MarianPatternsGolden, TheTableHoldsEveryPatternWithTheSameTextAndFlags) {
  std::set<std::string> python, ours;
  for (const Json& entry : golden()["patterns"]) python.insert(entry["name"].get<std::string>());
  for (const detail::NamedPattern& p : detail::pattern_table()) {
    ours.insert(std::string(p.name));
    for (const Json& entry : golden()["patterns"]) {
      // Names found on one side only are passed over here and caught by the comparison of the two
      // sets below.
      if (entry["name"] != p.name) continue;
      EXPECT_EQ(entry["pattern"].get<std::string>(), p.text) << p.name;
      EXPECT_EQ(entry["flags"].get<std::string>(), rovuqx::testing::flag_letters(p.flags)) << p.name;
    }
  }
  EXPECT_EQ(ours, python);
}

TEST(MarianPatternsGolden, EveryPatternMatchesWherePythonMatches) {
  const Json& subjects = golden()["subjects"];
  for (const Json& entry : golden()["patterns"]) {
    const std::string name = entry["name"];
    const rx::Regex& pattern = detail::pattern(name);
    for (const Json& c : entry["cases"]) {
      // Each case stores an index into the shared list of subjects instead of the text itself.
      const std::string subject = subjects[c["subject"].get<std::size_t>()];
      // Puts the matches into the form of the golden table, so that one comparison covers all
      // matches of a pattern on this subject, including the case of none.
      const Json found = rovuqx::testing::python_matches(pattern, subject);
      EXPECT_EQ(found, c["matches"]) << name << " on subject " << c["subject"];
    }
  }
}

}  // namespace
}  // namespace rovuqx::marian_runner
