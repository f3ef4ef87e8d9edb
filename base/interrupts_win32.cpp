// The Windows side of base/interrupts.h. Ctrl-C (SIGINT) and Ctrl-Break or the closing console
// (SIGTERM) come through the console control handler. A process started without a console (the
// worker's children run with CREATE_NO_WINDOW) gets no console events: its stop request is the
// named event stop_event_name(pid), which install() watches from a thread of its own and which
// process::terminate() and terminate_pid() set. The first request only records its signal; a
// second one leaves the process to the default handling, which ends it at once.
#include "base/interrupts.h"

#include <windows.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>

#include "base/interrupts_internal.h"

namespace rovuqx::interrupts {

namespace {

std::atomic<int> forward_to{0};
std::atomic<int> forwarded_signal{0};

BOOL WINAPI on_console_event(DWORD event) {
  const int signo = event == CTRL_C_EVENT ? SIGINT : SIGTERM;
  if (const int pid = forward_to.load(); pid > 0) {
    forwarded_signal.store(signo);
    detail::request_stop(pid);
    return TRUE;
  }
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  return detail::record(signo) ? TRUE : FALSE;
}

}  // namespace

namespace detail {

std::wstring stop_event_name(int pid) { return L"Local\\rovuqx-stop-" + std::to_wstring(pid); }

bool request_stop(int pid) {
  HANDLE event = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, stop_event_name(pid).c_str());
  if (event == nullptr) return false;
  const bool set = ::SetEvent(event) != 0;
  ::CloseHandle(event);
  return set;
}

}  // namespace detail

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
    // Auto-reset: each SetEvent is one request, so a second one ends the process as a second
    // Ctrl-C does.
    HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, detail::stop_event_name(static_cast<int>(::GetCurrentProcessId())).c_str());
    if (event == nullptr) return;
    std::thread([event] {
      while (::WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0) {
        if (const int pid = forward_to.load(); pid > 0) {
          forwarded_signal.store(SIGTERM);
          detail::request_stop(pid);
        } else if (!detail::record(SIGTERM)) {
          ::ExitProcess(1);
        }
      }
    }).detach();
  });
}

struct Forwarding::Saved {
  int outer = 0;
};

Forwarding::Forwarding(int pid) : saved_(new Saved) {
  install();
  saved_->outer = forward_to.exchange(pid);
  forwarded_signal.store(0);
}

Forwarding::~Forwarding() {
  forward_to.store(saved_->outer);
  delete saved_;
}

int Forwarding::forwarded() const { return forwarded_signal.load(); }

}  // namespace rovuqx::interrupts
