// Single-instance forwarding of the desktop program: documents given to a second start go to the
// main window of an instance of the same program file that is already running.
//
// The sender enumerates the top-level windows of class "RovuQXWindow" whose process runs the same
// image (compared without regard to case) and sends each path as one COPYDATA_OPEN_PATH message,
// abort-if-hung, 3000 ms per path. The receiver (the main window) takes a path only through
// AcceptOpenPath. A per-user mutex named after the program's path orders instances that start at
// the same moment: a starting instance holds it until its main window exists.
//
// Everything here runs on the UI thread; nothing throws.
#pragma once

#include <windows.h>

#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace rovuqx::shell {

inline constexpr wchar_t kWindowClass[] = L"RovuQXWindow";
// dwData of the WM_COPYDATA message that carries one document path.
inline constexpr ULONG_PTR kCopyDataOpenPath = 1;

// "Local\RovuQX.Open." and the decimal 64-bit FNV-1a hash of the UTF-16LE bytes of the path
// lower-cased with CharLowerBuffW.
std::wstring MutexName(std::wstring_view program_path);

// True when `path` names an existing file that is not a directory, with the extension ".md",
// ".markdown" or ".pdf" in any case.
bool IsOpenableDocument(const std::wstring& path);

// The context of ForwardToRunningInstance: the sender's own program path, the paths to hand over
// and whether a running instance took all of them.
struct ForwardContext {
  std::wstring ownPath;
  const std::deque<std::wstring>* pendingOpen = nullptr;
  bool found = false;
};

// The EnumWindows callback: FALSE (stop) once one window acknowledged every path.
BOOL CALLBACK ForwardToRunningInstance(HWND window, LPARAM context);

// One forwarding attempt over all top-level windows; true when a running instance took every path.
bool ForwardToRunningInstances(const std::wstring& own_path, const std::deque<std::wstring>& paths);

// The receiver's checks of a WM_COPYDATA message: dwData 1, data present, 4 to 65536 bytes, an even
// count, a zero character last and none before it, and an absolute path of an openable document.
// The sender cannot be identified (any program of the same user may start this one with the same
// paths); the checks keep a forged or damaged message from queueing anything else.
std::optional<std::wstring> AcceptOpenPath(const COPYDATASTRUCT* data);

// The single-instance mutex: Acquire creates it (not initially owned) and waits for it; owned()
// tells whether the wait gave ownership (signalled or abandoned). Release() lets it go and closes
// the handle; the destructor does the same.
class InstanceMutex {
 public:
  InstanceMutex() = default;
  InstanceMutex(const InstanceMutex&) = delete;
  InstanceMutex& operator=(const InstanceMutex&) = delete;
  ~InstanceMutex() { Release(); }

  void Acquire(const std::wstring& name, DWORD wait_ms);
  bool owned() const { return handle_ != nullptr; }
  void Release();

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace rovuqx::shell
