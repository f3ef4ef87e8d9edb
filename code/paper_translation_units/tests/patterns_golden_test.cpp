// Every pattern of the paper translation and the pure operations built on them against Python's
// answers, written by tools/golden_paper_translation.py.
#include <gtest/gtest.h>

#include <set>

#include "base/testing/testing.h"
#include "base/testing/rx_golden.h"
#include "base/text.h"
#include "code/paper_translation_units/paper_translation_units.h"
#include "code/paper_translation_units/paper_translation_units_internal.h"

namespace rovuqx::paper_translation {
namespace {

// Loaded on first use and shared by the tests. Handing out a reference to one object also matters
// for the search below, where begin() and end() come from separate calls and must belong to the
// same array.
const Json& golden() {
  static const Json table = testing::golden("code/paper_translation_units/tests/golden/paper_translation.json");
  return table;
}

// Builds a list of pairs instead of comparing tallies, because Tally's equality ignores order. The
// texts "a", "b", "a" become [["a",2],["b",1]], so a change in the order of first occurrence fails
// too.
Json counts(const Tally& tally) {
  Json out = Json::array();
  for (const std::string& item : tally.order()) out.push_back(Json::array({item, tally.count(item)}));
  return out;
}

// The comparison runs both ways: the loop finds patterns that the golden table lacks or holds
// differently, and the final set comparison finds names that exist only in the golden table.
TEST(PatternsGolden, TheTableHoldsEveryPatternWithTheSameTextAndFlags) {
  std::set<std::string> python;
  for (const Json& entry : golden()["patterns"]) python.insert(entry["name"].get<std::string>());
  std::set<std::string> ours;
  for (const detail::NamedPattern& p : detail::pattern_table()) {
    ours.insert(std::string(p.name));
    const auto it = std::find_if(golden()["patterns"].begin(), golden()["patterns"].end(),
                                 [&](const Json& e) { return e["name"] == p.name; });
    // Has to stop the test, not merely record a failure, since the next lines dereference the
    // iterator.
    ASSERT_NE(it, golden()["patterns"].end()) << p.name;
    EXPECT_EQ((*it)["pattern"].get<std::string>(), p.text) << p.name;
    EXPECT_EQ((*it)["flags"].get<std::string>(), rovuqx::testing::flag_letters(p.flags)) << p.name;
  }
  EXPECT_EQ(ours, python);
}

TEST(PatternsGolden, EveryPatternMatchesWherePythonMatches) {
  const Json& subjects = golden()["subjects"];
  for (const Json& entry : golden()["patterns"]) {
    const std::string name = entry["name"];
    const rx::Regex& pattern = detail::pattern(name);
    for (const Json& c : entry["cases"]) {
      // Cases refer to their subject by its index in one shared list, so several patterns can be
      // tried on the same text.
      const std::string subject = subjects[c["subject"].get<std::size_t>()];
      const Json found = rovuqx::testing::python_matches(pattern, subject);
      EXPECT_EQ(found, c["finditer"]) << name << " on " << json::dumps(subject);
      // The keys "match" and "fullmatch" are optional, and a case without them checks the search
      // results alone.
      if (c.contains("match")) {
        const auto m = pattern.match(subject);
        // The match end is a byte offset while Python counts characters, hence the conversion:
        // after "中文" byte 6 is code point 2. No match becomes a JSON null.
        EXPECT_EQ(m ? Json(text::CodePointIndex(subject).to_code_point(m->end())) : Json(), c["match"])
            << name << " on " << json::dumps(subject);
      }
      if (c.contains("fullmatch")) {
        EXPECT_EQ(pattern.fullmatch(subject).has_value(), c["fullmatch"].get<bool>())
            << name << " on " << json::dumps(subject);
      }
    }
  }
}

TEST(PatternsGolden, DecimalNormalisationMatchesPythonDecimal) {
  for (const Json& c : golden()["decimal"]) {
    // A text that is no decimal number gives no value, which is compared as null, so rejections
    // are checked as well as results.
    const auto value = detail::normalize_decimal(c["text"].get<std::string>());
    EXPECT_EQ(value ? Json(*value) : Json(), c["value"]) << c["text"];
  }
}

// The views are checked on the same text because they depend on one another: ordinary(), for one,
// is empty for an affiliation block, so a failure there is easier to place with the affiliation
// result beside it.
TEST(PatternsGolden, ProseViewsWordsNumbersAndFormulaBodiesMatchPython) {
  for (const Json& c : golden()["prose"]) {
    const std::string text = c["text"];
    EXPECT_EQ(raw_prose(text), c["raw_prose"].get<std::string>()) << json::dumps(text);
    EXPECT_EQ(prose(text), c["prose"].get<std::string>()) << json::dumps(text);
    EXPECT_EQ(Json(ordinary(text)), c["ordinary"]) << json::dumps(text);
    EXPECT_EQ(detail::affiliation_identity(text), c["affiliation"].get<bool>()) << json::dumps(text);
    EXPECT_EQ(counts(detail::atoms(text)), c["atoms"]) << json::dumps(text);
  }
  for (const Json& c : golden()["numbers"])
    EXPECT_EQ(counts(detail::numbers(c["text"].get<std::string>())), c["counts"]) << json::dumps(c["text"]);
}

TEST(PatternsGolden, ContactLinesAndTermsMatchPython) {
  for (const Json& c : golden()["contact"]) {
    const auto line = contact_identity_translation(c["text"].get<std::string>());
    // Null stands for a text that is no pure contact line.
    EXPECT_EQ(line ? Json(*line) : Json(), c["line"]) << json::dumps(c["text"]);
  }
  // Each case brings its own glossary, so overridden targets are compared along with the built-in
  // ones, and the order of the found terms counts.
  for (const Json& c : golden()["terms"])
    EXPECT_EQ(technical_terms(c["text"].get<std::string>(), c["glossary"]), c["terms"])
        << json::dumps(c["text"]) << " " << json::dumps(c["glossary"]);
}

TEST(PatternsGolden, PlansMatchPython) {
  for (const Json& c : golden()["plan"]) {
    const std::string text = c["text"];
    Json units = Json::array();
    // Index and source are left out of the comparison: the first is the position in the list, and
    // the second follows from the two offsets. Both are checked directly in the tests of the unit
    // plan.
    for (const Unit& unit : plan(text, c["limit"].get<std::int64_t>()))
      units.push_back(Json::array({unit.start, unit.end, unit.section, unit.kind}));
    EXPECT_EQ(units, c["units"]) << json::dumps(text) << " limit " << c["limit"];
  }
}

}  // namespace
}  // namespace rovuqx::paper_translation
