// The server's lock on POSIX: flock on a file that is never removed. flock
// belongs to the open file description, so the lock lives exactly as long
// as the server's descriptor, and dies with the process. The directory that
// holds the file is locked the same way (flock works on a directory's
// descriptor too).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "platform/posix/eintr.h"
#include "platform/posix/unique_fd.h"
#include "platform/registry.h"

namespace lorvane::platform {

namespace {

// A probe holds the lock shared for the time of two system calls; a
// hundred tries two milliseconds apart outlast any number of probes.
constexpr int acquireTries = 100;
constexpr auto acquirePause = std::chrono::milliseconds(2);

// Takes an exclusive flock on `fd`, trying again while probes hold it for a
// moment. 0 when taken, otherwise the errno (EWOULDBLOCK: held elsewhere).
int lockExclusively(int fd) {
  for (int attempt = 0; attempt < acquireTries; ++attempt) {
    if (retryOnInterrupt([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0) {
      return 0;
    }
    if (errno != EWOULDBLOCK) return errno;
    std::this_thread::sleep_for(acquirePause);
  }
  return EWOULDBLOCK;
}

std::string directoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

UniqueFd openDirectory(const std::string& path) {
  return UniqueFd(retryOnInterrupt([&] {
    return ::open(path.c_str(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }));
}

// A shared flock for a moment: false when another process holds `fd`.
bool freeToLock(int fd) {
  return retryOnInterrupt([&] { return ::flock(fd, LOCK_SH | LOCK_NB); }) == 0;
}

}  // namespace

InstanceLock::~InstanceLock() {
  ::close(fd_);
  if (directory_ != invalidNativeHandle) ::close(directory_);
}

std::unique_ptr<InstanceLock> InstanceLock::tryAcquire(const std::string& path,
                                                       Outcome& outcome,
                                                       Status& status) {
  // Read access is all flock needs, so a lock file that another user of a
  // shared install directory created serves as well as one's own.
  UniqueFd fd(retryOnInterrupt([&] {
    return ::open(path.c_str(),
                  O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  0640);
  }));
  if (!fd) {
    status = Status::fromLastError();
    outcome = Outcome::failed;
    return nullptr;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    status = Status::fromCode(EINVAL);
    outcome = Outcome::failed;
    return nullptr;
  }
  // The directory first: a file made again after a delete is not locked by
  // the server that still runs, its directory is.
  UniqueFd directory = openDirectory(directoryOf(path));
  int error = directory ? lockExclusively(directory.get()) : errno;
  if (error == 0) error = lockExclusively(fd.get());
  if (error == 0) {
    outcome = Outcome::acquired;
    status = Status::ok();
    return std::unique_ptr<InstanceLock>(
        new InstanceLock(fd.release(), directory.release()));
  }
  status = Status::fromCode(error);
  outcome = error == EWOULDBLOCK ? Outcome::heldElsewhere : Outcome::failed;
  return nullptr;
}

LockProbe probeLock(const std::string& path) {
  UniqueFd fd(retryOnInterrupt([&] {
    return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }));
  if (!fd && errno != ENOENT) return LockProbe::refused;
  if (fd) {
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
      return LockProbe::refused;
    }
    if (!freeToLock(fd.get())) return LockProbe::held;
  }
  // A server whose lock file was deleted still holds the directory.
  const UniqueFd directory = openDirectory(directoryOf(path));
  if (directory && !freeToLock(directory.get())) return LockProbe::held;
  return LockProbe::free;
}

namespace {

// A process that has ended but has not been reaped yet (its parent, often
// the init of a container, has not waited for it) still answers kill(). It
// holds no lock and no device any more, so it counts as gone. Where /proc
// cannot tell, the process counts as there.
bool endedUnreaped(int processId) {
  const std::string path = "/proc/" + std::to_string(processId) + "/stat";
  UniqueFd fd(retryOnInterrupt(
      [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) return false;
  char buffer[512];
  const ssize_t got = retryOnInterrupt(
      [&] { return ::read(fd.get(), buffer, sizeof buffer - 1); });
  if (got <= 0) return false;
  const std::string_view stat(buffer, static_cast<std::size_t>(got));
  // "pid (command) state ...": the command may hold blanks and parentheses.
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size()) {
    return false;
  }
  const char state = stat[close + 2];
  return state == 'Z' || state == 'X';
}

}  // namespace

bool processExists(int processId) {
  if (processId <= 0) return false;
  if (::kill(static_cast<pid_t>(processId), 0) != 0 && errno != EPERM) {
    return false;
  }
  return !endedUnreaped(processId);
}

}  // namespace lorvane::platform
