// Waiting in a test on a thread whose windows or COM calls need their messages served.
#pragma once

#include <windows.h>

#include <functional>

namespace rovuqx::printing::testing {

// Serves the thread's messages until `done` holds, for at most 10 s.
inline bool PumpUntil(const std::function<bool()>& done) {
  const ULONGLONG end = ::GetTickCount64() + 10000;
  while (!done()) {
    if (::GetTickCount64() > end) return false;
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
  }
  return true;
}

}  // namespace rovuqx::printing::testing
