// The lock by which a running server holds its install directory.
//
// A server takes an exclusive flock on a lock file inside the install
// directory (in sts) and keeps it for its whole life; the kernel drops the
// lock with the process, however the process ends, so a lock that is held
// always means a live holder. The lock file itself is never removed or
// replaced, so every process that opens the name meets the same inode.
// Where directories can be locked too, the server also locks the directory
// that holds the file: a user who may write there (every member of a shared
// install directory's group) can delete the file, but not that directory,
// so a lock file deleted under a running server never lets a second one in.
// Nothing here depends on the environment, the user id or /tmp: every user
// and every session that uses one install directory meets the same lock.
#pragma once

#include <memory>
#include <string>

#include "platform/native_handle.h"
#include "platform/status.h"

namespace lorvane::platform {

class InstanceLock {
 public:
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  enum class Outcome { acquired, heldElsewhere, failed };

  // Opens `path` (created when missing, never through a symbolic link, and
  // only a regular file) and takes the exclusive lock without waiting. A
  // reader that probes the lock holds it for a moment only, so a lock found
  // taken is tried again for a short while before it counts as held by
  // another process. On `failed` the status says why.
  static std::unique_ptr<InstanceLock> tryAcquire(const std::string& path,
                                                  Outcome& outcome,
                                                  Status& status);

 private:
  explicit InstanceLock(NativeHandle fd,
                        NativeHandle directory = invalidNativeHandle)
      : fd_(fd), directory_(directory) {}
  NativeHandle fd_;
  NativeHandle directory_;
};

enum class LockProbe {
  free,     // nobody holds it (or the file does not exist)
  held,     // a live process holds it
  refused,  // the file cannot be opened: a symbolic link, no permission
};

// Looks whether some process holds the lock on `path` (or on the directory
// that holds it), without waiting. The probe holds a shared lock for a moment
// when the lock is free.
LockProbe probeLock(const std::string& path);

// True while a process with this id exists (also one of another user).
bool processExists(int processId);

}  // namespace lorvane::platform
