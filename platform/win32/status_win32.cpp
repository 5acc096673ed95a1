// Maps Win32 error codes to the system's texts (FormatMessageW, in UTF-8).
// The only place that turns an error code into words.
#include <windows.h>

#include "platform/status.h"
#include "platform/win32/wide.h"

namespace lorvane::platform {

Status Status::fromLastError() {
  const DWORD code = ::GetLastError();
  return Status(code == 0 ? static_cast<int>(ERROR_GEN_FAILURE)
                          : static_cast<int>(code));
}

std::string Status::reason() const { return systemReason(code_); }

std::string systemReason(int code) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
          FORMAT_MESSAGE_ALLOCATE_BUFFER,
      nullptr, static_cast<DWORD>(code),
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) {
    return "Unknown error " + std::to_string(code);
  }
  std::wstring text(buffer, length);
  ::LocalFree(buffer);
  // The system's texts end in a line break; a report is one line.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' ||
                           text.back() == L' ')) {
    text.pop_back();
  }
  return toUtf8(text);
}

namespace errc {
const int alreadyExists = ERROR_ALREADY_EXISTS;
const int invalidArgument = ERROR_INVALID_PARAMETER;
const int notATerminal = ERROR_NOT_SUPPORTED;
const int nameTooLong = ERROR_FILENAME_EXCED_RANGE;
const int wouldBlock = ERROR_IO_PENDING;
const int notFound = ERROR_FILE_NOT_FOUND;
const int crossDevice = ERROR_NOT_SAME_DEVICE;
}  // namespace errc

}  // namespace lorvane::platform
