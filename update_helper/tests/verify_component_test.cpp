/*
 * Checks a component folder against manifests and compares the exit code and the progress file
 * that each run leaves. The fixture writes two files with known digests, builds manifest lines for
 * them, and runs VerifyComponent in this process with a clock under the test's control. Exit code
 * 0 means that every entry matched, 1 that an entry or the folder failed, and 2 that the manifest,
 * one of its paths or the command line was refused. Separate tests cover the number and UTF-8
 * parsers, and the last one starts the real helper program to check how it chooses its mode.
 */
#include "update_helper/update_helper.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/errors.h"
#include "shell_update_support/testing/scratch.h"
#include "shell_update_support/shell_update_support.h"

namespace rovuqx::update_helper {
namespace {

namespace fs = std::filesystem;
using testing::ScratchFolder;
using testing::read_bytes;
using testing::write_bytes;

std::string sha256_of(std::string_view bytes) {
  shell::Sha256State state = shell::Sha256Begin();
  shell::Sha256Update(state, std::as_bytes(std::span(bytes.data(), bytes.size())));
  return shell::Sha256HexDigest(state);
}

std::string upper(std::string text) {
  // The parameter is an unsigned char because toupper is undefined for negative values other than
  // EOF, which a plain char can hold.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// A component folder with two files, and manifest lines for them.
class VerifyComponentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string a(1000, '\0');
    // The cast keeps the low byte: i = 36 gives 252 and i = 37 gives 259 - 256 = 3. As 7 is odd,
    // all 256 byte values occur, among them NUL, CR and LF, so reading the file as text would
    // change its digest.
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>(i * 7);
    write_bytes(folder() / "a.bin", a);
    write_bytes(folder() / "sub" / "b.txt", "hello");
    a_hash_ = sha256_of(a);
  }

  fs::path folder() const { return scratch_ / "component"; }
  fs::path manifest() const { return scratch_ / "manifest.txt"; }
  fs::path progress() const { return scratch_ / "progress.txt"; }

  // A manifest line is 64 hex digits, a TAB, the decimal size, a TAB and the path. The size
  // therefore starts at offset 65, which the tests use to alter it.
  std::string a_line(const std::string& path = "a.bin") const { return a_hash_ + "\t1000\t" + path; }
  std::string b_line(const std::string& path = "sub/b.txt") const {
    // The published SHA-256 of "hello", written out so that this entry does not depend on the hash
    // code that a_hash_ is computed with.
    return "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824\t5\t" + path;
  }

  // The exit code for a manifest of `text`, with a progress file whose every rewrite is due.
  int verify(const std::string& text) {
    write_bytes(manifest(), text);
    // Without this a run that writes no progress would be judged by the file of the case before.
    fs::remove(progress());
    // Each reading of the clock is 1000 ms after the last, well over the 200 ms between rewrites,
    // so no rewrite is held back and the file shows the last state reached.
    return VerifyComponent(folder().wstring(), manifest().wstring(), progress().wstring(),
                           {.tick = [this] { return tick_ += 1000; }});
  }

  ScratchFolder scratch_;
  std::string a_hash_;
  std::uint64_t tick_ = 0;
};

// Entries are checked in order and the first bad one ends the run, so the progress file shows how
// far the run came.
TEST_F(VerifyComponentTest, EndsWithTheExitCodeAndProgressOfEachManifest) {
  std::string long_by_one = a_line();
  // Replaces the four size digits after the 64 hex digits and the TAB. The digest stays right, so
  // the size alone makes the entry fail.
  long_by_one.replace(65, 4, "1001");
  std::string short_by_one = a_line();
  // The leading zero keeps the size at four digits; it reads as 999, one byte less than the file
  // has.
  short_by_one.replace(65, 4, "0999");
  std::string changed = a_line();
  // Picks a digit that differs from the present one, whatever it is, so the digest is well formed
  // and certainly wrong.
  changed[0] = changed[0] == '0' ? '1' : '0';
  std::string bad_hex = a_line();
  bad_hex[10] = 'g';
  const struct {
    const char* name;
    std::string manifest;
    // Broken line structure gives 2. A line that splits properly but holds a bad size, or a path
    // that cannot be read, gives 1: with CR LF the path becomes "a.bin" plus a CR, which names no
    // file.
    int code;
    // Verified entries, then bytes read. With another SHA-256 it is "0 1000": the whole file was
    // read and counted before the digest could be compared, but the entry never counted as
    // verified.
    const char* progress;
  } cases[] = {
      {"one entry and a final line feed", a_line() + "\n", 0, "1 1000"},
      {"two entries, backslash, no final line feed", a_line() + "\n" + b_line("sub\\b.txt"), 0, "2 1005"},
      {"upper-case hex", upper(a_hash_) + "\t1000\ta.bin\n", 0, "1 1000"},
      {"a doubled separator", b_line("sub//b.txt") + "\n", 0, "1 5"},
      {"an empty manifest", "", 2, "0 0"},
      {"only a line feed", "\n", 2, "0 0"},
      {"an empty line between entries", a_line() + "\n\n" + b_line() + "\n", 2, "1 1000"},
      {"CR LF line ends", a_line() + "\r\n", 1, "0 0"},
      {"a line of 67 bytes", a_hash_ + "\t1\t", 2, "0 0"},
      {"no TAB after the hash", a_hash_ + " 1000\ta.bin\n", 2, "0 0"},
      {"no second TAB", a_hash_ + "\t1000 a.bin\n", 2, "0 0"},
      {"a hash that is not hex", bad_hex + "\n", 2, "0 0"},
      {"a hash of 63 digits", a_hash_.substr(1) + "\t1000\ta.bin\n", 2, "0 0"},
      {"an empty size", a_hash_ + "\t\ta.bin\n", 1, "0 0"},
      {"a signed size", a_hash_ + "\t+1000\ta.bin\n", 1, "0 0"},
      {"a size of 21 digits", a_hash_ + "\t000000000000000001000\ta.bin\n", 1, "0 0"},
      {"a size too large for 64 bits", a_hash_ + "\t18446744073709551616\ta.bin\n", 1, "0 0"},
      {"a file one byte shorter than listed", long_by_one + "\n", 1, "0 0"},
      {"a file one byte longer than listed", short_by_one + "\n", 1, "0 0"},
      {"another SHA-256", changed + "\n", 1, "0 1000"},
      {"a missing file", a_line("missing.bin") + "\n", 1, "0 0"},
      {"a folder listed as a file", b_line("sub") + "\n", 1, "0 0"},
      {"a path that is not UTF-8", b_line("sub/\xC3(.txt") + "\n", 1, "0 0"},
      {"a path holding a NUL", b_line(std::string("sub/b.txt\0x", 11)) + "\n", 1, "0 0"},
      {"a failure after a verified entry", a_line() + "\n" + b_line("sub/c.txt") + "\n", 1, "1 1000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify(c.manifest), c.code) << c.name;
    EXPECT_EQ(read_bytes(progress()), c.progress) << c.name;
    // No temporary file may stay beside the progress file, whichever way the run ended.
    EXPECT_FALSE(fs::exists(progress().wstring() + L".tmp")) << c.name;
  }
}

TEST_F(VerifyComponentTest, RefusesPathsThatAreNotRelativeAndNormal) {
  // Some of these, such as "sub/../a.bin" and "./a.bin", lead to the real file with the right
  // digest, so they would verify if the path were simply opened. Code 2 shows that the form of the
  // path is judged first.
  for (const std::string path : {"..", "../a.bin", "sub/../a.bin", "sub/..", "./a.bin", "sub/./b.txt", ".",
                                 "\\a.bin", "/a.bin", "C:a.bin", "C:\\a.bin", "\\\\server\\share\\a.bin"}) {
    EXPECT_EQ(verify(a_line(path) + "\n"), 2) << path;
    // Through char8_t the path is read as UTF-8 and not in the system's code page.
    EXPECT_FALSE(IsAcceptedPath(fs::path(reinterpret_cast<const char8_t*>(path.c_str())).wstring())) << path;
  }
  // Doubled separators are accepted, and dots are refused only as a whole "." or ".." part, so
  // "..a" and "a.." are ordinary names.
  for (const wchar_t* path : {L"a.bin", L"sub/b.txt", L"sub\\b.txt", L"sub//b.txt", L"sub\\\\b.txt", L"..a", L"a..",
                              L"李雷/论文.md"}) {
    EXPECT_TRUE(IsAcceptedPath(path)) << shell::WideToUtf8(path);
  }
  EXPECT_FALSE(IsAcceptedPath(L""));
}

// A bad folder gives 1 and an unreadable manifest 2. Either ends the run before the first progress
// write, so no progress file may appear.
TEST_F(VerifyComponentTest, ChecksTheFolderAndTheManifestBeforeWritingProgress) {
  write_bytes(manifest(), a_line() + "\n");
  const struct {
    const char* name;
    fs::path folder;
    fs::path manifest;
    int code;
  } cases[] = {
      {"a missing folder", scratch_ / "nothing", manifest(), 1},
      {"a file as the folder", folder() / "a.bin", manifest(), 1},
      {"a missing manifest", folder(), scratch_ / "no-manifest.txt", 2},
      {"a folder as the manifest", folder(), folder() / "sub", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VerifyComponent(c.folder.wstring(), c.manifest.wstring(), progress().wstring()), c.code) << c.name;
    EXPECT_FALSE(fs::exists(progress())) << c.name;
  }
}

TEST_F(VerifyComponentTest, RewritesProgressAtMostEveryTwoHundredMilliseconds) {
  // The second entry names a missing file, so the run ends with 1 after the first entry and the
  // progress file keeps what the last due rewrite left.
  write_bytes(manifest(), a_line() + "\n" + b_line("sub/c.txt") + "\n");
  // The clock stands still: only the forced first write happens before the failure.
  EXPECT_EQ(VerifyComponent(folder().wstring(), manifest().wstring(), progress().wstring(), {.tick = [] {
                              return std::uint64_t{5000};
                            }}),
            1);
  EXPECT_EQ(read_bytes(progress()), "0 0");
  // Three rewrites are asked for: the forced first, after the one chunk, after the entry. The
  // third is due only when 200 ms have passed since the first.
  for (const auto& [step, expected] : {std::pair{99, "0 0"}, std::pair{100, "1 1000"}}) {
    std::uint64_t now = 5000;
    EXPECT_EQ(VerifyComponent(folder().wstring(), manifest().wstring(), progress().wstring(),
                              {.tick = [&, step = step] { return now += step; }}),
              1);
    EXPECT_EQ(read_bytes(progress()), expected) << step;
  }
}

TEST_F(VerifyComponentTest, WithoutAProgressPathWritesNothing) {
  write_bytes(manifest(), a_line() + "\n");
  // Counts every file and folder below the scratch folder, so a leftover temporary file would show
  // as well as a progress file.
  const auto before = std::distance(fs::recursive_directory_iterator(scratch_.path()), {});
  EXPECT_EQ(VerifyComponent(folder().wstring(), manifest().wstring(), L""), 0);
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(scratch_.path()), {}), before);
}

// Twenty digits is the length of 18446744073709551615, the largest 64-bit value. Leading zeros
// count towards the limit, so 1 written with 21 digits is refused although its value fits.
TEST(ParseDecimalField, TakesOneToTwentyDigitsWithinSixtyFourBits) {
  EXPECT_EQ(ParseDecimalField(L"0"), 0u);
  EXPECT_EQ(ParseDecimalField(L"00000000000000000042"), 42u);
  EXPECT_EQ(ParseDecimalField(L"18446744073709551615"), 18446744073709551615u);
  // Two messages are told apart: one for a wrong form (empty, signs, spaces, too long, a
  // full-width digit), the other for twenty proper digits whose value exceeds 64 bits.
  const struct {
    const wchar_t* text;
    const char* message;
  } refused[] = {{L"", "数字字段无效"},           {L"+1", "数字字段无效"},
                 {L"-1", "数字字段无效"},         {L" 1", "数字字段无效"},
                 {L"1 ", "数字字段无效"},         {L"000000000000000000001", "数字字段无效"},
                 {L"１", "数字字段无效"},         {L"18446744073709551616", "数字字段超出范围"},
                 {L"99999999999999999999", "数字字段超出范围"}};
  for (const auto& c : refused) {
    try {
      ParseDecimalField(c.text);
      // Reached only when nothing was thrown, which is the failure here.
      ADD_FAILURE() << shell::WideToUtf8(c.text);
    } catch (const RuntimeError& error) {
      EXPECT_STREQ(error.what(), c.message) << shell::WideToUtf8(c.text);
    }
  }
}

TEST(Utf8ToWide, RefusesEveryInvalidSequence) {
  // The four UTF-8 bytes of U+1F600 become two wchar_t units on Windows, a surrogate pair.
  EXPECT_EQ(Utf8ToWide("启翔 \xF0\x9F\x98\x80"), L"启翔 \U0001F600");
  // In turn: a lead byte with nothing after it, one followed by a byte that does not continue it,
  // an overlong "/", the surrogate U+D800, U+110000 just past the last code point, and a byte that
  // UTF-8 never uses.
  for (const char* bad : {"\xC3", "\xC3(", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"}) {
    try {
      Utf8ToWide(bad);
      ADD_FAILURE() << "accepted " << ::testing::PrintToString(std::string(bad));
    } catch (const RuntimeError& error) {
      EXPECT_STREQ(error.what(), "更新清单编码无效");
    }
  }
}

// The exit code of RovuQXUpdateHelper.exe, beside this test, run with `arguments` as they follow
// the program on its command line.
DWORD run_helper(const std::wstring& arguments) {
  const std::wstring program = (fs::path(shell::OwnExePath()).parent_path() / L"RovuQXUpdateHelper.exe").wstring();
  // Not const, because CreateProcessW may write into the command line buffer it is given.
  std::wstring line = shell::QuoteArg(program) + L" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // wine's process creation has failed once in a heavily loaded run; a second attempt tells such a
  // failure from a program that cannot be started at all.
  bool started = false;
  // Up to three attempts without a pause; each failed one prints its error, so a run that passed
  // on a later attempt still shows it.
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {
    started = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                               &process) != 0;
    if (!started) std::fprintf(stderr, "starting the helper failed (error %lu)\n", ::GetLastError());
  }
  if (!started) {
    ADD_FAILURE() << "cannot start " << shell::WideToUtf8(program);
    // Differs from 0 and 2, the codes the callers expect, so they fail too when the program did
    // not start.
    return 0xFFFFFFFF;
  }
  shell::HandleGuard guard(process.hProcess);
  ::CloseHandle(process.hThread);
  ::WaitForSingleObject(process.hProcess, INFINITE);
  // Keeps this value if the exit code cannot be read.
  DWORD code = 0xFFFFFFFF;
  ::GetExitCodeProcess(process.hProcess, &code);
  return code;
}

// The mode depends on the exact option in its exact letter case and on the number of arguments.
// Folder and manifest are valid here, so a 2 comes from the command line and not from the check.
TEST_F(VerifyComponentTest, TheProgramChoosesTheModeByItsExactCommandLine) {
  write_bytes(manifest(), a_line() + "\n" + b_line() + "\n");
  const std::wstring folder_arg = shell::QuoteArg(folder().wstring());
  const std::wstring manifest_arg = shell::QuoteArg(manifest().wstring());
  const std::wstring progress_arg = shell::QuoteArg(progress().wstring());
  EXPECT_EQ(run_helper(L"--verify-component " + folder_arg + L" " + manifest_arg + L" " + progress_arg), 0u);
  EXPECT_EQ(read_bytes(progress()), "2 1005");
  // The progress path may be left out; the check itself is the same.
  EXPECT_EQ(run_helper(L"--verify-component " + folder_arg + L" " + manifest_arg), 0u);
  const struct {
    const char* name;
    std::wstring arguments;
  } refused[] = {
      {"no arguments", L""},
      {"a folder only", L"--verify-component " + folder_arg},
      {"one argument too many", L"--verify-component " + folder_arg + L" " + manifest_arg + L" " + progress_arg + L" x"},
      {"another letter case", L"--Verify-Component " + folder_arg + L" " + manifest_arg},
      {"an abbreviation", L"--verify " + folder_arg + L" " + manifest_arg},
      {"an update without its handoff file", L"--rovuqx-update"},
      {"an update with two files", L"--rovuqx-update " + manifest_arg + L" " + manifest_arg},
      {"a closing without its app id", L"--close-for-setup " + folder_arg},
      {"a closing in another letter case", L"--Close-For-Setup " + folder_arg + L" RovuQX.CPU.Offline"},
  };
  // Each refusal ends with 2, whether the option is unknown or has too few or too many arguments.
  for (const auto& c : refused) EXPECT_EQ(run_helper(c.arguments), 2u) << c.name;
}

}  // namespace
}  // namespace rovuqx::update_helper
