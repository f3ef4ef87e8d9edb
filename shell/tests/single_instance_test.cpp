#include "shell/single_instance.h"

#include <gtest/gtest.h>

#include <string>

#include "shell_update_support/testing/scratch.h"
#include "shell_update_support/shell_update_support.h"

namespace rovuqx::shell {
namespace {

using testing::ScratchFolder;
using testing::write_bytes;

TEST(MutexName, IsTheFnv1a64OfTheLowerCasedUtf16Path) {
  const struct {
    const wchar_t* path;
    const wchar_t* name;
  } golden[] = {
#include "shell/tests/golden/mutex_names.inc"
  };
  for (const auto& c : golden) EXPECT_EQ(MutexName(c.path), c.name) << WideToUtf8(c.path);
  EXPECT_EQ(MutexName(L"C:\\PROGRAM FILES\\ROVUQX\\ROVUQX.EXE"), MutexName(L"c:\\program files\\rovuqx\\rovuqx.exe"));
  EXPECT_NE(MutexName(L"C:\\A\\RovuQX.exe"), MutexName(L"C:\\B\\RovuQX.exe"));
}

// A message as the sender makes it: the text with its terminating zero.
COPYDATASTRUCT Message(const std::wstring& text, ULONG_PTR kind = kCopyDataOpenPath) {
  return {kind, static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)), const_cast<wchar_t*>(text.c_str())};
}

TEST(AcceptOpenPath, TakesOnlyAWholeAbsolutePathOfAnOpenableDocument) {
  ScratchFolder scratch;
  for (const wchar_t* name : {L"paper.md", L"paper.PDF", L"notes.Markdown", L"notes.txt"}) {
    write_bytes(scratch / name, "x");
  }
  std::filesystem::create_directories(scratch / L"folder.md");
  const std::wstring md = (scratch / L"paper.md").wstring();

  for (const wchar_t* name : {L"paper.md", L"paper.PDF", L"notes.Markdown"}) {
    const std::wstring path = (scratch / name).wstring();
    const COPYDATASTRUCT message = Message(path);
    EXPECT_EQ(AcceptOpenPath(&message).value_or(L"(refused)"), path);
  }

  std::wstring no_terminator = md;  // the last character is not zero
  std::wstring inner_zero = md + L'\0' + L"x";
  std::wstring oversized(32768, L'a');  // 65538 bytes with the terminator
  // A relative path that names the file from this process's folder, not necessarily the sender's.
  const std::wstring relative = L"paper.md";
  ::SetCurrentDirectoryW(scratch.path().c_str());
  const struct {
    const char* what;
    COPYDATASTRUCT message;
  } refused[] = {
      {"another kind", Message(md, 2)},
      {"no data", {kCopyDataOpenPath, 8, nullptr}},
      {"two bytes", {kCopyDataOpenPath, 2, const_cast<wchar_t*>(md.c_str())}},
      {"an odd count", {kCopyDataOpenPath, static_cast<DWORD>(md.size() * 2 + 1), const_cast<wchar_t*>(md.c_str())}},
      {"no terminator", {kCopyDataOpenPath, static_cast<DWORD>(no_terminator.size() * 2), no_terminator.data()}},
      {"a zero inside", {kCopyDataOpenPath, static_cast<DWORD>((inner_zero.size() + 1) * 2), inner_zero.data()}},
      {"over 65536 bytes", Message(oversized)},
      {"a missing file", Message((scratch / L"missing.md").wstring())},
      {"a folder", Message((scratch / L"folder.md").wstring())},
      {"another extension", Message((scratch / L"notes.txt").wstring())},
      {"a relative path", Message(relative)},
  };
  for (const auto& c : refused) EXPECT_FALSE(AcceptOpenPath(&c.message).has_value()) << c.what;
  EXPECT_FALSE(AcceptOpenPath(nullptr).has_value());
  ::SetCurrentDirectoryW(scratch.path().parent_path().c_str());
}

}  // namespace
}  // namespace rovuqx::shell
