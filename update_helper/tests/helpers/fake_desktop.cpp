// A stand-in for the desktop program, copied into a scratch install as RovuQX.exe.
//   (no arguments)   the start after an update: writes restart-<pid>.txt into ROVUQX_FAKE_LOG
//                    (its command line, a line feed, its current folder) and ends.
//   window <mode>    shows a "RovuQXWindow" window that answers the setup close request by mode:
//                    accept (takes it and closes), refuse (takes it, then reports the user's
//                    refusal), silent (neither takes it nor closes on WM_CLOSE), wmclose (does not
//                    take it, closes on WM_CLOSE); hidden shows no window at all.
//   handoff <job folder> <msi|exe> <sha256> <size> <task id> <after> <test pid>
//                    hands an update over as the desktop program does: writes the handoff file,
//                    starts the helper copy of the job folder, gives the test process a handle of
//                    it (its value in helper-<task id>.txt in ROVUQX_FAKE_LOG), waits up to 20 s
//                    for ready-, then by <after>: commit (writes commit-), both (commit- and
//                    cancel-), none (neither) or cancel (writes cancel- and waits up to 10 s for the
//                    helper to end, writing cancel-seen.txt into the log when it did) and ends.
// A waiting fake ends by itself after 60 s, so that a failed test leaves nothing behind for long.
#include <windows.h>
#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shell_update_support/shell_update_support.h"
#include "update_helper/close_for_setup.h"
#include "update_helper/handoff_support.h"

namespace {

namespace fs = std::filesystem;
using namespace rovuqx;

std::wstring LogFolder() {
  wchar_t log[32768] = {};
  ::GetEnvironmentVariableW(L"ROVUQX_FAKE_LOG", log, 32768);
  return log;
}

void WriteLog(const std::wstring& name, const std::string& text) {
  const fs::path path = fs::path(LogFolder()) / name;
  {
    std::ofstream out(fs::path(path.wstring() + L".part"), std::ios::binary);
    out << text;
  }
  ::MoveFileExW((path.wstring() + L".part").c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

std::wstring g_mode;
UINT g_close_request = 0;
UINT g_close_state = 0;

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == g_close_request && g_close_request != 0) {
    if (g_mode == L"accept") {
      ::SetTimer(window, 1, 100, nullptr);
      return 1;
    }
    return g_mode == L"refuse" ? 1 : 0;
  }
  if (message == g_close_state && g_close_state != 0) return g_mode == L"refuse" ? 2 : 1;
  switch (message) {
    case WM_TIMER:
      ::DestroyWindow(window);
      return 0;
    case WM_CLOSE:
      if (g_mode == L"wmclose") ::DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

int ShowWindowMode(const std::wstring& mode) {
  g_mode = mode;
  if (mode == L"hidden") {
    ::Sleep(60000);
    return 9;
  }
  g_close_request = ::RegisterWindowMessageW(update_helper::kCloseRequestMessage);
  g_close_state = ::RegisterWindowMessageW(update_helper::kCloseStateMessage);
  WNDCLASSW type{};
  type.lpfnWndProc = WindowProc;
  type.hInstance = ::GetModuleHandleW(nullptr);
  type.lpszClassName = L"RovuQXWindow";
  if (::RegisterClassW(&type) == 0) return 3;
  HWND window = ::CreateWindowW(L"RovuQXWindow", L"RovuQX", WS_OVERLAPPEDWINDOW, 0, 0, 300, 200, nullptr, nullptr,
                                type.hInstance, nullptr);
  if (window == nullptr) return 3;
  ::ShowWindow(window, SW_SHOW);
  ::SetTimer(nullptr, 0, 60000, [](HWND, UINT, UINT_PTR, DWORD) { ::ExitProcess(9); });
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  return 0;
}

int HandOff(const std::vector<std::wstring>& args) {
  const std::wstring job = args[2], kind = args[3], sha = args[4], size = args[5], id = args[6], after = args[7];
  const DWORD test_pid = std::wcstoul(args[8].c_str(), nullptr, 10);
  const std::wstring own = shell::OwnExePath();
  const std::wstring root = fs::path(own).parent_path().wstring();
  const std::wstring handoff = job + L"\\handoff-" + id + L".txt";
  const std::wstring text = (kind == L"msi" ? L"ROVUQX_UPDATE_MSI_V1\n" : L"ROVUQX_UPDATE_V1\n") +
                            std::to_wstring(::GetCurrentProcessId()) + L"\n" +
                            std::to_wstring(shell::ProcessCreationTime(::GetCurrentProcess())) + L"\n" + own + L"\n" +
                            root + L"\n" + job + L"\n" + sha + L"\n" + size + L"\n" + id;
  shell::WriteNewFile(handoff, shell::WideToUtf8(text));

  const std::wstring helper = job + L"\\RovuQXUpdateHelper-" + id + L".exe";
  std::wstring line = shell::QuoteArg(helper) + L" --rovuqx-update " + shell::QuoteArg(handoff);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION created{};
  if (!::CreateProcessW(helper.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, job.c_str(),
                        &startup, &created)) {
    return 4;
  }
  ::CloseHandle(created.hThread);
  shell::HandleGuard process(created.hProcess);
  shell::HandleGuard test(::OpenProcess(PROCESS_DUP_HANDLE, FALSE, test_pid));
  HANDLE copy = nullptr;
  if (!test.valid() || !::DuplicateHandle(::GetCurrentProcess(), process.get(), test.get(), &copy, 0, FALSE,
                                          DUPLICATE_SAME_ACCESS)) {
    return 5;
  }
  WriteLog(L"helper-" + id + L".txt", std::to_string(reinterpret_cast<std::uintptr_t>(copy)));

  for (int i = 0; i < 200 && !update_helper::MarkerFileHolds(job, L"ready-" + id, id); ++i) {
    if (::WaitForSingleObject(process.get(), 100) == WAIT_OBJECT_0) return 0;
  }
  const std::string bytes = shell::WideToUtf8(id);
  if (after == L"commit" || after == L"both") shell::WriteNewFile(job + L"\\commit-" + id, bytes);
  if (after == L"both" || after == L"cancel") shell::WriteNewFile(job + L"\\cancel-" + id, bytes);
  if (after == L"cancel" && ::WaitForSingleObject(process.get(), 10000) == WAIT_OBJECT_0) {
    WriteLog(L"cancel-seen.txt", "ended");
  }
  return 0;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int count = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::wstring> args(argv, argv + count);
  ::LocalFree(argv);
  if (args.size() == 1) {
    wchar_t current[MAX_PATH] = {};
    ::GetCurrentDirectoryW(MAX_PATH, current);
    WriteLog(L"restart-" + std::to_wstring(::GetCurrentProcessId()) + L".txt",
             shell::WideToUtf8(::GetCommandLineW()) + "\n" + shell::WideToUtf8(current));
    return 0;
  }
  if (args.size() == 3 && args[1] == L"window") return ShowWindowMode(args[2]);
  if (args.size() == 9 && args[1] == L"handoff") {
    try {
      return HandOff(args);
    } catch (...) {
      return 6;
    }
  }
  return 2;
}
