// The harness on Win32: a writer holds a file by opening it with share
// mode 0, and every reader's open fails with a sharing violation meanwhile.
#include <windows.h>

#include <stdexcept>

#include "tests/support/harness.h"

namespace lorvane::test {

FileLock::FileLock(const std::string& path) {
  const int length =
      ::MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, wide.data(), length);
  handle_ =
      ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle_ == INVALID_HANDLE_VALUE) {
    handle_ = nullptr;
    throw std::runtime_error("cannot hold " + path);
  }
}

FileLock::~FileLock() {
  if (handle_ != nullptr) ::CloseHandle(handle_);
}

}  // namespace lorvane::test
