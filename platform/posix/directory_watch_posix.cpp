// Directory watches on POSIX: inotify on Linux. Elsewhere there is none yet
// and the server relies on its listings alone.
//
// The watch covers snd and, for snd's sake, its parent: when snd is
// removed its watch ends with it, and the parent reports the moment a new
// snd appears, so that the new one is watched before anything can land in
// it unseen.
//
// A client watches rcv or sts the same way while it waits for the server,
// and snd or sts for removals as well.
#include "platform/directory_watch.h"

#ifdef __linux__

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/eintr.h"
#include "platform/posix/unique_fd.h"

namespace lorvane::platform {

namespace {

constexpr std::uint32_t entryMask =
    IN_MOVED_TO | IN_CREATE | IN_DELETE_SELF | IN_MOVE_SELF;
// Events of the entries' contents: asking for them makes the kernel mark
// every cached entry of the directory when the watch is made.
constexpr std::uint32_t writeMask = IN_MODIFY | IN_CLOSE_WRITE;
constexpr std::uint32_t removalMask = IN_DELETE | IN_MOVED_FROM;
constexpr std::uint32_t parentMask = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;

}  // namespace

struct DirectoryWatch::Impl {
  UniqueFd fd;
  std::string directory;
  std::string parent;
  std::string leaf;
  int directoryWd = -1;
  int parentWd = -1;
  bool reportRemovals = false;
  bool reportWrites = true;

  bool addDirectoryWatch() {
    const std::uint32_t mask = entryMask | IN_ONLYDIR |
                               (reportWrites ? writeMask : 0U) |
                               (reportRemovals ? removalMask : 0U);
    directoryWd = ::inotify_add_watch(fd.get(), directory.c_str(), mask);
    return directoryWd >= 0;
  }
  void dropDirectoryWatch() {
    if (directoryWd >= 0) ::inotify_rm_watch(fd.get(), directoryWd);
    directoryWd = -1;
  }

  static std::unique_ptr<Impl> make(const std::string& directory,
                                    Status& status, WatchRemovals removals,
                                    bool writes);
};

std::unique_ptr<DirectoryWatch> DirectoryWatch::create(
    const std::string& directory, Status& status, WatchRemovals removals) {
  auto impl = Impl::make(directory, status, removals, true);
  if (!impl) return nullptr;
  return std::unique_ptr<DirectoryWatch>(new DirectoryWatch(std::move(impl)));
}

std::unique_ptr<DirectoryWatch> DirectoryWatch::createForEntries(
    const std::string& directory, Status& status, WatchRemovals removals) {
  auto impl = Impl::make(directory, status, removals, false);
  if (!impl) return nullptr;
  return std::unique_ptr<DirectoryWatch>(new DirectoryWatch(std::move(impl)));
}

std::unique_ptr<DirectoryWatch::Impl> DirectoryWatch::Impl::make(
    const std::string& directory, Status& status, WatchRemovals removals,
    bool writes) {
  auto impl = std::make_unique<Impl>();
  impl->reportRemovals = removals == WatchRemovals::reported;
  impl->reportWrites = writes;
  impl->fd.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!impl->fd) {
    status = Status::fromLastError();
    return nullptr;
  }
  impl->directory = directory;
  const auto slash = directory.rfind('/');
  impl->parent = slash == std::string::npos ? "."
                 : slash == 0               ? "/"
                                            : directory.substr(0, slash);
  impl->leaf =
      slash == std::string::npos ? directory : directory.substr(slash + 1);
  // Without the parent's watch a new snd is still found by a later
  // rewatch; without snd's own there is nothing to report yet.
  impl->parentWd =
      ::inotify_add_watch(impl->fd.get(), impl->parent.c_str(), parentMask);
  if (!impl->addDirectoryWatch()) {
    status = Status::fromLastError();
    return nullptr;
  }
  status = Status::ok();
  return impl;
}

DirectoryWatch::DirectoryWatch(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}

DirectoryWatch::~DirectoryWatch() = default;

NativeHandle DirectoryWatch::handle() const { return impl_->fd.get(); }

bool DirectoryWatch::watching() const { return impl_->directoryWd >= 0; }

bool DirectoryWatch::rewatch() {
  if (watching()) return false;
  return impl_->addDirectoryWatch();
}

std::vector<DirectoryEvent> DirectoryWatch::takeEvents() {
  std::vector<DirectoryEvent> events;
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    const ssize_t length = retryOnInterrupt(
        [&] { return ::read(impl_->fd.get(), buffer, sizeof buffer); });
    if (length <= 0) break;
    for (ssize_t at = 0; at < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      const std::string name = event->len > 0 ? std::string(event->name) : "";
      if (event->mask & IN_Q_OVERFLOW) {
        events.push_back({DirectoryEventKind::overflowed, {}});
        continue;
      }
      if (event->wd == impl_->parentWd && impl_->parentWd >= 0) {
        // A directory of snd's name appeared beside it: the old snd, if it
        // is still watched, is no longer the one senders write into.
        if (name == impl_->leaf) {
          impl_->dropDirectoryWatch();
          if (impl_->addDirectoryWatch()) {
            events.push_back({DirectoryEventKind::rewatched, {}});
          }
        }
        continue;
      }
      if (event->wd != impl_->directoryWd) continue;  // an old watch
      if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
        impl_->dropDirectoryWatch();
        events.push_back({DirectoryEventKind::gone, {}});
        continue;
      }
      if (event->mask & IN_MOVED_TO) {
        events.push_back({DirectoryEventKind::arrived, name});
      } else if (event->mask & IN_CREATE) {
        // A hard link made into the directory shows as created too; the
        // reader cannot tell it from a file whose writer is at work.
        events.push_back({DirectoryEventKind::created, name});
      }
      if (event->mask & IN_MODIFY) {
        events.push_back({DirectoryEventKind::modified, name});
      }
      if (event->mask & IN_CLOSE_WRITE) {
        events.push_back({DirectoryEventKind::closed, name});
      }
      if (event->mask & removalMask) {
        events.push_back({DirectoryEventKind::removed, name});
      }
    }
  }
  return events;
}

bool DirectoryWatch::wait(int timeoutMillis) const {
  if (!impl_->fd) return false;
  pollfd fds{impl_->fd.get(), POLLIN, 0};
  const int n =
      retryOnInterrupt([&] { return ::poll(&fds, 1, timeoutMillis); });
  return n > 0;
}

void DirectoryWatch::abandon() {
  if (!impl_->fd) return;
  const int fd = impl_->fd.release();
  impl_->directoryWd = -1;
  impl_->parentWd = -1;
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
}

}  // namespace lorvane::platform

#else

namespace lorvane::platform {

struct DirectoryWatch::Impl {};

std::unique_ptr<DirectoryWatch> DirectoryWatch::create(const std::string&,
                                                       Status& status,
                                                       WatchRemovals) {
  status = Status::fromCode(errc::invalidArgument);
  return nullptr;
}

std::unique_ptr<DirectoryWatch> DirectoryWatch::createForEntries(
    const std::string& directory, Status& status, WatchRemovals removals) {
  return create(directory, status, removals);
}

DirectoryWatch::DirectoryWatch(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}
DirectoryWatch::~DirectoryWatch() = default;
NativeHandle DirectoryWatch::handle() const { return -1; }
bool DirectoryWatch::watching() const { return false; }
bool DirectoryWatch::rewatch() { return false; }
std::vector<DirectoryEvent> DirectoryWatch::takeEvents() { return {}; }
bool DirectoryWatch::wait(int) const { return false; }
void DirectoryWatch::abandon() {}

}  // namespace lorvane::platform

#endif
