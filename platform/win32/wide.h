// Text at the Win32 boundary: the system takes and gives UTF-16 (the W
// functions); everything inside the programs is UTF-8.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace lorvane::platform {

inline std::wstring toWide(std::string_view text) {
  if (text.empty()) return {};
  // Called first with no output buffer, the function returns the needed count of UTF-16 units, so
  // the string is sized exactly; a failing conversion returns 0 and the result stays empty.
  const int length = ::MultiByteToWideChar(
      CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                        wide.data(), length);
  return wide;
}

inline std::string toUtf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  // As in toWide, the first call only measures and the second fills; the count here is in UTF-8
  // bytes.
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(),
                                           static_cast<int>(wide.size()),
                                           nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                        text.data(), length, nullptr, nullptr);
  return text;
}

// The owner of one kernel handle; both null and INVALID_HANDLE_VALUE count
// as none.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  ~UniqueHandle() { reset(); }
  // The source is left holding null, so its destructor closes nothing.
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    // Releasing before resetting makes a self-move harmless: the handle is taken out first, so
    // reset finds null, closes nothing and puts it back.
    reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  HANDLE get() const { return handle_; }
  explicit operator bool() const {
    return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE;
  }
  // The caller takes over the handle and must close it.
  HANDLE release() {
    HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }
  void reset(HANDLE handle = nullptr) {
    if (*this) ::CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace lorvane::platform
