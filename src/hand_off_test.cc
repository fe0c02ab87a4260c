#include "hand_off.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace dos {
namespace {

// The handler of sig as it stands.
void (*Handler(int sig))(int) {
  struct sigaction now {};
  sigaction(sig, nullptr, &now);
  return now.sa_handler;
}

// A signal that comes while held, outside a hand-off's wait, is pending
// still when the hold ends: it is taken for EndingSignal there, not
// obeyed, and what was set for it before stands again.
TEST(EndingHeldTest, SignalPendingAtTheEndIsTakenNotObeyed) {
  {
    EndingHeld held;
    EXPECT_EQ(EndingSignal(), 0);
    raise(SIGTERM);
    raise(SIGHUP);
  }
  EXPECT_NE(EndingSignal(), 0);
  EXPECT_EQ(Handler(SIGTERM), SIG_DFL);
  EXPECT_EQ(Handler(SIGHUP), SIG_DFL);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGTERM));
  { EndingHeld next; }
  EXPECT_EQ(EndingSignal(), 0);
}

// A command that signals its caller and ends at once (SIGTERM ignored, as
// the stop sends it) may end before the caller waits for it: the caller it
// would have ended goes on to keep what the command took, in a hold of the
// hand-off's own or the caller's.
TEST(EndingHeldTest, CommandThatSignalsItsCallerAndEndsLeavesItRunning) {
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  const std::vector<std::string> argv = {
      "/bin/sh", "-c", "trap '' TERM; kill -TERM $PPID; exit 0"};
  for (bool outer : {false, true}) {
    SCOPED_TRACE(outer);
    Ended ended;
    {
      std::optional<EndingHeld> held;
      if (outer) held.emplace();
      ASSERT_EQ(TheHandOff().Run(argv, in, std::chrono::seconds(60), ended), 0);
    }
    EXPECT_TRUE(ended.ok()) << HowItEnded(ended);
    EXPECT_EQ(EndingSignal(), SIGTERM);
  }
  close(in);
}

}  // namespace
}  // namespace dos
