// The index of rcv on POSIX: one file of fixed-size parts written with
// pwrite, read with pread, and a directory stamp from fstat. A reader may
// read a part while the writer rewrites it; the checksum in every part
// turns such a torn read into "damaged", never into wrong numbers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "platform/posix/directory_stamp.h"
#include "platform/posix/eintr.h"
#include "platform/posix/unique_fd.h"
#include "platform/receive_index.h"

namespace lorvane::platform {

namespace {

// Layout of the file: the header, the seal, then the records.
constexpr std::size_t headerSize = 64;
constexpr off_t sealOffset = 64;
constexpr std::size_t sealSize = 80;
constexpr off_t recordsOffset = 256;
constexpr std::size_t recordSize = 64;
constexpr std::size_t nameField = 40;
constexpr char magic[8] = {'L', 'R', 'V', 'I', 'D', 'X', '1', '\n'};

// How often and how long a reader looks again at a seal that does not
// match: about long enough for the writer to finish one file, and short
// beside the listing a reader falls back to. A client woken by a new name
// in rcv finds the writer a few microseconds from sealing it, so the looks
// are close together: the reply is seen within about 50 us of its seal.
constexpr int sealAttempts = 40;
constexpr auto sealPause = std::chrono::microseconds(50);

std::uint64_t checksum(const unsigned char* bytes, std::size_t size) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a
  for (std::size_t i = 0; i < size; ++i) {
    hash ^= bytes[i];
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

void put(unsigned char* at, std::uint64_t value) {
  std::memcpy(at, &value, sizeof value);
}

std::uint64_t get(const unsigned char* at) {
  std::uint64_t value = 0;
  std::memcpy(&value, at, sizeof value);
  return value;
}

struct Seal {
  std::uint64_t count = 0;
  std::uint64_t streamEnd = 0;
  DirectoryStamp stamp;
  bool givenUp = false;
};

std::array<unsigned char, sealSize> encodeSeal(const Seal& seal) {
  std::array<unsigned char, sealSize> bytes{};
  put(&bytes[0], seal.count);
  put(&bytes[8], seal.streamEnd);
  put(&bytes[16], static_cast<std::uint64_t>(seal.stamp.changeSeconds));
  put(&bytes[24], static_cast<std::uint64_t>(seal.stamp.changeNanoseconds));
  put(&bytes[32], seal.stamp.size);
  put(&bytes[40], seal.stamp.links);
  put(&bytes[48], seal.stamp.device);
  put(&bytes[56], seal.stamp.inode);
  put(&bytes[64], seal.givenUp ? 1 : 0);
  put(&bytes[72], checksum(bytes.data(), 72));
  return bytes;
}

std::optional<Seal> readSeal(int fd) {
  std::array<unsigned char, sealSize> bytes{};
  if (retryOnInterrupt([&] {
        return ::pread(fd, bytes.data(), bytes.size(), sealOffset);
      }) != static_cast<ssize_t>(bytes.size()) ||
      get(&bytes[72]) != checksum(bytes.data(), 72)) {
    return std::nullopt;
  }
  Seal seal;
  seal.count = get(&bytes[0]);
  seal.streamEnd = get(&bytes[8]);
  seal.stamp.changeSeconds = static_cast<std::int64_t>(get(&bytes[16]));
  seal.stamp.changeNanoseconds = static_cast<std::int64_t>(get(&bytes[24]));
  seal.stamp.size = get(&bytes[32]);
  seal.stamp.links = get(&bytes[40]);
  seal.stamp.device = get(&bytes[48]);
  seal.stamp.inode = get(&bytes[56]);
  seal.givenUp = get(&bytes[64]) != 0;
  return seal;
}

// A name a record may hold: one "*.dat" entry of the directory itself.
bool plainDatName(std::string_view name) {
  return name.size() > 4 && name.size() < nameField && name[0] != '.' &&
         name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && name.ends_with(".dat");
}

off_t recordAt(std::uint64_t i) {
  return recordsOffset + static_cast<off_t>(i * recordSize);
}

// Record `i` of the index behind `fd`; nullopt when it is damaged.
std::optional<IndexEntry> readRecord(int fd, std::uint64_t i) {
  std::array<unsigned char, recordSize> record{};
  if (retryOnInterrupt([&] {
        return ::pread(fd, record.data(), record.size(), recordAt(i));
      }) != static_cast<ssize_t>(record.size()) ||
      get(&record[nameField + 16]) != checksum(record.data(), nameField + 16)) {
    return std::nullopt;
  }
  IndexEntry entry;
  const auto* name = reinterpret_cast<const char*>(record.data());
  entry.name.assign(name, ::strnlen(name, nameField));
  entry.offset = get(&record[nameField]);
  entry.size = get(&record[nameField + 8]);
  if (!plainDatName(entry.name)) return std::nullopt;
  return entry;
}

// Confirming the index by a listing stays cheap: a small index, a few times.
constexpr std::uint64_t confirmLimit = 20000;
constexpr int confirmations = 16;

bool writeWhole(int fd, const unsigned char* bytes, std::size_t size,
                off_t offset) {
  return retryOnInterrupt([&] { return ::pwrite(fd, bytes, size, offset); }) ==
         static_cast<ssize_t>(size);
}

}  // namespace

std::unique_ptr<ReceiveIndexWriter> ReceiveIndexWriter::create(
    const std::string& directory, Status& status) {
  UniqueFd directoryFd(retryOnInterrupt([&] {
    return ::open(directory.c_str(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }));
  if (!directoryFd) {
    status = Status::fromLastError();
    return nullptr;
  }
  // A fresh directory has no index; one left by anyone else is replaced.
  ::unlinkat(directoryFd.get(), std::string(receiveIndexName).c_str(), 0);
  UniqueFd indexFd(retryOnInterrupt([&] {
    return ::openat(directoryFd.get(), std::string(receiveIndexName).c_str(),
                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  }));
  if (!indexFd) {
    status = Status::fromLastError();
    return nullptr;
  }
  std::array<unsigned char, headerSize> header{};
  std::memcpy(header.data(), magic, sizeof magic);
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::string run = std::to_string(::getpid()) + "." +
                          std::to_string(now.tv_sec) + "." +
                          std::to_string(now.tv_nsec);
  std::memcpy(header.data() + 8, run.data(),
              std::min(run.size(), headerSize - 8));
  if (!writeWhole(indexFd.get(), header.data(), header.size(), 0)) {
    status = Status::fromLastError();
    ::unlinkat(directoryFd.get(), std::string(receiveIndexName).c_str(), 0);
    return nullptr;
  }
  std::unique_ptr<ReceiveIndexWriter> writer(new ReceiveIndexWriter(
      directory, directoryFd.release(), indexFd.release()));
  if (!writer->seal()) {
    status = Status::fromLastError();
    ::unlinkat(writer->directoryFd_, std::string(receiveIndexName).c_str(), 0);
    return nullptr;
  }
  status = Status::ok();
  return writer;
}

ReceiveIndexWriter::ReceiveIndexWriter(std::string directory, int directoryFd,
                                       int indexFd)
    : directory_(std::move(directory)),
      directoryFd_(directoryFd),
      indexFd_(indexFd) {}

ReceiveIndexWriter::~ReceiveIndexWriter() {
  if (indexFd_ >= 0) ::close(indexFd_);
  if (directoryFd_ >= 0) ::close(directoryFd_);
}

bool ReceiveIndexWriter::seal() {
  const auto stamp = directoryStampOf(directoryFd_);
  if (!stamp) return false;
  Seal seal{count_, streamEnd_, *stamp, givenUp_};
  const auto bytes = encodeSeal(seal);
  if (!writeWhole(indexFd_, bytes.data(), bytes.size(), sealOffset)) {
    return false;
  }
  sealed_ = *stamp;
  return true;
}

bool ReceiveIndexWriter::directoryUntouched() const {
  const auto stamp = directoryStampOf(directoryFd_);
  return stamp && *stamp == sealed_;
}

bool ReceiveIndexWriter::confirmByListing() {
  if (givenUp_ || count_ > confirmLimit || confirmations_ >= confirmations) {
    return false;
  }
  ++confirmations_;
  const auto before = directoryStampOf(directoryFd_);
  const auto names = listDatFiles(directory_);
  if (!before || names.size() != count_) return false;
  for (std::uint64_t i = 0; i < count_; ++i) {
    const auto entry = readRecord(indexFd_, i);
    if (!entry || entry->name != names[i] ||
        regularFileSize(directory_, entry->name) != entry->size) {
      return false;
    }
  }
  const auto after = directoryStampOf(directoryFd_);
  if (!after || !(*after == *before)) return false;
  return seal();
}

Status ReceiveIndexWriter::append(std::string_view name, std::uint64_t size) {
  if (givenUp_) return Status::ok();
  if (!plainDatName(name) || (count_ > 0 && name <= lastName_)) {
    giveUp();
    return Status::ok();
  }
  std::array<unsigned char, recordSize> record{};
  std::memcpy(record.data(), name.data(), name.size());
  put(&record[nameField], streamEnd_);
  put(&record[nameField + 8], size);
  put(&record[nameField + 16], checksum(record.data(), nameField + 16));
  if (!writeWhole(indexFd_, record.data(), record.size(), recordAt(count_))) {
    const Status status =
        errno == 0 ? Status::fromCode(EIO) : Status::fromLastError();
    return status;
  }
  ++count_;
  streamEnd_ += size;
  lastName_ = name;
  if (!seal()) {
    // The record is there but not vouched for; without a seal no reader
    // can trust the index again.
    const Status status = Status::fromLastError();
    giveUp();
    return status;
  }
  return Status::ok();
}

void ReceiveIndexWriter::reseal() {
  if (!givenUp_ && !seal()) giveUp();
}

void ReceiveIndexWriter::giveUp() {
  givenUp_ = true;
  // A seal that says so; should even that fail, the stamp no longer
  // matches once the directory changes, and a damaged seal is no seal.
  if (!seal())
    ::unlinkat(directoryFd_, std::string(receiveIndexName).c_str(), 0);
}

std::unique_ptr<ReceiveIndexView> ReceiveIndexView::open(
    const DirectoryHandle& directory) {
  const int directoryFd = directory.nativeHandle();
  if (directoryFd < 0) return nullptr;
  UniqueFd fd(retryOnInterrupt([&] {
    return ::openat(directoryFd, std::string(receiveIndexName).c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }));
  if (!fd) return nullptr;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
  std::array<char, sizeof magic> head{};
  if (::pread(fd.get(), head.data(), head.size(), 0) !=
          static_cast<ssize_t>(head.size()) ||
      std::memcmp(head.data(), magic, sizeof magic) != 0) {
    return nullptr;
  }
  for (int attempt = 0; attempt < sealAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(sealPause);
    const auto seal = readSeal(fd.get());
    if (!seal) continue;  // torn by a rewrite: look again
    if (seal->givenUp) return nullptr;
    const auto stamp = directoryStampOf(directoryFd);
    if (!stamp || !(*stamp == seal->stamp)) continue;
    // The records the seal vouches for must all be there.
    const auto needed = static_cast<std::uint64_t>(
        seal->count == 0 ? sealOffset + static_cast<off_t>(sealSize)
                         : recordAt(seal->count));
    if (::fstat(fd.get(), &info) != 0 ||
        static_cast<std::uint64_t>(info.st_size) < needed) {
      return nullptr;
    }
    std::unique_ptr<ReceiveIndexView> view(new ReceiveIndexView(fd.release()));
    view->count_ = seal->count;
    view->streamEnd_ = seal->streamEnd;
    return view;
  }
  return nullptr;
}

ReceiveIndexView::~ReceiveIndexView() {
  if (indexFd_ >= 0) ::close(indexFd_);
}

std::optional<IndexEntry> ReceiveIndexView::entry(std::uint64_t i) const {
  if (i >= count_) return std::nullopt;
  return readRecord(indexFd_, i);
}

std::optional<std::uint64_t> ReceiveIndexView::find(
    std::uint64_t position) const {
  if (position >= streamEnd_ || count_ == 0) return std::nullopt;
  // The last record that begins at or before `position`.
  std::uint64_t low = 0;
  std::uint64_t high = count_;  // records [low, high) are candidates
  while (high - low > 1) {
    const std::uint64_t middle = low + (high - low) / 2;
    const auto probe = entry(middle);
    if (!probe) return std::nullopt;
    if (probe->offset <= position) {
      low = middle;
    } else {
      high = middle;
    }
  }
  return low;
}

}  // namespace lorvane::platform
