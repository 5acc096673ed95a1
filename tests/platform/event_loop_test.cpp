// The event loop's hold on the control signals.
#include "platform/event_loop.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace lorvane::platform {
namespace {

// Without the pipe that carries a signal to the loop, taking the signals
// would lose them: a SIGTERM would neither end the process nor reach the
// loop. The capture fails and leaves them as they were.
TEST(CaptureSignals, WithoutItsPipeFailsAndLeavesTheSignalsAlone) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // No descriptor can be made any more.
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NOFILE, &none) != 0) ::_exit(10);
    const Status status = EventLoop::captureSignals();
    if (status.isOk()) ::_exit(11);
    if (status.reason().empty()) ::_exit(12);
    ::raise(SIGTERM);
    ::_exit(13);  // the signal was lost
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status))
      << "exit code " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
}  // namespace lorvane::platform
