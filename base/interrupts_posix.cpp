// The POSIX side of base/interrupts.h: sigaction handlers for SIGINT and SIGTERM.
#include "base/interrupts.h"

#include <signal.h>

#include <atomic>
#include <mutex>

#include "base/interrupts_internal.h"

namespace rovuqx::interrupts {

namespace {

extern "C" void on_request(int signo) {
  if (detail::record(signo)) return;
  // A second request: the default action, once this handler returns and unblocks the signal.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigemptyset(&fallback.sa_mask);
  ::sigaction(signo, &fallback, nullptr);
  ::raise(signo);
}

}  // namespace

void install() {
  // Later calls do nothing, so they cannot put on_request back over the handlers a live Forwarding
  // has installed.
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = on_request;
    ::sigemptyset(&action.sa_mask);
    // Many blocking system calls then resume after the handler instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    for (int signo : {SIGINT, SIGTERM}) ::sigaction(signo, &action, nullptr);
  });
}

namespace {

std::atomic<int> forward_to{0};
std::atomic<int> forwarded_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler may only touch lock-free values");

extern "C" void pass_on(int signo) {
  forwarded_signal.store(signo);
  // The check matters because kill() with pid 0 would signal the caller's whole process group.
  if (const int pid = forward_to.load(); pid > 0) ::kill(pid, signo);
}

}  // namespace

// The actions in force before forwarding began, whatever they were; the destructor puts them back.
struct Forwarding::Saved {
  struct sigaction interrupt {};
  struct sigaction terminate {};
};

Forwarding::Forwarding(int pid) : saved_(new Saved) {
  // Both values are set before pass_on is installed: the first forwarded signal already finds its
  // target, and the reset to 0 cannot wipe out a signal recorded by the new handler.
  forward_to.store(pid);
  forwarded_signal.store(0);
  struct sigaction action {};
  action.sa_handler = pass_on;
  action.sa_flags = SA_RESTART;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, &saved_->interrupt);
  ::sigaction(SIGTERM, &action, &saved_->terminate);
}

Forwarding::~Forwarding() {
  ::sigaction(SIGINT, &saved_->interrupt, nullptr);
  ::sigaction(SIGTERM, &saved_->terminate, nullptr);
  forward_to.store(0);
  delete saved_;
}

int Forwarding::forwarded() const { return forwarded_signal.load(); }

}  // namespace rovuqx::interrupts
