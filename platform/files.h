// File primitives of the spool directories.
//
// A reader must never see a file that is still being written. Writers
// therefore publish: the content goes completely into a hidden temporary
// name in the same directory (".<name>.<pid>.<serial>.tmp", which no "*.dat"
// listing matches), and a rename makes it appear whole under its final name.
// Readers open without following symbolic links, require a regular file and
// take a shared, non-blocking lock, so that a cooperating writer that holds
// an exclusive lock on a file reads as "busy, try later".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/native_handle.h"
#include "platform/status.h"

namespace lorvane::platform {

enum class Replace { allowed, never };

// Where a publication failed: in creating the temporary file, in writing or
// closing it, or in renaming it into place.
enum class PublishStage { done, open, write, commit };

struct PublishResult {
  Status status;
  PublishStage stage = PublishStage::done;
  bool isOk() const { return status.isOk(); }
};

// Writes `content` under a temporary name beside `path`, then renames it to
// `path`. With Replace::never an existing `path` is left untouched and the
// result is a commit failure with errc::alreadyExists. On any failure the
// temporary file is removed.
PublishResult publishFile(const std::string& path, std::string_view content,
                          Replace replace);

// As publishFile, but the file can be read by its owner and its group only
// (mode 0640, whatever the umask): what the server receives from a device
// and its copies of what was sent are nobody else's business. The group
// keeps read access so that the users of a shared install directory can
// run portrecv; nobody but the server ever rewrites these files, since
// every new version is published under a new inode.
PublishResult publishGroupFile(const std::string& path,
                               std::string_view content, Replace replace);

enum class OpenOutcome {
  opened,
  busy,      // held by a writer or momentarily unavailable: try again later
  missing,   // vanished between listing and opening
  unusable,  // can never be read: a directory, FIFO, device, symbolic link,
             // or no permission
};

struct ReadOutcome {
  OpenOutcome outcome = OpenOutcome::missing;
  Status status;  // the system's reason when not opened, or a read failure
  std::string content;      // at most the bytes asked for
  bool readFailed = false;  // opened, but the read itself failed
  // The size of the regular file that was opened (also when its lock was
  // refused); nullopt when no regular file was reached.
  std::optional<std::uint64_t> fileSize;
};

// Reads at most `maxBytes` from the regular file `path` under a shared lock.
ReadOutcome readSpoolFile(const std::string& path, std::size_t maxBytes);

enum class Links { refuse, follow };

// Reads the whole regular file. A file a user names on a command line may
// be reached through a symbolic link (Links::follow); spool files never are.
ReadOutcome readWholeFile(const std::string& path, Links links = Links::refuse);

// Reads `length` bytes from `offset` of a regular file; fewer at its end.
ReadOutcome readFileRange(const std::string& path, std::uint64_t offset,
                          std::size_t length);

// Moves `from` to `to`, replacing an existing `to` (never following a
// symbolic link there: the link itself is replaced).
Status moveReplacing(const std::string& from, const std::string& to);

// Moves `from` to `to`, never replacing an existing `to`: the result is then
// errc::alreadyExists and both files are intact.
Status moveNoReplace(const std::string& from, const std::string& to);

// The names in `directory` that end in ".dat" (and do not begin with "."),
// sorted ascending by byte value. A missing directory lists nothing.
std::vector<std::string> listDatFiles(const std::string& directory);

// Whether some process holds a file open for writing.
enum class WriterPresence {
  none,     // nobody does: the file is whole, whoever wrote it
  present,  // a writer still has it open, however long it pauses
  unknown,  // this process may not look (another user's file and processes)
};

// Who holds the regular file `name` of `directory` open for writing. A file
// written in place is complete at its writer's close, not after a quiet
// time: a read lease, which the system grants only while nobody holds the
// file open for writing, answers where this process may take one (its own
// files); elsewhere the open descriptors of every process it may look at.
// On Win32 the unshared open of the reader gives the same answer, and this
// says none.
WriterPresence writersOf(const std::string& directory, const std::string& name);

// True when `directory` holds at least one name ending in ".dat".
bool hasDatFile(const std::string& directory);

// Size of a regular file in `directory`, not following links; nullopt when
// the entry is missing or not a regular file.
std::optional<std::uint64_t> regularFileSize(const std::string& directory,
                                             const std::string& name);

// A directory held open for a run of look-ups inside it: each look-up
// resolves one name relative to the open directory instead of the whole
// path again, which matters when a reader walks thousands of files. Names
// are single entries as listDatFiles returns them. Not copyable; a handle
// whose directory could not be opened lists nothing and finds nothing.
// What changes whenever an entry of a directory is added, removed or
// renamed: its change time (which no user can set), its size and link count
// and its identity. Equal stamps of one directory mean that no entry changed
// in between.
struct DirectoryStamp {
  std::int64_t changeSeconds = 0;
  std::int64_t changeNanoseconds = 0;
  std::uint64_t size = 0;
  std::uint64_t links = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const DirectoryStamp&) const = default;
};

class DirectoryHandle {
 public:
  explicit DirectoryHandle(const std::string& path);
  ~DirectoryHandle();
  DirectoryHandle(const DirectoryHandle&) = delete;
  DirectoryHandle& operator=(const DirectoryHandle&) = delete;

  bool isOpen() const { return fd_ != invalidNativeHandle; }
  // As listDatFiles: names ending in ".dat", not beginning with ".", sorted.
  std::vector<std::string> listDatFiles() const;
  // As regularFileSize.
  std::optional<std::uint64_t> regularFileSize(const std::string& name) const;
  // As readFileRange, with the same rules for opening.
  ReadOutcome readFileRange(const std::string& name, std::uint64_t offset,
                            std::size_t length) const;
  // The directory's stamp now; nullopt when it cannot be read.
  std::optional<DirectoryStamp> stamp() const;
  NativeHandle nativeHandle() const { return fd_; }

 private:
  NativeHandle fd_ = invalidNativeHandle;
  std::string path_;  // the Win32 backend looks names up by path
};

// The start-up clean-up of a spool directory: moves `directory` aside under
// a hidden name beside it (".<name>.old.<pid>.<n>") with one rename and
// creates it anew, empty, with the owner and mode of the old one, so that
// its old content is gone at once whatever its size. Returns the path it
// was moved to; nullopt when it could not be moved (it does not exist, it
// is a mount point, the install directory is not writable, or this user
// could not make it again with the same owner, group and mode) and stays as
// it was.
std::optional<std::string> moveAside(const std::string& directory);

// Brings back from a directory moved aside what the clean-up keeps: every
// entry but the "*.dat" files (names that do not end in ".dat", and
// directories). Nothing in `home` is ever replaced. Looks at no more than
// `limit` entries; true when it has seen them all.
bool bringBackKept(const std::string& aside, const std::string& home,
                   std::size_t limit);

// Directories an earlier clean-up moved aside from `directory` and did not
// finish removing (a server that ended or crashed meanwhile).
std::vector<std::string> leftoversAside(const std::string& directory);

// A directory moved aside and the spool directory it came from.
struct AsideTree {
  std::string path;
  std::string home;
};

// Removes directories moved aside on a thread of its own, without
// following symbolic links, so that freeing the space of a large spool
// holds nobody up. What the clean-up keeps goes back home first
// (bringBackKept). The destructor stops the removal between two files and
// waits for the thread; what is left is found again by leftoversAside.
class BackgroundRemoval {
 public:
  explicit BackgroundRemoval(std::vector<AsideTree> trees);
  ~BackgroundRemoval();
  BackgroundRemoval(const BackgroundRemoval&) = delete;
  BackgroundRemoval& operator=(const BackgroundRemoval&) = delete;
  // Waits until every tree is gone (tests and benchmarks).
  void wait();
  // Whether the removal could start: without a thread of its own the trees
  // stay, hidden, for the next start-up to find, and this says why.
  Status status() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Removes the temporaries that writers publishing into `directory` left
// behind when they were killed (their process has ended); a temporary of a
// live writer stays.
void removeAbandonedTemporaries(const std::string& directory);

// Creates a directory; one that exists already is success.
Status makeDirectory(const std::string& path);

// Makes sure `path` is a directory of its own: creates it when missing (the
// mode follows the umask; in a set-group-ID parent it keeps the group), and
// refuses a symbolic link (ELOOP) or anything but a directory (ENOTDIR), so
// that nothing is ever created, written or deleted through a link to a
// directory elsewhere.
Status ensureDirectory(const std::string& path);

// True when `directory` is set-group-ID: the mark of a spool directory that
// the users of a group share.
bool isGroupShared(const std::string& directory);

// From now on, files and directories this process creates keep the group's
// permission bits that their mode asks for, whatever the user's umask: in a
// shared install directory the other users of the group must read what one
// of them wrote (and open the server's lock).
void shareCreatedFilesWithGroup();

// A file a writer stages before it moves the file into place: created new
// (never through a link, never an existing name), written under an
// exclusive lock that lasts until the content is complete, then closed.
// A writer that is killed mid-write leaves the file with its lock free, so
// that removeAbandonedFiles can tell it from one still being written.
// Content can come in pieces, so that a file of any size is staged with
// little memory. A file not finished is removed by the destructor.
class StagingFile {
 public:
  // Creates `path`; nullptr with the failure (stage open) in `result`.
  static std::unique_ptr<StagingFile> create(const std::string& path,
                                             PublishResult& result);
  ~StagingFile();
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;

  // Writes `data` behind what is there.
  Status append(std::string_view data);
  // Closes the file, complete. On failure (stage write) it is removed.
  PublishResult finish();

 private:
  StagingFile(std::string path, NativeHandle handle)
      : path_(std::move(path)), handle_(handle) {}
  std::string path_;
  NativeHandle handle_ = invalidNativeHandle;
};

// A staging file written in one go. On failure nothing is left behind.
PublishResult stageLockedFile(const std::string& path,
                              std::string_view content);

// Removes the regular files of `directory` whose name begins with `prefix`
// and ends with `suffix`, whose lock nobody holds and that were last
// written more than `minAgeSeconds` ago. Symbolic links and other entries
// are left alone, and so is every name for which `stillOwned` (when given)
// says that its writer is still there: a writer may stage an item in many
// files, each closed and unlocked until the last one is done.
void removeAbandonedFiles(
    const std::string& directory, std::string_view prefix,
    std::string_view suffix, int minAgeSeconds,
    const std::function<bool(std::string_view name)>& stillOwned = {});

// Input a user names, open for reading in pieces (see openInput).
class InputFile {
 public:
  // Takes over `handle`; `taken` are bytes the open has read already.
  InputFile(NativeHandle handle, std::string taken,
            std::optional<std::uint64_t> size)
      : handle_(handle), taken_(std::move(taken)), size_(size) {}
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Up to `size` bytes into `buffer`: how many (0 at the end), or nullopt
  // with the reason in `status`. Waits for a writer that has not written
  // yet as long as it takes.
  std::optional<std::size_t> read(char* buffer, std::size_t size,
                                  Status& status);
  // The size of a regular file when it was opened; nullopt for anything
  // else (a pipe, a device), whose end only reading shows.
  std::optional<std::uint64_t> size() const { return size_; }

 private:
  NativeHandle handle_ = invalidNativeHandle;
  std::string taken_;
  std::optional<std::uint64_t> size_;
};

struct OpenedInput {
  OpenOutcome outcome = OpenOutcome::missing;
  Status status;  // the system's reason when not opened
  std::unique_ptr<InputFile> file;
};

// Opens what a user names as input, to be read until its end: a regular
// file (under a shared lock, so that a file its writer still holds is
// busy), a pipe, a FIFO with a writer, /dev/stdin, a character device.
// What can never end is refused without blocking: a directory (EISDIR), or
// a FIFO that has no writer and no data within `writerWaitMillis`
// (EWOULDBLOCK). A pipe whose writer has already ended is an empty input,
// not a refusal. Symbolic links are followed: the user chose the name.
OpenedInput openInput(const std::string& path, int writerWaitMillis);

Status removeFile(const std::string& path);

}  // namespace lorvane::platform
