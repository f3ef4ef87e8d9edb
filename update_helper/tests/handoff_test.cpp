// The handoff file's parse, the installer's command lines, the failure text and the small
// identities (app id, markers, canonical paths), in this process.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/errors.h"
#include "shell_update_support/testing/scratch.h"
#include "shell_update_support/shell_update_support.h"
#include "update_helper/apply_update.h"
#include "update_helper/close_for_setup.h"
#include "update_helper/handoff_support.h"

namespace rovuqx::update_helper {
namespace {

namespace fs = std::filesystem;
using testing::ScratchFolder;
using testing::write_bytes;

// As a narrow string it serves as manifest text and marker content; the functions under test take
// the wide form.
constexpr char kId[] = "0123456789abcdef0123456789abcdef";
constexpr char kSha[] = "aaaabbbbccccddddeeeeffff00001111aaaabbbbccccddddeeeeffff00001111";

// A manifest that is accepted as it stands, so a case that changes one line tests that line alone.
// Indexes 0 to 8 follow the order of the handoff file, and the paths need not exist, since the
// parse takes them as text.
std::vector<std::string> Lines() {
  return {"ROVUQX_UPDATE_MSI_V1", "4242", "133000000000000000", "C:\\Program Files\\RovuQX\\RovuQX.exe",
          "C:\\Program Files\\RovuQX", "C:\\cache\\job-00000000000000000000000000000000", kSha, "1048576", kId};
}

// Separators go between lines only; a case that wants a final line feed adds it.
std::string Join(const std::vector<std::string>& lines, const char* separator = "\n") {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? separator : "") + lines[i];
  return text;
}

// The index must be 0 to 8, since it is not checked. A value may hold a line feed of its own,
// which turns nine lines into ten.
std::string WithLine(std::size_t index, const std::string& value) {
  std::vector<std::string> lines = Lines();
  lines[index] = value;
  return Join(lines);
}

TEST(Handoff, AcceptsOnlyNineExactLines) {
  const std::wstring id = Utf8ToWide(kId);
  const std::vector<std::string> lines = Lines();
  // The manifest is first built with an empty program line to measure the rest, then that line is
  // filled up to exactly 32768 bytes. The "32769 bytes" case adds a final line feed, which is
  // tolerated on a shorter file, so only the size can refuse it.
  std::string padded = WithLine(3, "");
  padded = WithLine(3, std::string(32768 - padded.size(), 'p'));
  // Limits are tested on both sides: 34359738368 is 32 times 1024 cubed and passes, one more is
  // refused; 4294967295 is the largest 32-bit number, and one more is refused.
  // 18446744073709551616 is 2 to the power 64 and raises an error instead. The field of 21 digits
  // has the value 1, so its length fails it, not its value. The NUL case passes its length of 6,
  // because a plain literal would end at the NUL.
  const struct {
    const char* name;
    std::string bytes;
    const char* outcome;  // "accepted", "refused", or the error's text
  } cases[] = {
      {"nine lines", Join(Lines()), "accepted"},
      {"a line feed after the ninth line", Join(Lines()) + "\n", "accepted"},
      {"32768 bytes", padded, "accepted"},
      {"32769 bytes", padded + "\n", "refused"},
      {"an EXE tag", WithLine(0, "ROVUQX_UPDATE_V1"), "accepted"},
      {"upper-case hex in the digest", WithLine(6, "AAAABBBBCCCCDDDDEEEEFFFF00001111AAAABBBBCCCCDDDDEEEEFFFF00001111"),
       "accepted"},
      {"the largest installer", WithLine(7, "34359738368"), "accepted"},
      {"the largest process id", WithLine(1, "4294967295"), "accepted"},
      {"eight lines", Join({lines.begin(), lines.end() - 1}), "refused"},
      {"an empty tenth line", Join(Lines()) + "\n\n", "refused"},
      {"an empty line inside", WithLine(3, "C:\\x\n"), "refused"},
      {"CR LF line ends", Join(Lines(), "\r\n"), "refused"},
      {"a NUL byte", WithLine(3, std::string("C:\\x\0y", 6)), "refused"},
      {"an unknown tag", WithLine(0, "ROVUQX_UPDATE_V2"), "refused"},
      {"a lower-case tag", WithLine(0, "rovuqx_update_v1"), "refused"},
      {"process id 0", WithLine(1, "0"), "refused"},
      {"a process id above 32 bits", WithLine(1, "4294967296"), "refused"},
      {"installer size 0", WithLine(7, "0"), "refused"},
      {"an installer above 32 GiB", WithLine(7, "34359738369"), "refused"},
      {"a digest of 63 digits", WithLine(6, std::string(kSha).substr(1)), "refused"},
      {"a digest that is not hex", WithLine(6, std::string(kSha).replace(5, 1, "g")), "refused"},
      {"another task id", WithLine(8, "ffffffffffffffffffffffffffffffff"), "refused"},
      {"the task id in upper case", WithLine(8, "0123456789ABCDEF0123456789ABCDEF"), "refused"},
      {"a signed process id", WithLine(1, "+4242"), "数字字段无效"},
      {"a blank in the creation time", WithLine(2, "1330 00"), "数字字段无效"},
      {"an empty installer size", WithLine(7, ""), "数字字段无效"},
      {"21 digits", WithLine(2, "000000000000000000001"), "数字字段无效"},
      {"a creation time above 64 bits", WithLine(2, "18446744073709551616"), "数字字段超出范围"},
      {"a path that is not UTF-8", WithLine(3, "C:\\\xC3("), "更新清单编码无效"},
  };
  for (const auto& c : cases) {
    const std::string outcome = c.outcome;
    // A refusal is an empty result, while a malformed number or text throws; each row expects
    // exactly one of the two.
    if (outcome == "accepted" || outcome == "refused") {
      EXPECT_EQ(ParseHandoff(c.bytes, id).has_value(), outcome == "accepted") << c.name;
      continue;
    }
    try {
      ParseHandoff(c.bytes, id);
      // Reached only when nothing was thrown, which would otherwise pass unnoticed.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const RuntimeError& error) {
      EXPECT_EQ(std::string(error.what()), outcome) << c.name;
    }
  }
  // Acceptance alone does not show that each line reached its own field, so the values are read
  // back here.
  const std::optional<Handoff> handoff = ParseHandoff(Join(Lines()), id);
  ASSERT_TRUE(handoff);
  EXPECT_TRUE(handoff->msi);
  EXPECT_EQ(handoff->pid, 4242u);
  EXPECT_EQ(handoff->creation_time, 133000000000000000u);
  EXPECT_EQ(handoff->install_root, L"C:\\Program Files\\RovuQX");
  EXPECT_EQ(handoff->size, 1048576u);
}

TEST(Handoff, GivesTheInstallerTheFolderWithoutATrailingSeparator) {
  const std::wstring msiexec = L"C:\\windows\\system32\\msiexec.exe";
  const std::wstring msi = L"C:\\cache\\job-1\\RovuQX-update.msi";
  const std::wstring exe = L"C:\\cache\\job-1\\RovuQX-update.exe";
  // None, one or two trailing backslashes, or a slash, must all give the same command line.
  for (const std::wstring root : {L"C:\\Program Files\\RovuQX", L"C:\\Program Files\\RovuQX\\",
                                  L"C:\\Program Files\\RovuQX\\\\", L"C:\\Program Files\\RovuQX/"}) {
    const InstallerLaunch by_msi = InstallerCommand(true, msiexec, msi, root);
    EXPECT_EQ(by_msi.program, msiexec);
    EXPECT_EQ(by_msi.command_line, L"\"C:\\windows\\system32\\msiexec.exe\" /i \"C:\\cache\\job-1\\RovuQX-update.msi\" "
                                   L"/norestart INSTALLDIR=\"C:\\Program Files\\RovuQX\"");
    const InstallerLaunch by_exe = InstallerCommand(false, msiexec, exe, root);
    EXPECT_EQ(by_exe.program, exe);
    EXPECT_EQ(by_exe.command_line, L"\"C:\\cache\\job-1\\RovuQX-update.exe\" /SP- /SILENT /SUPPRESSMSGBOXES /NORESTART "
                                   L"/NOCLOSEAPPLICATIONS /NORESTARTAPPLICATIONS /ROVUQXHELPERRESTART "
                                   L"\"/DIR=C:\\Program Files\\RovuQX\"");
    // Splitting the line again shows what the installer receives: the folder, blank included,
    // arrives as one argument without a stray quote.
    EXPECT_EQ(SplitCommandLine(by_exe.command_line).value().back(), L"/DIR=C:\\Program Files\\RovuQX");
  }
  // A drive root must keep its backslash, because "D:" alone means the current folder on that
  // drive.
  EXPECT_TRUE(InstallerCommand(true, msiexec, msi, L"D:\\").command_line.ends_with(L" INSTALLDIR=\"D:\\\""));
  // Only the ending is compared, since the system folder differs between machines.
  EXPECT_TRUE(MsiexecPath().ends_with(L"\\msiexec.exe"));
}

TEST(Handoff, EndsEveryFailureWithOneFullStopBeforeTheCacheNote) {
  // The first and third texts lack a full stop and gain one; the second already ends in one and
  // must not get another.
  EXPECT_EQ(FailureMessage(L"数字字段无效"), L"数字字段无效。已下载的文件保留在用户更新缓存中。");
  EXPECT_EQ(FailureMessage(L"启翔仍在启动新任务，安装已暂停。"), L"启翔仍在启动新任务，安装已暂停。已下载的文件保留在用户更新缓存中。");
  EXPECT_EQ(FailureMessage(L"安装程序返回错误 1603"), L"安装程序返回错误 1603。已下载的文件保留在用户更新缓存中。");
}

TEST(Handoff, AcceptsOnlyTheAppIdsOfTheProduct) {
  // The suffix is tried at both ends of its range: 1 and 64 characters pass here, none and 65 fail
  // in the next loop.
  for (const std::wstring& id : std::vector<std::wstring>{L"RovuQX.CPU.Offline", L"RovuQX.CPU.Offline.QA.a", L"RovuQX.CPU.Offline.QA.Z9_-",
                                L"RovuQX.CPU.Offline.QA." + std::wstring(64, L'x')}) {
    EXPECT_TRUE(IsAppId(id)) << shell::WideToUtf8(id);
  }
  // The other rows change one thing each: the letter case, a trailing blank, a character outside
  // the allowed set, or a letter straight after the base id.
  for (const std::wstring& id : std::vector<std::wstring>{L"", L"rovuqx.cpu.offline", L"RovuQX.CPU.Offline ", L"RovuQX.CPU.Offline.qa.a",
                                L"RovuQX.CPU.Offline.QA.", L"RovuQX.CPU.Offline.QA." + std::wstring(65, L'x'),
                                L"RovuQX.CPU.Offline.QA.a.b", L"RovuQX.CPU.Offline.QA.a b", L"RovuQX.CPU.OfflineX"}) {
    EXPECT_FALSE(IsAppId(id)) << shell::WideToUtf8(id);
  }
}

TEST(Handoff, MarkersHoldOnlyTheTaskIdExactly) {
  ScratchFolder scratch;
  const std::wstring id = L"0123456789abcdef0123456789abcdef";
  // The comparison is exact, so even a final line feed fails, and a marker cut off after 31 of its
  // 32 characters does not count as the whole id.
  const struct {
    const char* name;
    std::string content;
    bool holds;
  } cases[] = {
      {"the task id", kId, true},
      {"with a line feed", std::string(kId) + "\n", false},
      {"another id", "ffffffffffffffffffffffffffffffff", false},
      {"a prefix of it", std::string(kId).substr(0, 31), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    // Each case writes the same file anew, so the rows do not depend on one another.
    write_bytes(scratch / L"ready-x", c.content);
    EXPECT_EQ(MarkerFileHolds(scratch.path().wstring(), L"ready-x", id), c.holds) << c.name;
  }
  // A marker that does not exist is a plain false, not an error.
  EXPECT_FALSE(MarkerFileHolds(scratch.path().wstring(), L"missing", id));
}

TEST(Handoff, CanonicalPathsIgnoreLetterCaseAndSeparators) {
  ScratchFolder scratch;
  write_bytes(scratch / L"Sub" / L"File.TXT", "x");
  const std::wstring canonical = CanonicalPath((scratch / L"Sub" / L"File.TXT").wstring());
  ASSERT_FALSE(canonical.empty());
  // Both the letter case and one separator differ from the name the file was created with.
  std::wstring other = (scratch / L"SUB/file.txt").wstring();
  EXPECT_EQ(CanonicalPath(other), canonical);
  // Identities are compared as plain strings, which works only if the canonical form keeps no
  // capitals.
  EXPECT_EQ(canonical.find_first_of(L"ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::wstring::npos);
  // A missing file has no identity: the result is empty, and callers must test for that before
  // comparing two paths.
  EXPECT_EQ(CanonicalPath((scratch / L"missing").wstring()), L"");
}

}  // namespace
}  // namespace rovuqx::update_helper
