#include "shell/app.h"

#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell_update_support/testing/scratch.h"
#include "shell_update_support/shell_update_support.h"
#include "shell/worker_launch.h"

namespace rovuqx::shell {
namespace {

using testing::ScratchFolder;
using testing::write_bytes;

std::vector<std::wstring> Split(const std::wstring& line) {
  int count = 0;
  LPWSTR* argv = ::CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::wstring> args(argv, argv + count);
  ::LocalFree(argv);
  return args;
}

TEST(ParseCommandLine, TakesOptionsAndKeepsOnlyOpenableDocumentsAsFullPaths) {
  ScratchFolder scratch;
  for (const wchar_t* name : {L"a.md", L"B.PDF", L"c.Markdown", L"d.txt"}) write_bytes(scratch / name, "x");
  std::filesystem::create_directories(scratch / L"folder.md");
  const std::wstring folder = scratch.path().wstring();
  ::SetCurrentDirectoryW(folder.c_str());
  const std::wstring a = folder + L"\\a.md", b = folder + L"\\B.PDF", c = folder + L"\\c.Markdown";

  const struct {
    std::vector<std::wstring> args;
    std::wstring review, transfer;
    std::deque<std::wstring> open;
    bool new_window = false, register_md = false;
  } cases[] = {
      {{L"p", L"a.md", b, L"c.Markdown", L"d.txt", L"folder.md", L"missing.pdf"}, L"", L"", {a, b, c}},
      {{L"p", L"--review", L"r1", L"--tab-transfer", L"t1", L"--new-window", a}, L"r1", L"t1", {a}, true},
      // A value-taking option as the last argument is a candidate, and not a file.
      {{L"p", a, L"--review"}, L"", L"", {a}},
      {{L"p", L"--tab-transfer"}, L"", L"", {}},
      // Option names are exact.
      {{L"p", L"--Review", L"x", L"--NEW-WINDOW"}, L"", L"", {}},
      // The association's open command of a source tree.
      {{L"p", L"--open-associated", a}, L"", L"", {a}},
      // Nothing after --register-md is read.
      {{L"p", a, L"--register-md", L"--new-window", b}, L"", L"", {a}, false, true},
  };
  for (const auto& t : cases) {
    const StartArguments parsed = ParseCommandLine(t.args);
    const std::string label = WideToUtf8(t.args.size() > 1 ? t.args[1] : L"");
    EXPECT_EQ(parsed.reviewValue, t.review) << label;
    EXPECT_EQ(parsed.transferValue, t.transfer) << label;
    EXPECT_EQ(parsed.pendingOpen, t.open) << label;
    EXPECT_EQ(parsed.newWindow, t.new_window) << label;
    EXPECT_EQ(parsed.registerMd, t.register_md) << label;
  }
  ::SetCurrentDirectoryW(scratch.path().parent_path().c_str());
}

TEST(DecideLayout, IsInstalledWithUiPakBesideTheProgramElseTheRootIsTheParent) {
  ScratchFolder scratch;
  const Layout source = DecideLayout((scratch / L"bin" / L"RovuQX.exe").wstring());
  EXPECT_FALSE(source.installed);
  EXPECT_EQ(source.programFolder, (scratch / L"bin").wstring());
  EXPECT_EQ(source.root, scratch.path().wstring());

  write_bytes(scratch / L"bin" / L"resources" / L"ui.pak", "PK");
  const Layout installed = DecideLayout((scratch / L"bin" / L"RovuQX.exe").wstring());
  EXPECT_TRUE(installed.installed);
  EXPECT_EQ(installed.root, (scratch / L"bin").wstring());
}

TEST(WorkerCommandLine, SplitsBackIntoTheWorkersArguments) {
  const std::wstring root = L"C:\\Program Files\\RovuQX";
  const std::wstring worker = WorkerProgram(root);
  EXPECT_EQ(worker, L"C:\\Program Files\\RovuQX\\runtime\\rovuqx-worker.exe");
  EXPECT_EQ(BuildRuntimeCommandLine(worker, L"first_launch"),
            L"\"C:\\Program Files\\RovuQX\\runtime\\rovuqx-worker.exe\" first_launch");
  const std::wstring runtime_file = L"C:\\Users\\Zoë Q\\AppData\\Local\\RovuQX\\runtime\\runtime-42.ini";
  const std::wstring line = BuildRuntimeCommandLine(worker, L"server") + ServerArguments(runtime_file, 42);
  EXPECT_EQ(Split(line), (std::vector<std::wstring>{worker, L"server", L"--runtime", runtime_file, L"--owner-pid", L"42"}));
}

// The watch on a tick count of the test's own: no real waiting.
TEST(WatchRuntimeFile, GivesUpAtTheDeadlineOrOnceTheWorkerEndedButTakesAWrittenUrl) {
  ScratchFolder scratch;
  const std::wstring file = (scratch / L"runtime-1.ini").wstring();
  // Event handles stand in for the worker's process handle: signalled is ended.
  HandleGuard running(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  HandleGuard ended(::CreateEventW(nullptr, TRUE, TRUE, nullptr));
  const std::uint64_t start = 1000, deadline = start + 30000;
  std::wstring url;

  EXPECT_EQ(WatchRuntimeFile(file, running.get(), start, deadline, url), RuntimeWatch::kWaiting);
  EXPECT_EQ(WatchRuntimeFile(file, running.get(), deadline - 1, deadline, url), RuntimeWatch::kWaiting);
  EXPECT_EQ(WatchRuntimeFile(file, running.get(), deadline, deadline, url), RuntimeWatch::kFailed);
  EXPECT_EQ(WatchRuntimeFile(file, ended.get(), start + 25, deadline, url), RuntimeWatch::kFailed);

  write_bytes(file, "[other]\r\nurl=http://wrong/\r\n[runtime]\r\nport=1\r\n");
  EXPECT_EQ(WatchRuntimeFile(file, running.get(), start, deadline, url), RuntimeWatch::kWaiting);
  write_bytes(file, "[runtime]\r\nurl=http://127.0.0.1:5000/?token=t\r\n");
  EXPECT_EQ(WatchRuntimeFile(file, ended.get(), deadline + 5, deadline, url), RuntimeWatch::kReady);
  EXPECT_EQ(url, L"http://127.0.0.1:5000/?token=t");

  write_bytes(file, "[runtime]\r\nurl=http://127.0.0.1/?" + std::string(5000, 'q') + "\r\n");
  EXPECT_EQ(WatchRuntimeFile(file, running.get(), start, deadline, url), RuntimeWatch::kReady);
  EXPECT_EQ(url.size(), 4095u);
}

}  // namespace
}  // namespace rovuqx::shell
