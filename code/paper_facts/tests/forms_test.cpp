/*
 * Checks the text forms, the title and author tests, and the identity search built for translation
 * units. The first tests feed single strings to the helpers and pin their limits from both sides.
 * The later ones pass JSON unit lists to frontmatter_identity_indices and read the record it
 * returns, including the cases where the search gives up. The tests share no state and can run in
 * any order.
 */
#include <gtest/gtest.h>

#include "code/paper_facts/paper_facts_internal.h"

namespace rovuqx::paper_facts {
namespace {

using namespace detail;

TEST(PaperFactsForms, PlainAndSame) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Deep Learning ##", "Deep Learning"},
      {"# Deep Learning", "# Deep Learning"},
      {"**Bold** text **x**", "Bold** text **x"},
      {"Title\\_x", "Title_x"},
      {"<b>A</b> &amp;  B", "A & B"},
      {"  ﬁnal\u00a0form ", "final form"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(plain(in), out) << in;
  // Only letter case differs here, and it is ignored; the next line shows that a "#" is part of
  // the compared text, since plain keeps it.
  EXPECT_TRUE(same("Paper_Title", "paper_title"));
  EXPECT_FALSE(same("# A", "A"));
}

TEST(PaperFactsForms, FrontPlainAndTitleKey) {
  // The superscript goes together with its content, which leaves two spaces, and the link keeps
  // its label but not its target.
  EXPECT_EQ(front_plain("# Title <sup>1,2</sup> and [link](target)"), "Title  and link");
  // Without a space after it, "#" is no heading mark and stays.
  EXPECT_EQ(front_plain("#Title"), "#Title");
  // Tags that appear only once the references are decoded stay as text, so stripping real tags
  // must come before decoding.
  EXPECT_EQ(front_plain("&lt;b&gt;x&lt;/b&gt;"), "<b>x</b>");
  EXPECT_EQ(front_plain("Jane Doe\\*, John Roe†‡∗ __x__"), "Jane Doe, John Roe x");
  EXPECT_EQ(title_key("## **Deep  Learning**: A Survey†"), "deeplearningasurvey");
  // A title without letters or digits has an empty key, so callers must be ready for one.
  EXPECT_EQ(title_key("—*!?"), "");
  EXPECT_EQ(title_key("Straße ½ 42"), "strasse1242");  // NFKC writes ½ as 1⁄2
}

TEST(PaperFactsForms, Words) {
  // Digits and underscores end a word, so "3D" leaves "D" and "x_y" gives two words, while inner
  // hyphens and apostrophes join.
  EXPECT_EQ(words("state-of-the-art O’Brien’s 3D x_y naïve"),
            (std::vector<std::string>{"state-of-the-art", "O’Brien’s", "D", "x", "y", "naïve"}));
}

TEST(PaperFactsForms, TitleTests) {
  EXPECT_FALSE(possible_title("ab"));
  EXPECT_TRUE(possible_title("abc"));
  // The longest accepted title has 380 characters; one more is refused below, as are the two of
  // "ab" above.
  EXPECT_TRUE(possible_title(std::string(380, 'a')));
  EXPECT_FALSE(possible_title(std::string(381, 'a')));
  for (const char* t : {"Abstract", "1 Introduction", "IV. Results", "mail me@x.org", "see www.x.org", "The DOI here",
                        "Journal of Applied Things 12 (2020)", "Abstract: We study"})
    EXPECT_FALSE(possible_title(t)) << t;
  EXPECT_TRUE(paper_title_words("Deep Residual Learning"));
  EXPECT_FALSE(paper_title_words("Deep Learning"));
  // Chinese text has no spaces to count words by, and still passes where the two English words
  // above fail.
  EXPECT_TRUE(paper_title_words("深度学习研究"));
  EXPECT_EQ(join_title_lines({" Deep ", "Learning"}), "Deep Learning");
  // A hyphen at the line end stays and the next line follows without a space. The soft hyphen in
  // the next case vanishes, and the non-breaking one after it is kept.
  EXPECT_EQ(join_title_lines({"Self-", "Supervised"}), "Self-Supervised");
  EXPECT_EQ(join_title_lines({"Learn\u00AD", "ing"}), "Learning");
  EXPECT_EQ(join_title_lines({"Non\u2011", "linear"}), "Non\u2011linear");
  EXPECT_EQ(join_title_lines({}), "");
}

TEST(PaperFactsIdentity, InstitutionAndAuthors) {
  EXPECT_TRUE(institution("Department of Physics, Example University, City"));
  EXPECT_FALSE(institution("We thank the Department of Physics"));
  EXPECT_FALSE(institution("University of the Arts"));
  EXPECT_FALSE(institution("Example Corp, Springfield"));
  // An institution word does not help once the text is too long, here 1811 characters.
  EXPECT_FALSE(institution("University " + std::string(1800, 'x')));
  // A lone name needs a sign that it is an author: a superscript here, an initial in the next
  // line. The bare "Jane Doe" after them passes only with allow_unmarked, while two joined names
  // need no mark.
  EXPECT_TRUE(authors("Jane Doe<sup>1</sup>", "Jane Doe"));
  EXPECT_TRUE(authors("J. Doe", "J. Doe"));
  EXPECT_FALSE(authors("Jane Doe", "Jane Doe"));
  EXPECT_TRUE(authors("Jane Doe", "Jane Doe", true));
  EXPECT_TRUE(authors("Jane Doe and John Roe", "Jane Doe and John Roe"));
  // The lower-case "van" is accepted inside a name, but the lower-case "doe" further down spoils
  // its whole list.
  EXPECT_TRUE(authors("Ludwig van Beethoven, Jane Doe", "Ludwig van Beethoven, Jane Doe"));
  EXPECT_FALSE(authors("Plato and Jane Doe", "Plato and Jane Doe"));  // a one-word part
  const std::string thirteen = "A B C D E F G H I J K L M";
  // The star marks the line as authors, yet thirteen words are refused.
  EXPECT_FALSE(authors(thirteen + "*", thirteen));
  EXPECT_FALSE(authors("Jane doe, John Roe", "Jane doe, John Roe"));
  EXPECT_FALSE(authors("The Doe Model, Jane Roe", "The Doe Model, Jane Roe"));
  EXPECT_TRUE(authors("a Jane Doe; b John Roe*", "a Jane Doe; b John Roe"));  // affiliation letters dropped
  EXPECT_TRUE(address_identity("jane@example.org"));
  EXPECT_TRUE(address_identity("Jane Doe, jane@example.org"));
  EXPECT_TRUE(address_identity("[ORCID](https://orcid.org/0000-0002-1825-0097) Example University"));
  // An address inside a sentence does not make the sentence an identity, so prose like this
  // remains translatable.
  EXPECT_FALSE(address_identity("We can be reached at jane@example.org for the data"));
  EXPECT_FALSE(address_identity("Jane Doe"));
  EXPECT_TRUE(passive("<!-- a -->\uFEFF \n<!--b\n-->"));
  EXPECT_TRUE(passive(""));
  EXPECT_FALSE(passive("<!-- a --> x"));
}

TEST(PaperFactsIdentity, UnitsBetweenTitleAndAbstract) {
  const std::string title = "Deep Residual Learning";
  const Json units = Json::parse(R"([
    {"source": "# **Deep Residual Learning**", "kind": "heading"},
    {"source": "Jane Doe<sup>1</sup>, John Roe<sup>2</sup>"},
    {"source": "<sup>1</sup> Department of Physics, Example University"},
    {"source": "jane@example.org"},
    {"source": "Corresponding author: jane@example.org"},
    {"source": "deep residual learning"},
    {"source": "We study a model of things."},
    {"source": "", "kind": "gap"},
    {"source": "## Abstract", "kind": "heading"},
    {"source": "After the abstract, Jane Doe and John Roe"}
  ])");
  // Units 1 to 3 are the identities between the title at 0 and the Abstract at 8. Unit 4 has words
  // to translate beside its address and goes to localizable_labels. The repeated title, the prose
  // and the empty unit are in neither list, and the names after the Abstract are out of range.
  const Json r = frontmatter_identity_indices(units, &title);
  EXPECT_EQ(r["version"], "paper-facts-v1");
  EXPECT_EQ(r["indices"], Json::parse("[1, 2, 3]"));
  EXPECT_EQ(r["title_index"], 0);
  // The empty gap unit counts as a position, so the Abstract is 8, not 7.
  EXPECT_EQ(r["abstract_index"], 8);
  EXPECT_EQ(r["enabled"], true);
  ASSERT_EQ(r["metadata"].size(), 3u);
  EXPECT_EQ(r["metadata"][0]["reason"], "author-name-identity");
  EXPECT_EQ(r["metadata"][1]["reason"], "institution-address-identity");
  EXPECT_EQ(r["metadata"][2]["reason"], "email-or-orcid-identity");
  EXPECT_EQ(r["metadata"][2]["source_sha256"], "13d855ce931073d4924ac377cda0e9a543908b9d6607727c8033d729c65eced6");
  ASSERT_EQ(r["localizable_labels"].size(), 1u);
  EXPECT_EQ(r["localizable_labels"][0]["index"], 4);
  EXPECT_EQ(r["localizable_labels"][0]["reason"], "bibliographic-label-needs-localization");
  // Key order of the record.
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "indices", "metadata", "title_index", "abstract_index",
                                            "localizable_labels", "enabled"}));
}

TEST(PaperFactsIdentity, NothingWithoutTitleOrAbstract) {
  const Json units = Json::parse(R"([{"source": "A Title Here"}, {"source": "Jane Doe and John Roe"},
                                     {"source": "## Methods"}, {"source": "Abstract"}])");
  // A null title and an empty one both switch detection off; a title that matches no unit leaves
  // title_index null.
  const Json none = frontmatter_identity_indices(units);
  EXPECT_EQ(none["enabled"], false);
  EXPECT_TRUE(none["title_index"].is_null());
  const std::string empty;
  EXPECT_TRUE(frontmatter_identity_indices(units, &empty)["indices"].empty());
  const std::string missing = "Another Title";
  EXPECT_TRUE(frontmatter_identity_indices(units, &missing)["title_index"].is_null());
  // A section heading before the Abstract stops the search.
  const std::string title = "a title here";
  const Json stopped = frontmatter_identity_indices(units, &title);
  // The title is still reported when the Abstract is not reached, so a title_index alone does not
  // mean that detection worked; "enabled" tells that.
  EXPECT_EQ(stopped["title_index"], 0);
  EXPECT_TRUE(stopped["abstract_index"].is_null());
  EXPECT_EQ(stopped["enabled"], false);
  EXPECT_TRUE(stopped["indices"].empty());
  // 81 units after the title, or more than 8000 characters, and the Abstract is not found.
  Json far = Json::array({{{"source", "A Title Here"}}});
  // With 80 fillers the Abstract is the 81st unit after the title and out of reach.
  for (int i = 0; i < 80; ++i) far.push_back({{"source", "x"}});
  far.push_back({{"source", "Abstract"}});
  EXPECT_FALSE(frontmatter_identity_indices(far, &title)["enabled"].get<bool>());
  // This drops the last filler, at position 80 of 82 entries, so the Abstract moves to the 80th
  // place after the title and is found again.
  far.erase(far.size() - 2);
  EXPECT_TRUE(frontmatter_identity_indices(far, &title)["enabled"].get<bool>());
  const Json heavy = Json::parse(R"([{"source": "A Title Here"}])");
  Json heavy2 = heavy;
  // 7995 characters and the eight of "Abstract" make 8003, just over the limit of 8000.
  heavy2.push_back({{"source", std::string(7995, 'x')}});
  heavy2.push_back({{"source", "Abstract"}});
  EXPECT_FALSE(frontmatter_identity_indices(heavy2, &title)["enabled"].get<bool>());
  const Json chinese =
      Json::parse(R"([{"source": "A Title Here"}, {"source": "摘要：本文"}, {"index": 7, "source": "Abstracts"}])");
  // The Chinese heading counts although text follows it in the same unit, and the result is its
  // list position because that unit has no "index".
  EXPECT_EQ(frontmatter_identity_indices(chinese, &title)["abstract_index"], 1);
}

}  // namespace
}  // namespace rovuqx::paper_facts
