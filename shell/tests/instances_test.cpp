// Two RovuQX.exe instances of one scratch install, with the fake worker program and loader: the
// second forwards its document to the first and exits; the first refuses forged messages; killing
// the first ends its worker through the job object.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "shell/single_instance.h"
#include "shell/tests/program_runs.h"
#include "shell_update_support/testing/scratch.h"
#include "shell_update_support/shell_update_support.h"

namespace rovuqx::shell {
namespace {

namespace fs = std::filesystem;
using testing::ScratchFolder;
using testing::write_bytes;

fs::path TestBinaries() { return fs::path(OwnExePath()).parent_path(); }

std::vector<DWORD> ServerPids(const fs::path& log) {
  std::vector<DWORD> pids;
  for (const auto& entry : fs::directory_iterator(log)) {
    const std::wstring name = entry.path().stem().wstring();
    if (name.starts_with(L"server-")) pids.push_back(std::stoul(name.substr(7)));
  }
  return pids;
}

DWORD_PTR Send(HWND window, COPYDATASTRUCT data) {
  DWORD_PTR reply = 99;
  EXPECT_NE(::SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG, 5000,
                                  &reply),
            0);
  return reply;
}

// An installed layout in `folder` with the program, the fake worker and the fake loader.
fs::path Install(const fs::path& folder) {
  fs::create_directories(folder / L"runtime");
  fs::copy_file(TestBinaries() / L"RovuQX.exe", folder / L"RovuQX.exe");
  write_bytes(folder / L"resources" / L"ui.pak", "PK");
  fs::copy_file(TestBinaries() / L"fake_worker.exe", folder / L"runtime" / L"rovuqx-worker.exe");
  fs::copy_file(TestBinaries() / L"fake_webview2" / L"WebView2Loader.dll", folder / L"WebView2Loader.dll");
  return folder / L"RovuQX.exe";
}

TEST(Instances, ASecondStartForwardsItsDocumentAndTheFirstEndsItsWorkerWhenKilled) {
  ScratchFolder scratch;
  const fs::path program = Install(scratch.path());
  fs::create_directories(scratch / L"log");
  write_bytes(scratch / L"paper.md", "# paper");
  ::SetEnvironmentVariableW(L"ROVUQX_FAKE_SERVER", L"now");
  ::SetEnvironmentVariableW(L"ROVUQX_FAKE_LOG", (scratch / L"log").c_str());

  HandleGuard first = Launch(program, L"");
  ASSERT_TRUE(first.valid());
  HWND window = MainWindowOf(::GetProcessId(first.get()));
  ASSERT_NE(window, nullptr);

  const std::wstring paper = (scratch / L"paper.md").wstring();
  HandleGuard second = Launch(program, L" " + QuoteArg(paper));
  ASSERT_TRUE(second.valid());
  ASSERT_EQ(::WaitForSingleObject(second.get(), 20000), WAIT_OBJECT_0);
  DWORD exit_code = 99;
  ::GetExitCodeProcess(second.get(), &exit_code);
  EXPECT_EQ(exit_code, 0u);
  const std::vector<DWORD> servers = ServerPids(scratch / L"log");
  ASSERT_EQ(servers.size(), 1u) << "the second start ran a worker of its own";

  // Messages from another program, checked as the receiver sees them after the copy.
  std::wstring whole = paper;
  EXPECT_EQ(Send(window, {kCopyDataOpenPath, static_cast<DWORD>((whole.size() + 1) * 2), whole.data()}), 1u);
  EXPECT_EQ(Send(window, {kCopyDataOpenPath, 2, whole.data()}), 0u);
  EXPECT_EQ(Send(window, {kCopyDataOpenPath, static_cast<DWORD>(whole.size() * 2), whole.data()}), 0u);
  EXPECT_EQ(Send(window, {kCopyDataOpenPath, static_cast<DWORD>(whole.size() * 2 + 1), whole.data()}), 0u);
  EXPECT_EQ(Send(window, {7, static_cast<DWORD>((whole.size() + 1) * 2), whole.data()}), 0u);

  // A copy in another folder is another program: it opens a window of its own.
  HandleGuard other = Launch(Install(scratch / L"other"), L" " + QuoteArg(paper));
  ASSERT_TRUE(other.valid());
  EXPECT_NE(MainWindowOf(::GetProcessId(other.get())), nullptr);
  ::TerminateProcess(other.get(), 1);

  HandleGuard worker(::OpenProcess(SYNCHRONIZE, FALSE, servers[0]));
  ASSERT_TRUE(worker.valid());
  ASSERT_TRUE(::TerminateProcess(first.get(), 1));
  EXPECT_EQ(::WaitForSingleObject(worker.get(), 10000), WAIT_OBJECT_0) << "the worker outlived the program";
}

}  // namespace
}  // namespace rovuqx::shell
