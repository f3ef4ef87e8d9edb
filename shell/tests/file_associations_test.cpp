/*
 * Runs RegisterFileAssociations against the real HKEY_CURRENT_USER hive and compares a text
 * snapshot of the result with the expected lines. Registry() reads a fixed list of values and
 * renders each one as a line, so a test can compare the whole state with a single vector. The
 * tests share that hive, so each calls Forget() first to start from a known state and again at the
 * end to leave nothing behind. Program paths lie in a scratch folder, which makes the expected
 * strings depend on the run.
 */
#include "shell/file_associations.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell_update_support/testing/scratch.h"
#include "shell_update_support/shell_update_support.h"

namespace rovuqx::shell {
namespace {

using testing::ScratchFolder;
using testing::write_bytes;

// Every value the registration writes, as "key | name | type | data" lines (a missing value as
// "missing"), from wine's registry of the test prefix.
std::vector<std::string> Registry() {
  // The order is part of the contract: the first test compares the whole list with its own, and
  // the second picks entries 1 and 6 by position. A null name stands for the key's default value.
  const std::pair<const wchar_t*, const wchar_t*> values[] = {
      {L"Software\\Classes\\RovuQX.Markdown", nullptr},
      {L"Software\\Classes\\RovuQX.Markdown\\DefaultIcon", nullptr},
      {L"Software\\Classes\\RovuQX.Markdown\\shell\\open\\command", nullptr},
      {L"Software\\Classes\\.md\\OpenWithProgids", L"RovuQX.Markdown"},
      {L"Software\\Classes\\RovuQX.PDF", nullptr},
      {L"Software\\Classes\\RovuQX.PDF\\DefaultIcon", nullptr},
      {L"Software\\Classes\\RovuQX.PDF\\shell\\open\\command", nullptr},
      {L"Software\\Classes\\.pdf\\OpenWithProgids", L"RovuQX.PDF"},
      {L"Software\\RovuQX\\Capabilities\\FileAssociations", L".md"},
      {L"Software\\RovuQX\\Capabilities\\FileAssociations", L".pdf"},
      {L"Software\\RovuQX\\Capabilities", L"ApplicationName"},
      {L"Software\\RovuQX\\Capabilities", L"ApplicationDescription"},
      {L"Software\\RegisteredApplications", L"RovuQX"},
      {L"Software\\Classes\\.md", nullptr},
  };
  std::vector<std::string> lines;
  for (const auto& [key, name] : values) {
    std::string line = WideToUtf8(key) + " | " + (name ? WideToUtf8(name) : "") + " | ";
    DWORD type = 0, bytes = 0;
    // With no buffer this call only reports type and size. A failure of whatever kind is shown as
    // "missing".
    if (::RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_ANY, &type, nullptr, &bytes) != ERROR_SUCCESS) {
      lines.push_back(line + "missing");
      continue;
    }
    // The extra character keeps the buffer non-empty even for a value without data, such as the
    // REG_NONE entries.
    std::wstring data(bytes / sizeof(wchar_t) + 1, L'\0');
    ::RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_ANY, &type, data.data(), &bytes);
    // The size counts the terminator, so it is trimmed afterwards: "Other.md" stored as 18 bytes
    // gives 9 characters, then 8.
    data.resize(bytes / sizeof(wchar_t));
    while (!data.empty() && data.back() == L'\0') data.pop_back();
    // Only REG_SZ data reaches the line. A REG_NONE value is compared by its presence and type
    // alone.
    lines.push_back(line + (type == REG_NONE ? "none" : type == REG_SZ ? "sz " + WideToUtf8(data) : "other"));
  }
  return lines;
}

// Deletes whole trees, including everything the user has under .md and .pdf, so it belongs in a
// throwaway test prefix. RegisteredApplications is shared with other programs, so there only the
// one value goes. Results are ignored because the keys may not exist yet.
void Forget() {
  for (const wchar_t* key : {L"Software\\Classes\\RovuQX.Markdown", L"Software\\Classes\\RovuQX.PDF",
                             L"Software\\Classes\\.md", L"Software\\Classes\\.pdf", L"Software\\RovuQX"}) {
    ::RegDeleteTreeW(HKEY_CURRENT_USER, key);
  }
  ::RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Software\\RegisteredApplications", L"RovuQX");
}

TEST(RegisterFileAssociations, WritesTheSameKeysOnEveryRunAndLeavesTheTypesDefaultAlone) {
  Forget();
  // Another program owns the type's default beforehand. The size is in bytes: 8 letters and the
  // terminator, 2 bytes each, make 18.
  ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Classes\\.md", nullptr, REG_SZ, L"Other.md", 18),
            ERROR_SUCCESS);
  ScratchFolder scratch;
  const std::wstring program = (scratch / L"RovuQX.exe").wstring();
  const std::string quoted = "\"" + WideToUtf8(program) + "\"";
  // Same order as in Registry(). A default value has an empty name, which leaves two spaces
  // between the bars.
  const std::vector<std::string> expected = {
      "Software\\Classes\\RovuQX.Markdown |  | sz 罗甫·启翔 Markdown 文稿",
      "Software\\Classes\\RovuQX.Markdown\\DefaultIcon |  | sz " + quoted + ",0",
      "Software\\Classes\\RovuQX.Markdown\\shell\\open\\command |  | sz " + quoted + " \"%1\"",
      "Software\\Classes\\.md\\OpenWithProgids | RovuQX.Markdown | none",
      "Software\\Classes\\RovuQX.PDF |  | sz 罗甫·启翔 PDF 文档",
      "Software\\Classes\\RovuQX.PDF\\DefaultIcon |  | sz " + quoted + ",0",
      "Software\\Classes\\RovuQX.PDF\\shell\\open\\command |  | sz " + quoted + " \"%1\"",
      "Software\\Classes\\.pdf\\OpenWithProgids | RovuQX.PDF | none",
      "Software\\RovuQX\\Capabilities\\FileAssociations | .md | sz RovuQX.Markdown",
      "Software\\RovuQX\\Capabilities\\FileAssociations | .pdf | sz RovuQX.PDF",
      "Software\\RovuQX\\Capabilities | ApplicationName | sz 罗甫·启翔 Rovu·QX",
      "Software\\RovuQX\\Capabilities | ApplicationDescription | sz 离线 Markdown 编辑、公式预览与学术论文翻译",
      "Software\\RegisteredApplications | RovuQX | sz Software\\RovuQX\\Capabilities",
      "Software\\Classes\\.md |  | sz Other.md",
  };
  EXPECT_EQ(RegisterFileAssociations(program), kRegistered);
  EXPECT_EQ(Registry(), expected);
  // The second run starts from the first one's keys and must end in the same state.
  EXPECT_EQ(RegisterFileAssociations(program), kRegistered);
  EXPECT_EQ(Registry(), expected);
  Forget();
}

TEST(RegisterFileAssociations, ASourceTreeRegistersItsLauncherOrNothingWhenItIsMissing) {
  Forget();
  ScratchFolder scratch;
  // This marker beside bin is what the test uses to make the folder count as a source tree. The
  // launcher is not there yet, so registration has to fail.
  write_bytes(scratch / L"code" / L".development-layout", "");
  const std::wstring program = (scratch / L"bin" / L"RovuQX.exe").wstring();
  // Comparing with this snapshot shows that a failed call left none of the listed values behind.
  const std::vector<std::string> before = Registry();
  EXPECT_EQ(RegisterFileAssociations(program), kRegistrationFailed);
  EXPECT_EQ(Registry(), before);
  EXPECT_EQ(RegisterFileAssociations(L""), kRegistrationFailed);
  EXPECT_EQ(Registry(), before);

  // Two bytes are enough here, since the launcher is registered and not run. RovuQX.exe itself is
  // not created.
  write_bytes(scratch / L"bin" / L"RovuQXDev.exe", "MZ");
  write_bytes(scratch / L"bin" / L"RovuQX.ico", "");
  EXPECT_EQ(RegisterFileAssociations(program), kRegistered);
  const std::vector<std::string> after = Registry();
  // In a source tree the command names the launcher and the icon comes from the .ico file, so
  // neither value mentions the program path that was passed in.
  const std::string launcher = "\"" + WideToUtf8((scratch / L"bin" / L"RovuQXDev.exe").wstring()) + "\"";
  const std::string icon = "\"" + WideToUtf8((scratch / L"bin" / L"RovuQX.ico").wstring()) + "\",0";
  EXPECT_EQ(after[1], "Software\\Classes\\RovuQX.Markdown\\DefaultIcon |  | sz " + icon);
  EXPECT_EQ(after[6], "Software\\Classes\\RovuQX.PDF\\shell\\open\\command |  | sz " + launcher +
                          " --open-associated \"%1\"");
  Forget();
}

}  // namespace
}  // namespace rovuqx::shell
