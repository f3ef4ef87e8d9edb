// A stand-in for the worker program, started by the desktop program's start-up in the tests.
//   fake_worker server --runtime <file> --owner-pid <pid>
//   fake_worker first_launch
// ROVUQX_FAKE_SERVER: "now" writes [runtime] url at once, "late" after 300 ms, "never" not at all
// (then the server waits), "exit" ends at once with 0. ROVUQX_FAKE_FIRST_LAUNCH: "ok" ends with 0,
// "fail" with 3, "hang" waits. A waiting fake ends by itself after 60 s, so that a test that fails
// to end it leaves nothing behind for long. With ROVUQX_FAKE_LOG set, each start first writes
// <log>\<command>-<pid>.txt: its command line, its current folder, and ROVUQX_EDITION or "-".
#include <windows.h>
#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shell_update_support/shell_update_support.h"

namespace {

std::wstring Variable(const wchar_t* name) {
  wchar_t value[1024] = {};
  const DWORD length = ::GetEnvironmentVariableW(name, value, 1024);
  return length > 0 && length < 1024 ? std::wstring(value, length) : std::wstring();
}

int Wait() {
  ::Sleep(60000);
  return 9;
}

void Log(const std::wstring& command) {
  const std::wstring folder = Variable(L"ROVUQX_FAKE_LOG");
  if (folder.empty()) return;
  wchar_t current[MAX_PATH] = {};
  ::GetCurrentDirectoryW(MAX_PATH, current);
  const std::wstring edition = Variable(L"ROVUQX_EDITION");
  using rovuqx::shell::WideToUtf8;
  std::ofstream out(std::filesystem::path(folder + L"\\" + command + L"-" + std::to_wstring(::GetCurrentProcessId()) + L".txt"),
                    std::ios::binary);
  out << WideToUtf8(::GetCommandLineW()) << "\n"
      << WideToUtf8(current) << "\n"
      << (edition.empty() ? "-" : WideToUtf8(edition)) << "\n";
}

void WriteUrl(const std::wstring& runtime_file) {
  // Whole or not at all: the reader may look at any moment.
  const std::wstring part = runtime_file + L".part";
  {
    std::ofstream out(std::filesystem::path(part), std::ios::binary);
    out << "[runtime]\r\nurl=http://127.0.0.1:9/?token=fake\r\n";
  }
  ::MoveFileExW(part.c_str(), runtime_file.c_str(), MOVEFILE_REPLACE_EXISTING);
}

}  // namespace

int main() {
  int count = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::wstring> args(argv, argv + count);
  ::LocalFree(argv);
  if (args.size() < 2) return 2;
  Log(args[1]);
  if (args[1] == L"first_launch") {
    const std::wstring mode = Variable(L"ROVUQX_FAKE_FIRST_LAUNCH");
    if (mode == L"ok") return 0;
    if (mode == L"hang") return Wait();
    return 3;
  }
  if (args[1] != L"server" || args.size() != 6 || args[2] != L"--runtime" || args[4] != L"--owner-pid") return 2;
  const std::wstring mode = Variable(L"ROVUQX_FAKE_SERVER");
  if (mode == L"exit") return 0;
  if (mode == L"late") ::Sleep(300);
  if (mode == L"now" || mode == L"late") WriteUrl(args[3]);
  return Wait();
}
