// The one way platform operations tell success from failure. A failure
// carries the system's error code; its text is the system's own reason
// (strerror on POSIX), formed once here at the platform boundary.
#pragma once

#include <string>
#include <system_error>
#include <utility>

namespace lorvane::platform {

class Status {
 public:
  Status() = default;
  static Status ok() { return Status(); }
  static Status fromCode(int code) { return Status(code); }
  // A failure whose reason the system has no text for (a lock held by
  // another program, a setting the driver silently changed): `code` still
  // classifies it, `reason` is what the report shows.
  static Status withReason(int code, std::string reason) {
    Status status(code);
    status.reason_ = std::move(reason);
    return status;
  }
  // The calling thread's last system error.
  static Status fromLastError();

  bool isOk() const { return code_ == 0; }
  explicit operator bool() const { return isOk(); }
  int code() const { return code_; }
  // The system's reason, for example "No such file or directory".
  std::string reason() const;

 private:
  explicit Status(int code) : code_(code) {}
  int code_ = 0;
  std::string reason_;
};

// A failure the standard library reported (a thread it could not make),
// with its own text: its codes are errno values on every system.
inline Status statusOf(const std::system_error& error) {
  return Status::withReason(
      error.code().value() != 0 ? error.code().value() : -1,
      error.code().message());
}

// The system's text for an error code.
std::string systemReason(int code);

// Error codes the portable code needs to tell apart.
namespace errc {
extern const int alreadyExists;
extern const int invalidArgument;
extern const int notATerminal;
extern const int nameTooLong;
extern const int wouldBlock;
extern const int busy;
extern const int notFound;
extern const int crossDevice;  // a move between two file systems
}  // namespace errc

}  // namespace lorvane::platform
