/*
 * Exercises the file functions on a real Windows file system: claiming new names, atomic
 * replacement, file identity, links, copying, private folders, path resolution and tree removal.
 * Each test works in a temporary folder of its own. Several open handles through the Win32 API to
 * stand in for another process, and some count the folder's entries at the end to show that no
 * temporary file stayed behind.
 */
#include "base/files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "base/errors.h"
#include "base/testing/testing.h"

#include <windows.h>

namespace rovuqx::files {
namespace {

std::string Read(const fs::path& path) {
  // Binary mode, because text mode on Windows turns CR LF into LF and would hide a difference in
  // the bytes.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(NewFileWin32, ClaimsANewNameOnceAndWritesEveryByte) {
  const fs::path dir = fs::temp_directory_path() / ("rovuqx-files-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  // A run that broke off may have left this folder, and its file would make the first claim below
  // fail. An empty error code converts to false, so this asserts success.
  ASSERT_FALSE(remove_tree(dir));
  fs::create_directories(dir);
  const fs::path path = dir / u8"新的.part";
  std::optional<NewFile> file = create_new(path, kPrivateFile);
  ASSERT_TRUE(file.has_value());
  // Taken while open, and after it.
  EXPECT_FALSE(create_new(path, kPrivateFile).has_value());
  // 5 + 70000 + 3 = 70008 bytes, nearly all NUL: a write that stops at a NUL or after a partial
  // write would come out short.
  const std::string bytes = std::string("%PDF-") + std::string(70000, '\0') + "end";
  file->write(bytes);
  // The open file goes over to moved, which is then the one to close; writing after the close has
  // to throw.
  NewFile moved = std::move(*file);
  moved.close();
  EXPECT_THROW(moved.write("x"), OSError);
  EXPECT_EQ(Read(path), bytes);
  EXPECT_FALSE(create_new(path, kPrivateFile).has_value());
  // A missing parent folder is an error, unlike a taken name, which gives an empty result.
  EXPECT_THROW(create_new(dir / "missing" / "file", kPrivateFile), OSError);
  EXPECT_FALSE(remove_tree(dir));
}

using rovuqx::testing::TempDir;

TEST(FilesWin32, AtomicTextReplacesTheWholeFileAndAFailedStepLeavesItAsItWas) {
  TempDir dir(false);
  const fs::path path = dir / u8"设置.json";
  atomic_text(path, "old");
  atomic_text(path, "new content");
  EXPECT_EQ(read_text(path, json::Bom::Forbidden), "new content");
  for (const char* failing : {"write", "fsync", "rename"}) {
    // The hook throws at one named step per round, and atomic_text must turn that into an OSError.
    // It captures failing by reference, so it must not outlast the round.
    testing::set_fault_hook([&](std::string_view step, const fs::path&) {
      if (step == failing) throw std::runtime_error("injected");
    });
    EXPECT_THROW(atomic_text(path, "lost"), OSError) << failing;
    // Cleared before anything else is written, or the injected failure would reach later calls
    // too.
    testing::set_fault_hook({});
    EXPECT_EQ(read_text(path, json::Bom::Forbidden), "new content") << failing;
  }
  // Only the target is left, so the three failed writes also removed what they had begun.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// A reader elsewhere may hold the file for a while (another process reading the same settings, a
// virus scanner): the replacement waits it out, or passes it where the system renames with
// POSIX semantics, and the reader keeps reading what it opened.
TEST(FilesWin32, AReplacementWaitsOutAReaderHoldingTheFileForTwoSeconds) {
  TempDir dir(false);
  const fs::path path = dir / "profiles.json";
  atomic_text(path, "old");
  // FILE_SHARE_DELETE matters: without it Windows refuses to rename over or delete the file for as
  // long as this handle is open.
  HANDLE reader = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  // Reads only after the two seconds, when the replacement is either still waiting or already
  // done; "old" is right in both cases. The thread closes the handle, which frees a waiting
  // writer.
  std::thread release([reader] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    char held[8] = {};
    DWORD got = 0;
    EXPECT_TRUE(::ReadFile(reader, held, sizeof held, &got, nullptr));
    EXPECT_EQ(std::string(held, got), "old");
    ::CloseHandle(reader);
  });
  // Catching an exception here also ensures that join is reached; destroying a thread that is
  // still joinable ends the process.
  EXPECT_NO_THROW(atomic_text(path, "new"));
  release.join();
  EXPECT_EQ(read_text(path, json::Bom::Forbidden), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(FilesWin32, TheStampNamesTheFileSoAReplacedFileIsAnotherOne) {
  TempDir dir(false);
  const fs::path path = dir / "a.txt";
  // A missing file and a missing folder on the way both give an empty result and no exception.
  EXPECT_FALSE(stamp(path).has_value());
  EXPECT_FALSE(stamp(dir / "missing" / "a.txt").has_value());
  atomic_text(path, "12345");
  const Stamp first = *stamp(path);
  EXPECT_TRUE(first.regular);
  EXPECT_EQ(first.bytes, 5u);
  // A hard link is a second name for the same file, so device and inode must agree.
  ASSERT_TRUE(::CreateHardLinkW((dir / "b.txt").c_str(), path.c_str(), nullptr));
  const Stamp linked = *stamp(dir / "b.txt");
  EXPECT_EQ(std::make_pair(linked.device, linked.inode), std::make_pair(first.device, first.inode));
  // The same five bytes again, so the size cannot tell the two files apart and only the inode can.
  atomic_text(path, "12345");
  EXPECT_NE(stamp(path)->inode, first.inode);
  EXPECT_FALSE(stamp(dir.path())->regular);
  EXPECT_TRUE(is_regular(path));
  EXPECT_FALSE(is_regular(dir.path()));
  EXPECT_TRUE(present(dir.path()));
}

TEST(FilesWin32, AReadThatRefusesLinksReadsOnlyARegularFileUnderItsOwnName) {
  TempDir dir(false);
  const fs::path file = dir / "paper.md";
  atomic_text(file, "text");
  EXPECT_EQ(read_bytes(file, Links::Refuse), "text");
  EXPECT_TRUE(is_regular_here(file));
  try {
    read_bytes(dir.path(), Links::Refuse);
    FAIL() << "read a folder";
  } catch (const ValueError& error) {
    EXPECT_EQ(error.http_status(), 400);
  }
  const fs::path link = dir / "link.md";
  // The target is relative and resolves against the link's own folder. Creating links can need a
  // privilege or a system setting, so a refusal skips the rest and does not fail the test.
  if (!::CreateSymbolicLinkW(link.c_str(), L"paper.md", SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "this system makes no symbolic links";
  }
  if (!stamp(link)) GTEST_SKIP() << "this system does not follow the links it makes (wine)";
  EXPECT_EQ(read_bytes(link), "text");
  EXPECT_THROW(read_bytes(link, Links::Refuse), ValueError);
  EXPECT_FALSE(is_regular_here(link));
  // An atomic write replaces the link, never the file it points to.
  atomic_text(link, "replaced");
  EXPECT_EQ(read_bytes(file), "text");
  EXPECT_TRUE(is_regular_here(link));
}

TEST(FilesWin32, CreateWholeNeverReplacesAndSingleFileCallsReportMissingFiles) {
  TempDir dir(false);
  const fs::path path = dir / u8"密钥";
  EXPECT_TRUE(create_whole(path, "secret", kPrivateFile));
  EXPECT_FALSE(create_whole(path, "other", kPrivateFile));
  EXPECT_EQ(read_bytes(path), "secret");
  // Shorter than the six bytes of "secret", so the read stops when the buffer is full. No
  // terminator is added, which is why the string below is built with a length.
  char buffer[4];
  EXPECT_EQ(read_prefix(path, buffer), 4u);
  EXPECT_EQ(std::string(buffer, 4), "secr");
  EXPECT_FALSE(read_prefix(dir / "none", buffer).has_value());
  EXPECT_THROW(read_bytes(dir / "none"), FileNotFoundError);
  EXPECT_TRUE(remove_file(path));
  EXPECT_FALSE(remove_file(path));
  // The file was removed just above, so this call has to create it, and it comes out empty.
  ensure_file(path);
  EXPECT_EQ(read_bytes(path), "");
  EXPECT_TRUE(may_write_in(dir.path()));
  EXPECT_FALSE(may_write_in(dir / "none"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(FilesWin32, CopyWholeKeepsTheBytesAndTheLastWriteTime) {
  TempDir dir(false);
  const fs::path from = dir / "from.pdf";
  atomic_text(from, std::string(3'000'000, 'p'));
  // Five hours back, so a copy that merely kept its own time of writing could not match by chance.
  const auto written = fs::last_write_time(from) - std::chrono::hours(5);
  fs::last_write_time(from, written);
  copy_whole(from, dir / "to.pdf");
  EXPECT_EQ(read_bytes(dir / "to.pdf"), std::string(3'000'000, 'p'));
  EXPECT_EQ(fs::last_write_time(dir / "to.pdf"), written);
  EXPECT_THROW(copy_whole(dir / "none", dir / "to.pdf"), FileNotFoundError);
}

TEST(FilesWin32, APrivateFolderIsMadeOnceAndAnExistingOneOfThisUserIsTaken) {
  TempDir dir(false);
  const fs::path folder = dir / u8"私有" / "keys";
  EXPECT_EQ(make_private_folder(folder), folder);
  atomic_text(folder / "k", "x");
  // The second call meets a folder that already exists and holds a file, and must accept it. A
  // plain file under the wanted name is an error instead.
  EXPECT_EQ(make_private_folder(folder), folder);
  atomic_text(dir / "file", "x");
  EXPECT_THROW(make_private_folder(dir / "file"), OSError);
}

TEST(FilesWin32, ResolveMakesThePathAbsoluteAndKeepsAMissingRest) {
  TempDir dir(false);
  fs::create_directories(dir / "a");
  const fs::path resolved = resolve(dir / "a" / ".." / "a" / "missing" / "x.txt");
  EXPECT_EQ(resolved.filename(), "x.txt");
  EXPECT_TRUE(resolved.is_absolute());
  // Two steps up from a/missing/x.txt is a. equivalent compares the files themselves, so another
  // spelling of the same folder still matches.
  EXPECT_TRUE(fs::equivalent(resolved.parent_path().parent_path(), dir / "a"));
  EXPECT_TRUE(is_within(dir / "a" / "missing", dir.path()));
  // The path begins with the folder's own text but leaves it through "..", so comparing prefixes
  // alone would give the wrong answer.
  EXPECT_FALSE(is_within(dir / ".." / "elsewhere", dir.path()));
}

TEST(FilesWin32, RemoveTreeEndsWithAnErrorWhileAFileUnderItIsPendingDeletion) {
  TempDir temp;
  const fs::path tree = temp.path() / u8"树";
  fs::create_directories(tree / "a" / "b");
  for (const fs::path& file : {tree / "top.txt", tree / "a" / "one.txt", tree / "a" / "b" / u8"日志.log"}) {
    std::ofstream(file) << "x";
  }
  // Open as a child's log is: others may delete it, and it stays listed until this handle goes.
  const HANDLE held =
      ::CreateFileW((tree / "a" / "b" / u8"日志.log").c_str(), GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // The held log can be marked for deletion, but its name may stay until the handle closes, which
  // keeps its parent folders from being removed. The call must return with an error and not wait
  // without end.
  const std::error_code busy = remove_tree(tree);
  EXPECT_TRUE(busy);
  EXPECT_TRUE(fs::exists(tree));
  ::CloseHandle(held);
  // With the handle closed the same call succeeds, so a caller can try again after a failure.
  EXPECT_FALSE(remove_tree(tree));
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_FALSE(remove_tree(tree)) << "nothing there is no failure";
  EXPECT_FALSE(remove_tree(temp.path() / "missing" / "deeper"));
}

}  // namespace
}  // namespace rovuqx::files
