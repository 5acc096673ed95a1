// What a terminal driver offers beyond POSIX termios, one implementation per
// system (Linux: *_linux.cpp; elsewhere serial_extras_none.cpp), so that the
// termios backend itself builds on any POSIX system.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/serial.h"
#include "platform/status.h"

namespace lorvane::platform {

// Sets a rate that has no B-constant, both directions. A failure names the
// call; where the system has no such interface the rate is refused.
Status setArbitraryBaud(int fd, unsigned rate);
// The rates in effect, also the ones without a B-constant. Returns 0 or the
// error code; ENOTSUP where only the B-constants can tell.
int readBaud(int fd, unsigned& input, unsigned& output);
// A waiter for modem line changes, or null where the system has none.
std::unique_ptr<LineWaiter> makeLineWaiter(int fd);
// Whether a character device number belongs to a pseudo-terminal, where
// the number alone can tell; false where it cannot.
bool isPseudoTerminalNumber(std::uint64_t device);

}  // namespace lorvane::platform
