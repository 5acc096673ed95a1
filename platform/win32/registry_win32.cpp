// The server's lock on Win32: LockFileEx on a file in sts that is never
// removed. The lock belongs to the server's handle, so it lives exactly as
// long as the handle and the system releases it when the process ends,
// however it ends. The file is opened without following a reparse point,
// and only a plain file serves.
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/registry.h"
#include "platform/win32/main_window.h"
#include "platform/win32/wide.h"

namespace lorvane::platform {

namespace {

// A probe holds the lock shared for the time of two system calls; a
// hundred tries two milliseconds apart outlast any number of probes.
constexpr int acquireTries = 100;
constexpr auto acquirePause = std::chrono::milliseconds(2);

// The lock covers one byte far beyond anything written to the file.
constexpr DWORD lockOffsetHigh = 0x7fffffff;

HANDLE openLockFile(const std::string& path, DWORD disposition) {
  return ::CreateFileW(toWide(path).c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                       nullptr);
}

bool isPlainFile(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) return false;
  return ::GetFileType(file) == FILE_TYPE_DISK &&
         (info.dwFileAttributes &
          (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

bool lockRange(HANDLE file, DWORD flags) {
  OVERLAPPED at{};
  at.OffsetHigh = lockOffsetHigh;
  return ::LockFileEx(file, flags | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) !=
         0;
}

void unlockRange(HANDLE file) {
  OVERLAPPED at{};
  at.OffsetHigh = lockOffsetHigh;
  ::UnlockFileEx(file, 0, 1, 0, &at);
}

}  // namespace

InstanceLock::~InstanceLock() {
  unlockRange(fd_);
  ::CloseHandle(fd_);
}

std::unique_ptr<InstanceLock> InstanceLock::tryAcquire(const std::string& path,
                                                       Outcome& outcome,
                                                       Status& status) {
  HANDLE file = openLockFile(path, OPEN_ALWAYS);
  if (file == INVALID_HANDLE_VALUE) {
    status = Status::fromLastError();
    outcome = Outcome::failed;
    return nullptr;
  }
  if (!isPlainFile(file)) {
    ::CloseHandle(file);
    status = Status::fromCode(ERROR_INVALID_PARAMETER);
    outcome = Outcome::failed;
    return nullptr;
  }
  for (int attempt = 0; attempt < acquireTries; ++attempt) {
    if (lockRange(file, LOCKFILE_EXCLUSIVE_LOCK)) {
      outcome = Outcome::acquired;
      status = Status::ok();
      return std::unique_ptr<InstanceLock>(new InstanceLock(file));
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) {
      ::CloseHandle(file);
      status = Status::fromCode(static_cast<int>(error));
      outcome = Outcome::failed;
      return nullptr;
    }
    std::this_thread::sleep_for(acquirePause);
  }
  ::CloseHandle(file);
  status = Status::fromCode(ERROR_LOCK_VIOLATION);
  outcome = Outcome::heldElsewhere;
  return nullptr;
}

LockProbe probeLock(const std::string& path) {
  HANDLE file = openLockFile(path, OPEN_EXISTING);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
               ? LockProbe::free
               : LockProbe::refused;
  }
  LockProbe probe = LockProbe::refused;
  if (isPlainFile(file)) {
    if (lockRange(file, 0)) {
      unlockRange(file);
      probe = LockProbe::free;
    } else {
      probe = LockProbe::held;
    }
  }
  ::CloseHandle(file);
  return probe;
}

bool processExists(int processId) {
  if (processId <= 0) return false;
  HANDLE process =
      ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                    static_cast<DWORD>(processId));
  if (process == nullptr) {
    // A process of another user that this one may not open still exists.
    return ::GetLastError() == ERROR_ACCESS_DENIED;
  }
  const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return running;
}

}  // namespace lorvane::platform
