// The main thread's event loop on POSIX: poll over the wake-up descriptor, a
// self-pipe fed by the signal handlers and the descriptor of a directory
// watch; the poll time-out carries the periodic tick.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/clock.h"
#include "platform/event_loop.h"
#include "platform/posix/eintr.h"
#include "platform/posix/unique_fd.h"

namespace lorvane::platform {

namespace {

int signalPipeWrite = -1;
int signalPipeRead = -1;

extern "C" void onControlSignal(int signo) {
  const int saved = errno;
  const auto byte = static_cast<char>(signo);
  if (signalPipeWrite >= 0) {
    [[maybe_unused]] auto n = ::write(signalPipeWrite, &byte, 1);
  }
  errno = saved;
}

}  // namespace

struct EventLoop::Impl {};

EventLoop::EventLoop(int tickMillis)
    : impl_(std::make_unique<Impl>()), tickMillis_(tickMillis) {}

EventLoop::~EventLoop() = default;

Status EventLoop::captureSignals() {
  // Without the pipe a signal could not reach the loop: it would be taken
  // from its default action and then lost, and the server could not be
  // ended. The signals then keep their default actions and the caller is
  // told why.
  if (signalPipeRead < 0) {
    // pipe and fcntl rather than pipe2, which not every POSIX system has;
    // nothing is spawned before the loop is set up, so the moment without
    // close-on-exec does not matter.
    int fds[2];
    if (::pipe(fds) != 0) return Status::fromLastError();
    for (const int fd : fds) {
      if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 ||
          ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        const Status failed = Status::fromLastError();
        ::close(fds[0]);
        ::close(fds[1]);
        return failed;
      }
    }
    signalPipeRead = fds[0];
    signalPipeWrite = fds[1];
  }
  struct sigaction action {};
  action.sa_handler = onControlSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signo : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) {
    // A server started under nohup keeps ignoring the hang-up: whoever
    // started it asked for it to outlive the terminal.
    struct sigaction current {};
    if (signo == SIGHUP && ::sigaction(signo, nullptr, &current) == 0 &&
        current.sa_handler == SIG_IGN) {
      continue;
    }
    ::sigaction(signo, &action, nullptr);
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  return Status::ok();
}

Status EventLoop::status() const { return Status::ok(); }

void EventLoop::run(EventHandler& handler) {
  auto interval = [&] {
    const int wanted = handler.tickMillis();
    return wanted > 0 ? wanted : tickMillis_;
  };
  std::int64_t lastTick = monotonicMillis();
  while (!stopped_) {
    pollfd fds[3] = {{signalPipeRead, POLLIN, 0},
                     {wakeup_.handle(), POLLIN, 0},
                     {watch_ ? watch_->handle() : -1, POLLIN, 0}};
    const std::int64_t nextTick = lastTick + interval();
    const std::int64_t now = monotonicMillis();
    const int timeout = static_cast<int>(nextTick > now ? nextTick - now : 0);
    const int n = retryOnInterrupt([&] { return ::poll(fds, 3, timeout); });
    if (n > 0 && (fds[0].revents & POLLIN)) {
      char signals[16];
      const ssize_t count = ::read(signalPipeRead, signals, sizeof signals);
      for (ssize_t i = 0; i < count && !stopped_; ++i) {
        switch (signals[i]) {
          case SIGUSR1:
            handler.onSignal(ControlSignal::menuAbout);
            break;
          case SIGUSR2:
            handler.onSignal(ControlSignal::menuExit);
            break;
          default:
            handler.onSignal(ControlSignal::cancel);
            break;
        }
      }
    }
    if (stopped_) break;
    if (n > 0 && (fds[1].revents & POLLIN)) {
      wakeup_.clear();
      handler.onWakeup();
    }
    if (stopped_) break;
    if (n > 0 && (fds[2].revents & POLLIN)) handler.onDirectoryChanged();
    if (stopped_) break;
    // The interval is asked again: an event may have left work to retry.
    if (const std::int64_t at = monotonicMillis();
        at >= lastTick + interval()) {
      handler.onTick();
      // After a stall, keep the rhythm instead of catching up in a burst.
      lastTick = at;
    }
  }
}

}  // namespace lorvane::platform
