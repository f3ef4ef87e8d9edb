/*
 * Runs english_for_pdf against a small library on disk in a temporary folder. The fixture's add()
 * writes a conversion whose files, digests and record agree, and the tests then alter a file, a
 * record field or a library entry and look at what find() returns. The callback that find() passes
 * notes each stem it is asked about, so a test can also tell whether the heading question was put
 * at all.
 */
#include "code/paper_recycle/paper_recycle.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/hash.h"
#include "base/testing/testing.h"

namespace rovuqx::paper_recycle {
namespace {

namespace fs = std::filesystem;

// One finished conversion of paper.pdf in the library: output folder, public folder, image.
class Library : public ::testing::Test {
 public:
  // Each test therefore starts with one reusable entry, "a".
  void SetUp() override { add("a"); }

  // Writes the files before the record, because the record's digests are computed from what is on
  // disk. Returns the record as written.
  Json add(const std::string& name, const std::string& english = "# A Study\n\nText ![](QX_Picture/" + std::string(64, '0') + ".png)\n") {
    const fs::path internal = dir / name / "out", pub = dir / name / "pub";
    fs::create_directories(internal);
    fs::create_directories(pub / "QX_Picture");
    // The name is part of the bytes, so the images of "a" and "b" get different digests and file
    // names.
    const std::string image = "image bytes " + name;
    const std::string image_name = hash::sha256_hex(image) + ".png";
    std::string text = english;
    const std::string placeholder = std::string(64, '0') + ".png";
    // The default text cannot know the image's digest, so it carries 64 zeros that are replaced
    // here. A text without them is stored as given.
    if (auto at = text.find(placeholder); at != std::string::npos) text.replace(at, placeholder.size(), image_name);
    files::atomic_text(pub / "QX_Picture" / image_name, image);
    files::atomic_text(pub / "paper.en.md", text);
    // The added word makes the two English files differ, so mixing up sha256 and public_sha256
    // would show.
    files::atomic_text(internal / "paper.en.md", text + "internal");
    files::atomic_text(internal / "paper.pdf", files::read_bytes(source));
    Json ready = {{"source", source.string()}, {"markdown", (internal / "paper.en.md").string()},
                  {"sha256", hash::sha256_file_hex(internal / "paper.en.md")},
                  {"public_sha256", hash::sha256_file_hex(pub / "paper.en.md")}, {"start", 1}, {"end", 10},
                  {"document_pages", 10}, {"pages", 10}, {"snapshot", false}, {"source_review_pages", Json::array()},
                  {"printed_title_checked", true}, {"ready", true}};
    files::atomic_json(internal / "english-ready.json", ready);
    // Appended at the end, so the entry added last is the first one tried.
    entries.push_back({{"original_pdf", source.string()}, {"internal", internal.string()}, {"public", pub.string()}, {"id", name}});
    return ready;
  }
  fs::path ready_file(const std::string& name) { return dir / name / "out" / "english-ready.json"; }
  // No digest covers the record itself, so rewriting it changes nothing but the fields that
  // `change` touches.
  void set_ready(const std::string& name, const std::function<void(Json&)>& change) {
    Json ready = files::read_json(ready_file(name), json::Bom::Forbidden);
    change(ready);
    files::atomic_json(ready_file(name), ready);
  }
  Json find() { return english_for_pdf(entries, source, [this](std::string_view, std::string_view stem) {
    legacy_stems.emplace_back(stem);
    return legacy_answer;
  }); }

  testing::TempDir dir{false};
  // Members are initialised in the order of declaration, so `dir` must stay above this one, whose
  // initialiser already writes into it.
  fs::path source = [this] {
    files::atomic_text(dir / "paper.pdf", "%PDF-1.7 fake");
    return dir / "paper.pdf";
  }();
  Json entries = Json::array();
  std::vector<std::string> legacy_stems;
  // True means a heading that still needs replacing, so an entry that leads to the question is
  // refused unless a test sets this to false.
  bool legacy_answer = true;
};

TEST_F(Library, ReturnsTheVerifiedPublicEnglish) {
  const Json found = find();
  ASSERT_TRUE(found.is_object());
  EXPECT_EQ(found["document"], (dir / "a" / "pub" / "paper.en.md").string());
  EXPECT_EQ(found["text"], files::read_text(dir / "a" / "pub" / "paper.en.md", json::Bom::Optional));
  EXPECT_EQ(found["id"], "a");
  EXPECT_EQ(found["verified"], true);
  // The record says the printed title was checked, so the callback is not called.
  EXPECT_TRUE(legacy_stems.empty());
}

TEST_F(Library, RefusesAnEntryThatFailsAnyCheck) {
  struct Case {
    const char* name;
    std::function<void(Library&)> change;
  };
  // Turns a change of the record into a change of the fixture, so that both kinds fit in one
  // table. The inner lambda holds its own copy of `f`.
  auto ready = [](std::function<void(Json&)> f) { return [f](Library& l) { l.set_ready("a", f); }; };
  const std::vector<Case> cases = {
      {"another PDF", [](Library& l) { l.entries[0]["original_pdf"] = (l.dir / "other.pdf").string(); }},
      {"pages 2 to 10", ready([](Json& r) { r["start"] = 2; })},
      {"pages 1 to 9", ready([](Json& r) { r["end"] = 9; })},
      {"pages count differs", ready([](Json& r) { r["pages"] = 9; })},
      {"ready as 1", ready([](Json& r) { r["ready"] = 1; })},
      {"ready as text", ready([](Json& r) { r["ready"] = "true"; })},
      {"snapshot", ready([](Json& r) { r["snapshot"] = "yes"; })},
      {"review pages", ready([](Json& r) { r["source_review_pages"] = Json::array({3}); })},
      {"another source", ready([](Json& r) { r["source"] = "/elsewhere/paper.pdf"; })},
      {"another markdown", ready([](Json& r) { r["markdown"] = "/elsewhere/paper.en.md"; })},
      {"unparsable record", [](Library& l) { files::atomic_text(l.ready_file("a"), "{"); }},
      {"record with a byte-order mark",
       [](Library& l) { files::atomic_text(l.ready_file("a"), "\xEF\xBB\xBF" + files::read_bytes(l.ready_file("a"))); }},
      {"public English edited", [](Library& l) { files::atomic_text(l.dir / "a" / "pub" / "paper.en.md", "edited"); }},
      {"internal English edited", [](Library& l) { files::atomic_text(l.dir / "a" / "out" / "paper.en.md", "edited"); }},
      {"PDF copy differs", [](Library& l) { files::atomic_text(l.dir / "a" / "out" / "paper.pdf", "%PDF-1.7 other"); }},
      {"PDF copy missing", [](Library& l) { fs::remove(l.dir / "a" / "out" / "paper.pdf"); }},
      {"image changed",
       [](Library& l) {
         // The link in the text still names the old digest, which the new bytes no longer match.
         for (const auto& e : fs::directory_iterator(l.dir / "a" / "pub" / "QX_Picture")) files::atomic_text(e.path(), "x");
       }},
      {"image missing",
       [](Library& l) {
         for (const auto& e : fs::directory_iterator(l.dir / "a" / "pub" / "QX_Picture")) fs::remove(e.path());
       }},
      {"legacy heading", [](Library& l) { l.set_ready("a", [](Json& r) { r.erase("printed_title_checked"); }); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from a fresh entry, so damage from the case before cannot cause the
    // refusal.
    entries = Json::array();
    fs::remove_all(dir / "a");
    add("a");
    // Shows that the entry was accepted before the change, so the null afterwards comes from the
    // change alone.
    ASSERT_FALSE(find().is_null());
    c.change(*this);
    EXPECT_TRUE(find().is_null());
  }
}

TEST_F(Library, TheLaterEntryWinsAndAFailingOneFallsBackToTheEarlier) {
  add("b");
  EXPECT_EQ(find()["id"], "b");
  // "b" is still tried first but now refused, and the search goes on to "a".
  set_ready("b", [](Json& r) { r["snapshot"] = true; });
  EXPECT_EQ(find()["id"], "a");
}

TEST_F(Library, LegacyHeadingIsAskedOnlyWithoutACheckedTitleAndSourceAliasesMatch) {
  // 0 counts as false, so the callback is asked; its answer false then lets the entry through.
  set_ready("a", [](Json& r) { r["printed_title_checked"] = 0; });
  legacy_answer = false;
  // Without original_pdf the entry is matched by its "source" field, which is set to another
  // spelling of the path below.
  entries[0].erase("original_pdf");
#ifdef _WIN32
  // Wine makes no links: another spelling of the same file.
  fs::create_directory(dir / "sub");
  const fs::path alias = dir / "sub" / ".." / "paper.pdf";
#else
  const fs::path alias = dir / "alias.pdf";
  // The link has another file name, so the match depends on resolving it to paper.pdf.
  fs::create_symlink(source, alias);
#endif
  entries[0]["source"] = files::utf8(alias);
  EXPECT_EQ(find()["id"], "a");
  // Asked exactly once, with the stem of the real PDF and not "alias".
  EXPECT_EQ(legacy_stems, std::vector<std::string>{"paper"});
}

TEST_F(Library, NotAPdfOrAMissingFileGivesNull) {
  files::atomic_text(dir / "paper.txt", "x");
  // The file exists but has the wrong extension; the next one has the right extension but does not
  // exist. Both return before any entry is looked at.
  EXPECT_TRUE(english_for_pdf(entries, dir / "paper.txt", nullptr).is_null());
  EXPECT_TRUE(english_for_pdf(entries, dir / "missing.pdf", nullptr).is_null());
  EXPECT_TRUE(english_for_pdf(Json::array(), source, nullptr).is_null());
}

}  // namespace
}  // namespace rovuqx::paper_recycle
