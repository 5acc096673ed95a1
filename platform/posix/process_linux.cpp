// What the process layer needs of Linux beyond POSIX: the program's own path
// from /proc, and a nice value of each thread's own.
#include <limits.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "platform/process.h"

namespace lorvane::platform {

std::optional<std::string> executablePath() {
  std::string path(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return std::nullopt;
  path.resize(static_cast<std::size_t>(n));
  return path;
}

void lowerThreadPriority() {
  // On Linux the nice value belongs to each thread, and any user may raise
  // it; elsewhere it would lower the whole process, main thread included.
  const auto thread = static_cast<id_t>(::gettid());
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, thread);
  if (now == -1 && errno != 0) return;
  ::setpriority(PRIO_PROCESS, thread, now + 2);
}

}  // namespace lorvane::platform
