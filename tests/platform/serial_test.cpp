// The system serial driver's line waits on a real pseudo-terminal, which
// reports no lines and cannot wait for them: the wait must say so at once,
// so that the reader falls back to polling instead of blocking for good.
#include <gtest/gtest.h>

#include "platform/serial.h"
#include "tests/support/harness.h"

namespace lorvane::test {
namespace {

TEST(LineWaits, APseudoTerminalCannotWaitAndSaysSoAtOnce) {
  LORVANE_SKIP_WITHOUT_PTY();
  PtyDevice pty;
  platform::Status status;
  auto port = platform::systemPortDriver().open(pty.path(), status);
  ASSERT_TRUE(port) << status.reason();
  EXPECT_FALSE(port->modemStatus().has_value());
  auto waiter = port->lineWaiter();
  ASSERT_TRUE(waiter);
  EXPECT_EQ(waiter->wait(), platform::LineWaitResult::unsupported);
  // Nobody is inside the wait any more: the stop returns at once.
  waiter->stop();
  EXPECT_EQ(waiter->wait(), platform::LineWaitResult::stopped);
}

}  // namespace
}  // namespace lorvane::test
