#include "platform/outside/result_tree/result_tree.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <set>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/testing/testing.h"

namespace rovuqx::result_tree {
namespace {

TEST(ResultTree, CopiesTheFoldersFilesButNotTemporariesOrLocks) {
  testing::TempDir dir(false);
  std::filesystem::create_directories(dir / "out");
  files::atomic_text(dir / "out" / "paper.en.md", "# A\n");
  files::atomic_text(dir / "out" / "status.json", "{}");
  files::atomic_text(dir / "out" / "paper.en.md.0123456789abcdef.tmp", "half");
  files::atomic_text(dir / "out" / ".translation-run.lock", "");
  publish_job({{"output", (dir / "out").string()}, {"public_output", (dir / "pub").string()}});
  EXPECT_EQ(files::read_bytes(dir / "pub" / "paper.en.md"), "# A\n");
  EXPECT_TRUE(std::filesystem::exists(dir / "pub" / "status.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / "pub" / "paper.en.md.0123456789abcdef.tmp"));
  EXPECT_FALSE(std::filesystem::exists(dir / "pub" / ".translation-run.lock"));
}

// A later publication writes only the files whose bytes changed since the last one.
TEST(ResultTree, RepublishingWritesOnlyChangedFiles) {
  testing::TempDir dir(false);
  std::filesystem::create_directories(dir / "out");
  const Json job = {{"output", (dir / "out").string()}, {"public_output", (dir / "pub").string()}};
  files::atomic_text(dir / "out" / "page-001.png", "image");
  files::atomic_text(dir / "out" / "paper.en.md", "# A\n");
  publish_job(job);
  // Whole seconds: wine keeps no finer file times.
  const std::filesystem::file_time_type old =
      std::chrono::floor<std::chrono::seconds>(std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  for (const char* name : {"page-001.png", "paper.en.md"}) std::filesystem::last_write_time(dir / "pub" / name, old);
  files::atomic_text(dir / "out" / "paper.en.md", "# B\n");  // same size, new bytes
  publish_job(job);
  EXPECT_EQ(std::filesystem::last_write_time(dir / "pub" / "page-001.png"), old);
  EXPECT_EQ(files::read_bytes(dir / "pub" / "paper.en.md"), "# B\n");
}

// Mode bits and symbolic links: what Windows has instead (access lists; links that need a
// privilege to make) is base's to test there.
#ifndef _WIN32
std::set<std::string> names(const std::filesystem::path& folder) {
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) out.insert(entry.path().filename().string());
  return out;
}

unsigned bits(const std::filesystem::path& file) {
  struct stat st;
  EXPECT_EQ(::lstat(file.c_str(), &st), 0) << file;
  return st.st_mode & 07777;
}

// Only the job's own regular files reach the public folder, with their bits; a dotfile, a file of
// someone else, a link (whatever its name), a folder and the job file with its task configuration
// stay behind, and a link in the public folder is replaced, not written through.
TEST(ResultTree, PublishesOnlyTheJobsOwnFilesWithTheirBits) {
  namespace fs = std::filesystem;
  testing::TempDir dir(false);
  const fs::path out = dir / "out", pub = dir / "pub";
  fs::create_directories(out / "translation-previous");
  fs::create_directories(pub);
  const Json job = {{"output", out.string()}, {"public_output", pub.string()}, {"source", "/papers/paper.pdf"}};
  files::atomic_text(out / "paper.en.md", "# A\n", fs::perms(0644));
  files::atomic_text(out / "job.json", "{\"config\": {\"pipeline\": {}}}");
  files::atomic_text(out / "footnotes.json", "[]", files::kPrivateFile);
  files::atomic_text(out / "paper.pdf", "%PDF", fs::perms(0640));
  files::atomic_text(out / "page-001.png", "image", fs::perms(0644));
  files::atomic_text(out / "status.json", "{}", fs::perms(0644));
  files::atomic_text(out / "review.json", "{\"issues\": []}", fs::perms(0644));
  files::atomic_text(out / ".api-keys.json", "secret", files::kPrivateFile);
  files::atomic_text(out / "settings.json", "{\"mineru_python\": \"/bin/sh\"}");
  files::atomic_text(out / "translation-previous" / "paper.zh-0123.md", "old");
  files::atomic_text(dir / "outside.txt", "someone else's");
  fs::create_symlink(dir / "outside.txt", out / "page-002.png");
  fs::create_symlink(dir / "outside.txt", out / "notes.txt");
  fs::create_symlink(dir / "outside.txt", pub / "review.json");

  publish_job(job);
  EXPECT_EQ(names(pub), (std::set<std::string>{"footnotes.json", "page-001.png", "paper.en.md", "paper.pdf",
                                               "review.json", "status.json"}));
  for (const char* name : {"footnotes.json", "page-001.png", "paper.en.md", "paper.pdf", "review.json", "status.json"}) {
    EXPECT_EQ(files::read_bytes(pub / name), files::read_bytes(out / name)) << name;
    EXPECT_EQ(bits(pub / name), bits(out / name)) << name;
  }
  EXPECT_FALSE(fs::is_symlink(pub / "review.json"));
  EXPECT_EQ(files::read_bytes(dir / "outside.txt"), "someone else's");

  // A change of bits alone is published too.
  fs::permissions(out / "paper.en.md", fs::perms(0600));
  publish_job(job);
  EXPECT_EQ(bits(pub / "paper.en.md"), 0600u);
}
#endif

TEST(ResultTree, JobFilesAreKnownByName) {
  const Json job = {{"source", "/papers/A paper.pdf"}, {"input_snapshot", "/snapshots/0123.pdf"}};
  for (const char* name : {"job.json", "Art.css", "0123.pdf", "page-012.png", "page-003-rejected.md",
                           "page-003-region-01.png", "page-003-region-01.md", "formula-p001-b002.png",
                           "figure-p002-000.png", "vector-p002-001.png", "table-p010-000.png",
                           "invalid-math-p001-002.tex", "verified-math-p004-000.png", "mineru-fig1-0a.PNG",
                           "translation-state.json", "paper.zh.md"}) {
    EXPECT_TRUE(is_job_file(job, name)) << name;
  }
  for (const char* name : {"A paper.pdf", ".translation-run.lock", ".private", "settings.json", "notes.txt",
                           "page-001.png.bak", "mineru-pages.json", "page-.png", "api-keys.json"}) {
    EXPECT_FALSE(is_job_file(job, name)) << name;
  }
  // A Markdown document's job: its companion PDF by the name it was copied under.
  const Json markdown = {{"source", "/notes/notes.md"}, {"companion_pdf", "notes.pdf"}};
  EXPECT_TRUE(is_job_file(markdown, "notes.pdf"));
  EXPECT_FALSE(is_job_file(markdown, "input.md"));
  EXPECT_FALSE(is_job_file(job, "notes.pdf"));
}

// The data root's own folders are neither an output folder nor a public location, nor is any
// folder that holds the data root; a job folder below jobs/ and a folder elsewhere are.
TEST(ResultTree, FoldersOfTheDataRootAreRefused) {
  namespace fs = std::filesystem;
  testing::DataRoot root;
  testing::TempDir elsewhere(false);
  fs::create_directories(root / "jobs");
  std::vector<std::string> refused = {root.path().string(),
                                 (root / ".private").string(),
                                 (root / "settings-folder" / "x").string(),
                                 (root / "jobs").string(),
                                 (root / "jobs" / ".." / "work").string(),
                                 root.path().parent_path().string()};
#ifndef _WIN32
  fs::create_symlink(root / ".private", elsewhere / "link-to-private");
  refused.push_back((elsewhere / "link-to-private").string());
#endif
  for (const std::string& folder : refused) {
    testing::expect_error<ValueError>(
        [&] { check_locations({{"output", folder}}); },
        "输出文件夹不能设在数据目录中（jobs 下的任务文件夹除外），也不能是数据目录或包含它：" + folder);
    testing::expect_error<ValueError>(
        [&] { check_locations({{"output", (root / "jobs" / "a").string()}, {"public_output", folder}}); },
        "发布位置不能设在数据目录中（jobs 下的任务文件夹除外），也不能是数据目录或包含它：" + folder);
    EXPECT_THROW(publish_job({{"output", (root / "jobs" / "a").string()}, {"public_output", folder}}), ValueError);
  }
  for (const fs::path& folder : {root / "jobs" / "a", elsewhere / "out", elsewhere / "out" / "sub"}) {
    EXPECT_NO_THROW(check_locations({{"output", folder.string()}, {"public_output", (elsewhere / "pub").string()}}))
        << folder;
  }
  EXPECT_FALSE(fs::exists(root / ".private"));
}

TEST(ResultTree, RelativeFoldersAreRefused) {
  testing::DataRoot root;
  testing::expect_error<ValueError>([] { check_locations({{"output", "out"}}); }, "输出文件夹必须是完整路径：out");
  testing::TempDir elsewhere(false);
  const std::string out = (elsewhere / "out").string();
  testing::expect_error<ValueError>([&] { check_locations({{"output", out}, {"public_output", "./pub"}}); },
                                    "发布位置必须是完整路径：./pub");
#ifdef _WIN32
  // A path from the current drive's root, or relative to a drive's current folder, names a
  // folder of whichever process reads it as well.
  for (const char* folder : {"\\tmp\\out", "/tmp/out", "C:out"}) {
    testing::expect_error<ValueError>([&] { check_locations({{"output", folder}}); },
                                      std::string("输出文件夹必须是完整路径：") + folder);
  }
#endif
}

const std::string earlier = "这份 PDF 的早前转换结果";

// The refusal of a folder that holds someone's files.
std::string refusal(const char* what, const std::filesystem::path& folder) {
  return std::string(what) + "里已有别的文件，不是" + earlier + "；为免覆盖，请改选空文件夹或新文件夹：" + folder.string();
}

// A job's folders hold nothing but the file it reads, or an earlier run on that same file (its
// job.json, or the job its status.json names); anything else is someone's, and refused.
TEST(ResultTree, FoldersHoldingAnythingButAnEarlierRunOfTheSameFileAreRefused) {
  namespace fs = std::filesystem;
  testing::DataRoot root;
  testing::TempDir dir(false);
  const fs::path pdf = dir / "in" / "paper.pdf";
  testing::write_file(pdf, "%PDF-1.4 this paper");
  testing::write_file(dir / "in" / "notes.md", "# Notes\n");
  const auto job = [&](const fs::path& out, const fs::path& source, const fs::path& pub = {}) {
    Json record = {{"output", out.string()}, {"source", source.string()}};
    if (!pub.empty()) record["public_output"] = pub.string();
    return record;
  };

  // Someone's folder: a user's English and review, even beside interrupted writes.
  testing::write_file(dir / "user" / "paper.en.md", "# Mine\n");
  testing::write_file(dir / "user" / "review.json", "{}");
  // An earlier conversion of this PDF (job.json with its copy), and one of another paper.
  testing::write_file(dir / "again" / "job.json", Json({{"source", pdf.string()}}).dump());
  testing::write_file(dir / "again" / "paper.pdf", "%PDF-1.4 this paper");
  testing::write_file(dir / "again" / "paper.en.md", "# Earlier\n");
  testing::write_file(dir / "another" / "job.json", Json({{"source", pdf.string()}}).dump());
  testing::write_file(dir / "another" / "paper.pdf", "%PDF-1.4 another paper");
  // A public location whose status names a job of the jobs folder, of this file or of another.
  const std::string id = "20240102-030405-0123abcd", other = "20240102-030405-4567abcd";
  testing::write_file(root / "jobs" / (id + ".json"), Json({{"source", (dir / "in" / "notes.md").string()}}).dump());
  testing::write_file(root / "jobs" / (other + ".json"), Json({{"source", (dir / "in" / "other.md").string()}}).dump());
  testing::write_file(dir / "published" / "status.json", Json({{"id", id}}).dump());
  testing::write_file(dir / "published" / "paper.zh.md", "# 早前译文\n");
  testing::write_file(dir / "foreign-published" / "status.json", Json({{"id", other}}).dump());
  testing::write_file(dir / "foreign-published" / "paper.zh.md", "# 别的译文\n");
  testing::write_file(dir / "escaping" / "status.json", Json({{"id", "../jobs/" + id}}).dump());
  testing::write_file(dir / "escaping" / "paper.zh.md", "# 别的译文\n");
  // A folder holding only the file the job reads, and leftovers of interrupted writes.
  testing::write_file(dir / "only" / "paper.pdf", "%PDF-1.4 this paper");
  testing::write_file(dir / "only" / "paper.en.md.0123456789abcdef.tmp", "half");

  for (const fs::path& out : {dir / "new", dir / "again"}) EXPECT_NO_THROW(check_folders(job(out, pdf), earlier)) << out;
  EXPECT_NO_THROW(check_folders(job(dir / "only", dir / "only" / "paper.pdf"), earlier));
  EXPECT_NO_THROW(check_folders(job(dir / "new", dir / "in" / "notes.md", dir / "published"), earlier));
  for (const char* name : {"user", "another", "published", "foreign-published", "escaping"}) {
    testing::expect_error<ValueError>([&] { check_folders(job(dir / name, pdf), earlier); },
                                      refusal("输出文件夹", dir / name), 409);
    testing::expect_error<ValueError>([&] { check_folders(job(dir / "new", pdf, dir / name), earlier); },
                                      refusal("发布位置", dir / name), 409);
  }
  EXPECT_EQ(files::read_bytes(dir / "user" / "paper.en.md"), "# Mine\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "new"));
}

// What a file manager or a failed attempt leaves, an empty folder and a copy of the very PDF lose
// nobody anything: such a folder is free for any PDF. A stranger's file beside them is not.
TEST(ResultTree, FoldersHoldingOnlyWhatNobodyWouldMissAreFree) {
  namespace fs = std::filesystem;
  testing::DataRoot root;
  testing::TempDir dir(false);
  const fs::path pdf = dir / "in" / "fixed.pdf";
  testing::write_file(pdf, "%PDF-1.4 the readable paper");
  const Json attempt = {{"id", "20240102-030405-0123abcd"}, {"source", (dir / "in" / "locked.pdf").string()},
                        {"output", (dir / "failed").string()}};
  const auto records = [&](const fs::path& folder) {
    testing::write_file(folder / "job.json", attempt.dump());
    testing::write_file(folder / "status.json", Json({{"id", attempt["id"]}, {"state", "failed"}}).dump());
    testing::write_file(folder / "source-cleanup.json", "{}");
    testing::write_file(folder / "stage-timings.json", Json({{"prepare_pdf", 0.1}}).dump());
  };
  struct Case {
    const char* folder;
    std::vector<const char*> files;  // "name" holds a few bytes, "name/" is a folder
    bool free;
  };
  const std::vector<Case> cases = {
      {"mac", {".DS_Store"}, true},
      {"windows", {"Thumbs.db", "desktop.ini"}, true},
      {"failed", {}, true},
      {"copy", {"paper (copy).pdf"}, true},
      {"nested", {"figures/", "figures/empty/", "figures/.DS_Store"}, true},
      {"stranger", {".DS_Store", "notes.txt"}, false},
      {"stranger-records", {"letter.docx"}, false},
      {"stranger-in-subfolder", {"drafts/", "drafts/notes.txt"}, false},
  };
  for (const Case& c : cases) {
    const fs::path folder = dir / c.folder;
    fs::create_directories(folder);
    if (std::string_view(c.folder) == "failed" || std::string_view(c.folder) == "stranger-records") records(folder);
    for (std::string_view name : c.files) {
      if (name.ends_with('/')) fs::create_directories(folder / name);
      else if (std::string_view(c.folder) == "copy") fs::copy_file(pdf, folder / name);
      else testing::write_file(folder / name, "bytes");
    }
    const Json job = {{"output", folder.string()}, {"source", pdf.string()}};
    const Json published = {{"output", (dir / "new").string()}, {"source", pdf.string()}, {"public_output", folder.string()}};
    if (c.free) {
      EXPECT_NO_THROW(check_folders(job, earlier)) << c.folder;
      EXPECT_NO_THROW(check_folders(published, earlier)) << c.folder;
    } else {
      testing::expect_error<ValueError>([&] { check_folders(job, earlier); }, refusal("输出文件夹", folder), 409);
      testing::expect_error<ValueError>([&] { check_folders(published, earlier); }, refusal("发布位置", folder), 409);
    }
  }
  // A copy of another PDF is someone's.
  testing::write_file(dir / "other-pdf" / "paper.pdf", "%PDF-1.4 another paper");
  testing::expect_error<ValueError>(
      [&] { check_folders({{"output", (dir / "other-pdf").string()}, {"source", pdf.string()}}, earlier); },
      refusal("输出文件夹", dir / "other-pdf"), 409);
}

TEST(ResultTree, NullOrEmptyPublicOutputMeansNone) {
  for (const Json& value : {Json(nullptr), Json(""), Json(3)}) {
    const Json job = {{"output", "/nonexistent"}, {"public_output", value}};
    EXPECT_EQ(public_output(job), "");
    EXPECT_NO_THROW(publish_job(job));
  }
}

}  // namespace
}  // namespace rovuqx::result_tree
