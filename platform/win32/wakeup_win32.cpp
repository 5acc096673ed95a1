// A wake-up on Win32: a manual-reset event that the waiting thread can wait
// for together with its other handles. Attached to a window (the server's
// notice wake-up), every signal also posts UM_RECEIVED, so the notice
// reaches the window's message loop, modal loops of menus included.
#include <windows.h>

#include "platform/wakeup.h"
#include "platform/win32/main_window.h"
#include "platform/win32/wakeup_access.h"

namespace lorvane::platform {

Wakeup::Wakeup() {
  readFd_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (readFd_ == nullptr) error_ = static_cast<int>(::GetLastError());
}

Wakeup::~Wakeup() {
  if (readFd_ != nullptr) ::CloseHandle(readFd_);
}

void Wakeup::signal() {
  ::SetEvent(readFd_);
  if (writeFd_ != nullptr) {
    ::PostMessageW(static_cast<HWND>(writeFd_), UM_RECEIVED, 0, 0);
  }
}

void Wakeup::clear() { ::ResetEvent(readFd_); }

bool Wakeup::waitFor(int millis) const {
  const DWORD timeout = millis < 0 ? INFINITE : static_cast<DWORD>(millis);
  return ::WaitForSingleObject(readFd_, timeout) == WAIT_OBJECT_0;
}

bool Wakeup::isSignalled() const { return waitFor(0); }

void WakeupAccess::postTo(Wakeup& wakeup, HWND window) {
  wakeup.writeFd_ = window;
}

}  // namespace lorvane::platform
