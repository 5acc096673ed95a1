// The watch on Win32: ReadDirectoryChangesW on the directory, one
// overlapped read at a time, whose event the event loop waits for. The
// system reports a name moved in and a name created in place alike as
// added; both count as arrived, since a file that its writer still holds
// (share mode 0) fails to open and is retried as busy. A read that ends
// with no names means the system dropped some (overflowed); one that
// fails means the directory went away (gone), and rewatch opens it again.
#include <windows.h>

#include <cstdint>
#include <vector>

#include "platform/directory_watch.h"
#include "platform/win32/wide.h"

namespace lorvane::platform {

namespace {

constexpr DWORD watchedChanges =
    FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
    FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;

}  // namespace

struct DirectoryWatch::Impl {
  std::string path;
  UniqueHandle directory;
  UniqueHandle event;
  OVERLAPPED overlapped{};
  std::vector<DWORD> buffer = std::vector<DWORD>(16 * 1024);
  bool armed = false;
  bool reportRemovals = false;

  bool open() {
    directory.reset(::CreateFileW(
        toWide(path).c_str(), FILE_LIST_DIRECTORY,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED,
        nullptr));
    if (!directory) return false;
    if (!arm()) {
      directory.reset();
      return false;
    }
    return true;
  }

  bool arm() {
    overlapped = OVERLAPPED{};
    overlapped.hEvent = event.get();
    armed = ::ReadDirectoryChangesW(
                directory.get(), buffer.data(),
                static_cast<DWORD>(buffer.size() * sizeof(DWORD)), FALSE,
                watchedChanges, nullptr, &overlapped, nullptr) != 0;
    return armed;
  }

  void close() {
    if (armed) {
      ::CancelIoEx(directory.get(), &overlapped);
      DWORD bytes = 0;
      ::GetOverlappedResult(directory.get(), &overlapped, &bytes, TRUE);
      armed = false;
    }
    directory.reset();
    ::ResetEvent(event.get());
  }
};

DirectoryWatch::DirectoryWatch(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}

DirectoryWatch::~DirectoryWatch() { impl_->close(); }

std::unique_ptr<DirectoryWatch> DirectoryWatch::create(
    const std::string& directory, Status& status, WatchRemovals removals) {
  auto impl = std::make_unique<Impl>();
  impl->path = directory;
  impl->reportRemovals = removals == WatchRemovals::reported;
  impl->event.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!impl->event || !impl->open()) {
    status = Status::fromLastError();
    return nullptr;
  }
  status = Status::ok();
  return std::unique_ptr<DirectoryWatch>(new DirectoryWatch(std::move(impl)));
}

// Starting ReadDirectoryChangesW costs the same whatever the directory
// holds, so a watch of entries only is the ordinary watch.
std::unique_ptr<DirectoryWatch> DirectoryWatch::createForEntries(
    const std::string& directory, Status& status, WatchRemovals removals) {
  return create(directory, status, removals);
}

NativeHandle DirectoryWatch::handle() const {
  return impl_->armed ? impl_->event.get() : invalidNativeHandle;
}

bool DirectoryWatch::watching() const { return impl_->armed; }

bool DirectoryWatch::rewatch() {
  if (watching()) return false;
  return impl_->open();
}

std::vector<DirectoryEvent> DirectoryWatch::takeEvents() {
  std::vector<DirectoryEvent> events;
  if (!impl_->armed) return events;
  DWORD bytes = 0;
  if (!::GetOverlappedResult(impl_->directory.get(), &impl_->overlapped, &bytes,
                             FALSE)) {
    if (::GetLastError() == ERROR_IO_INCOMPLETE) return events;
    impl_->armed = false;
    impl_->close();
    events.push_back({DirectoryEventKind::gone, {}});
    return events;
  }
  if (bytes == 0) {
    events.push_back({DirectoryEventKind::overflowed, {}});
  } else {
    const auto* base =
        reinterpret_cast<const std::uint8_t*>(impl_->buffer.data());
    for (std::size_t at = 0;;) {
      const auto* info =
          reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + at);
      const std::wstring name(info->FileName,
                              info->FileNameLength / sizeof(wchar_t));
      switch (info->Action) {
        case FILE_ACTION_ADDED:
        case FILE_ACTION_RENAMED_NEW_NAME:
          events.push_back({DirectoryEventKind::arrived, toUtf8(name)});
          break;
        case FILE_ACTION_MODIFIED:
          events.push_back({DirectoryEventKind::modified, toUtf8(name)});
          break;
        case FILE_ACTION_REMOVED:
        case FILE_ACTION_RENAMED_OLD_NAME:
          if (impl_->reportRemovals) {
            events.push_back({DirectoryEventKind::removed, toUtf8(name)});
          }
          break;
        default:
          break;
      }
      if (info->NextEntryOffset == 0) break;
      at += info->NextEntryOffset;
    }
  }
  // The directory itself may have gone meanwhile: the next read fails.
  if (!impl_->arm()) {
    impl_->close();
    events.push_back({DirectoryEventKind::gone, {}});
  }
  return events;
}

bool DirectoryWatch::wait(int timeoutMillis) const {
  if (!impl_->armed) return false;
  const DWORD limit =
      timeoutMillis < 0 ? INFINITE : static_cast<DWORD>(timeoutMillis);
  return ::WaitForSingleObject(impl_->event.get(), limit) == WAIT_OBJECT_0;
}

// Closing a directory handle on Windows costs nothing worth saving.
void DirectoryWatch::abandon() {}

}  // namespace lorvane::platform
