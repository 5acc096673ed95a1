// The UUCP lock file that minicom, ser2net and lockdev use: LCK..NAME in
// the system's lock directory, holding the owner's process id.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace lorvane::platform {

// The process id that the content of a lock file names: ASCII digits
// (padded with blanks, "        12\n", or short, " 12\n") as every current
// tool writes them, or a binary int as very old ones did. Four bytes that
// read as text are text. Nullopt when the content names no process.
std::optional<int> lockFileOwner(std::string_view content);

// The lock of one port. A file naming a live process other than this one
// refuses the port; one naming a dead process is stale and removed. The
// file lives as long as the object.
class UucpLock {
 public:
  UucpLock() = default;
  ~UucpLock();
  UucpLock(const UucpLock&) = delete;
  UucpLock& operator=(const UucpLock&) = delete;

  // The system's lock directory: /run/lock where it exists, else
  // /var/lock.
  static std::string systemDirectory();

  // Takes the lock for the port `name` in `directory`. A directory the
  // user may not write is no refusal: the port is used without a lock and
  // `note` says so.
  Status acquire(const std::string& name, const std::string& directory);

  const std::string& note() const { return note_; }

 private:
  Status proceedWithout(const std::string& directory, const Status& why);

  std::string path_;
  std::string note_;
};

}  // namespace lorvane::platform
