// Spool-file primitives on POSIX. POSIX has no share modes, so "a reader
// never sees a half-written file" comes from publishing (write a hidden
// temporary file, then rename it into place) and from readers that refuse
// anything but a regular file reached without a symbolic link.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "platform/files.h"
#include "platform/files_backend.h"
#include "platform/posix/directory_stamp.h"
#include "platform/posix/eintr.h"
#include "platform/posix/unique_fd.h"
#include "platform/registry.h"

namespace lorvane::platform {

namespace {

std::string joinParent(const std::string& parent, const std::string& name) {
  return parent == "/" ? "/" + name : parent + "/" + name;
}

bool endsWithDat(const char* name) {
  const std::size_t length = std::strlen(name);
  return length > 4 && name[0] != '.' &&
         std::memcmp(name + length - 4, ".dat", 4) == 0;
}

// A name of its own for every publication: two threads of one process that
// publish the same path at once must not write into one temporary file, or
// one of them would rename the other's half-written content into place.
std::string temporaryPathFor(const std::string& path) {
  static std::atomic<unsigned long> serial{0};
  const auto slash = path.rfind('/');
  const std::string directory =
      slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  const std::string name =
      slash == std::string::npos ? path : path.substr(slash + 1);
  return directory + "/." + name + "." + std::to_string(getpid()) + "." +
         std::to_string(serial.fetch_add(1, std::memory_order_relaxed)) +
         ".tmp";
}

using backend::abandonedTemporary;

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n =
        retryOnInterrupt([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) return Status::fromLastError();
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Status::ok();
}

// Renames without replacing: renameat2 where the kernel and file system
// have it, otherwise a hard link (which fails on an existing name) and an
// unlink of the old name.
Status renameNoReplace(const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                  RENAME_NOREPLACE) == 0) {
    return Status::ok();
  }
  if (errno != EINVAL && errno != ENOSYS) return Status::fromLastError();
#endif
  if (::link(from.c_str(), to.c_str()) != 0) return Status::fromLastError();
  ::unlink(from.c_str());
  return Status::ok();
}

// Opens a spool file for reading as the unshared open of the classic system
// does: only a regular file, never through a symbolic link, and not while a
// cooperating writer holds it exclusively.
// `path` is relative to the directory `atFd` (AT_FDCWD: the usual rules).
OpenOutcome openForReading(int atFd, const std::string& path, UniqueFd& fd,
                           Status& status, Links links = Links::refuse,
                           std::optional<std::uint64_t>* size = nullptr) {
  const int noFollow = links == Links::refuse ? O_NOFOLLOW : 0;
  fd.reset(retryOnInterrupt([&] {
    return ::openat(atFd, path.c_str(),
                    O_RDONLY | noFollow | O_NONBLOCK | O_CLOEXEC);
  }));
  if (!fd) {
    status = Status::fromLastError();
    switch (errno) {
      case ENOENT:
        return OpenOutcome::missing;
      case EAGAIN:
      case EINTR:
      case EMFILE:
      case ENFILE:
      case ENOMEM:
        return OpenOutcome::busy;
      default:
        return OpenOutcome::unusable;  // ELOOP (a link), EACCES, ...
    }
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    status = Status::fromLastError();
    return OpenOutcome::busy;
  }
  if (!S_ISREG(info.st_mode)) {
    status = Status::fromCode(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
    return OpenOutcome::unusable;
  }
  if (size) *size = static_cast<std::uint64_t>(info.st_size);
  if (retryOnInterrupt([&] { return ::flock(fd.get(), LOCK_SH | LOCK_NB); }) !=
      0) {
    status = Status::fromLastError();
    return OpenOutcome::busy;
  }
  status = Status::ok();
  return OpenOutcome::opened;
}

OpenOutcome openForReading(const std::string& path, UniqueFd& fd,
                           Status& status) {
  return openForReading(AT_FDCWD, path, fd, status);
}

using backend::readInto;

}  // namespace

namespace {

// `exactMode`: the file gets exactly these permissions, set before any byte
// of the content is written; otherwise 0644 less the umask.
PublishResult publish(const std::string& path, std::string_view content,
                      Replace replace, std::optional<mode_t> exactMode) {
  const std::string temporary = temporaryPathFor(path);
  // A new file, never one that is there already: in a directory that other
  // users may write, a name planted in advance (a hard link to a file of
  // ours, say) must not be written through. A leftover of a killed process
  // whose id came round again is removed first.
  auto create = [&] {
    return retryOnInterrupt([&] {
      return ::open(temporary.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    exactMode ? 0600 : 0644);
    });
  };
  UniqueFd fd(create());
  if (!fd && errno == EEXIST && ::unlink(temporary.c_str()) == 0) {
    fd = UniqueFd(create());
  }
  if (!fd) return {Status::fromLastError(), PublishStage::open};

  Status status;
  if (exactMode && ::fchmod(fd.get(), *exactMode) != 0) {
    status = Status::fromLastError();
  }
  if (status.isOk()) status = writeAll(fd.get(), content);
  if (status.isOk() && ::close(fd.release()) != 0) {
    status = Status::fromLastError();
  }
  if (!status.isOk()) {
    ::unlink(temporary.c_str());
    return {status, PublishStage::write};
  }
  if (replace == Replace::allowed) {
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
      status = Status::fromLastError();
    }
  } else {
    status = renameNoReplace(temporary, path);
  }
  if (!status.isOk()) {
    ::unlink(temporary.c_str());
    return {status, PublishStage::commit};
  }
  return {};
}

}  // namespace

PublishResult publishFile(const std::string& path, std::string_view content,
                          Replace replace) {
  return publish(path, content, replace, std::nullopt);
}

PublishResult publishGroupFile(const std::string& path,
                               std::string_view content, Replace replace) {
  return publish(path, content, replace, 0640);
}

ReadOutcome readSpoolFile(const std::string& path, std::size_t maxBytes) {
  ReadOutcome result;
  UniqueFd fd;
  result.outcome = openForReading(path, fd, result.status);
  if (result.outcome == OpenOutcome::opened)
    readInto(fd.get(), maxBytes, result);
  return result;
}

ReadOutcome readWholeFile(const std::string& path, Links links) {
  ReadOutcome result;
  UniqueFd fd;
  result.outcome = openForReading(AT_FDCWD, path, fd, result.status, links);
  if (result.outcome != OpenOutcome::opened) return result;
  struct stat info {};
  ::fstat(fd.get(), &info);
  backend::readToEnd(fd.get(), static_cast<std::uint64_t>(info.st_size),
                     result);
  return result;
}

namespace {

ReadOutcome readFileRangeAt(int atFd, const std::string& path,
                            std::uint64_t offset, std::size_t length) {
  ReadOutcome result;
  UniqueFd fd;
  result.outcome = openForReading(atFd, path, fd, result.status, Links::refuse,
                                  &result.fileSize);
  if (result.outcome != OpenOutcome::opened) return result;
  if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    result.status = Status::fromLastError();
    result.readFailed = true;
    return result;
  }
  readInto(fd.get(), length, result);
  return result;
}

// The "*.dat" names of an open listing, sorted; closes the listing.
std::vector<std::string> takeDatNames(DIR* dir) {
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    if (endsWithDat(entry->d_name)) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::uint64_t> regularFileSizeAt(int atFd,
                                               const std::string& path) {
  struct stat info {};
  if (::fstatat(atFd, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace

ReadOutcome readFileRange(const std::string& path, std::uint64_t offset,
                          std::size_t length) {
  return readFileRangeAt(AT_FDCWD, path, offset, length);
}

Status moveReplacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return Status::ok();
  return Status::fromLastError();
}

Status moveNoReplace(const std::string& from, const std::string& to) {
  return renameNoReplace(from, to);
}

std::vector<std::string> listDatFiles(const std::string& directory) {
  DIR* dir = ::opendir(directory.c_str());
  if (!dir) return {};
  return takeDatNames(dir);
}

bool hasDatFile(const std::string& directory) {
  DIR* dir = ::opendir(directory.c_str());
  if (!dir) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    if (endsWithDat(entry->d_name)) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

namespace {

// The answer of a read lease: granted only while no process holds the file
// open for writing. nullopt where no lease can be had here (a file of
// another user, a file system without leases, a system without them).
std::optional<WriterPresence> writersByLease(int fd) {
#ifdef F_SETLEASE
  // A writer that opens the file in the instant the lease is held breaks
  // it, and the system signals the holder: SIGURG, whose default is to be
  // ignored, instead of SIGIO, whose default ends the process. The lease is
  // let go at once, so the writer's open waits no longer than that.
  if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return std::nullopt;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    return WriterPresence::none;
  }
  if (errno == EAGAIN || errno == EBUSY) return WriterPresence::present;
  return std::nullopt;
#else
  (void)fd;
  return std::nullopt;
#endif
}

// The access mode of descriptor `fd` of process `pid` from its fdinfo.
std::optional<int> accessModeOf(const std::string& pid, const char* fd) {
  const std::string path = "/proc/" + pid + "/fdinfo/" + fd;
  UniqueFd info(retryOnInterrupt(
      [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!info) return std::nullopt;
  char text[512];
  const ssize_t n = retryOnInterrupt(
      [&] { return ::read(info.get(), text, sizeof text - 1); });
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  const char* flags = std::strstr(text, "flags:");
  if (!flags) return std::nullopt;
  return static_cast<int>(std::strtol(flags + 6, nullptr, 8)) & O_ACCMODE;
}

// A look through the open descriptors of every process (/proc/*/fd) for
// one that holds the file `target` describes open for writing. A process
// this one may not look at counts only if it runs as the file's owner,
// who may be writing it; nullopt without /proc.
std::optional<WriterPresence> writersByProcessTable(const struct stat& target) {
  DIR* processes = ::opendir("/proc");
  if (!processes) return std::nullopt;
  bool unseen = false;
  bool present = false;
  bool anyProcess = false;
  while (const dirent* process = ::readdir(processes)) {
    const std::string_view pid = process->d_name;
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) {
          return c >= '0' && c <= '9';
        })) {
      continue;
    }
    anyProcess = true;
    const std::string pidText(pid);
    const std::string fdDirectory = "/proc/" + pidText + "/fd";
    UniqueFd fds(retryOnInterrupt([&] {
      return ::open(fdDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }));
    if (!fds) {
      struct stat owner {};
      if (errno != ENOENT &&
          ::stat(("/proc/" + pidText).c_str(), &owner) == 0 &&
          owner.st_uid == target.st_uid) {
        unseen = true;
      }
      continue;
    }
    DIR* listing = ::fdopendir(fds.get());
    if (!listing) continue;
    const int listingFd = fds.release();
    while (const dirent* entry = ::readdir(listing)) {
      if (entry->d_name[0] == '.') continue;
      struct stat open {};
      if (::fstatat(listingFd, entry->d_name, &open, 0) != 0 ||
          open.st_dev != target.st_dev || open.st_ino != target.st_ino) {
        continue;
      }
      const auto mode = accessModeOf(pidText, entry->d_name);
      if (!mode || *mode != O_RDONLY) {
        present = true;
        break;
      }
    }
    ::closedir(listing);
    if (present) break;
  }
  ::closedir(processes);
  if (present) return WriterPresence::present;
  if (!anyProcess) return std::nullopt;  // no process table to look at
  return unseen ? WriterPresence::unknown : WriterPresence::none;
}

}  // namespace

WriterPresence writersOf(const std::string& directory,
                         const std::string& name) {
  UniqueFd fd(retryOnInterrupt([&] {
    return ::open(joinParent(directory, name).c_str(),
                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }));
  // Gone, a link or no regular file: the read that follows decides.
  if (!fd) return WriterPresence::none;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return WriterPresence::none;
  }
  if (const auto byLease = writersByLease(fd.get())) return *byLease;
  if (const auto byTable = writersByProcessTable(info)) return *byTable;
  return WriterPresence::unknown;
}

std::optional<std::uint64_t> regularFileSize(const std::string& directory,
                                             const std::string& name) {
  return regularFileSizeAt(AT_FDCWD, directory + "/" + name);
}

// A symbolic link in place of the directory is never followed: a reader
// must not be led into another directory whose files it then prints as the
// received stream.
DirectoryHandle::DirectoryHandle(const std::string& path)
    : fd_(retryOnInterrupt([&] {
        return ::open(path.c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      })) {}

DirectoryHandle::~DirectoryHandle() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> DirectoryHandle::listDatFiles() const {
  if (fd_ < 0) return {};
  // The listing takes a descriptor of its own, so that the handle keeps its
  // directory when the listing is closed; the two share a read offset, so
  // the listing starts from the beginning explicitly.
  const int listingFd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (listingFd < 0) return {};
  DIR* dir = ::fdopendir(listingFd);
  if (!dir) {
    ::close(listingFd);
    return {};
  }
  ::rewinddir(dir);
  return takeDatNames(dir);
}

std::optional<std::uint64_t> DirectoryHandle::regularFileSize(
    const std::string& name) const {
  if (fd_ < 0) return std::nullopt;
  return regularFileSizeAt(fd_, name);
}

ReadOutcome DirectoryHandle::readFileRange(const std::string& name,
                                           std::uint64_t offset,
                                           std::size_t length) const {
  if (fd_ < 0) return {};  // missing, like a file that vanished
  return readFileRangeAt(fd_, name, offset, length);
}

std::optional<DirectoryStamp> directoryStampOf(int directoryFd) {
  struct stat info {};
  if (directoryFd < 0 || ::fstat(directoryFd, &info) != 0) return std::nullopt;
  DirectoryStamp stamp;
  stamp.changeSeconds = static_cast<std::int64_t>(info.st_ctim.tv_sec);
  stamp.changeNanoseconds = static_cast<std::int64_t>(info.st_ctim.tv_nsec);
  stamp.size = static_cast<std::uint64_t>(info.st_size);
  stamp.links = static_cast<std::uint64_t>(info.st_nlink);
  stamp.device = static_cast<std::uint64_t>(info.st_dev);
  stamp.inode = static_cast<std::uint64_t>(info.st_ino);
  return stamp;
}

std::optional<DirectoryStamp> DirectoryHandle::stamp() const {
  return directoryStampOf(fd_);
}

namespace {

// ".<name>.old." for the directory "<parent>/<name>".
std::pair<std::string, std::string> asidePrefix(const std::string& directory) {
  const auto slash = directory.rfind('/');
  const std::string parent = slash == std::string::npos
                                 ? std::string(".")
                                 : directory.substr(0, slash);
  const std::string name =
      slash == std::string::npos ? directory : directory.substr(slash + 1);
  return {slash == 0 ? std::string("/") : parent, "." + name + ".old."};
}

// One directory of a tree being removed.
struct RemovalFrame {
  struct CloseListing {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  // Closed for all but the deepest few frames, so that a deep tree costs
  // no more descriptors than a shallow one; opened again from its child
  // on the way back up.
  std::unique_ptr<DIR, CloseListing> listing;
  std::string name;  // in the directory of the frame above
  dev_t device = 0;
  ino_t inode = 0;
  // Names listed and not yet removed, in the order of inode numbers.
  std::vector<std::pair<ino_t, std::string>> batch;
  std::size_t next = 0;
  bool listingEnded = false;
  bool any = false;       // the listing so far showed an entry
  bool progress = false;  // an entry went since the listing began
};

// The most directories of one tree that its removal holds open at once.
constexpr std::size_t removalOpenBound = 16;

// Opens the directory `name` of `atFd` for a removal, never through a link.
bool openRemovalFrame(int atFd, RemovalFrame& frame) {
  UniqueFd fd(retryOnInterrupt([&] {
    return ::openat(atFd, frame.name.c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0) return false;
  DIR* dir = ::fdopendir(fd.get());
  if (!dir) return false;
  fd.release();
  frame.listing.reset(dir);
  frame.device = info.st_dev;
  frame.inode = info.st_ino;
  return true;
}

// Opens again the directory of `parent`, closed to bound the descriptors,
// as ".." of its open `child`; false when that is no longer the same
// directory (the tree was moved meanwhile), which ends the removal rather
// than remove anything outside it.
bool reopenParent(RemovalFrame& parent, const RemovalFrame& child) {
  UniqueFd fd(retryOnInterrupt([&] {
    return ::openat(::dirfd(child.listing.get()), "..",
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0 || info.st_dev != parent.device ||
      info.st_ino != parent.inode) {
    return false;
  }
  DIR* dir = ::fdopendir(fd.get());
  if (!dir) return false;
  fd.release();
  parent.listing.reset(dir);
  // The listing starts again; the names of the batch still wait.
  parent.listingEnded = false;
  return true;
}

// Keeps at most removalOpenBound directories open, closing the highest.
// The open frames are always the deepest `open` ones: frames are closed
// from the top of the tree down and opened again only at the bottom.
void boundOpenFrames(std::vector<RemovalFrame>& frames, std::size_t& open) {
  while (open > removalOpenBound) {
    frames[frames.size() - open].listing.reset();
    --open;
  }
}

// Removes the tree below `atFd`/`name` without following links; stops early
// when `stop` is set. True when it is gone. The walk keeps its own stack of
// directories instead of recursing, so that a tree of any depth neither
// overflows the thread's stack nor takes a descriptor per level.
bool removeTreeAt(int atFd, const std::string& name,
                  const std::atomic<bool>& stop) {
  if (::unlinkat(atFd, name.c_str(), 0) == 0 || errno == ENOENT) return true;
  if (errno != EISDIR && errno != EPERM) return false;
  std::vector<RemovalFrame> frames(1);
  frames.back().name = name;
  if (!openRemovalFrame(atFd, frames.back())) return false;
  std::size_t open = 1;
  // Names are removed in large batches behind the listing, which goes on
  // from where it was: entries already listed may go without disturbing it.
  // Each batch goes in the order of inode numbers, as rm does: in the
  // listing's (hash) order every removal would touch another part of the
  // inode table, which makes a large directory take minutes instead of
  // seconds. A new listing catches what was added meanwhile, until one
  // removes nothing.
  constexpr std::size_t batchSize = 65536;
  while (!frames.empty()) {
    if (stop.load(std::memory_order_relaxed)) return false;
    RemovalFrame& top = frames.back();
    const int topFd = ::dirfd(top.listing.get());
    if (top.next < top.batch.size()) {
      const std::string& entry = top.batch[top.next++].second;
      if (::unlinkat(topFd, entry.c_str(), 0) == 0) {
        top.progress = true;
        continue;
      }
      if (errno != EISDIR && errno != EPERM) continue;  // cannot go: left
      RemovalFrame child;
      child.name = entry;
      if (!openRemovalFrame(topFd, child)) continue;
      frames.push_back(std::move(child));
      ++open;
      boundOpenFrames(frames, open);
      continue;
    }
    if (!top.listingEnded) {
      top.batch.clear();
      top.next = 0;
      while (top.batch.size() < batchSize) {
        const dirent* entry = ::readdir(top.listing.get());
        if (!entry) {
          top.listingEnded = true;
          break;
        }
        const std::string_view entryName = entry->d_name;
        if (entryName == "." || entryName == "..") continue;
        top.batch.emplace_back(entry->d_ino, entryName);
      }
      std::sort(top.batch.begin(), top.batch.end());
      top.any = top.any || !top.batch.empty();
      continue;
    }
    if (top.any && top.progress) {
      // Something went: list again for what was added meanwhile.
      ::rewinddir(top.listing.get());
      top.listingEnded = false;
      top.any = false;
      top.progress = false;
      continue;
    }
    // Empty, or what is left cannot go: this directory is done.
    RemovalFrame done = std::move(frames.back());
    frames.pop_back();
    --open;
    int parentFd = atFd;
    if (!frames.empty()) {
      RemovalFrame& parent = frames.back();
      if (!parent.listing) {
        if (!reopenParent(parent, done)) return false;
        ++open;
      }
      parentFd = ::dirfd(parent.listing.get());
    }
    done.listing.reset();
    const bool removed =
        ::unlinkat(parentFd, done.name.c_str(), AT_REMOVEDIR) == 0 ||
        errno == ENOENT;
    if (frames.empty()) return removed;
    if (removed) frames.back().progress = true;
  }
  return false;
}

}  // namespace

std::optional<std::string> moveAside(const std::string& directory) {
  static std::atomic<unsigned long> serial{0};
  const auto [parent, prefix] = asidePrefix(directory);
  const std::string aside =
      joinParent(parent, prefix + std::to_string(::getpid()) + "." +
                             std::to_string(serial.fetch_add(1)));
  // The new directory must keep the owner, group and mode of the old one:
  // an administrator may have given snd to a group of users, or made it
  // sticky so that nobody deletes another's files. Only a directory this
  // user could make again exactly is moved; any other is emptied in place.
  struct stat old {};
  if (::lstat(directory.c_str(), &old) != 0 || !S_ISDIR(old.st_mode)) {
    return std::nullopt;
  }
  const uid_t self = ::geteuid();
  if (old.st_uid != self && self != 0) return std::nullopt;
  if (::rename(directory.c_str(), aside.c_str()) != 0) return std::nullopt;
  struct stat made {};
  const bool same = ::mkdir(directory.c_str(), 0700) == 0 &&
                    ::chown(directory.c_str(), old.st_uid, old.st_gid) == 0 &&
                    ::chmod(directory.c_str(), old.st_mode & 07777) == 0 &&
                    ::lstat(directory.c_str(), &made) == 0 &&
                    S_ISDIR(made.st_mode) && made.st_uid == old.st_uid &&
                    made.st_gid == old.st_gid &&
                    (made.st_mode & 07777) == (old.st_mode & 07777);
  if (same) return aside;
  // Put the old directory back and empty it in place instead.
  ::rmdir(directory.c_str());
  if (::rename(aside.c_str(), directory.c_str()) == 0) return std::nullopt;
  // Somebody made the name again in between: whatever stands there now is
  // the spool directory, and the old one is removed behind.
  makeDirectory(directory);
  return aside;
}

std::vector<std::string> leftoversAside(const std::string& directory) {
  const auto [parent, prefix] = asidePrefix(directory);
  std::vector<std::string> found;
  DIR* dir = ::opendir(parent.c_str());
  if (!dir) return found;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::string_view(entry->d_name).starts_with(prefix)) {
      found.push_back(joinParent(parent, entry->d_name));
    }
  }
  ::closedir(dir);
  return found;
}

namespace backend {

std::optional<std::size_t> readSome(NativeHandle file, char* buffer,
                                    std::size_t size, Status& status) {
  const ssize_t n =
      retryOnInterrupt([&] { return ::read(file, buffer, size); });
  if (n < 0) {
    status = Status::fromLastError();
    return std::nullopt;
  }
  return static_cast<std::size_t>(n);
}

std::optional<std::vector<ListedEntry>> listEntries(
    const std::string& directory, std::size_t limit, bool& complete) {
  DIR* dir = ::opendir(directory.c_str());
  if (!dir) return std::nullopt;
  std::vector<ListedEntry> entries;
  std::size_t seen = 0;
  complete = true;
  while (const dirent* entry = ::readdir(dir)) {
    if (++seen > limit) {
      complete = false;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({std::string(name), entry->d_type == DT_DIR});
  }
  ::closedir(dir);
  return entries;
}

bool isDatName(std::string_view name) {
  return name.size() > 4 && name.front() != '.' && name.ends_with(".dat");
}

Status moveEntryNoReplace(const std::string& from, const std::string& to,
                          const std::string& name) {
  return renameNoReplace(joinParent(from, name), joinParent(to, name));
}

void removeTree(const std::string& path, const std::atomic<bool>& stop) {
  removeTreeAt(AT_FDCWD, path, stop);
}

}  // namespace backend

Status makeDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return Status::ok();
  return Status::fromLastError();
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return Status::ok();
  return Status::fromLastError();
}

Status ensureDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
    return Status::fromLastError();
  }
  // O_NOFOLLOW refuses a link in the last component, O_DIRECTORY anything
  // that is not a directory.
  UniqueFd fd(retryOnInterrupt([&] {
    return ::open(path.c_str(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }));
  if (!fd) return Status::fromLastError();
  return Status::ok();
}

bool isGroupShared(const std::string& directory) {
  struct stat info {};
  return ::stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         (info.st_mode & S_ISGID) != 0;
}

void shareCreatedFilesWithGroup() {
  const mode_t current = ::umask(0);
  ::umask(current & ~static_cast<mode_t>(S_IRWXG));
}

std::unique_ptr<StagingFile> StagingFile::create(const std::string& path,
                                                 PublishResult& result) {
  UniqueFd fd(retryOnInterrupt([&] {
    return ::open(path.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  }));
  if (!fd) {
    result = {Status::fromLastError(), PublishStage::open};
    return nullptr;
  }
  // Nobody else knows the name yet, so the lock is free.
  retryOnInterrupt([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); });
  result = {};
  return std::unique_ptr<StagingFile>(new StagingFile(path, fd.release()));
}

StagingFile::~StagingFile() {
  if (handle_ < 0) return;
  ::close(handle_);
  ::unlink(path_.c_str());
}

Status StagingFile::append(std::string_view data) {
  if (handle_ < 0) return Status::fromCode(EBADF);
  return writeAll(handle_, data);
}

PublishResult StagingFile::finish() {
  if (handle_ < 0) return {Status::fromCode(EBADF), PublishStage::write};
  const int fd = std::exchange(handle_, -1);
  if (::close(fd) != 0) {
    const Status status = Status::fromLastError();
    ::unlink(path_.c_str());
    return {status, PublishStage::write};
  }
  return {};
}

void removeAbandonedFiles(
    const std::string& directory, std::string_view prefix,
    std::string_view suffix, int minAgeSeconds,
    const std::function<bool(std::string_view name)>& stillOwned) {
  UniqueFd dirFd(retryOnInterrupt([&] {
    return ::open(directory.c_str(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }));
  if (!dirFd) return;
  const int listingFd = ::fcntl(dirFd.get(), F_DUPFD_CLOEXEC, 0);
  if (listingFd < 0) return;
  DIR* dir = ::fdopendir(listingFd);
  if (!dir) {
    ::close(listingFd);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name.size() > prefix.size() + suffix.size() &&
        name.starts_with(prefix) && name.ends_with(suffix)) {
      names.emplace_back(name);
    }
  }
  ::closedir(dir);
  const time_t now = ::time(nullptr);
  for (const auto& name : names) {
    UniqueFd fd(retryOnInterrupt([&] {
      return ::openat(dirFd.get(), name.c_str(),
                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }));
    if (!fd) continue;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        now - info.st_mtime <= minAgeSeconds) {
      continue;
    }
    // A writer that still lives holds its lock; a file created a moment
    // ago whose writer has not locked it yet is too young to be here.
    if (stillOwned && stillOwned(name)) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    ::unlinkat(dirFd.get(), name.c_str(), 0);
  }
}

namespace {

// A pipe made by pipe() lives where every unnamed pipe lives (pipefs on
// Linux); a FIFO lives on the file system that holds its name.
bool isUnnamedPipe(const struct stat& info) {
  int ends[2];
  if (::pipe(ends) != 0) return false;
  struct stat pipeInfo {};
  const bool same = ::fstat(ends[0], &pipeInfo) == 0 &&
                    pipeInfo.st_dev == info.st_dev;
  ::close(ends[0]);
  ::close(ends[1]);
  return same;
}

}  // namespace

OpenedInput openInput(const std::string& path, int writerWaitMillis) {
  OpenedInput result;
  UniqueFd fd(retryOnInterrupt(
      [&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }));
  if (!fd) {
    result.status = Status::fromLastError();
    result.outcome =
        errno == ENOENT ? OpenOutcome::missing : OpenOutcome::unusable;
    return result;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    result.status = Status::fromLastError();
    result.outcome = OpenOutcome::unusable;
    return result;
  }
  if (S_ISDIR(info.st_mode)) {
    result.status = Status::fromCode(EISDIR);
    result.outcome = OpenOutcome::unusable;
    return result;
  }
  if (S_ISREG(info.st_mode)) {
    fd.reset();
    UniqueFd file;
    std::optional<std::uint64_t> size;
    result.outcome = openForReading(AT_FDCWD, path, file, result.status,
                                    Links::follow, &size);
    if (result.outcome == OpenOutcome::opened) {
      result.file = std::make_unique<InputFile>(file.release(), std::string(),
                                                size);
    }
    return result;
  }
  std::string taken;
  // An unnamed pipe (standard input from a pipe, "<(command)") was made
  // with its writer, so an end at once means that writer has ended: the
  // input is empty. A FIFO without a writer says the same, but there the
  // writer may not have come yet.
  if (S_ISFIFO(info.st_mode) && !isUnnamedPipe(info)) {
    // Without a writer a read gives the end at once; with one that has
    // not written yet it would block. Wait a little for a writer, then
    // refuse rather than hang on a FIFO nobody will ever write.
    for (int waited = 0;; waited += 10) {
      char byte = 0;
      const ssize_t n =
          retryOnInterrupt([&] { return ::read(fd.get(), &byte, 1); });
      if (n == 1) {
        taken.assign(1, byte);
        break;
      }
      if (n < 0 && errno == EAGAIN) break;
      if (n < 0) {
        result.status = Status::fromLastError();
        result.outcome = OpenOutcome::unusable;
        return result;
      }
      if (waited >= writerWaitMillis) {
        result.status = Status::fromCode(EWOULDBLOCK);
        result.outcome = OpenOutcome::unusable;
        return result;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // A writer is there (or has been): read until it ends, waiting as long
  // as it takes.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  result.outcome = OpenOutcome::opened;
  result.status = Status::ok();
  result.file =
      std::make_unique<InputFile>(fd.release(), std::move(taken), std::nullopt);
  return result;
}

InputFile::~InputFile() {
  if (handle_ >= 0) ::close(handle_);
}

void removeAbandonedTemporaries(const std::string& directory) {
  DIR* dir = ::opendir(directory.c_str());
  if (!dir) return;
  std::vector<std::string> abandoned;
  while (const dirent* entry = ::readdir(dir)) {
    if (abandonedTemporary(entry->d_name))
      abandoned.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const auto& name : abandoned) {
    ::unlink(joinParent(directory, name).c_str());
  }
}

}  // namespace lorvane::platform
