// Systems whose terminal drivers offer nothing beyond POSIX termios: only
// the standard rates, no waits for line changes (the reader polls the
// lines), and pseudo-terminals known by their path alone.
#include <cerrno>
#include <memory>
#include <string>

#include "platform/posix/serial_extras.h"

namespace lorvane::platform {

Status setArbitraryBaud(int /*fd*/, unsigned rate) {
  return Status::withReason(
      EINVAL, "baud rate " + std::to_string(rate) +
                  " is not a standard rate: " + systemReason(EINVAL));
}

int readBaud(int /*fd*/, unsigned& /*input*/, unsigned& /*output*/) {
  return ENOTSUP;
}

std::unique_ptr<LineWaiter> makeLineWaiter(int /*fd*/) { return nullptr; }

bool isPseudoTerminalNumber(std::uint64_t /*device*/) { return false; }

}  // namespace lorvane::platform
