/*
 * Runs the file helpers on real files in temporary folders and judges them by what is left on
 * disk: bytes, permission bits, links and stray temporaries. To fail or observe a write halfway, a
 * test installs a hook that is called with a step name such as "write", "fsync" or "rename";
 * throwing from it makes that step fail. The hook, the umask, the clock override and the current
 * folder outlast a single call, so each test that changes one puts it back, by a scoped object or
 * by hand, before the locals it refers to go away.
 */
#include "base/testing/testing.h"
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"

namespace rovuqx::files {
namespace {

using rovuqx::testing::TempDir;

// Writes in place through a plain stream, so set-up does not depend on the code under test and
// fires no hook. An existing file is truncated and keeps its permission bits.
void write_raw(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Looks at the direct entries of the folder and goes by the ending alone, so links and folders
// named that way count too.
int leftover_temp_files(const fs::path& folder) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".tmp") ++n;
  }
  return n;
}

// stat follows links, so for a link this gives the bits of its target. The mask drops the file
// type: a regular file's 0100644 becomes 0644.
mode_t mode_of(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// The umask belongs to the whole process. umask() returns the former mask while setting the new
// one, and the destructor puts that one back even when a failed ASSERT leaves the test early.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Makes one named step of a write throw for as long as the object lives; the other steps pass
// through untouched.
class ScopedFault {
 public:
  explicit ScopedFault(std::string step) {
    // The step is captured by copy because the hook outlives the constructor's parameter.
    testing::set_fault_hook([step](std::string_view at, const fs::path&) {
      if (at == step) throw std::runtime_error("injected " + step + " failure");
    });
  }
  // An empty hook ends the injection, so later writes in the same test run normally.
  ~ScopedFault() { testing::set_fault_hook({}); }
};

TEST(AtomicFile, ReplacesTheWholeContent) {
  TempDir dir;
  fs::path file = dir.path() / "notes.md";
  atomic_text(file, "a much longer first version\n");
  // The second text has 4 bytes against 28 in the first; a write over the old bytes without
  // truncation would leave a tail of the first version.
  atomic_text(file, "短\n");
  EXPECT_EQ(read_bytes(file), "短\n");
  EXPECT_EQ(leftover_temp_files(dir.path()), 0);
}

TEST(AtomicFile, WritesIndentedJsonWithNonAsciiKeptAndNoByteOrderMark) {
  TempDir dir;
  fs::path file = dir.path() / "state.json";
  Json data = Json::object();
  // The keys go in as b, a, c and are expected back in that order, which pins insertion order
  // against sorting.
  data["b"] = "中文";
  data["a"] = Json::array({1, 2});
  data["c"] = Json::object();
  atomic_json(file, data);
  // Pins the exact layout: two spaces per level, one array item per line, an empty object closed
  // on its own line, and a final newline.
  EXPECT_EQ(read_bytes(file), "{\n  \"b\": \"中文\",\n  \"a\": [\n    1,\n    2\n  ],\n  \"c\": {}\n}\n");
  // Reading with Forbidden doubles as a check that no mark was written, since read_json throws on
  // one in that mode.
  EXPECT_EQ(read_json(file, json::Bom::Forbidden), data);
}

TEST(AtomicFile, GivesANewFileTheUsualPermissions) {
  TempDir dir;
  // A new file starts from 0666 less the umask: 0666 without 022 is 0644, and without 077 it is
  // 0600.
  ScopedUmask mask(022);
  atomic_text(dir.path() / "a.txt", "x");
  EXPECT_EQ(mode_of(dir.path() / "a.txt"), 0644u);
  ::umask(077);
  // The umask is changed directly here, yet the scoped object still restores the mask it saved
  // before the first change.
  atomic_text(dir.path() / "b.txt", "x");
  EXPECT_EQ(mode_of(dir.path() / "b.txt"), 0600u);
}

TEST(AtomicFile, KeepsThePermissionsOfTheFileItReplaces) {
  TempDir dir;
  ScopedUmask mask(022);
  // 0664 is the telling case: a new file under umask 022 would get 0644, so the group's write bit
  // survives only if the bits are taken from the replaced file.
  for (mode_t mode : {0600u, 0640u, 0664u}) {
    // The name uses the decimal value, so 0600 gives "f384"; it just has to differ per round.
    fs::path file = dir.path() / ("f" + std::to_string(mode));
    write_raw(file, "old");
    // chmod is not narrowed by the umask, so the old file has exactly the bits of this round.
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    atomic_text(file, "new");
    EXPECT_EQ(mode_of(file), mode);
    EXPECT_EQ(read_bytes(file), "new");
  }
}

// Each round fails one step of the write: while the bytes go out, while they are flushed, or at
// the final swap. The outcome has to be the same at all three.
TEST(AtomicFile, KeepsOldContentAndLeavesNoTempFileWhenAStepFails) {
  for (std::string step : {"write", "fsync", "rename"}) {
    SCOPED_TRACE(step);
    TempDir dir;
    fs::path file = dir.path() / "settings.json";
    atomic_text(file, "old content");
    {
      // The fault lives just for this block, so the first write above and the checks below run
      // without it.
      ScopedFault fault(step);
      try {
        atomic_text(file, "new content");
        // Records the failure without leaving the test, so the content and the leftovers are still
        // checked.
        ADD_FAILURE() << "no error";
      } catch (const OSError& e) {
        // The hook throws a runtime_error, but the caller gets an OSError whose message holds the
        // path and, in brackets, the original cause.
        EXPECT_EQ(std::string(e.what()), "无法写入文件：" + file.string() + "（injected " + step + " failure）");
      }
    }
    EXPECT_EQ(read_bytes(file), "old content");
    EXPECT_EQ(leftover_temp_files(dir.path()), 0);
  }
}

// Bulk output skips the fsyncs but not the temporary file: a failed rename still leaves the old
// content whole and no temporary file behind.
TEST(AtomicFile, WithoutSyncStillReplacesThroughATemporaryFile) {
  TempDir dir;
  const fs::path file = dir.path() / "crop.png";
  atomic_text(file, "old content");
  std::vector<std::string> steps;
  bool fail_rename = false;
  // The hook holds references to the two locals above: setting fail_rename later changes the hook
  // already installed, and it has to be removed before they go out of scope.
  testing::set_fault_hook([&](std::string_view step, const fs::path&) {
    steps.emplace_back(step);
    if (fail_rename && step == "rename") throw std::runtime_error("injected rename failure");
  });
  atomic_text(file, "new content", WriteOptions{.mode = kPrivateFile, .sync = false});
  // The missing "fsync" shows that the flush is skipped while the swap by rename remains.
  EXPECT_EQ(steps, (std::vector<std::string>{"write", "rename"}));
  EXPECT_EQ(read_bytes(file), "new content");
  // The asked mode wins over the bits of the file being replaced.
  EXPECT_EQ(mode_of(file), 0600u);

  fail_rename = true;
  EXPECT_THROW(atomic_text(file, "newer content", WriteOptions{.sync = false}), OSError);
  // Removed before the vector it appends to is destroyed.
  testing::set_fault_hook({});
  EXPECT_EQ(read_bytes(file), "new content");
  EXPECT_EQ(leftover_temp_files(dir.path()), 0);
}

TEST(AtomicFile, FailsWithTheTargetNamedWhenTheFolderIsMissingOrTheTargetIsAFolder) {
  TempDir dir;
  fs::path missing = dir.path() / "no-such-folder" / "x.json";
  try {
    // The missing parent folder is reported, not created on the way.
    atomic_json(missing, Json::object());
    ADD_FAILURE() << "no error";
  } catch (const OSError& e) {
    EXPECT_EQ(std::string(e.what()), "无法写入文件：" + missing.string() + "（文件或文件夹不存在）");
  }
  fs::create_directory(dir.path() / "folder");
  // A file cannot be renamed over a folder. The folder has to survive and the temporary beside it
  // has to be gone, which the next two checks confirm.
  EXPECT_THROW(atomic_text(dir.path() / "folder", "x"), OSError);
  EXPECT_TRUE(fs::is_directory(dir.path() / "folder"));
  EXPECT_EQ(leftover_temp_files(dir.path()), 0);
}

// One thread reads without pause while the other replaces the file 100 times; a reader that
// catches an empty, partial or mixed file counts it as bad.
TEST(AtomicFile, AConcurrentReaderSeesOnlyWholeVersions) {
  TempDir dir;
  fs::path file = dir.path() / "status.json";
  // The two versions differ in letter and in length, so neither a cut-off version nor a mixture
  // can equal one of them.
  const std::string a(200000, 'a');
  const std::string b(70000, 'b');
  atomic_text(file, a);
  std::atomic<bool> done = false;
  std::atomic<int> reads = 0, bad = 0;
  std::thread reader([&] {
    while (!done) {
      std::string seen = read_bytes(file);
      if (seen != a && seen != b) ++bad;
      ++reads;
    }
  });
  // The file starts as a, and i = 0 writes b, so each write really changes the content; the last
  // one, i = 99, writes a.
  for (int i = 0; i < 100; ++i) atomic_text(file, i % 2 ? a : b);
  done = true;
  // Joined before the counters are judged, and before the strings the reader uses are destroyed.
  reader.join();
  EXPECT_EQ(bad, 0);
  // With no read completed, a bad count of zero would prove nothing.
  EXPECT_GT(reads, 0);
}

// The bits of the only temporary file in `folder`, seen from inside an atomic write.
mode_t temp_mode(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".tmp") return mode_of(entry.path());
  }
  // An ASSERT cannot be used in a function that returns a value. The 0 returned after this matches
  // no mode in the caller's table, so the comparison there fails as well.
  ADD_FAILURE() << "no temporary file";
  return 0;
}

// The hook reads the temporary's bits at "write" and again at "rename". Two equal entries per case
// mean the final mode was in place before the content and did not change up to the swap.
TEST(AtomicFile, AModeIsExactAndOnTheTemporaryFileBeforeTheFirstByte) {
  struct Case {
    std::optional<mode_t> existing;  // the file being replaced, if any
    mode_t umask;
    std::optional<fs::perms> mode;
    mode_t expected;
  };
  // The umasks are chosen to expose a mode that is merely passed on at creation: 0640 under 077
  // would come out as 0600, so the third and the last row fail unless the bits are set exactly.
  const Case cases[] = {
      {0644, 022, kPrivateFile, 0600},  // a readable file becomes private, never readable meanwhile
      {std::nullopt, 022, kPrivateFile, 0600},
      {std::nullopt, 077, fs::perms(0640), 0640},  // the umask does not narrow an asked mode
      {0600, 022, fs::perms(0644), 0644},
      {0640, 077, std::nullopt, 0640},  // no mode: the replaced file's bits, also on the temporary
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.expected));
    TempDir dir;
    ScopedUmask mask(c.umask);
    const fs::path file = dir.path() / "profile.json";
    if (c.existing) {
      // The stream creates the file under the case's umask, so the chmod that follows is what
      // gives it the wanted starting bits.
      write_raw(file, "old");
      ASSERT_EQ(::chmod(file.c_str(), *c.existing), 0);
    }
    std::vector<mode_t> seen;
    // "fsync" is left out of the record, so exactly two entries are expected.
    testing::set_fault_hook([&](std::string_view step, const fs::path&) {
      if (step == "write" || step == "rename") seen.push_back(temp_mode(dir.path()));
    });
    atomic_json(file, Json{{"key", "secret"}}, c.mode);
    // The hook refers to seen and dir, which end with this round.
    testing::set_fault_hook({});
    EXPECT_EQ(seen, (std::vector<mode_t>{c.expected, c.expected}));
    EXPECT_EQ(mode_of(file), c.expected);
    EXPECT_EQ(read_json(file, json::Bom::Forbidden), Json({{"key", "secret"}}));
  }
}

TEST(NewFile, ClaimsANameOnceWithExactlyItsMode) {
  TempDir dir;
  ScopedUmask mask(077);
  const fs::path path = dir.path() / "0123.json";
  // The result holds a file when the name was free and is empty when it was taken. 0644 under
  // umask 077 would be cut to 0600 if the mode were not applied exactly.
  std::optional<NewFile> file = create_new(path, fs::perms(0644));
  ASSERT_TRUE(file);
  EXPECT_EQ(mode_of(path), 0644u);
  file->write("first ");
  // Successive writes continue where the last one stopped; the content is read back after sync and
  // close.
  file->write("second");
  file->sync();
  file->close();
  EXPECT_EQ(read_bytes(path), "first second");

  // A taken name is an ordinary outcome, not an exception, and the file already there keeps its
  // content.
  EXPECT_FALSE(create_new(path, kPrivateFile));
  EXPECT_EQ(read_bytes(path), "first second");
  // A dangling link takes the name too, and its target is not created.
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "link");
  EXPECT_FALSE(create_new(dir.path() / "link", kPrivateFile));
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));

  const fs::path missing = dir.path() / "no-such-folder" / "x";
  // A missing parent throws, so a caller can tell "someone has this name" from "this name cannot
  // be made".
  rovuqx::testing::expect_error<OSError>([&] { create_new(missing, kPrivateFile); },
                                         "无法创建文件：" + missing.string() + "（文件或文件夹不存在）");
}

// Eight threads race for one name, and the count shows that looking for the name and taking it are
// a single step.
TEST(NewFile, ExactlyOneOfManyThreadsGetsTheName) {
  TempDir dir;
  std::atomic<int> winners = 0;
  std::vector<std::thread> threads;
  for (int k = 0; k < 8; ++k) {
    threads.emplace_back([&] {
      // The returned file object ends with this condition. The name has to stay taken after that,
      // or a later thread could win as well.
      if (create_new(dir.path() / "claim", kPrivateFile)) ++winners;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners, 1);
}

// A copy replaces a link named like its target instead of writing through it, and keeps the
// source's bits and times.
TEST(CopyWhole, ReplacesALinkAndKeepsBitsAndTimes) {
  TempDir dir;
  const fs::path from = dir / "paper.pdf", elsewhere = dir / "elsewhere.txt";
  write_raw(from, "%PDF-1.7 bytes");
  ::chmod(from.c_str(), 0640);
  // Fifty hours back, so a copy stamped with the time of copying cannot match by chance.
  const auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(50);
  fs::last_write_time(from, stamp);
  write_raw(elsewhere, "not to be touched");
  fs::create_directories(dir / "out");
  struct Case {
    const char* name;
    fs::path link_target;  // empty: no link there
  };
  // Three starting points for the target: nothing there, a link to a real file, and a link to a
  // path that does not exist.
  for (const Case& c : {Case{"plain", {}}, Case{"link", elsewhere}, Case{"dangling", dir / "nowhere" / "x.pdf"}}) {
    SCOPED_TRACE(c.name);
    const fs::path to = dir / "out" / (std::string(c.name) + ".pdf");
    if (!c.link_target.empty()) fs::create_symlink(c.link_target, to);
    copy_whole(from, to, WriteOptions{.sync = false});
    // The link itself has to be gone. The checks after the loop show that nothing was written
    // through it: the linked file keeps its text and the dangling path was not created.
    EXPECT_FALSE(fs::is_symlink(to));
    EXPECT_EQ(read_bytes(to), "%PDF-1.7 bytes");
    EXPECT_EQ(mode_of(to), 0640u);
    EXPECT_EQ(fs::last_write_time(to), stamp);
  }
  EXPECT_EQ(read_bytes(elsewhere), "not to be touched");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  EXPECT_EQ(leftover_temp_files(dir / "out"), 0);
}

TEST(CopyWhole, AFailedStepLeavesTheTargetAndNoTemporary) {
  TempDir dir;
  write_raw(dir / "from", "new");
  write_raw(dir / "to", "old");
  // The target is not rewritten between rounds; each round relies on the one before having left
  // "old" in place.
  for (std::string step : {"write", "fsync", "rename"}) {
    SCOPED_TRACE(step);
    ScopedFault fault(step);
    rovuqx::testing::expect_error<OSError>(
        [&] { copy_whole(dir / "from", dir / "to"); },
        "无法复制文件：" + (dir / "from").string() + " → " + (dir / "to").string() + "（injected " + step + " failure）");
    EXPECT_EQ(read_bytes(dir / "to"), "old");
    EXPECT_EQ(leftover_temp_files(dir.path()), 0);
  }
  // The fault ended with the last round, so this error is the copy's own. A missing source has its
  // own type and a message that names the source alone.
  rovuqx::testing::expect_error<FileNotFoundError>([&] { copy_whole(dir / "gone", dir / "to"); },
                                                   "文件不存在：" + (dir / "gone").string());
  EXPECT_THROW(copy_whole(dir.path(), dir / "to"), OSError);  // a folder is no file to copy
  EXPECT_EQ(read_bytes(dir / "to"), "old");
}


// Leaves a genuine temporary file of an atomic write behind, as a crash before the rename would.
fs::path interrupted_write(const fs::path& target) {
  // The hook moves the temporary in here just before the rename step, so the cleanup after the
  // failure does not find it under its own name. Once the call has failed, it is moved back.
  const fs::path aside = target.parent_path() / "aside";
  fs::create_directory(aside);
  fs::path kept;
  testing::set_fault_hook([&](std::string_view step, const fs::path&) {
    if (step != "rename") return;
    for (const auto& entry : fs::directory_iterator(target.parent_path())) {
      const std::string name = entry.path().filename().string();
      // The target's name is part of the match because an earlier call may have left a temporary
      // in the same folder: the one for "a.json" must not pick up the one of "settings.json".
      if (name.starts_with(target.filename().string() + ".") && name.ends_with(".tmp")) kept = entry.path();
    }
    // Moved after the loop has ended, so the folder does not change while it is being listed.
    fs::rename(kept, aside / kept.filename());
    throw std::runtime_error("crash");
  });
  // The exception thrown by the hook reaches the caller as an OSError, like other failed steps.
  EXPECT_THROW(atomic_text(target, "half done"), OSError);
  testing::set_fault_hook({});
  // The hook is already removed, and a rename keeps the modification time, so the leftover has the
  // age of the interrupted write.
  fs::rename(aside / kept.filename(), kept);
  fs::remove(aside);
  return kept;
}

// A name qualifies when it has some text, a dot, exactly 16 lower-case hex digits and a final
// ".tmp"; the entry must also be a regular file directly in the folder and older than the given
// age.
TEST(SweepTemporaries, RemovesOnlyOldTemporaryFilesOfAtomicWrites) {
  TempDir dir;
  rovuqx::testing::FakeClock fake;
  // The sweep takes the present from this clock, so moving it forward ages all the files at once
  // without touching their timestamps.
  clock::Override use(fake);
  const fs::path left = interrupted_write(dir / "settings.json");
  const fs::path other_left = interrupted_write(dir / "a.json");
  // Each name misses the pattern, mostly by one detail, so a looser match would delete one of
  // them.
  const std::vector<std::string> kept_files = {
      "settings.json.0123456789ABCDEF.tmp",  // upper-case hex is not ours
      "settings.json.0123456789abcde.tmp",   // 15 digits
      ".0123456789abcdef.tmp",               // no name before the digits
      "settings.json.0123456789abcdef.tmp.bak",
      "notes.tmp",
      "settings.json",
  };
  for (const std::string& name : kept_files) write_raw(dir / name, "x");
  // This folder, the file in "sub" and the link below all have matching names; what keeps them is
  // their kind or their place, not their name.
  fs::create_directory(dir / "d.0123456789abcdef.tmp");
  fs::create_directories(dir / "sub");
  write_raw(dir / "sub" / "y.0123456789abcdef.tmp", "x");
  write_raw(dir / "target", "x");
  fs::create_symlink(dir / "target", dir / "l.0123456789abcdef.tmp");

  EXPECT_TRUE(sweep_temporaries(dir.path(), std::chrono::hours(1)).empty());  // all still young
  fake.advance(std::chrono::minutes(61));
  // a.json's leftover was made second but is expected first, so the result follows the order of
  // paths and not that of creation.
  EXPECT_EQ(sweep_temporaries(dir.path(), std::chrono::hours(1)), (std::vector<fs::path>{other_left, left}));
  EXPECT_FALSE(fs::exists(left));
  for (const std::string& name : kept_files) EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(fs::is_directory(dir / "d.0123456789abcdef.tmp"));
  EXPECT_TRUE(fs::exists(dir / "sub" / "y.0123456789abcdef.tmp"));
  EXPECT_TRUE(fs::is_symlink(dir / "l.0123456789abcdef.tmp"));
  EXPECT_TRUE(fs::exists(dir / "target"));
  EXPECT_EQ(read_bytes(dir / "settings.json"), "x");

  // A folder that is not there gives an empty result instead of an error.
  EXPECT_TRUE(sweep_temporaries(dir / "no-such-folder", std::chrono::hours(1)).empty());
}

TEST(Files, ReadingAMissingFileNamesIt) {
  TempDir dir;
  fs::path missing = dir.path() / "gone.txt";
  try {
    read_bytes(missing);
    ADD_FAILURE() << "no error";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "文件不存在：" + missing.string());
  }
  // The text and JSON readers pass on the same error type, so a caller can treat a missing file
  // alike for all three.
  EXPECT_THROW(read_text(missing, json::Bom::Optional), FileNotFoundError);
  EXPECT_THROW(read_json(missing, json::Bom::Optional), FileNotFoundError);
}

TEST(Files, ReadingAFolderIsAnOSErrorButNotFileNotFound) {
  TempDir dir;
  try {
    read_bytes(dir.path());
    ADD_FAILURE() << "no error";
  } catch (const FileNotFoundError&) {
    ADD_FAILURE() << "reported as missing";
  } catch (const OSError& e) {
    // Just the start is pinned; the cause that follows the path is left open.
    EXPECT_TRUE(std::string(e.what()).starts_with("无法读取文件：" + dir.path().string()));
  }
}

TEST(Files, ReadTextDropsAByteOrderMarkOnlyWhenOptional) {
  TempDir dir;
  fs::path file = dir.path() / "t.txt";
  write_raw(file, "\xEF\xBB\xBF中文");
  EXPECT_EQ(read_text(file, json::Bom::Optional), "中文");
  // For text, Forbidden leaves the mark in the result as three ordinary bytes; read_json in the
  // same mode throws instead.
  EXPECT_EQ(read_text(file, json::Bom::Forbidden), "\xEF\xBB\xBF中文");
  write_raw(file, "中文");
  EXPECT_EQ(read_text(file, json::Bom::Optional), "中文");
}

TEST(Files, ReadTextRefusesInvalidUtf8) {
  TempDir dir;
  fs::path file = dir.path() / "bad.txt";
  // Three ways to be invalid: a byte that UTF-8 does not use, a two-byte character cut off after
  // its first byte, behind a mark that is itself fine, and an encoded surrogate.
  for (std::string bytes : {"abc\xff", "\xEF\xBB\xBF\xC3", "\xED\xA0\x80"}) {
    write_raw(file, bytes);
    EXPECT_THROW(read_text(file, json::Bom::Optional), ValueError);
  }
}

TEST(Files, ReadJsonFollowsTheByteOrderMarkRule) {
  TempDir dir;
  fs::path file = dir.path() / "j.json";
  write_raw(file, "\xEF\xBB\xBF{\"k\": [1, \"二\"]}");
  EXPECT_EQ(read_json(file, json::Bom::Optional), Json::parse("{\"k\": [1, \"二\"]}"));
  // A forbidden mark and cut-off JSON, tried next, give the same error type.
  EXPECT_THROW(read_json(file, json::Bom::Forbidden), ValueError);
  write_raw(file, "{\"k\": ");
  EXPECT_THROW(read_json(file, json::Bom::Optional), ValueError);
}

// The tree and the expected results come from pathlib.Path.resolve (tools/make_resolve_golden.py).
TEST(Files, ResolveMatchesPythonsPathResolve) {
  TempDir dir;
  const std::string root = dir.path().string();
  // The recorded results cannot know this run's temporary folder, so they carry a placeholder of 6
  // characters. The search restarts until none is left, which replaces repeated ones too.
  auto sub = [&](std::string s) {
    for (std::size_t at; (at = s.find("{root}")) != std::string::npos;) s.replace(at, 6, root);
    return s;
  };
  Json golden = read_json(fs::path(ROVUQX_SOURCE_DIR) / "base/tests/files_resolve_golden.json",
                          json::Bom::Forbidden);
  // Entries are made in the order listed.
  for (const auto& item : golden["tree"]) {
    if (item.contains("dir")) {
      fs::create_directories(dir.path() / item["dir"].get<std::string>());
    } else if (item.contains("file")) {
      write_raw(dir.path() / item["file"].get<std::string>(), "x");
    } else {
      // The link's text is stored as given, so a relative target stays relative; the placeholder
      // is for targets that have to be absolute.
      fs::create_symlink(sub(item["to"].get<std::string>()), dir.path() / item["link"].get<std::string>());
    }
  }
  // Relative paths resolve against the current folder, which the whole process shares. It is saved
  // here and restored before the temporary folder is removed.
  const fs::path old_cwd = fs::current_path();
  for (const auto& c : golden["cases"]) {
    std::string path = sub(c["path"].get<std::string>());
    SCOPED_TRACE(path);
    // A case without a folder of its own runs from the root of the tree.
    fs::current_path(c["cwd"].is_null() ? dir.path() : fs::path(sub(c["cwd"].get<std::string>())));
    EXPECT_EQ(resolve(path).string(), sub(c["resolved"].get<std::string>()));
  }
  fs::current_path(old_cwd);
}

TEST(Files, ResolveStopsAtASymlinkLoopWithoutThrowing) {
  TempDir dir;
  // The two links point at each other, so following them would not end. The path is expected back
  // as it was given, including the part after the loop.
  fs::create_symlink("b", dir.path() / "a");
  fs::create_symlink("a", dir.path() / "b");
  EXPECT_EQ(resolve(dir.path() / "a" / "x"), dir.path() / "a" / "x");
}

TEST(Files, HubBlobStoreIsTheStoreOfTheSnapshotsOwnRepository) {
  // The test creates none of these paths; the expected answers follow from the components alone. A
  // file deep in a snapshot and the snapshot folder itself, with or without a final slash, lead to
  // the same store beside "snapshots".
  const std::pair<const char*, std::optional<fs::path>> cases[] = {
      {"/hub/models--org--name/snapshots/abc", fs::path("/hub/models--org--name/blobs")},
      {"/hub/models--org--name/snapshots/abc/", fs::path("/hub/models--org--name/blobs")},
      {"/hub/models--org--name/snapshots/abc/sub/model.safetensors", fs::path("/hub/models--org--name/blobs")},
      {"/hub/models--org--name/snapshots", std::nullopt},  // no revision folder
      {"/hub/models--org--name/blobs/abc", std::nullopt},
      {"/hub/org--name/snapshots/abc", std::nullopt},  // not a repository of the cache
      {"/plain/model", std::nullopt},
  };
  for (const auto& [path, store] : cases) EXPECT_EQ(hub_blob_store(path), store) << path;
}

TEST(Files, IsWithinComparesResolvedComponents) {
  TempDir dir;
  const fs::path& d = dir.path();
  fs::create_directories(d / "base" / "inner");
  fs::create_directories(d / "outside");
  // Shares its first letters with "base", so comparing paths as plain text would wrongly accept
  // it.
  fs::create_directories(d / "basement");
  // One link leads out of the base and the next leads back in; the place a path really ends up
  // decides, not the way it is written.
  fs::create_symlink(d / "outside", d / "base" / "escape");
  fs::create_symlink(d / "base" / "inner", d / "outside" / "back");
  // The base counts as within itself, its parent does not, and parts that do not exist yet are
  // allowed, as in "base/missing/../inner".
  struct Case {
    fs::path path;
    bool within;
  } cases[] = {
      {d / "base", true},
      {d / "base" / "inner" / "new.txt", true},
      {d / "base" / "missing" / ".." / "inner", true},
      {d / "outside" / "back" / "x", true},
      {d / "basement", false},
      {d / "base" / ".." / "outside", false},
      {d / "base" / "escape" / "x", false},
      {d, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(is_within(c.path, d / "base"), c.within);
  }
}

TEST(FileStatus, StampPresentAndIsRegularAgreeWithStat) {
  TempDir dir;
  const fs::path file = dir / "weights.safetensors";
  write_raw(file, "12345");
  fs::create_directories(dir / "folder");
  fs::create_symlink(dir / "gone", dir / "dangling");
  struct stat st;
  // The system's own answer is the reference for the time, inode and device below.
  ASSERT_EQ(::stat(file.c_str(), &st), 0);

  const std::optional<Stamp> stamp_of_file = stamp(file);
  ASSERT_TRUE(stamp_of_file);
  EXPECT_TRUE(stamp_of_file->regular);
  EXPECT_EQ(stamp_of_file->bytes, 5u);
  // Seconds and nanoseconds are joined in one 64-bit number: 2 s and 5 ns give 2000000005. The
  // cast comes first so that the product is computed in 64 bits.
  EXPECT_EQ(stamp_of_file->mtime_ns, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec);
  EXPECT_EQ(stamp_of_file->inode, static_cast<std::uint64_t>(st.st_ino));
  EXPECT_EQ(stamp_of_file->device, static_cast<std::uint64_t>(st.st_dev));

  // A dangling link counts as absent because links are followed, and a path that runs through a
  // regular file is absent too, not an error.
  struct Case {
    fs::path path;
    bool exists, regular;
  } cases[] = {
      {file, true, true},
      {dir / "folder", true, false},
      {dir / "missing", false, false},
      {dir / "dangling", false, false},
      {file / "below", false, false},  // a part of the path is no folder
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(present(c.path), c.exists);
    EXPECT_EQ(stamp(c.path).has_value(), c.exists);
    EXPECT_EQ(is_regular(c.path), c.regular);
  }
}

TEST(FileStatus, FoldersAndEmptyFilesAreMadeOnceAndFailuresSpeakTheCallersWords) {
  TempDir dir;
  make_folders(dir / "a" / "b" / "c");
  make_folders(dir / "a" / "b" / "c");  // there already: no failure
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));

  write_raw(dir / "file", "x");
  // Returns the caught error, so that its cause can also be checked apart from the full message,
  // which is made of the caller's words, the path and the cause.
  const auto error = rovuqx::testing::expect_error<OSError>(
      [&] { make_folders(dir / "file" / "sub", "模型文件夹"); },
      "无法创建模型文件夹：" + (dir / "file" / "sub").string() + "（路径中有一段不是文件夹）");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->cause(), "路径中有一段不是文件夹");

  const fs::path request = dir / "request";
  ensure_file(request, kPrivateFile);
  EXPECT_EQ(mode_of(request), 0600u);
  // Rewritten in place, to show that the next call neither empties nor replaces an existing file.
  write_raw(request, "kept");
  ensure_file(request);  // an existing file stays as it is
  EXPECT_EQ(read_bytes(request), "kept");
  // Unlike make_folders, this does not create the parent.
  rovuqx::testing::expect_error<OSError>([&] { ensure_file(dir / "missing" / "x", kSharedFile, "显存释放请求"); },
                                         "无法创建显存释放请求：" + (dir / "missing" / "x").string() +
                                             "（文件或文件夹不存在）");

  // The result tells whether a file was there to remove; a second removal, or a path below a
  // regular file, gives false without an error.
  EXPECT_TRUE(remove_file(request));
  EXPECT_FALSE(remove_file(request));
  EXPECT_FALSE(remove_file(dir / "file" / "below"));
  // The space before "API" in the message comes from the caller's words.
  rovuqx::testing::expect_error<OSError>([&] { remove_file(dir / "a", " API 配置快照"); },
                                         "无法删除 API 配置快照：" + (dir / "a").string() + "（这是一个文件夹）");
}

TEST(CreateWhole, OneOfTwoRacingWritersWinsAndTheFileIsAlwaysWhole) {
  // Which thread comes first varies with scheduling, so the race is run 20 times, each in a fresh
  // folder.
  for (int round = 0; round < 20; ++round) {
    TempDir dir;
    const fs::path key = dir / "key";
    // Equal lengths but different letters: a file that mixes both writers equals neither string.
    const std::string first(64 * 1024, 'a'), second(64 * 1024, 'b');
    std::atomic<int> won{0};
    std::thread a([&] { won += create_whole(key, first, kPrivateFile, "密钥文件") ? 1 : 0; });
    std::thread b([&] { won += create_whole(key, second, kPrivateFile, "密钥文件") ? 1 : 0; });
    a.join();
    b.join();
    // Stops here if nobody won or both did, as the checks below rely on one finished file.
    ASSERT_EQ(won.load(), 1);
    const std::string held = read_bytes(key);
    EXPECT_TRUE(held == first || held == second);
    EXPECT_EQ(mode_of(key), 0600u);
    // The losing writer has to remove its temporary as well.
    EXPECT_EQ(leftover_temp_files(dir.path()), 0);
  }
  TempDir dir;
  EXPECT_THROW(create_whole(dir / "missing" / "key", "k", kPrivateFile, "密钥文件"), OSError);
  EXPECT_FALSE(present(dir / "missing"));
}

TEST(ReadPrefix, ReadsAtMostTheBufferAndTellsAMissingFile) {
  TempDir dir;
  write_raw(dir / "key", "0123456789");
  // The string's size is the limit on what is read: with 4 bytes of room, 4 of the 10 are read and
  // the buffer is not enlarged.
  std::string buffer(4, '\0');
  EXPECT_EQ(read_prefix(dir / "key", buffer), 4u);
  EXPECT_EQ(buffer, "0123");
  buffer.assign(16, '\0');
  // With 16 bytes of room the count is 10, and just that many bytes of the buffer are meaningful.
  EXPECT_EQ(read_prefix(dir / "key", buffer), 10u);
  EXPECT_EQ(buffer.substr(0, 10), "0123456789");
  // A missing file gives an empty result, while a folder throws.
  EXPECT_FALSE(read_prefix(dir / "missing", buffer));
  fs::create_directories(dir / "folder");
  rovuqx::testing::expect_error<OSError>([&] { read_prefix(dir / "folder", buffer, "密钥文件"); },
                                         "无法读取密钥文件：" + (dir / "folder").string() + "（这是一个文件夹）");
}

TEST(SweepTemporaries, SweepsWhatTemporaryPathNames) {
  TempDir dir;
  // This yields a name beside the target; the file itself is made by the write further down.
  const fs::path temp = temporary_path(dir / "paper.safetensors");
  EXPECT_EQ(temp.parent_path(), dir.path());
  EXPECT_TRUE(is_temporary_name(temp.filename().string()));
  write_raw(temp, "partial");
  rovuqx::testing::FakeClock clock;
  // A name before "::" is looked up among namespaces and types, so the local variable called clock
  // does not hide the namespace.
  const clock::Override use(clock);
  clock.advance(std::chrono::hours(2));
  EXPECT_EQ(sweep_temporaries(dir.path(), std::chrono::hours(1)), std::vector<fs::path>{temp});
}

// A rerun knows that no write of its own names is on its way: what a killed run left of those
// goes at once, young or old; a young leftover of another name stays.
TEST(SweepTemporaries, LeftoversOfTheOwnersNamesGoAtAnyAge) {
  TempDir dir;
  const fs::path page = temporary_path(dir / "page-001.png");
  const fs::path other = temporary_path(dir / "notes.txt");
  write_raw(page, "half an image");
  write_raw(other, "someone's write");
  // The name belongs to the owner, but the entry is a link, so the sweep leaves it.
  fs::create_symlink(dir / "elsewhere", temporary_path(dir / "page-002.png"));
  // No clock is overridden here, so both files are young and this predicate alone decides which
  // one goes.
  const auto mine = [](std::string_view name) { return name.starts_with("page-"); };
  EXPECT_EQ(sweep_temporaries(dir.path(), std::chrono::hours(1), mine), std::vector<fs::path>{page});
  EXPECT_TRUE(fs::exists(other));
  EXPECT_EQ(leftover_temp_files(dir.path()), 2);  // the other write and the link, which is no file of ours
}

// Reading under a file's own name: a regular file is read; a link (to a file, dangling or to a
// folder), a folder and a pipe are refused without being opened through, and without waiting
// for a pipe's writer; a missing file is missing.
TEST(Files, ReadingUnderItsOwnNameRefusesLinksAndWhatIsNoFile) {
  TempDir dir;
  write_raw(dir / "paper.en.md", "# Paper\n");
  write_raw(dir / "secret", "root:hash");
  fs::create_directories(dir / "folder");
  fs::create_symlink(dir / "secret", dir / "link.md");
  fs::create_symlink(dir / "gone", dir / "dangling.md");
  fs::create_symlink(dir / "folder", dir / "folder-link.md");
  // Nothing opens this pipe for writing, so an ordinary blocking open would hang the test instead
  // of failing it.
  ASSERT_EQ(::mkfifo((dir / "pipe.md").c_str(), 0600), 0);
  EXPECT_EQ(read_text(dir / "paper.en.md", json::Bom::Optional, Links::Refuse), "# Paper\n");
  EXPECT_EQ(read_bytes(dir / "link.md"), "root:hash") << "followed unless refused";
  for (const char* name : {"link.md", "dangling.md", "folder-link.md", "folder", "pipe.md"}) {
    rovuqx::testing::expect_error<ValueError>([&] { read_bytes(dir / name, Links::Refuse); },
                                              "不是普通文件，已拒绝读取：" + (dir / name).string(), 400);
  }
  EXPECT_THROW(read_json(dir / "link.md", json::Bom::Optional, Links::Refuse), ValueError);
  EXPECT_THROW(read_bytes(dir / "absent", Links::Refuse), FileNotFoundError);
  // The folders above may be links.
  fs::create_symlink(dir.path(), dir / "here");
  EXPECT_EQ(read_bytes(dir / "here" / "paper.en.md", Links::Refuse), "# Paper\n");
}

// A private folder is made 0700, or taken when it is already this user's own and open to no one
// else's writes; a link, a file, a folder others may write into and one of another user are
// refused, and nothing is made through them.
TEST(PrivateFolder, IsMadeOrTakenOnlyWhenNoOneElseCanReachIt) {
  TempDir dir;
  // The parent "a" does not exist yet and is made on the way.
  const fs::path made = make_private_folder(dir / "a" / "private");
  EXPECT_EQ(made, dir / "a" / "private");
  EXPECT_EQ(mode_of(made), 0700u);
  EXPECT_EQ(make_private_folder(made), made);
  fs::create_directories(dir / "own-0755");
  // Others may read this folder but not write to it, which is enough for it to be accepted.
  fs::permissions(dir / "own-0755", static_cast<fs::perms>(0755));
  EXPECT_EQ(make_private_folder(dir / "own-0755"), dir / "own-0755");
  EXPECT_EQ(mode_of(dir / "own-0755"), 0755u) << "its bits stay";

  fs::create_directories(dir / "open");
  fs::permissions(dir / "open", fs::perms::all);
  fs::create_directories(dir / "group");
  // Write access for the group alone is already grounds for refusal.
  fs::permissions(dir / "group", static_cast<fs::perms>(0770));
  fs::create_directories(dir / "target");
  fs::create_symlink(dir / "target", dir / "link");
  write_raw(dir / "file", "x");
  std::vector<std::string> refused = {"open", "group", "link", "file"};
  if (::geteuid() == 0) {  // a folder of another user can only be made by root
    fs::create_directories(dir / "theirs");
    fs::permissions(dir / "theirs", static_cast<fs::perms>(0700));
    ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
    refused.push_back("theirs");
  }
  for (const std::string& name : refused) {
    rovuqx::testing::expect_error<OSError>(
        [&] { make_private_folder(dir / name); },
        "私有文件夹已被占用（是链接、不是文件夹、不属于当前用户或他人可写），已拒绝使用：" + (dir / name).string());
  }
  // The refused link pointed here, so an empty folder shows that nothing was created through it.
  EXPECT_TRUE(fs::is_empty(dir / "target"));
}

}  // namespace
}  // namespace rovuqx::files
