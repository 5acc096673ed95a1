// The index of `rcv`: where every received file stands in the stream, so
// that a reader finds any position without listing the directory or
// looking at the files in front of it.
//
// The index is the hidden file ".rcv.index" in `rcv` (no "*.dat" listing
// matches it). After a header that names the server run, it holds one
// seal and one fixed-size record per file, appended in the order of
// writing: the file's name, where it begins in the stream and its size.
// The writer appends a record only after the file is published, then
// rewrites the seal: the number of records it vouches for and the stamp of
// the directory as it left it (DirectoryStamp). Every record and the seal
// carry a checksum, so a reader that meets a half-written one sees it as
// damaged, never as data.
//
// A reader trusts the index only while the directory's stamp equals the
// sealed one: then no entry was added, removed or renamed since the writer
// last sealed, and the sealed records are exactly the "*.dat" files of the
// directory, in name order. Anything else (another program touched the
// directory, a write is under way, the index is missing or damaged, or the
// writer gave it up) sends the reader to the listing, which is always right.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/status.h"

namespace lorvane::platform {

inline constexpr std::string_view receiveIndexName = ".rcv.index";

struct IndexEntry {
  std::string name;
  std::uint64_t offset = 0;  // where the file begins in the stream
  std::uint64_t size = 0;
};

// The server's side: one writer per run, over the directory that its
// start-up has just emptied.
class ReceiveIndexWriter {
 public:
  // Starts a new index in `directory`; nullptr with the reason in `status`
  // when it cannot be created.
  static std::unique_ptr<ReceiveIndexWriter> create(
      const std::string& directory, Status& status);
  ~ReceiveIndexWriter();
  ReceiveIndexWriter(const ReceiveIndexWriter&) = delete;
  ReceiveIndexWriter& operator=(const ReceiveIndexWriter&) = delete;

  // Before the writer adds a file: false when someone else changed the
  // directory since the last seal. The caller then gives the index up.
  bool directoryUntouched() const;
  // Records a file that has just been published under `name` (a single
  // entry) and seals. A name that does not sort after the previous one
  // gives the index up, since readers take the files in name order. A
  // failure (no space for the record) leaves the index as it was, sealed
  // without the file; the caller may then withdraw the file and retry.
  Status append(std::string_view name, std::uint64_t size);
  // Seals the directory as it is now with the records there are: after the
  // writer's own attempt that left nothing behind (a failed publication).
  void reseal();
  // Marks the index unusable for the rest of the run; readers then list.
  void giveUp();
  bool givenUp() const { return givenUp_; }
  std::uint64_t count() const { return count_; }
  std::uint64_t streamEnd() const { return streamEnd_; }

 private:
  ReceiveIndexWriter(std::string directory, int directoryFd, int indexFd);
  bool seal();

  std::string directory_;
  int directoryFd_ = -1;
  int indexFd_ = -1;
  std::uint64_t count_ = 0;
  std::uint64_t streamEnd_ = 0;
  std::string lastName_;
  DirectoryStamp sealed_;
  bool givenUp_ = false;
};

// The reader's side: a view of the index that was checked against the
// directory when it was opened.
class ReceiveIndexView {
 public:
  // The index of the directory behind `directory` when it can be trusted
  // now; nullptr otherwise. A seal that does not match is looked at again
  // a few times within a few milliseconds, since the writer may be between
  // publishing a file and sealing it.
  static std::unique_ptr<ReceiveIndexView> open(
      const DirectoryHandle& directory);
  ~ReceiveIndexView();
  ReceiveIndexView(const ReceiveIndexView&) = delete;
  ReceiveIndexView& operator=(const ReceiveIndexView&) = delete;

  std::uint64_t count() const { return count_; }
  std::uint64_t streamEnd() const { return streamEnd_; }
  // Record `i` (below count()); nullopt when it is damaged.
  std::optional<IndexEntry> entry(std::uint64_t i) const;
  // The record that holds stream position `position` (below streamEnd()),
  // by binary search; nullopt when a record on the way is damaged.
  std::optional<std::uint64_t> find(std::uint64_t position) const;

 private:
  explicit ReceiveIndexView(int indexFd) : indexFd_(indexFd) {}
  int indexFd_ = -1;
  std::uint64_t count_ = 0;
  std::uint64_t streamEnd_ = 0;
};

}  // namespace lorvane::platform
