// The server's identity on Win32: the text of its main window, which the
// sender finds with FindWindowW. The lookup ignores case, so the text of
// every window found is compared exactly. One server per install
// directory: the server holds "Lorvane.lock" in its install directory open
// for writing without shared writing, so a second server cannot; the
// system closes the file with the process, however it ends. The file also
// holds the title, the process id and the current tip.
#include <windows.h>

#include <cstdlib>

#include "platform/process.h"
#include "platform/registry.h"
#include "platform/win32/main_window.h"
#include "platform/win32/wide.h"

namespace lorvane::platform {

namespace {

std::string lockPath() {
  const auto path = executablePath();
  if (!path) return "Lorvane.lock";
  const auto slash = path->find_last_of("\\/");
  return (slash == std::string::npos ? std::string(".")
                                     : path->substr(0, slash)) +
         "\\Lorvane.lock";
}

std::wstring windowText(HWND window) {
  std::wstring text(
      static_cast<std::size_t>(::GetWindowTextLengthW(window)) + 1, L'\0');
  const int n =
      ::GetWindowTextW(window, text.data(), static_cast<int>(text.size()));
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return text;
}

}  // namespace

std::string registryDirectory() {
  const std::string path = lockPath();
  return path.substr(0, path.find_last_of('\\'));
}

RegistryEntry::RegistryEntry(NativeHandle fd, std::string path,
                             std::string title)
    : fd_(fd), path_(std::move(path)), title_(std::move(title)) {}

RegistryEntry::~RegistryEntry() {
  if (HWND window = mainWindow()) ::SetWindowTextW(window, L"");
  ::CloseHandle(fd_);
}

std::unique_ptr<RegistryEntry> RegistryEntry::publish(const std::string& title,
                                                      const std::string& tip,
                                                      Status& status) {
  const std::string path = lockPath();
  HANDLE file = ::CreateFileW(toWide(path).c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    status = Status::fromLastError();
    return nullptr;
  }
  HWND window = mainWindow();
  if (window == nullptr || !::SetWindowTextW(window, toWide(title).c_str())) {
    status = Status::fromCode(ERROR_INVALID_WINDOW_HANDLE);
    ::CloseHandle(file);
    return nullptr;
  }
  std::unique_ptr<RegistryEntry> entry(new RegistryEntry(file, path, title));
  entry->write(tip);
  status = Status::ok();
  return entry;
}

void RegistryEntry::updateTip(const std::string& tip) { write(tip); }

void RegistryEntry::write(const std::string& tip) {
  const std::string record = title_ + "\n" +
                             std::to_string(::GetCurrentProcessId()) + "\n" +
                             tip + "\n";
  LARGE_INTEGER start{};
  ::SetFilePointerEx(fd_, start, nullptr, FILE_BEGIN);
  DWORD written = 0;
  ::WriteFile(fd_, record.data(), static_cast<DWORD>(record.size()), &written,
              nullptr);
  ::SetEndOfFile(fd_);
}

std::optional<RegistryRecord> lookupServer(const std::string& title) {
  const std::wstring wanted = toWide(title);
  HWND window = nullptr;
  while ((window = ::FindWindowExW(nullptr, window, nullptr, wanted.c_str()))) {
    if (windowText(window) != wanted) continue;
    DWORD processId = 0;
    ::GetWindowThreadProcessId(window, &processId);
    RegistryRecord record;
    record.title = title;
    record.processId = static_cast<int>(processId);
    return record;
  }
  return std::nullopt;
}

}  // namespace lorvane::platform
