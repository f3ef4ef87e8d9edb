#include "base/interrupts.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

namespace rovuqx::interrupts {
namespace {

// A request only sets the flag, which check() turns into Interrupted; the process goes on.
TEST(Interrupts, ARequestIsRecordedAndRaisedByCheck) {
  install();
  install();  // a second call changes nothing
  for (int signo : {SIGINT, SIGTERM}) {
    testing::reset();
    EXPECT_EQ(received(), 0);
    EXPECT_NO_THROW(check());
    ASSERT_EQ(::raise(signo), 0);
    EXPECT_EQ(received(), signo);
    try {
      check();
      ADD_FAILURE() << "no interrupt raised";
    } catch (const Interrupted& request) {
      EXPECT_EQ(request.signal, signo);
      EXPECT_EQ(exit_status(request), 128 + signo);
    }
  }
  testing::reset();
}

// The second request ends the process the default way, for a clean-up that hangs.
TEST(Interrupts, ASecondRequestEndsTheProcess) {
  EXPECT_EXIT(
      {
        install();
        ::raise(SIGTERM);
        ::raise(SIGTERM);
        ::_exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace rovuqx::interrupts
