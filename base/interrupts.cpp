// The portable side of base/interrupts.h: the first request and what is read from it.
#include "base/interrupts.h"

#include "base/interrupts_internal.h"

namespace rovuqx::interrupts {

std::atomic<int> detail::first_request{0};

int received() { return detail::first_request.load(); }

void check() {
  if (const int signo = detail::first_request.load()) throw Interrupted{signo};
}

int exit_status(const Interrupted& request) { return 128 + request.signal; }

namespace testing {
void reset() { detail::first_request.store(0); }
}  // namespace testing

}  // namespace rovuqx::interrupts
