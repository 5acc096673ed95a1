// Waiting for modem line changes with TIOCMIWAIT, a Linux extension that
// UART and most USB serial drivers have. The ioctl blocks without a time-out
// and no descriptor can end it, so stop() interrupts it with a signal whose
// handler does nothing, installed without SA_RESTART so that the ioctl
// returns EINTR instead of being restarted.
#include <linux/serial.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/posix/serial_extras.h"

namespace lorvane::platform {

namespace {

// Not one the server handles (TERM, INT, HUP, USR1, USR2, PIPE); the C
// library keeps the real-time signals below SIGRTMIN for itself.
int interruptSignal() { return SIGRTMIN + 2; }

void onInterrupt(int) {}

void installInterrupt() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the ioctl must return
    ::sigaction(interruptSignal(), &action, nullptr);
  });
}

constexpr int watchedLines = TIOCM_CTS | TIOCM_DSR | TIOCM_RNG | TIOCM_CD;
// What a driver without the ioctl answers inside the kernel; user space
// normally sees ENOTTY or EINVAL instead.
constexpr int noIoctlCommand = 515;

using Transitions = std::array<int, 4>;

// The driver's counts of transitions on the watched lines, where it keeps
// them.
std::optional<Transitions> transitions(int fd) {
  serial_icounter_struct counts{};
  if (::ioctl(fd, TIOCGICOUNT, &counts) != 0) return std::nullopt;
  return Transitions{counts.cts, counts.dsr, counts.rng, counts.dcd};
}

class LinuxLineWaiter final : public LineWaiter {
 public:
  explicit LinuxLineWaiter(int fd) : fd_(fd), seen_(transitions(fd)) {
    installInterrupt();
  }

  LineWaitResult wait() override {
    thread_ = ::pthread_self();
    inside_ = true;
    struct Leave {
      std::atomic<bool>& inside;
      ~Leave() { inside = false; }
    } leave{inside_};
    // The thread may have inherited the signal blocked; it is meant for
    // this thread alone.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, interruptSignal());
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    for (;;) {
      if (stopped_) return LineWaitResult::stopped;
      // The driver counts from the moment the wait is armed: a transition
      // since the waiter was made or the last wait returned is reported
      // now, not at the next one.
      if (seen_) {
        const auto now = transitions(fd_);
        if (now && *now != *seen_) {
          seen_ = now;
          return LineWaitResult::changed;
        }
      }
      if (::ioctl(fd_, TIOCMIWAIT, watchedLines) == 0) {
        armed_ = true;
        if (seen_) seen_ = transitions(fd_);
        return LineWaitResult::changed;
      }
      const int error = errno;
      if (error == EINTR) continue;
      if (!armed_ &&
          (error == EINVAL || error == ENOTTY || error == noIoctlCommand)) {
        return LineWaitResult::unsupported;
      }
      return LineWaitResult::failed;
    }
  }

  void stop() override {
    using namespace std::chrono_literals;
    stopped_ = true;
    // The waiting thread may have looked at the flag just before arming
    // the ioctl, and would then miss a single signal: repeat it until the
    // thread has left.
    while (inside_) {
      ::pthread_kill(thread_.load(), interruptSignal());
      std::this_thread::sleep_for(2ms);
    }
  }

 private:
  const int fd_;
  std::optional<Transitions> seen_;  // the waiting thread's
  bool armed_ = false;               // the waiting thread's
  std::atomic<pthread_t> thread_{};
  std::atomic<bool> inside_{false};
  std::atomic<bool> stopped_{false};
};

}  // namespace

std::unique_ptr<LineWaiter> makeLineWaiter(int fd) {
  return std::make_unique<LinuxLineWaiter>(fd);
}

}  // namespace lorvane::platform
