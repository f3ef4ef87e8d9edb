/*
 * Checks when prepare_paper_facts cuts the file-name heading and what its record then says. The
 * refusals come first, and each must give back the input untouched. The second test follows two
 * successful cuts, one vouched for by the caller and one proved by the PDF title, through text,
 * hashes, offsets and evidence.
 */
#include <gtest/gtest.h>

#include "base/hash.h"
#include "code/paper_facts/paper_facts.h"

namespace rovuqx::paper_facts {
namespace {

PaperFactsOptions generated() {
  PaperFactsOptions o;
  o.generated_heading = true;
  return o;
}

PaperFactsOptions verified_by(std::string title) {
  PaperFactsOptions o;
  o.pdf_title = std::move(title);
  return o;
}

const std::string MD = "# Deep Nets\n# Learning Deep Networks\n\nText.\n";

TEST(PaperFactsRecord, KeepsWithoutCompleteEvidence) {
  // Each row breaks a condition although the caller vouches for the heading: the suffix, the stem,
  // what stands before or between the headings, their levels, or a second heading that is no
  // title. "/a/.pdf" fails because a leading dot starts no suffix.
  for (const auto& [markdown, path] : std::vector<std::pair<std::string, std::string>>{
           {MD, "x.md"},
           {MD, ""},
           {MD, "/a/.pdf"},
           {MD, "/home/u/Other.pdf"},
           {"# Deep Nets\nA paragraph.\n# Learning Deep Networks\n", "Deep Nets.pdf"},
           {"# Deep Nets\n## Learning Deep Networks\n", "Deep Nets.pdf"},
           {"# Deep Nets\n# Deep Nets\n", "Deep Nets.pdf"},
           {"Intro text\n# Deep Nets\n# Learning Deep Networks\n", "Deep Nets.pdf"},
           {"# Deep Nets\n# Introduction\n", "Deep Nets.pdf"},
           {"# Deep Nets\n# 3 Learning to Rank\n", "Deep Nets.pdf"},
           {"# Deep Nets\n# IV. Learning to Rank\n", "Deep Nets.pdf"},
           {"<!--\n# Deep Nets\n-->\n# Learning Deep Networks\n", "Deep Nets.pdf"}}) {
    const Json r = prepare_paper_facts(markdown, path, generated());
    EXPECT_EQ(r["changed"], false) << markdown << " / " << path;
    EXPECT_EQ(r["text"], markdown);
    EXPECT_TRUE(r["title"].is_null());
    EXPECT_TRUE(r["metadata"].empty());
    EXPECT_EQ(r["source_sha256"], r["result_sha256"]);
  }
  EXPECT_EQ(prepare_paper_facts(MD, "/home/u/Deep Nets.pdf")["changed"], false);  // not generated, not verified
  // The PDF title equals the file name, so the first heading is the real one and outweighs
  // generated_heading.
  PaperFactsOptions first_is_title{.generated_heading = true, .pdf_title = "Deep Nets"};
  EXPECT_EQ(prepare_paper_facts(MD, "/home/u/Deep Nets.pdf", first_is_title)["changed"], false);
}

TEST(PaperFactsRecord, RemovesTheFileNameHeading) {
  const Json r = prepare_paper_facts("\uFEFF\n" + MD, "C:/papers/Deep Nets.PDF", generated());
  ASSERT_EQ(r["changed"], true);
  // What stood before the first heading, here the byte-order mark and a line break, stays in front
  // of the title.
  EXPECT_EQ(r["text"], "\uFEFF\n# Learning Deep Networks\n\nText.\n");
  EXPECT_EQ(r["title"], "Learning Deep Networks");
  EXPECT_EQ(r["source_sha256"], hash::sha256_hex("\uFEFF\n" + MD));
  EXPECT_EQ(r["result_sha256"], hash::sha256_hex(r["text"].get<std::string>()));
  const Json& m = r["metadata"][0];
  EXPECT_EQ(m["heading"], "# Deep Nets\n");
  EXPECT_EQ(m["source_start"], 2);  // code points: the byte-order mark counts one
  // The mark and the line break take 0 and 1, and the heading with its line break is 12 long, so
  // it ends at 14; in UTF-8 bytes that would be 16.
  EXPECT_EQ(m["source_end"], 14);
  EXPECT_EQ(m["replacement_title_start"], 14);
  EXPECT_EQ(m["source_basename"], "Deep Nets.PDF");
  EXPECT_EQ(m["source_stem"], "Deep Nets");
  EXPECT_EQ(m["evidence"], Json::parse(R"({"basename_matches": true, "generated_by_caller": true,
                                          "verified_pdf_title_matches": false, "pdf_title": null})"));
  // Verified by the PDF's title instead; a comment between the headings stays before the title.
  const Json v = prepare_paper_facts("# Deep Nets\n\n<!-- p1 -->\n\n# Introduction\nx", "dir\\Deep Nets.pdf",
                                     verified_by("introduction"));
  // "Introduction" is a section name and is accepted as a title only because the PDF title matches
  // it.
  ASSERT_EQ(v["changed"], true);
  // The comment is kept without the blank lines around it; original_prefix below still has them.
  EXPECT_EQ(v["text"], "<!-- p1 -->\n# Introduction\nx");
  EXPECT_EQ(v["metadata"][0]["evidence"]["verified_pdf_title_matches"], true);
  EXPECT_EQ(v["metadata"][0]["original_prefix"], "# Deep Nets\n\n<!-- p1 -->\n\n");
}

}  // namespace
}  // namespace rovuqx::paper_facts
