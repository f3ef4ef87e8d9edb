#include <gtest/gtest.h>

#include "code/title_page_reader/tests/fixture.h"

namespace rovuqx::title_page_reader {
namespace {

using detail::masthead;
using detail::nearby_rows;
using detail::pointers;
using detail::side_fields;
using testing::span;

// One span per row, 12 points apart, in order.
Json sidebar(const std::vector<std::string>& rows) {
  std::vector<Span> spans;
  for (std::size_t i = 0; i < rows.size(); ++i) spans.push_back(span(rows[i], 20, 300 + 12.0 * i, 7));
  return side_fields(nearby_rows(pointers(spans)));
}

TEST(TitlePageSidebar, LabelsValuesAndContinuations) {
  EXPECT_EQ(sidebar({"Received: 3 May 2020", "Accepted: 9 June", "2021"}),
            Json::parse(R"({"Received": "3 May 2020", "Accepted": "9 June 2021"})"));
  EXPECT_EQ(sidebar({"Revised:", "4 July 2020"}), Json::parse(R"({"Revised": "4 July 2020"})"));
  EXPECT_EQ(sidebar({"Area of Review: Opti-", "mization"}), Json::parse(R"({"Area of Review": "Opti-mization"})"));
  EXPECT_EQ(sidebar({"Copyright: \u00A9 2021 The Au\u00AD", "thors"}),
            Json::parse(R"({"Copyright": "© 2021 The Authors"})"));
  EXPECT_EQ(sidebar({"https://doi.org/10.1287/opre.2021.1", "https://doi.org/10.1000/second"}),
            Json::parse(R"({"DOI": "https://doi.org/10.1000/second"})"));
  EXPECT_EQ(sidebar({"Published Online in Articles in Advance: 1 May", "RECEIVED: x", "Received: y"}),
            Json::parse(R"({"Published Online in Articles in Advance": "1 May", "RECEIVED": "x", "Received": "y"})"));
  EXPECT_EQ(sidebar({}), Json::object());
}

TEST(TitlePageSidebar, RowsOutsideAnEntryAreUncertain) {
  for (const std::vector<std::string>& rows :
       std::vector<std::vector<std::string>>{{"Funded by someone"},
                                             {"https://doi.org/10.1287/opre.2021.1", "continued"},
                                             {"Received: 1 May", "Received: 2 May"},
                                             {"https://doi.org/10.12/short"}})
    EXPECT_THROW(sidebar(rows), UncertainLayout) << rows.front();
}

// A masthead band: page 792 high, abstract heading at 300, so the band ends at 158.4.
struct Mast {
  std::vector<Span> spans;
  Mast& add(std::string_view text, double x, double y, double size = 8) {
    spans.push_back(span(text, x, y, size));
    return *this;
  }
  std::vector<std::string> read() const { return masthead(pointers(spans), 792, 300); }
};

TEST(TitlePageMasthead, NameIssueIssnAndLink) {
  Mast m;
  m.add("Operations Research", 50, 60, 14)
      .add("Vol. 68, No. 1, pp. 1\u201320", 50, 72)
      .add("ISSN 0030-364X (print), ISSN 1526-5463 (online)", 50, 90)
      .add("https://pubsonline.example.org/journal/opre", 400, 91);
  EXPECT_EQ(m.read(), (std::vector<std::string>{"Operations Research", "Vol. 68, No. 1, pp. 1\u201320",
                                                "ISSN 0030-364X (print), ISSN 1526-5463 (online)",
                                                "https://pubsonline.example.org/journal/opre"}));
}

TEST(TitlePageMasthead, EdgeCases) {
  // No ISSN, or "eISSN" only: nothing.
  EXPECT_TRUE(Mast().add("Journal of Things", 50, 60, 14).read().empty());
  EXPECT_TRUE(Mast().add("eISSN 1234-5678", 50, 90).read().empty());
  EXPECT_EQ(Mast().add("issn 2345-6789", 50, 90).read(), (std::vector<std::string>{"issn 2345-6789"}));
  EXPECT_EQ(Mast().add("ISSN: 1234-567X", 50, 90).read(), (std::vector<std::string>{"ISSN: 1234-567X"}));
  // The band ends at 158.4 (0.2 x 792 < 0.65 x 300): a line on the limit is out.
  EXPECT_TRUE(Mast().add("ISSN 1234-5678", 50, 158.4).read().empty());
  EXPECT_EQ(masthead(pointers(Mast().add("ISSN 1234-5678", 50, 129.9).spans), 792, 200).size(), 1u);
  EXPECT_TRUE(masthead(pointers(Mast().add("ISSN 1234-5678", 50, 130).spans), 792, 200).empty());
  // Two names compete: none is given; the page line stays.
  EXPECT_EQ(Mast()
                .add("Journal One", 50, 70, 14)
                .add("Journal Two", 50, 80, 14)
                .add("pp. 4-9", 50, 85)
                .add("ISSN 1234-5678", 50, 90)
                .read(),
            (std::vector<std::string>{"pp. 4-9", "ISSN 1234-5678"}));
  // Reach above the anchor: at size 4 it is 22 points (4.5 x 4 = 18 is less).
  EXPECT_EQ(Mast().add("pp. 1-2", 50, 68.1, 4).add("ISSN 1234-5678", 50, 90, 4).read().size(), 2u);
  EXPECT_EQ(Mast().add("pp. 1-2", 50, 68, 4).add("ISSN 1234-5678", 50, 90, 4).read().size(), 1u);
  // Neither edge aligned within max(2 x size, 10): ignored even with pages.
  EXPECT_EQ(Mast().add("pp. 1-2", 300, 80).add("ISSN 1234-5678", 50, 90).read().size(), 1u);
  // A gap of exactly 2.5 sizes keeps one line; a little more splits it.
  const double end = 50 + 14 * 4;  // "ISSN 1234-5678" is 14 characters of 4 points
  EXPECT_EQ(Mast().add("ISSN 1234-5678", 50, 90).add("x", end + 20, 90).read(),
            (std::vector<std::string>{"ISSN 1234-5678 x"}));
  EXPECT_EQ(Mast().add("ISSN 1234-5678", 50, 90).add("x", end + 20.01, 90).read(),
            (std::vector<std::string>{"ISSN 1234-5678"}));
  // A link three sizes above the anchor is not level with it; repeated ISSN lines appear once.
  EXPECT_EQ(Mast().add("https://x.example/journals/abc", 300, 66).add("ISSN 1234-5678", 50, 90).read().size(), 1u);
  EXPECT_EQ(Mast().add("ISSN 1234-5678", 50, 90).add("ISSN 1234-5678", 50, 110).read().size(), 1u);
  // A large-font page line is no name.
  EXPECT_EQ(Mast().add("Vol. 1, pp. 1-2", 50, 80, 14).add("ISSN 1234-5678", 50, 90).read(),
            (std::vector<std::string>{"Vol. 1, pp. 1-2", "ISSN 1234-5678"}));
  // Superscripts and rotated lines take no part.
  Mast raised;
  raised.add("ISSN 1234-5678", 50, 90);
  raised.spans[0].baseline_text = false;
  EXPECT_TRUE(raised.read().empty());
}

}  // namespace
}  // namespace rovuqx::title_page_reader
