// Systems without TIOCMIWAIT: no port can wait for a line change, so the
// reader polls the lines.
#include <memory>

#include "platform/serial.h"

namespace lorvane::platform {

std::unique_ptr<LineWaiter> makeLineWaiter(int /*fd*/) { return nullptr; }

}  // namespace lorvane::platform
