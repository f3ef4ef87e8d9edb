// Requests to end the process (Ctrl-C, SIGINT; a stop request, SIGTERM) turned into a flag that
// long work checks between its steps, so that the work ends through its own clean-up instead of
// dying between two writes.
//
// install() puts the handlers in place (once; later calls do nothing). The first request only
// records its signal; a second one ends the process at once the default way, for a clean-up that
// hangs. The handler stores one lock-free atomic value and nothing else (async-signal-safe), and
// system calls it interrupts are restarted. A child started afterwards gets the default
// handling back (exec resets caught signals).
//
// check() raises Interrupted once a request has come. Interrupted derives from no std::exception
// on purpose: the handlers that turn an ordinary failure into a review issue or a fallback catch
// std::exception, and an interrupt must pass them all, as a cancel does. Thread-safe.
//
// The OS parts are in interrupts_posix.cpp (signals) and interrupts_win32.cpp (console control
// events, and a stop event for a process without a console).
#pragma once

namespace rovuqx::interrupts {

// The request, raised by check(); `signal` is SIGINT or SIGTERM.
struct Interrupted {
  int signal;
};

void install();

// The signal of the first request since install() (or since testing::reset()), or 0.
int received();

// Raises Interrupted when a request has come; otherwise does nothing.
void check();

// The exit status of a process that stopped on `request`: 128 + its signal, as shells report it.
int exit_status(const Interrupted& request);

// While it lives, a stop request to this process is passed on to the process `pid` (a child that
// ends its work through its own clean-up) instead of stopping this one, and recorded; the handling
// before it comes back when it ends. One at a time; the handler only stores and forwards.
class Forwarding {
 public:
  explicit Forwarding(int pid);
  ~Forwarding();
  Forwarding(const Forwarding&) = delete;
  Forwarding& operator=(const Forwarding&) = delete;
  // The signal of the last request passed on so far, or 0.
  int forwarded() const;

 private:
  struct Saved;
  Saved* saved_;
};

namespace testing {
// Forgets the request received so far, so one test process can take several.
void reset();
}  // namespace testing

}  // namespace rovuqx::interrupts
