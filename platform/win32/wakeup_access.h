// Attaches a wake-up to a window, inside the Win32 backend.
#pragma once

#include <windows.h>

#include "platform/wakeup.h"

namespace lorvane::platform {

struct WakeupAccess {
  // From now on every signal also posts UM_RECEIVED to `window`.
  static void postTo(Wakeup& wakeup, HWND window);
};

}  // namespace lorvane::platform
