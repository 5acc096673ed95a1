// A thread-safe wake-up that another thread can wait for alongside its
// descriptors (an eventfd on Linux, a self-pipe elsewhere). Signals
// coalesce: many signals before a wait make one wake-up.
#pragma once

#include "platform/native_handle.h"
#include "platform/status.h"

namespace lorvane::platform {

class Wakeup {
 public:
  Wakeup();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // May be called from any thread; never blocks.
  void signal();
  // Consumes pending signals.
  void clear();
  // Waits until signalled or `millis` pass; true when signalled. The signal
  // stays pending.
  bool waitFor(int millis) const;
  bool isSignalled() const;
  // The descriptor that becomes readable when signalled (on Win32 an event
  // that becomes signalled).
  NativeHandle handle() const { return readFd_; }
  // False when the descriptor could not be made; status() says why.
  bool valid() const { return readFd_ != invalidNativeHandle; }
  Status status() const { return Status::fromCode(error_); }

 private:
  friend struct WakeupAccess;
  // On Win32 the second is the window that every signal also posts a
  // notice message to, if one is attached.
  NativeHandle readFd_ = invalidNativeHandle;
  NativeHandle writeFd_ = invalidNativeHandle;
  int error_ = 0;
};

}  // namespace lorvane::platform
