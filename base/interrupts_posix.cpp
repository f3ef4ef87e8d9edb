// The POSIX side of base/interrupts.h: sigaction handlers for SIGINT and SIGTERM.
#include "base/interrupts.h"

#include <signal.h>

#include <atomic>
#include <mutex>

namespace rovuqx::interrupts {

namespace {

std::atomic<int> first_request{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler may only touch a lock-free value");

extern "C" void on_request(int signo) {
  int none = 0;
  if (first_request.compare_exchange_strong(none, signo)) return;
  // A second request: the default action, once this handler returns and unblocks the signal.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigemptyset(&fallback.sa_mask);
  ::sigaction(signo, &fallback, nullptr);
  ::raise(signo);
}

}  // namespace

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = on_request;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signo : {SIGINT, SIGTERM}) ::sigaction(signo, &action, nullptr);
  });
}

int received() { return first_request.load(); }

void check() {
  if (const int signo = first_request.load()) throw Interrupted{signo};
}

int exit_status(const Interrupted& request) { return 128 + request.signal; }

namespace testing {
void reset() { first_request.store(0); }
}  // namespace testing

}  // namespace rovuqx::interrupts
