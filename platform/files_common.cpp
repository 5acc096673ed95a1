// The part of the files layer that is the same on every system: which
// entries the start-up clean-up brings back from a directory moved aside,
// and the thread that removes such directories. The backends provide the
// listing, the moves and the removal (files_backend.h).
#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>

#include "platform/files.h"
#include "platform/files_backend.h"
#include "platform/registry.h"

namespace lorvane::platform {

namespace backend {

void readInto(NativeHandle file, std::size_t maxBytes, ReadOutcome& result) {
  constexpr std::size_t firstChunk = 128 * 1024;  // a block in one read
  // A zero `maxBytes` leaves the content empty and skips the loop, so no read is made at all.
  result.content.resize(std::min(maxBytes, firstChunk));
  std::size_t total = 0;
  while (total < maxBytes) {
    if (total == result.content.size()) {
      // A full buffer doubles, capped at `maxBytes`: with a 1 MiB limit it holds 128 KiB, then 256
      // KiB, 512 KiB and 1 MiB, so a small file never has the whole limit allocated.
      result.content.resize(total + std::min(maxBytes - total, total));
    }
    const auto got = readSome(file, result.content.data() + total,
                              result.content.size() - total, result.status);
    if (!got) {
      result.readFailed = true;
      break;
    }
    if (*got == 0) break;
    total += *got;
  }
  result.content.resize(total);
}

void readToEnd(NativeHandle file, std::uint64_t size, ReadOutcome& result) {
  std::string content;
  // One byte more than the size seen at open, and at least 2: a read shorter than the chunk proves
  // the end. With size 100 the chunk is 101, and 100 bytes arriving ends the loop; if the file
  // grew to 150, 101 arrive and 64 KiB chunks follow until one comes back short.
  std::size_t chunk =
      std::max<std::size_t>(static_cast<std::size_t>(size), 1) + 1;
  for (;;) {
    ReadOutcome part;
    readInto(file, chunk, part);
    content += part.content;
    if (part.readFailed) {
      result.status = part.status;
      result.readFailed = true;
      break;
    }
    if (part.content.size() < chunk) break;
    chunk = 65536;
  }
  result.content = std::move(content);
}

bool abandonedTemporary(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(".tmp")) return false;
  name.remove_suffix(4);
  const auto serialDot = name.rfind('.');
  if (serialDot == std::string_view::npos) return false;
  // `pidDot == 0` is the leading dot itself, so no name lies before the pid and the entry is not
  // of the publishFile form.
  const auto pidDot = name.rfind('.', serialDot - 1);
  if (pidDot == std::string_view::npos || pidDot == 0) return false;
  const std::string_view pid = name.substr(pidDot + 1, serialDot - pidDot - 1);
  // At most nine digits, so the value below stays within an int (999999999 at most).
  if (pid.empty() || pid.size() > 9 ||
      !std::all_of(pid.begin(), pid.end(),
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  int value = 0;
  for (char c : pid) value = value * 10 + (c - '0');
  return !processExists(value);
}

}  // namespace backend

bool bringBackKept(const std::string& aside, const std::string& home,
                   std::size_t limit) {
  bool complete = true;
  const auto entries = backend::listEntries(aside, limit, complete);
  // A directory that cannot be listed counts as finished; false only when the listing stopped at
  // `limit`.
  if (!entries) return true;
  for (const auto& entry : *entries) {
    // What a killed writer left half-published goes with the old files.
    if ((!backend::isDatName(entry.name) || entry.directory) &&
        !backend::abandonedTemporary(entry.name)) {
      // Failures are ignored: a name already taken at home leaves the aside entry in place, and it
      // goes with the tree.
      backend::moveEntryNoReplace(aside, home, entry.name);
    }
  }
  return complete;
}

// Kept on the heap so that the thread's reference to `stop` stays valid for as long as the thread
// runs.
struct BackgroundRemoval::State {
  std::atomic<bool> stop{false};
  Status status;
  std::thread thread;
};

BackgroundRemoval::BackgroundRemoval(std::vector<AsideTree> trees)
    : state_(std::make_unique<State>()) {
  if (trees.empty()) return;
  try {
    state_->thread =
        std::thread([trees = std::move(trees), &stop = state_->stop] {
          for (const auto& tree : trees) {
            // Checked between trees and before the removal, so a destructor that sets `stop` is
            // waited for only until the current step ends.
            if (stop.load(std::memory_order_relaxed)) return;
            // What the clean-up keeps goes home before anything is removed.
            bringBackKept(tree.path, tree.home,
                          std::numeric_limits<std::size_t>::max());
            if (stop.load(std::memory_order_relaxed)) return;
            backend::removeTree(tree.path, stop);
          }
        });
  } catch (const std::system_error& error) {
    // The trees stay where they are, hidden, and the next start-up finds
    // them again (leftoversAside).
    state_->status = statusOf(error);
  }
}

Status BackgroundRemoval::status() const { return state_->status; }

void BackgroundRemoval::wait() {
  if (state_->thread.joinable()) state_->thread.join();
}

// Sets `stop` before joining; without it the destructor would wait for every remaining tree to be
// removed.
BackgroundRemoval::~BackgroundRemoval() {
  state_->stop.store(true, std::memory_order_relaxed);
  wait();
}

std::optional<std::size_t> InputFile::read(char* buffer, std::size_t size,
                                           Status& status) {
  // `taken_` holds bytes openInput took while waiting for a writer; they are handed out first,
  // with no read from the handle in the same call.
  if (!taken_.empty() && size > 0) {
    const std::size_t count = std::min(size, taken_.size());
    std::copy_n(taken_.begin(), count, buffer);
    taken_.erase(0, count);
    return count;
  }
  return backend::readSome(handle_, buffer, size, status);
}

PublishResult stageLockedFile(const std::string& path,
                              std::string_view content) {
  PublishResult result;
  auto file = StagingFile::create(path, result);
  if (!file) return result;
  const Status written = file->append(content);
  // On a failed write `file` is dropped unfinished, and the StagingFile destructor closes and
  // unlinks it.
  if (!written.isOk()) return {written, PublishStage::write};
  return file->finish();
}

}  // namespace lorvane::platform
