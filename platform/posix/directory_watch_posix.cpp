// Directory notification on POSIX: inotify on Linux; elsewhere a short
// pause, after which the caller looks at the directory again.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/directory_watch.h"
#include "platform/posix/eintr.h"
#include "platform/posix/unique_fd.h"

#ifdef __linux__
#include <sys/inotify.h>
#endif

namespace lorvane::platform {

namespace {

// Without notification a waiter looks again this often.
constexpr int fallbackPauseMillis = 10;

}  // namespace

struct DirectoryWatch::Impl {
  UniqueFd fd;
};

DirectoryWatch::DirectoryWatch(const std::string& path)
    : impl_(std::make_unique<Impl>()) {
#ifdef __linux__
  UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd) return;
  if (::inotify_add_watch(fd.get(), path.c_str(),
                          IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                              IN_MOVED_FROM) < 0) {
    return;
  }
  impl_->fd = std::move(fd);
#else
  (void)path;
#endif
}

DirectoryWatch::~DirectoryWatch() = default;

bool DirectoryWatch::isNotified() const { return bool(impl_->fd); }

bool DirectoryWatch::wait(int timeoutMillis) {
  if (!impl_->fd) {
    const int pause = timeoutMillis < 0 || timeoutMillis > fallbackPauseMillis
                          ? fallbackPauseMillis
                          : timeoutMillis;
    ::usleep(static_cast<useconds_t>(pause) * 1000U);
    return true;
  }
  pollfd fds{impl_->fd.get(), POLLIN, 0};
  const int n =
      retryOnInterrupt([&] { return ::poll(&fds, 1, timeoutMillis); });
  if (n <= 0) return false;
  // Drain every queued event: one wake-up stands for all of them.
  alignas(8) char events[4096];
  while (::read(impl_->fd.get(), events, sizeof events) > 0) {
  }
  return true;
}

void DirectoryWatch::abandon() {
#ifdef __linux__
  if (!impl_->fd) return;
  const int fd = impl_->fd.release();
  // The child must close the watch last, after this process has let go of
  // its copy: it waits for the end of a pipe whose writing side this
  // process closes behind the watch. It keeps nothing else of this
  // process open (a pipe a script reads to its end, say), and this process
  // does not wait for it: it is about to end, and init reaps the child.
  int sync[2];
  if (::pipe2(sync, O_CLOEXEC) != 0) {
    ::close(fd);
    return;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    ::dup2(fd, 0);
    ::dup2(sync[0], 1);
    ::close_range(2, ~0U, 0);
    char byte;
    while (::read(1, &byte, 1) != 0 && errno == EINTR) {
    }
    ::close(0);
    ::_exit(0);
  }
  ::close(sync[0]);
  ::close(fd);
  ::close(sync[1]);
#endif
}

}  // namespace lorvane::platform
