// Spool-file primitives on Win32. Writers publish as on POSIX: the content
// goes into a hidden temporary name opened with share mode 0, and a move
// makes it appear whole under its final name. Readers open with shared
// reading (so two receivers both read) but no shared writing, never through
// a reparse point, and only regular files. A file that its writer still
// holds fails to open with a sharing violation: "busy, try later".
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "platform/files.h"
#include "platform/files_backend.h"
#include "platform/registry.h"
#include "platform/win32/wide.h"

namespace lorvane::platform {

namespace {

// A move onto a name that a reader holds open fails with an access or
// sharing violation until the reader lets go; readers hold a file for one
// read, so a short retry finds it free.
constexpr int moveAttempts = 200;
constexpr DWORD moveRetryMillis = 5;

bool endsWithDat(std::wstring_view name) {
  // The listing's pattern also matches short 8.3 aliases ("x.data" as
  // "X~1.DAT"), so the whole long name is checked here.
  if (name.size() <= 4 || name.front() == L'.') return false;
  const std::wstring_view tail = name.substr(name.size() - 4);
  return ::CompareStringOrdinal(tail.data(), 4, L".dat", 4, TRUE) == CSTR_EQUAL;
}

std::wstring joinWide(const std::string& directory, std::wstring_view name) {
  std::wstring path = toWide(directory);
  path.push_back(L'\\');
  path.append(name);
  return path;
}

int normalised(DWORD code) {
  // A move or a create-new onto an existing name reports either code.
  if (code == ERROR_FILE_EXISTS) return ERROR_ALREADY_EXISTS;
  return static_cast<int>(code);
}

Status lastStatus() {
  const DWORD code = ::GetLastError();
  return Status::fromCode(code == 0 ? ERROR_GEN_FAILURE : normalised(code));
}

std::wstring temporaryPathFor(const std::string& path) {
  static std::atomic<unsigned long> serial{0};
  const auto slash = path.find_last_of("\\/");
  const std::string directory =
      slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  const std::string name =
      slash == std::string::npos ? path : path.substr(slash + 1);
  return toWide(directory + "\\." + name + "." +
                std::to_string(::GetCurrentProcessId()) + "." +
                std::to_string(serial.fetch_add(1, std::memory_order_relaxed)) +
                ".tmp");
}

bool retryableMoveError(DWORD code) {
  return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION ||
         code == ERROR_LOCK_VIOLATION;
}

Status moveFile(const std::wstring& from, const std::wstring& to,
                Replace replace) {
  const DWORD flags =
      replace == Replace::allowed ? MOVEFILE_REPLACE_EXISTING : 0;
  for (int attempt = 0;; ++attempt) {
    if (::MoveFileExW(from.c_str(), to.c_str(), flags)) return Status::ok();
    const DWORD code = ::GetLastError();
    if (!retryableMoveError(code) || attempt + 1 >= moveAttempts) {
      return Status::fromCode(normalised(code));
    }
    ::Sleep(moveRetryMillis);
  }
}

Status writeAll(HANDLE file, std::string_view data) {
  while (!data.empty()) {
    const DWORD chunk =
        static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, data.data(), chunk, &written, nullptr)) {
      return lastStatus();
    }
    data.remove_prefix(written);
  }
  return Status::ok();
}

OpenOutcome openForReading(const std::wstring& path, UniqueHandle& file,
                           Status& status, Links links = Links::refuse) {
  const DWORD flags =
      FILE_ATTRIBUTE_NORMAL |
      (links == Links::refuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  file.reset(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, flags, nullptr));
  if (!file) {
    const DWORD code = ::GetLastError();
    status = Status::fromCode(static_cast<int>(code));
    switch (code) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
        return OpenOutcome::missing;
      case ERROR_SHARING_VIOLATION:
      case ERROR_LOCK_VIOLATION:
      case ERROR_TOO_MANY_OPEN_FILES:
      case ERROR_NOT_ENOUGH_MEMORY:
        return OpenOutcome::busy;
      case ERROR_ACCESS_DENIED:
        // Also what a file that is being deleted answers; gone by the next
        // look, it then counts as missing.
        if (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
          return OpenOutcome::missing;
        }
        return OpenOutcome::unusable;
      default:
        return OpenOutcome::unusable;
    }
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(file.get()) != FILE_TYPE_DISK ||
      !::GetFileInformationByHandle(file.get(), &info)) {
    status = Status::fromCode(ERROR_INVALID_PARAMETER);
    return OpenOutcome::unusable;
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    status = Status::fromCode(ERROR_DIRECTORY);
    return OpenOutcome::unusable;
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    status = Status::fromCode(ERROR_CANT_ACCESS_FILE);
    return OpenOutcome::unusable;
  }
  status = Status::ok();
  return OpenOutcome::opened;
}

using backend::readInto;

ReadOutcome readRange(const std::wstring& path, std::uint64_t offset,
                      std::size_t length) {
  ReadOutcome result;
  UniqueHandle file;
  result.outcome = openForReading(path, file, result.status);
  if (result.outcome != OpenOutcome::opened) return result;
  LARGE_INTEGER position{};
  position.QuadPart = static_cast<LONGLONG>(offset);
  if (!::SetFilePointerEx(file.get(), position, nullptr, FILE_BEGIN)) {
    result.status = lastStatus();
    result.readFailed = true;
    return result;
  }
  readInto(file.get(), length, result);
  return result;
}

template <typename Visit>
void forEachDatName(const std::string& directory, Visit visit) {
  WIN32_FIND_DATAW entry{};
  const std::wstring pattern = joinWide(directory, L"*");
  HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry,
                                   FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    if (endsWithDat(entry.cFileName) && !visit(toUtf8(entry.cFileName))) break;
  } while (::FindNextFileW(find, &entry));
  ::FindClose(find);
}

std::optional<std::uint64_t> regularFileSizeOf(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA info{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &info) ||
      (info.dwFileAttributes &
       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
    return std::nullopt;
  }
  return (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
         info.nFileSizeLow;
}

using backend::abandonedTemporary;

struct Entry {
  std::wstring name;
  DWORD attributes = 0;
  FILETIME written{};
};

// Every entry of `directory` but "." and "..", or nullopt when it cannot
// be listed; stops after `limit` entries (`complete` then false).
std::optional<std::vector<Entry>> listEntries(
    const std::wstring& directory,
    std::size_t limit = std::numeric_limits<std::size_t>::max(),
    bool* complete = nullptr) {
  WIN32_FIND_DATAW found{};
  const std::wstring pattern = directory + L"\\*";
  HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                   FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return std::nullopt;
  std::vector<Entry> entries;
  if (complete != nullptr) *complete = true;
  do {
    const std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    if (entries.size() >= limit) {
      if (complete != nullptr) *complete = false;
      break;
    }
    entries.push_back(
        {found.cFileName, found.dwFileAttributes, found.ftLastWriteTime});
  } while (::FindNextFileW(find, &found));
  ::FindClose(find);
  return entries;
}

std::pair<std::string, std::string> asidePrefix(const std::string& directory) {
  const auto slash = directory.find_last_of("\\/");
  const std::string parent = slash == std::string::npos
                                 ? std::string(".")
                                 : directory.substr(0, slash);
  const std::string name =
      slash == std::string::npos ? directory : directory.substr(slash + 1);
  return {parent, "." + name + ".old."};
}

// Removes the tree at `path` without following reparse points (a link is
// removed itself, never what it points to); stops early when `stop` is set.
bool removeTree(const std::wstring& path, DWORD attributes,
                const std::atomic<bool>& stop) {
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    if (attributes & FILE_ATTRIBUTE_READONLY) {
      ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    return ::DeleteFileW(path.c_str()) ||
           ::GetLastError() == ERROR_FILE_NOT_FOUND;
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    if (const auto entries = listEntries(path)) {
      for (const auto& entry : *entries) {
        if (stop.load(std::memory_order_relaxed)) return false;
        removeTree(path + L"\\" + entry.name, entry.attributes, stop);
      }
    }
  }
  return ::RemoveDirectoryW(path.c_str()) ||
         ::GetLastError() == ERROR_FILE_NOT_FOUND ||
         ::GetLastError() == ERROR_PATH_NOT_FOUND;
}

std::uint64_t fileTimeSeconds(const FILETIME& time) {
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
      time.dwLowDateTime;
  return ticks / 10000000u;
}

}  // namespace

PublishResult publishGroupFile(const std::string& path,
                               std::string_view content, Replace replace) {
  // Access on Win32 follows the directory's inherited ACL; the server's
  // files are as private as the install directory.
  return publishFile(path, content, replace);
}

Status moveReplacing(const std::string& from, const std::string& to) {
  return moveFile(toWide(from), toWide(to), Replace::allowed);
}

std::optional<DirectoryStamp> DirectoryHandle::stamp() const {
  // No stamp that vouches for every change of a directory: nobody relies
  // on one here (there is no index of rcv on Win32).
  return std::nullopt;
}

std::optional<std::string> moveAside(const std::string& directory) {
  static std::atomic<unsigned long> serial{0};
  const auto [parent, prefix] = asidePrefix(directory);
  const std::string aside = parent + "\\" + prefix +
                            std::to_string(::GetCurrentProcessId()) + "." +
                            std::to_string(serial.fetch_add(1));
  const std::wstring home = toWide(directory);
  const DWORD attributes = ::GetFileAttributesW(home.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return std::nullopt;
  }
  // A file that somebody holds open without shared deleting keeps the
  // directory in place: it is then emptied in place instead.
  if (!::MoveFileExW(home.c_str(), toWide(aside).c_str(), 0)) {
    return std::nullopt;
  }
  // The new directory inherits its ACL from the install directory, as the
  // old one did when it was made.
  if (::CreateDirectoryW(home.c_str(), nullptr)) return aside;
  if (::MoveFileExW(toWide(aside).c_str(), home.c_str(), 0)) {
    return std::nullopt;
  }
  // Somebody made the name again in between: whatever stands there now is
  // the spool directory, and the old one is removed behind.
  makeDirectory(directory);
  return aside;
}

std::vector<std::string> leftoversAside(const std::string& directory) {
  const auto [parent, prefix] = asidePrefix(directory);
  std::vector<std::string> found;
  if (const auto entries = listEntries(toWide(parent))) {
    for (const auto& entry : *entries) {
      const std::string name = toUtf8(entry.name);
      if (name.starts_with(prefix) &&
          (entry.attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        found.push_back(parent + "\\" + name);
      }
    }
  }
  return found;
}

namespace backend {

std::optional<std::size_t> readSome(NativeHandle file, char* buffer,
                                    std::size_t size, Status& status) {
  const DWORD want =
      static_cast<DWORD>(std::min<std::size_t>(size, std::size_t{1} << 30));
  DWORD got = 0;
  if (!::ReadFile(file, buffer, want, &got, nullptr)) {
    status = lastStatus();
    return std::nullopt;
  }
  return got;
}

std::optional<std::vector<ListedEntry>> listEntries(
    const std::string& directory, std::size_t limit, bool& complete) {
  const auto entries =
      lorvane::platform::listEntries(toWide(directory), limit, &complete);
  if (!entries) return std::nullopt;
  std::vector<ListedEntry> listed;
  listed.reserve(entries->size());
  for (const auto& entry : *entries) {
    listed.push_back({toUtf8(entry.name),
                      (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
  }
  return listed;
}

bool isDatName(std::string_view name) { return endsWithDat(toWide(name)); }

Status moveEntryNoReplace(const std::string& from, const std::string& to,
                          const std::string& name) {
  const std::wstring wide = toWide(name);
  if (::MoveFileExW(joinWide(from, wide).c_str(), joinWide(to, wide).c_str(),
                    0)) {
    return Status::ok();
  }
  return lastStatus();
}

void removeTree(const std::string& path, const std::atomic<bool>& stop) {
  const std::wstring wide = toWide(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    lorvane::platform::removeTree(wide, attributes, stop);
  }
}

}  // namespace backend

void removeAbandonedTemporaries(const std::string& directory) {
  const auto entries = listEntries(toWide(directory));
  if (!entries) return;
  for (const auto& entry : *entries) {
    if ((entry.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
        abandonedTemporary(toUtf8(entry.name))) {
      ::DeleteFileW(joinWide(directory, entry.name).c_str());
    }
  }
}

Status ensureDirectory(const std::string& path) {
  const std::wstring wide = toWide(path);
  DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    if (!::CreateDirectoryW(wide.c_str(), nullptr) &&
        ::GetLastError() != ERROR_ALREADY_EXISTS) {
      return lastStatus();
    }
    attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return lastStatus();
  }
  // Nothing is ever created, written or deleted through a link or a
  // junction to a directory elsewhere.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return Status::fromCode(ERROR_CANT_ACCESS_FILE);
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return Status::fromCode(ERROR_DIRECTORY);
  }
  return Status::ok();
}

// Sharing with a group is a matter of the install directory's ACL on
// Win32; there is no mark and no mask to change.
bool isGroupShared(const std::string&) { return false; }

void shareCreatedFilesWithGroup() {}

// Created new and held with share mode 0 until complete: a reader or a
// clean-up that meets it meanwhile fails with a sharing violation.
std::unique_ptr<StagingFile> StagingFile::create(const std::string& path,
                                                 PublishResult& result) {
  HANDLE file = ::CreateFileW(toWide(path).c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    result = {lastStatus(), PublishStage::open};
    return nullptr;
  }
  result = {};
  return std::unique_ptr<StagingFile>(new StagingFile(path, file));
}

StagingFile::~StagingFile() {
  if (!handle_) return;
  ::CloseHandle(handle_);
  ::DeleteFileW(toWide(path_).c_str());
}

Status StagingFile::append(std::string_view data) {
  if (!handle_) return Status::fromCode(ERROR_INVALID_HANDLE);
  return writeAll(handle_, data);
}

PublishResult StagingFile::finish() {
  if (!handle_) {
    return {Status::fromCode(ERROR_INVALID_HANDLE), PublishStage::write};
  }
  HANDLE file = std::exchange(handle_, nullptr);
  if (!::CloseHandle(file)) {
    const Status status = lastStatus();
    ::DeleteFileW(toWide(path_).c_str());
    return {status, PublishStage::write};
  }
  return {};
}

void removeAbandonedFiles(
    const std::string& directory, std::string_view prefix,
    std::string_view suffix, int minAgeSeconds,
    const std::function<bool(std::string_view name)>& stillOwned) {
  const auto entries = listEntries(toWide(directory));
  if (!entries) return;
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  const std::uint64_t nowSeconds = fileTimeSeconds(now);
  for (const auto& entry : *entries) {
    if (entry.attributes &
        (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
      continue;
    }
    const std::string name = toUtf8(entry.name);
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    const std::uint64_t written = fileTimeSeconds(entry.written);
    if (written + static_cast<std::uint64_t>(std::max(minAgeSeconds, 0)) >=
        nowSeconds) {
      continue;
    }
    if (stillOwned && stillOwned(name)) continue;
    // A writer still holds its staged file with share mode 0: the delete
    // then fails and the file stays.
    ::DeleteFileW(joinWide(directory, entry.name).c_str());
  }
}

OpenedInput openInput(const std::string& path, int) {
  // A pipe or a console as input is standard input on Win32; a name is a
  // file, followed through links since the user chose it.
  OpenedInput result;
  UniqueHandle file;
  result.outcome =
      openForReading(toWide(path), file, result.status, Links::follow);
  if (result.outcome != OpenOutcome::opened) return result;
  LARGE_INTEGER size{};
  std::optional<std::uint64_t> known;
  if (::GetFileSizeEx(file.get(), &size)) {
    known = static_cast<std::uint64_t>(size.QuadPart);
  }
  result.file = std::make_unique<InputFile>(file.release(), std::string(), known);
  return result;
}

InputFile::~InputFile() {
  if (handle_) ::CloseHandle(handle_);
}

PublishResult publishFile(const std::string& path, std::string_view content,
                          Replace replace) {
  const std::wstring temporary = temporaryPathFor(path);
  UniqueHandle file(::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                  nullptr));
  if (!file) return {lastStatus(), PublishStage::open};
  Status status = writeAll(file.get(), content);
  if (status.isOk() && !::CloseHandle(file.release())) status = lastStatus();
  file.reset();
  if (!status.isOk()) {
    ::DeleteFileW(temporary.c_str());
    return {status, PublishStage::write};
  }
  status = moveFile(temporary, toWide(path), replace);
  if (!status.isOk()) {
    ::DeleteFileW(temporary.c_str());
    return {status, PublishStage::commit};
  }
  return {};
}

ReadOutcome readSpoolFile(const std::string& path, std::size_t maxBytes) {
  ReadOutcome result;
  UniqueHandle file;
  result.outcome = openForReading(toWide(path), file, result.status);
  if (result.outcome == OpenOutcome::opened)
    readInto(file.get(), maxBytes, result);
  return result;
}

ReadOutcome readWholeFile(const std::string& path, Links links) {
  ReadOutcome result;
  UniqueHandle file;
  result.outcome = openForReading(toWide(path), file, result.status, links);
  if (result.outcome != OpenOutcome::opened) return result;
  LARGE_INTEGER size{};
  ::GetFileSizeEx(file.get(), &size);
  backend::readToEnd(file.get(), static_cast<std::uint64_t>(size.QuadPart),
                     result);
  return result;
}

ReadOutcome readFileRange(const std::string& path, std::uint64_t offset,
                          std::size_t length) {
  return readRange(toWide(path), offset, length);
}

Status moveNoReplace(const std::string& from, const std::string& to) {
  return moveFile(toWide(from), toWide(to), Replace::never);
}

std::vector<std::string> listDatFiles(const std::string& directory) {
  std::vector<std::string> names;
  forEachDatName(directory, [&](std::string name) {
    names.push_back(std::move(name));
    return true;
  });
  std::sort(names.begin(), names.end());
  return names;
}

bool hasDatFile(const std::string& directory) {
  bool found = false;
  forEachDatName(directory, [&](const std::string&) {
    found = true;
    return false;
  });
  return found;
}

std::optional<std::uint64_t> regularFileSize(const std::string& directory,
                                             const std::string& name) {
  return regularFileSizeOf(joinWide(directory, toWide(name)));
}

// A writer on Win32 opens without sharing, so the reader's own open fails
// while it writes, however long it pauses: that open is the check.
WriterPresence writersOf(const std::string&, const std::string&) {
  return WriterPresence::none;
}

// The handle keeps the directory open (and so in place) for the run of
// look-ups; the look-ups themselves go by path.
DirectoryHandle::DirectoryHandle(const std::string& path)
    : fd_(::CreateFileW(toWide(path).c_str(), FILE_LIST_DIRECTORY,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                        nullptr)),
      path_(path) {
  if (fd_ == INVALID_HANDLE_VALUE) fd_ = invalidNativeHandle;
}

DirectoryHandle::~DirectoryHandle() {
  if (fd_ != invalidNativeHandle) ::CloseHandle(fd_);
}

std::vector<std::string> DirectoryHandle::listDatFiles() const {
  if (!isOpen()) return {};
  return platform::listDatFiles(path_);
}

std::optional<std::uint64_t> DirectoryHandle::regularFileSize(
    const std::string& name) const {
  if (!isOpen()) return std::nullopt;
  return regularFileSizeOf(joinWide(path_, toWide(name)));
}

ReadOutcome DirectoryHandle::readFileRange(const std::string& name,
                                           std::uint64_t offset,
                                           std::size_t length) const {
  if (!isOpen()) return {};
  return readRange(joinWide(path_, toWide(name)), offset, length);
}

Status makeDirectory(const std::string& path) {
  const std::wstring wide = toWide(path);
  if (::CreateDirectoryW(wide.c_str(), nullptr)) return Status::ok();
  const DWORD code = ::GetLastError();
  if (code == ERROR_ALREADY_EXISTS) {
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return Status::ok();
    }
  }
  return Status::fromCode(static_cast<int>(code));
}

Status removeFile(const std::string& path) {
  if (::DeleteFileW(toWide(path).c_str())) return Status::ok();
  return lastStatus();
}

}  // namespace lorvane::platform
