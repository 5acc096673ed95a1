#include "platform/posix/uucp_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/posix/eintr.h"
#include "platform/posix/unique_fd.h"
#include "platform/registry.h"

namespace lorvane::platform {

namespace {

// The process id of an ASCII lock file: blanks, digits, a line end.
std::optional<int> textOwner(std::string_view content) {
  std::size_t i = 0;
  while (i < content.size() && content[i] == ' ') ++i;
  long value = 0;
  std::size_t digits = 0;
  for (; i < content.size() && content[i] >= '0' && content[i] <= '9'; ++i) {
    if (value < 100000000000L) value = value * 10 + (content[i] - '0');
    ++digits;
  }
  while (i < content.size() && (content[i] == '\n' || content[i] == ' ')) ++i;
  if (digits == 0 || i != content.size()) return std::nullopt;
  if (value <= 0 || value > 0x7FFFFFFF) return std::nullopt;
  return static_cast<int>(value);
}

// How long a lock file that names no process may be one that its program
// has just created and not written yet.
constexpr time_t freshLockSeconds = 5;

// The file's owner, nullopt when there is no file, 0 when it names none
// (stale), heldUnknown when it is held by a program that cannot be named: a
// file this user may not read, or one just created and not written yet.
constexpr int heldUnknown = -1;
std::optional<int> ownerOf(const std::string& path) {
  UniqueFd fd(retryOnInterrupt(
      [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); }));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == EACCES) return heldUnknown;
    return 0;  // a link or the like: removing it decides
  }
  char buffer[32] = {};
  const ssize_t n =
      retryOnInterrupt([&] { return ::read(fd.get(), buffer, sizeof buffer); });
  const auto owner =
      n > 0 ? lockFileOwner(std::string_view(buffer, static_cast<std::size_t>(n)))
            : std::nullopt;
  if (owner) return owner;
  struct stat info {};
  if (::fstat(fd.get(), &info) == 0 &&
      ::time(nullptr) - info.st_mtime < freshLockSeconds) {
    return heldUnknown;
  }
  return 0;
}

}  // namespace

std::optional<int> lockFileOwner(std::string_view content) {
  if (const auto owner = textOwner(content)) return owner;
  if (content.size() == sizeof(int)) {
    int binary = 0;
    std::memcpy(&binary, content.data(), sizeof binary);
    if (binary > 0) return binary;
  }
  return std::nullopt;
}

UucpLock::~UucpLock() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::string UucpLock::systemDirectory() {
  struct stat st {};
  if (::stat("/run/lock", &st) == 0 && S_ISDIR(st.st_mode)) return "/run/lock";
  return "/var/lock";
}

Status UucpLock::acquire(const std::string& name,
                         const std::string& directory) {
  const std::string base = name.substr(name.find_last_of('/') + 1);
  if (base.empty()) return Status::ok();
  const std::string path = directory + "/LCK.." + base;
  const int self = static_cast<int>(::getpid());
  char content[16];
  std::snprintf(content, sizeof content, "%10d\n", self);
  const std::string temporary = directory + "/LTMP." + std::to_string(self);
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (const auto owner = ownerOf(path)) {
      if (*owner == self) {
        // Left by an earlier port of this server: ours already.
        path_ = path;
        return Status::ok();
      }
      if (*owner == heldUnknown) {
        return Status::withReason(
            EBUSY, "locked by another program (" + path + ")");
      }
      if (*owner > 0 && processExists(*owner)) {
        return Status::withReason(
            EBUSY,
            "locked by process " + std::to_string(*owner) + " (" + path + ")");
      }
      // Stale: its owner is gone.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return proceedWithout(directory, Status::fromLastError());
      }
    }
    UniqueFd fd(retryOnInterrupt([&] {
      return ::open(temporary.c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                    0644);
    }));
    if (!fd) return proceedWithout(directory, Status::fromLastError());
    const auto length = std::char_traits<char>::length(content);
    const bool written = retryOnInterrupt([&] {
                           return ::write(fd.get(), content, length);
                         }) == static_cast<ssize_t>(length);
    fd.reset();
    // link() never replaces: of two programs racing for the port, one
    // wins and the other sees its file.
    const int linked = written ? ::link(temporary.c_str(), path.c_str()) : -1;
    const int linkError = errno;
    ::unlink(temporary.c_str());
    if (linked == 0) {
      path_ = path;
      return Status::ok();
    }
    if (!written) return proceedWithout(directory, Status::fromCode(EIO));
    if (linkError != EEXIST) {
      return proceedWithout(directory, Status::fromCode(linkError));
    }
  }
  return Status::withReason(EBUSY, "cannot take the lock " + path);
}

Status UucpLock::proceedWithout(const std::string& directory,
                                const Status& why) {
  note_ = "no UUCP lock file taken in " + directory + " (" + why.reason() +
          "); the port is used without one";
  return Status::ok();
}

}  // namespace lorvane::platform
