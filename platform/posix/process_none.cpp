// The process layer on POSIX systems without Linux's extras. The program's
// own path needs a lookup of each system's own (macOS
// _NSGetExecutablePath, FreeBSD KERN_PROC_PATHNAME), added here when such a
// system is built; until then the install directory is unknown. Threads
// keep the process's priority: lowering one would lower them all.
#include <optional>
#include <string>

#include "platform/process.h"

namespace lorvane::platform {

std::optional<std::string> executablePath() { return std::nullopt; }

void lowerThreadPriority() {}

}  // namespace lorvane::platform
