// Maps errno values to the system's texts. The only place that turns an
// error code into words.
#include <cerrno>
#include <cstring>

#include "platform/status.h"

namespace lorvane::platform {

Status Status::fromLastError() { return Status(errno == 0 ? EIO : errno); }

std::string Status::reason() const {
  return reason_.empty() ? systemReason(code_) : reason_;
}

namespace {

// The GNU strerror_r returns the text, which may not be in the buffer; the
// POSIX one (BSD, macOS, musl) fills the buffer and returns 0. Overloads
// take whichever the C library has.
[[maybe_unused]] const char* textOf(const char* text, const char* /*buffer*/) {
  return text;
}
[[maybe_unused]] const char* textOf(int result, const char* buffer) {
  return result == 0 ? buffer : nullptr;
}

}  // namespace

std::string systemReason(int code) {
  char buffer[256] = {};
  const char* text = textOf(strerror_r(code, buffer, sizeof buffer), buffer);
  return text ? std::string(text) : std::string("Unknown error");
}

namespace errc {
const int alreadyExists = EEXIST;
const int invalidArgument = EINVAL;
const int notATerminal = ENOTTY;
const int nameTooLong = ENAMETOOLONG;
const int wouldBlock = EAGAIN;
const int busy = EBUSY;
const int notFound = ENOENT;
const int crossDevice = EXDEV;
}  // namespace errc

}  // namespace lorvane::platform
