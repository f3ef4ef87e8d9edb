// The job's output folder and public location: whose folder the job may write into, what an
// earlier run leaves, links in the folder, what reaches the public location, and the data root's
// own folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/files.h"
#include "code/engine/engine.h"
#include "code/engine/tests/job_fixtures.h"
#include "platform/outside/result_tree/result_tree.h"

namespace rovuqx::engine {
namespace {

using testing::JobFolder;
using testing::Layout;
using testing::names;

constexpr std::string_view kForeignFolder =
    "输出文件夹里已有别的文件，不是这份 PDF 的早前转换结果；为免覆盖，请改选空文件夹或新文件夹：";

unsigned bits(const fs::path& file) {
  struct stat st;
  EXPECT_EQ(::lstat(file.c_str(), &st), 0) << file;
  return st.st_mode & 07777;
}

// What a hostile or careless neighbour leaves in an output folder: a private dotfile, a link out
// of the folder, Art.css as a link to a file outside, the PDF's name as a dangling link, and a
// paper.en.md of someone else's.
void plant_hostile_files(const fs::path& out, const fs::path& outside) {
  fs::create_directories(out);
  fs::create_directories(outside);
  files::atomic_text(out / ".credentials", "token", files::kPrivateFile);
  files::atomic_text(outside / "notes.txt", "someone's notes");
  fs::create_symlink(outside / "notes.txt", out / "notes.txt");
  files::atomic_text(outside / "style.css", "body { color: red; }");
  fs::remove(out / "Art.css");
  fs::create_symlink(outside / "style.css", out / "Art.css");
  fs::remove(out / "paper.pdf");
  fs::create_symlink(outside / "made-by-the-job.pdf", out / "paper.pdf");
  files::atomic_text(out / "paper.en.md", "# Someone else's paper\n");
}

class JobFolders : public ::testing::Test {
 protected:
  void SetUp() override { f_.paper(Layout::OneColumn, 2); }

  fs::path outside() const { return f_.root() / "jobs" / "outside"; }
  fs::path pub() const { return f_.root() / "jobs" / "public"; }

  JobFolder f_;
};

TEST_F(JobFolders, AFolderOfSomeoneElsesFilesIsRefusedUntouched) {
  plant_hostile_files(f_.out(), outside());
  const std::set<std::string> before = names(f_.out());
  rovuqx::testing::expect_error<ValueError>(
      [&] { run_job(f_.write_job({{"public_output", pub().string()}}), f_.options()); },
      std::string(kForeignFolder) + f_.out().string());
  EXPECT_EQ(names(f_.out()), before);
  EXPECT_EQ(f_.text("paper.en.md"), "# Someone else's paper\n");
  EXPECT_EQ(files::read_bytes(outside() / "style.css"), "body { color: red; }");
  EXPECT_FALSE(fs::exists(outside() / "made-by-the-job.pdf"));
  EXPECT_FALSE(fs::exists(pub()));

  // Another paper's earlier conversion is no earlier conversion of this PDF either.
  EXPECT_FALSE(rovuqx::testing::remove_tree_when_free(f_.out()));
  run_job(f_.write_job({}), f_.options());
  f_.paper(Layout::TwoColumn, 2);
  rovuqx::testing::expect_error<ValueError>([&] { run_job(f_.write_job({}), f_.options()); },
                                            std::string(kForeignFolder) + f_.out().string());

  // A folder that holds only the PDF the job reads is the job's own.
  EXPECT_FALSE(rovuqx::testing::remove_tree_when_free(f_.out()));
  fs::create_directories(f_.out());
  fs::copy_file(f_.root() / "in" / "paper.pdf", f_.out() / "paper.pdf");
  run_job(f_.write_job({{"source", (f_.out() / "paper.pdf").string()}}), f_.options());
  EXPECT_EQ(f_.status()["state"], "completed");
}

// An earlier conversion of this PDF may be run again, also after someone tampered with it: its
// outputs leave first, the copies replace links instead of writing through them, and only the
// job's own regular files reach the public location, with their bits.
TEST_F(JobFolders, AnEarlierConversionIsRunAgainWithoutItsOldFilesOrLinks) {
  run_job(f_.write_job({{"end", 1}}), f_.options());  // the earlier run: page 1 only
  files::atomic_text(f_.out() / "page-007.png", "an earlier run's image");
  files::atomic_text(f_.out() / "page-001-rejected.md", "an earlier run's rejected page");
  plant_hostile_files(f_.out(), outside());
  fs::create_symlink(outside() / "notes.txt", f_.out() / "page-009.png");
  // What a run killed a moment ago left half-written: its own page image goes, another name stays.
  const fs::path half_image = files::temporary_path(f_.out() / "page-002.png");
  const fs::path half_other = files::temporary_path(f_.out() / "notes.txt");
  files::atomic_text(half_image, "half an image");
  files::atomic_text(half_other, "someone's write");

  run_job(f_.write_job({{"public_output", pub().string()}}), f_.options());
  EXPECT_EQ(f_.status()["state"], "completed");
  const std::set<std::string> folder = names(f_.out());
  for (const char* gone : {"page-007.png", "page-001-rejected.md", "page-009.png"}) {
    EXPECT_FALSE(folder.count(gone)) << gone;
  }
  EXPECT_TRUE(folder.count("page-002.png"));
  EXPECT_FALSE(folder.count(half_image.filename().string()));
  EXPECT_TRUE(folder.count(half_other.filename().string()));
  EXPECT_NE(f_.text("paper.en.md").find("<!-- source-page:2 -->"), std::string::npos);
  // Links of the job's names were replaced by the job's own files; their targets are untouched.
  EXPECT_FALSE(fs::is_symlink(f_.out() / "Art.css"));
  EXPECT_EQ(files::read_bytes(f_.out() / "Art.css"), files::read_bytes(f_.root() / "Art.css"));
  EXPECT_FALSE(fs::is_symlink(f_.out() / "paper.pdf"));
  EXPECT_EQ(files::read_bytes(f_.out() / "paper.pdf"), files::read_bytes(f_.root() / "in" / "paper.pdf"));
  EXPECT_EQ(files::read_bytes(outside() / "style.css"), "body { color: red; }");
  EXPECT_EQ(files::read_bytes(outside() / "notes.txt"), "someone's notes");
  EXPECT_FALSE(fs::exists(outside() / "made-by-the-job.pdf"));
  // Anything the job does not write stays in the folder and out of the public location.
  EXPECT_TRUE(fs::is_symlink(f_.out() / "notes.txt"));
  EXPECT_EQ(bits(f_.out() / ".credentials"), 0600u);
  const std::set<std::string> published = names(pub());
  for (const std::string& name : published) {
    EXPECT_TRUE(result_tree::is_job_file(files::read_json(f_.out() / "job.json", json::Bom::Forbidden), name)) << name;
    EXPECT_FALSE(fs::is_symlink(pub() / name)) << name;
    EXPECT_EQ(bits(pub() / name), bits(f_.out() / name)) << name;
  }
  for (const char* kept : {".credentials", "notes.txt", "page-009.png", "job.json"}) {
    EXPECT_FALSE(published.count(kept)) << kept;
  }
  EXPECT_TRUE(published.count("paper.en.md") && published.count("paper.pdf") && published.count("status.json"));
}

// A job stopped in the middle of copying its PDF leaves no part of it under the PDF's name, so
// the next run copies it again instead of publishing a truncated file.
TEST_F(JobFolders, AnInterruptedCopyOfThePdfIsMadeAgain) {
  files::testing::set_fault_hook([](std::string_view step, const fs::path& target) {
    if (step == "rename" && target.filename() == "paper.pdf") throw std::runtime_error("killed mid-copy");
  });
  EXPECT_THROW(run_job(f_.write_job({}), f_.options()), OSError);
  files::testing::set_fault_hook({});
  EXPECT_EQ(f_.status()["state"], "failed");
  for (const std::string& name : names(f_.out())) {
    EXPECT_NE(name, "paper.pdf");
    EXPECT_FALSE(files::is_temporary_name(name)) << name;
  }
  run_job(f_.write_job({}), f_.options());
  EXPECT_EQ(f_.status()["state"], "completed");
  EXPECT_EQ(files::read_bytes(f_.out() / "paper.pdf"), files::read_bytes(f_.root() / "in" / "paper.pdf"));
}

// A job naming a folder of the data root as its output or public location is refused before it
// writes anything: neither the private folder nor the settings are touched.
TEST_F(JobFolders, FoldersOfTheDataRootAreRefusedBeforeAnythingIsWritten) {
  files::atomic_text(f_.root() / "settings.json", "{}");
  fs::create_directories(f_.root() / ".private");
  files::atomic_text(f_.root() / ".private" / "api-key", "key", files::kPrivateFile);
  struct Case {
    fs::path output, public_output;
    std::string message;
  };
  const std::string refused = "不能设在数据目录中（jobs 下的任务文件夹除外），也不能是数据目录或包含它：";
  for (const Case& c : {
           Case{f_.root() / ".private", {}, "输出文件夹" + refused + (f_.root() / ".private").string()},
           Case{f_.root(), {}, "输出文件夹" + refused + f_.root().string()},
           Case{f_.out(), f_.root(), "发布位置" + refused + f_.root().string()},
           Case{f_.out(), f_.root() / ".private", "发布位置" + refused + (f_.root() / ".private").string()},
       }) {
    Json extra = {{"output", c.output.string()}};
    if (!c.public_output.empty()) extra["public_output"] = c.public_output.string();
    rovuqx::testing::expect_error<ValueError>([&] { run_job(f_.write_job(extra), f_.options()); }, c.message);
    EXPECT_FALSE(fs::exists(f_.out()));
    EXPECT_EQ(names(f_.root() / ".private"), std::set<std::string>{"api-key"});
    EXPECT_EQ(files::read_bytes(f_.root() / "settings.json"), "{}");
    EXPECT_FALSE(fs::exists(f_.root() / "work" / "inference.lock"));
  }
}

}  // namespace
}  // namespace rovuqx::engine
