// Papers and a job folder for the end-to-end tests of the conversion job.
//
// A paper page holds what the routes must carry through: body prose with a superscript footnote
// mark, a display formula in a math font, a ruled table, a figure with its caption, and the
// footnote itself in small type at the foot of its column. Two-column pages hold two of each mark
// and footnote, one per column. Footnote markers run on through the paper (page p of a one-column
// paper has marker p; of a two-column paper 2p-1 and 2p).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/testing/testing.h"
#include "code/engine/engine.h"
#include "code/engine_native/tests/native_fixtures.h"
#include "platform/pdf_builder/pdf_builder.h"

namespace rovuqx::engine::testing {

enum class Layout { OneColumn, TwoColumn };

// The footnote markers of page p.
inline std::vector<int> markers(Layout layout, int page) {
  if (layout == Layout::OneColumn) return {page};
  return {2 * page - 1, 2 * page};
}

// A word of its own for each page or marker: lines that recur at the head or foot of pages with
// only their digits changed are running heads, and the extraction leaves them out.
inline std::string word(int n) {
  static const char* const words[] = {"archive", "survey", "ledger",  "harbour", "orchard",
                                      "signal",  "lantern", "meadow", "compass", "quarry"};
  return words[n % 10];
}

// The words of a marked sentence and of its footnote, for marker `m`.
inline std::string marked_words(int m) { return "The " + word(m) + " claim of the method reads"; }
inline std::string footnote_words(int m) { return "The " + word(m + 5) + " note says where it is described."; }

// A body line ending in a superscript mark, then more words.
inline std::string marked_line(double x, double y, int m) {
  return pdf::text_line(x, y, PAGE_H, {{marked_words(m), 10}, {std::to_string(m), 6, 4}, {" each page.", 10}});
}

inline std::string footnote_line(double x, double y, int m) {
  return pdf::text_line(x, y, PAGE_H, {{std::to_string(m) + " " + footnote_words(m), 8}});
}

// A ruled table of two columns and three rows with its top-left corner at (x, y).
inline std::string ruled_table(double x, double y) {
  std::string c;
  for (double dy : {0.0, 20.0, 40.0, 60.0}) c += hline(x, x + 180, y + dy);
  for (double dx : {0.0, 90.0, 180.0}) c += vline(x + dx, y, y + 60);
  c += line(x + 5, y + 14, "Model") + line(x + 95, y + 14, "Score") + line(x + 5, y + 34, "Base") +
       line(x + 95, y + 34, "0.81") + line(x + 5, y + 54, "Large") + line(x + 95, y + 54, "0.93");
  return c;
}

inline std::string column_prose(double x, double y, int page, const char* side) {
  return paragraph(x, y,
                   {"The " + word(page + 3) + " " + side + " opens the argument here,",
                    "and the " + word(page + 4) + " method reads each page",
                    "and keeps every " + word(page + 6) + " in order."});
}

inline std::string paper_page(Layout layout, int page) {
  std::string c;
  if (layout == Layout::OneColumn) {
    const int m = markers(layout, page)[0];
    c += column_prose(72, 90, page, "text");
    c += marked_line(72, 140, m);
    c += line(220, 180, "f(x) = a x + b", 12, "F2");  // a display formula set in a math font
    c += ruled_table(72, 210);
    c += place_image("Im1", 72, 300, 272, 420);
    c += line(72, 436, "Figure " + std::to_string(page) + ". A checker pattern.");
    c += column_prose(72, 470, page, "close");
    c += footnote_line(72, 730, m);
    return c;
  }
  const int left = markers(layout, page)[0], right = markers(layout, page)[1];
  c += column_prose(72, 90, page, "left");
  c += marked_line(72, 140, left);
  c += line(120, 180, "f(x) = a x + b", 12, "F2");
  c += column_prose(72, 220, page, "below");
  c += column_prose(72, 280, page, "after");
  c += column_prose(330, 90, page, "right");
  c += ruled_table(330, 140);
  c += place_image("Im1", 330, 230, 510, 330);
  c += line(330, 346, "Figure " + std::to_string(page) + ". A checker pattern.");
  c += marked_line(330, 380, right);
  c += column_prose(330, 420, page, "end");
  c += footnote_line(72, 730, left);
  c += footnote_line(330, 730, right);
  return c;
}

inline void write_pdf(const fs::path& file, const std::vector<std::string>& pages) {
  pdf::Builder b = builder();
  for (const std::string& content : pages) b.page(PAGE_W, PAGE_H, content);
  b.save(file);
}

inline std::set<std::string> names(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename().string());
  return out;
}

inline std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// The job file ROOT/job-file.json of a native-only job on ROOT/in/paper.pdf into `out`, with
// `extra`'s keys laid over it.
inline fs::path write_job_file(const fs::path& root, const fs::path& out, const Json& extra) {
  Json job = {{"id", "job-1"},
              {"output", out.string()},
              {"source", (root / "in" / "paper.pdf").string()},
              {"vision", false},
              {"translate", false}};
  for (auto& [key, value] : extra.items()) job[key] = value;
  files::atomic_json(root / "job-file.json", job);
  return root / "job-file.json";
}

// A data root with a paper under in/ and the job's output folder out/.
class JobFolder {
 public:
  JobFolder() {
    ensure_stylesheet(root_.path());
    fs::create_directories(root_ / "in");
  }

  fs::path paper(Layout layout, int pages) {
    std::vector<std::string> contents;
    for (int p = 1; p <= pages; ++p) contents.push_back(paper_page(layout, p));
    return paper(contents);
  }
  // A paper of these content streams.
  fs::path paper(const std::vector<std::string>& pages) {
    write_pdf(root_ / "in" / "paper.pdf", pages);
    return root_ / "in" / "paper.pdf";
  }

  fs::path write_job(const Json& extra) { return write_job_file(root_.path(), out(), extra); }

  JobOptions options() {
    JobOptions o;
    o.clock = &clock_;
    return o;
  }

  fs::path out() const { return root_ / "jobs" / "out"; }
  const fs::path& root() const { return root_.path(); }
  Json read(const char* name) const { return files::read_json(out() / name, json::Bom::Forbidden); }
  std::string text(const char* name) const { return files::read_text(out() / name, json::Bom::Forbidden); }
  Json status() const { return read("status.json"); }
  // The issue types of status.json, in order.
  std::vector<std::string> issue_types() const {
    std::vector<std::string> types;
    const Json state = status();
    for (const Json& issue : state["issues"]) types.push_back(issue["type"]);
    return types;
  }

 private:
  rovuqx::testing::DataRoot root_;
  rovuqx::testing::FakeClock clock_;
};

// The bridge's scripted child is written over POSIX signals and process groups: the Windows build
// has none, and its tests of the MinerU route stand aside there.
#ifdef _WIN32
inline constexpr bool kScriptedMineru = false;
#else
inline constexpr bool kScriptedMineru = true;
#endif
inline constexpr const char* kNoScriptedMineru = "the MinerU route's scripted child runs on POSIX only";

// The bridge's scripted child in place of MinerU's interpreter, set through the data root's
// settings; it plays `steps` and notes each start in starts() (one JSON line, with its "pid").
class FakeMineru {
 public:
  FakeMineru(const JobFolder& f, const Json& steps)
      : script_(f.root() / "mineru-script.json"), starts_(f.root() / "mineru-starts.jsonl") {
    files::atomic_json(f.root() / "settings.json",
                       Json{{"mineru_python", (rovuqx::testing::binary_dir() / "parser_bridge_fake_child").string()}});
    files::atomic_json(script_, Json{{"auto", steps}});
    rovuqx::testing::set_environment("ROVUQX_FAKE_CHILD_SCRIPT", files::utf8(script_));
    rovuqx::testing::set_environment("ROVUQX_FAKE_CHILD_STARTS", files::utf8(starts_));
  }
  ~FakeMineru() {
    rovuqx::testing::set_environment("ROVUQX_FAKE_CHILD_SCRIPT", std::nullopt);
    rovuqx::testing::set_environment("ROVUQX_FAKE_CHILD_STARTS", std::nullopt);
  }
  const fs::path& starts() const { return starts_; }

 private:
  fs::path script_, starts_;
};

}  // namespace rovuqx::engine::testing
