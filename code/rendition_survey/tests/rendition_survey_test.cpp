/*
 * Pins the survey's behaviour with tables of literal inputs, first for each text helper in detail
 * and then for scan_untranslated() over small hand-built units. The helper tests fix the
 * thresholds and exemptions that the scan relies on, so a changed limit shows up there before it
 * shows as a changed finding. The scan tests check the reasons, their order and how failure
 * records find their unit.
 */
#include "code/rendition_survey/rendition_survey.h"

#include <gtest/gtest.h>

#include "base/hash.h"

namespace rovuqx::rendition_survey {
namespace {

using paper_translation::Unit;

// A replaced link leaves one space beside those already around it, hence the three spaces in "Mail
// now". The kept cases are a label that differs from its mailto address, an ordinary anchor and an
// image.
TEST(IdentityLinks, DropsLinksThatOnlyCarryAnIdentity) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"Mail [jan@uni.edu](mailto:jan@uni.edu) now", "Mail   now"},
      {"[https://example.org](https://example.org)", " "},
      {"[example\\.org](https://example.org)", " "},
      {"[www.uni.edu/lab](http://www.uni.edu/lab)", " "},
      {"[JAN@UNI.EDU](<mailto:jan@uni.edu>)", " "},
      {"[Jan Holm](mailto:jan@uni.edu)", "[Jan Holm](mailto:jan@uni.edu)"},
      {"see [the appendix](#appendix)", "see [the appendix](#appendix)"},
      {"![example.org](a.png)", "![example.org](a.png)"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::identity_links(c.text), c.expected) << c.text;
}

// The first two rows differ mainly in the heading flag: as body text the brackets and KKT go, as a
// heading they stay. max_flow goes in both, and in the heading its full stop is left behind.
TEST(View, KeepsTheVisibleProse) {
  struct Case {
    const char* text;
    bool heading;
    const char* expected;
  };
  const Case cases[] = {
      {"The (SAA) method \"quoted\" uses KKT and max_flow  here.", false, "The method uses and here."},
      {"The (SAA) method uses KKT and max_flow.", true, "The (SAA) method uses KKT and ."},
      {"$x$ [a@b.org](mailto:a@b.org) $$y$$", false, ""},
      {"", false, ""},
      {"  Tabs\t\tand   spaces \n next ", false, "Tabs and spaces \n next"},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::view(c.text, c.heading), c.expected) << c.text;
}

TEST(NameLine, RecognisesAuthorLinesWithAffiliationMarks) {
  struct Case {
    std::string line;
    bool heading;
    bool expected;
  };
  // Two names are needed. "J. Smith, K. Lee" reaches two because initials are neutral, a lone
  // "Smith" stops at one, "The" is a common word, and "la" is not a listed particle, so its lower
  // case rejects the Cruz line. Numeric marks fail because the pattern takes only letters and
  // symbols.
  const Case cases[] = {
      {"Jan van der Berg<sup>a</sup> and Ida Holm<sup>b</sup>", false, true},
      {"J. Smith<sup>a</sup>, K. Lee<sup>b</sup>", false, true},
      {"J. Smith<sup>1</sup>, K. Lee<sup>2</sup>", false, false},
      {"J. Smith, K. Lee", false, false},
      {"Ana de la Cruz<sup>a</sup>", false, false},
      {"Smith<sup>a</sup>", false, false},
      {"The Smith<sup>a</sup> Lee", false, false},
      {"Jan Holm<sup>a</sup> and Ida Berg<sup>b</sup>", true, false},
      {"Ł ukasz Nowak<sup>a</sup>, Anna Kowalska<sup>b</sup>", false, true},
      {"J ohn Nowak<sup>a</sup>, Anna Kowalska<sup>b</sup>", false, false},
      {"", false, false},
      // "Jan Holm" + the mark's space + " Ida Berg " + a 581-letter name: 600 visible characters pass.
      {"Jan Holm<sup>*</sup> Ida Berg Z" + std::string(580, 'a'), false, true},
      {"Jan Holm<sup>*</sup> Ida Berg Z" + std::string(581, 'a'), false, false},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::name_line(c.line, c.heading), c.expected) << c.line.substr(0, 60);
}

TEST(StrongResidue, FindsCopiedRunsOfEnglish) {
  const std::string source =
      "The model of the supply chain is solved by the master problem in Department of Industrial Engineering.";
  struct Case {
    std::string target;
    bool heading;
    std::string expected;
  };
  // Rows sit on both sides of each limit. In the orchard row only "the", "of" and "the" occur in
  // the source, 3 of 7 or about 0.43, below the 0.7 share. The heading row passes with three words
  // where body text would need six.
  const Case cases[] = {
      {"我们：the model of the supply chain is solved。", false, "the model of the supply chain is solved"},
      {"我们：model supply chain solved master。", false, ""},                       // five ordinary words
      {"我们：supply chain solved industrial engineering department。", false, ""},  // six, no common one
      {"the model of, the supply chain, is solved", false, ""},  // commas split the run into short ones
      {"The Department of Industrial Engineering and Management", false, ""},
      {"model supply chain", true, "model supply chain"},
      {"monte carlo", false, ""},
      {"the apples of the orchard are sweet", false, ""},  // not in the source
      {"", false, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::strong_residue(source, c.target, c.heading), c.expected) << c.target;
  // With an empty source no word can be shared, so the share is 0 of 6 and even fluent English is
  // not reported as copied.
  EXPECT_EQ(detail::strong_residue("", "the model of the supply chain", false), "");
  const std::string long_run(300, 'x');
  // The run is 315 characters long (7 + 300 + 8) and copied whole, so it is reported and then cut
  // to 240.
  const std::string copied = "the of " + long_run + " a b c d";
  EXPECT_EQ(detail::strong_residue(copied, copied, false).size(), 240u);
}

Unit unit(std::int64_t index, std::string source, std::string kind = "prose") {
  // Braced initialisers are evaluated left to right, so the size is read before source is moved
  // from. Swapping those fields would measure a moved-from string.
  return {index, 0, static_cast<std::int64_t>(source.size()), std::move(source), "", std::move(kind)};
}

// Each unit stands for one path through the scan. Units 5 and 6 are skipped by kind, 7 as author
// names, 8 as a contact line, 9 as an acronym heading and 12 as blank; 11 is properly translated.
// The other six must be reported in unit order.
TEST(ScanUntranslated, FlagsEachReasonInUnitOrder) {
  const std::string prose = "We study the supply chain of the retailer under uncertain demand.";
  const std::vector<Unit> units = {
      unit(0, "# Introduction", "heading"),
      unit(1, prose),
      unit(2, "We show that the bound is tight for every instance."),
      unit(3, "The model is solved by the master problem in each iteration of the method."),
      unit(4, "The proposed method reduces the cost of the retailer."),
      unit(5, "\n\n", "gap"),
      unit(6, "References list", "reference"),
      unit(7, "Jan Holm<sup>a</sup> and Ida Berg<sup>b</sup>"),
      unit(8, "Contact: [jan@uni.edu](mailto:jan@uni.edu)"),
      unit(9, "## KKT", "heading"),
      unit(10, "## CONCLUSIONS", "heading"),
      unit(11, "Our results hold for every retailer."),
      unit(12, "   "),
  };
  // Unit 1 differs from its source only in whitespace, unit 2 is reworded but still English, and
  // unit 3 has Chinese around a copied clause, so only the run test can catch it.
  const std::map<std::int64_t, std::string> translations = {
      {1, "We  study the supply chain\nof the retailer under uncertain demand."},
      {2, "We prove that the bound is tight everywhere."},
      {3, "在每次迭代中，the model is solved by the master problem 求解。"},
      {11, "我们的结果对每个零售商成立。"},
  };
  // Block 5 points at index 4, and its source text is hashed to confirm the match. The string and
  // the record with block "x" give no index and must be ignored without an error.
  const Json failures = Json::array({{{"block", 5}, {"source", units[4].source}}, "not a record", {{"block", "x"}}});
  const Json findings = scan_untranslated(units, translations, failures);
  std::vector<std::pair<std::int64_t, std::string>> got;
  for (const Json& f : findings) got.emplace_back(f["index"].get<std::int64_t>(), f["reason"].get<std::string>());
  EXPECT_EQ(got, (std::vector<std::pair<std::int64_t, std::string>>{{0, "missing"},
                                                                    {1, "unchanged_english"},
                                                                    {2, "no_chinese"},
                                                                    {3, "english_sentence"},
                                                                    {4, "primary_failed"},
                                                                    {10, "missing"}}));
  EXPECT_EQ(findings[0], (Json{{"index", 0},
                               {"source_sha256", hash::sha256_hex("# Introduction")},
                               {"reason", "missing"},
                               {"evidence", "源单元尚无已接受译文"}}));
  // The double space is folded but the line break stays, because evidence comes from view(), while
  // the comparison that found the unit folds all whitespace.
  EXPECT_EQ(findings[1]["evidence"], "We study the supply chain\nof the retailer under uncertain demand.");
  EXPECT_EQ(findings[3]["evidence"], "the model is solved by the master problem");
  // Six findings less the two units named as metadata, 0 and 10, leave four.
  EXPECT_EQ(scan_untranslated(units, translations, failures, {.metadata_indices = {0, 10}}).size(), 4u);
  const std::map<std::int64_t, std::string> translated = {{4, "所提方法降低了零售商的成本。"}};
  EXPECT_EQ(scan_untranslated({units[4]}, translated, failures), Json::array())
      << "a failed unit whose accepted text reads as Chinese is not flagged";
  // No units gives an empty array, not null, so callers can loop over the result directly.
  EXPECT_EQ(scan_untranslated({}, {}), Json::array());
}

TEST(ScanUntranslated, AlignsFailureRecordsBySourceDigest) {
  const std::string moved = "The retailer orders stock before demand is known.";
  // Units 0 and 2 share their text, and so their digest, on purpose; only unit 1 can be found by
  // digest alone.
  const std::vector<Unit> units = {unit(0, "We study the problem of the retailer."), unit(1, moved),
                                   unit(2, "We study the problem of the retailer.")};
  const std::map<std::int64_t, std::string> none;
  const auto reasons = [&](const Json& failures) {
    std::vector<std::string> out;
    for (const Json& f : scan_untranslated(units, none, failures)) out.push_back(f["reason"].get<std::string>());
    return out;
  };
  // The record names index 0 but carries the digest of unit 1, so the mark has to move from the
  // first unit to the second.
  EXPECT_EQ(reasons(Json::array({{{"index", 0}, {"source_sha256", hash::sha256_hex(moved)}}})),
            (std::vector<std::string>{"missing", "primary_failed", "missing"}))
      << "re-aligned to the one unit that now holds the source";
  // The digest disagrees with unit 1 and fits both 0 and 2. Choosing either would be a guess, so
  // all three stay "missing".
  EXPECT_EQ(reasons(Json::array({{{"index", 1}, {"source_sha256", hash::sha256_hex(units[0].source)}}})),
            (std::vector<std::string>{"missing", "missing", "missing"}))
      << "two units share that source: the record marks none";
  // Block 3 becomes index 2. With no digest to compare, the position alone decides, even though
  // unit 0 has the same text.
  EXPECT_EQ(reasons(Json::array({{{"block", 3}}})), (std::vector<std::string>{"missing", "missing", "primary_failed"}))
      << "a record without identity marks the unit at its index";
}

}  // namespace
}  // namespace rovuqx::rendition_survey
