#include "receiver/receiver.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "platform/files.h"
#include "platform/receive_index.h"
#include "spool/commands.h"
#include "spool/layout.h"

namespace lorvane::receiver {

namespace {

constexpr std::string_view dataOption = "-dat";

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  return b > limit - a ? limit : a + b;
}

std::string readLineStates(const std::string& statusFile) {
  auto result = platform::readSpoolFile(statusFile, blockSize);
  // A file that is missing, busy or unreadable leaves the record empty, so
  // every line reads as 0.
  if (result.outcome != platform::OpenOutcome::opened || result.readFailed) {
    return {};
  }
  return std::move(result.content);
}

}  // namespace

DataRequest parseDataRequest(std::span<const std::string_view> arguments) {
  DataRequest request;
  if (arguments.size() >= 1) {
    const std::int64_t value = parseDecimal64(arguments[0]);
    request.start = value > 1 ? static_cast<std::uint64_t>(value - 1) : 0;
  }
  if (arguments.size() >= 2) {
    const std::int64_t value = parseDecimal64(arguments[1]);
    request.length = static_cast<std::size_t>(
        std::clamp<std::int64_t>(value, 0, std::int64_t{blockSize}));
  }
  if (arguments.size() >= 3) {
    request.hex = arguments[2] == "hex" || arguments[2] == "HEX";
  }
  return request;
}

namespace {

// How often the listing is taken again while the directory keeps changing
// under it, and the pause between two attempts.
constexpr int listingAttempts = 50;
constexpr auto listingPause = std::chrono::milliseconds(20);
// How often a held file is looked at again while the wait lasts.
constexpr auto heldFilePause = std::chrono::milliseconds(10);

using SteadyTime = std::chrono::steady_clock::time_point;

// Reads part of a selected file. One that another program holds (the lock
// a cooperating writer takes) is looked at again until `until`.
platform::ReadOutcome readSelected(const platform::DirectoryHandle& directory,
                                   const std::string& name,
                                   std::uint64_t offset, std::size_t length,
                                   SteadyTime until) {
  for (;;) {
    auto part = directory.readFileRange(name, offset, length);
    if (part.outcome != platform::OpenOutcome::busy ||
        std::chrono::steady_clock::now() >= until) {
      return part;
    }
    std::this_thread::sleep_for(heldFilePause);
  }
}

// Adds the part read to `selection`; false, with the file named, when it
// could not be read whole.
bool takePart(Selection& selection, const std::string& name,
              const platform::ReadOutcome& part, std::size_t wanted) {
  if (part.outcome == platform::OpenOutcome::opened && !part.readFailed &&
      part.content.size() >= wanted) {
    selection.bytes.append(part.content, 0, wanted);
    return true;
  }
  selection.unreadable = name;
  if (part.outcome == platform::OpenOutcome::busy) {
    selection.reason = "held by another program";
  } else if (part.outcome == platform::OpenOutcome::opened &&
             !part.readFailed) {
    selection.reason = "shorter than its size in the listing";
  } else {
    selection.reason = part.status.reason();
  }
  return false;
}

// One pass of the listing over an open directory.
Selection selectListedOnce(const platform::DirectoryHandle& directory,
                           std::uint64_t start, std::size_t length,
                           SteadyTime until) {
  Selection selection;
  const std::uint64_t end = saturatingAdd(start, length);
  // `position` is where the current file begins in the stream.
  std::uint64_t position = 0;
  for (const auto& name : directory.listDatFiles()) {
    if (position >= end) break;
    const auto size = directory.regularFileSize(name);
    if (!size) continue;  // gone, or no regular file: not part of the stream
    const std::uint64_t fileEnd = saturatingAdd(position, *size);
    if (fileEnd > start) {
      const std::uint64_t from = std::max(start, position);
      const std::uint64_t to = std::min(end, fileEnd);
      const auto wanted = static_cast<std::size_t>(to - from);
      const auto part =
          readSelected(directory, name, from - position, wanted, until);
      if (!takePart(selection, name, part, wanted)) return selection;
    }
    position = fileEnd;
  }
  return selection;
}

// A selection stands when the directory held still while it was taken, or
// when the next one, taken after a pause, gave the same result: the server
// only adds files behind the others, so a directory that is written without
// pause still gives the bytes it already holds. One that never settles gives
// its last selection rather than nothing.
Selection selectListed(const platform::DirectoryHandle& directory,
                       std::uint64_t start, std::size_t length,
                       SteadyTime until) {
  Selection previous;
  for (int attempt = 0; attempt < listingAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(listingPause);
    const auto before = directory.stamp();
    Selection selection = selectListedOnce(directory, start, length, until);
    if (!before) return selection;  // no directory: nothing to change
    const auto after = directory.stamp();
    if ((after && *after == *before) || (attempt > 0 && selection == previous)) {
      return selection;
    }
    previous = std::move(selection);
  }
  return previous;
}

// The end of the stream by the index, when its records agree with it and
// with the last file they name: the seal alone is never believed, so that a
// damaged or forged end cannot stand for bytes that never arrived.
std::optional<std::uint64_t> indexedEnd(
    const platform::DirectoryHandle& directory,
    const platform::ReceiveIndexView& view) {
  if (view.count() == 0) {
    if (view.streamEnd() != 0) return std::nullopt;
    return 0;
  }
  const auto first = view.entry(0);
  const auto last = view.entry(view.count() - 1);
  if (!first || !last || first->offset != 0 ||
      last->size > std::numeric_limits<std::uint64_t>::max() - last->offset ||
      last->offset + last->size != view.streamEnd() ||
      directory.regularFileSize(last->name) != last->size) {
    return std::nullopt;
  }
  return view.streamEnd();
}

std::optional<Selection> selectIndexed(
    const platform::DirectoryHandle& directory, std::uint64_t start,
    std::size_t length, SteadyTime until) {
  const auto view = platform::ReceiveIndexView::open(directory);
  if (!view) return std::nullopt;
  const auto streamEnd = indexedEnd(directory, *view);
  if (!streamEnd) return std::nullopt;
  Selection selection;
  if (start >= *streamEnd) return selection;
  const std::uint64_t end = saturatingAdd(start, length);
  const auto first = view->find(start);
  if (!first) return std::nullopt;
  // Where the next record must begin: each continues the one before it,
  // from the first record's predecessor on, so that no gap in the records
  // is ever read as bytes.
  std::uint64_t expected = 0;
  if (*first > 0) {
    const auto before = view->entry(*first - 1);
    if (!before) return std::nullopt;
    expected = saturatingAdd(before->offset, before->size);
  }
  for (std::uint64_t i = *first; i < view->count(); ++i) {
    const auto entry = view->entry(i);
    if (!entry || entry->offset != expected) return std::nullopt;
    if (entry->offset >= end) break;
    const std::uint64_t fileEnd = saturatingAdd(entry->offset, entry->size);
    expected = fileEnd;
    if (fileEnd <= start) continue;
    const std::uint64_t from = std::max(start, entry->offset);
    const std::uint64_t to = std::min(end, fileEnd);
    const auto wanted = static_cast<std::size_t>(to - from);
    const auto part = readSelected(directory, entry->name,
                                   from - entry->offset, wanted, until);
    // The file must be the one the index describes. One that could not be
    // opened still stands in the stream with its size, as in the listing.
    const auto size =
        part.fileSize ? part.fileSize : directory.regularFileSize(entry->name);
    if (!size || *size != entry->size) return std::nullopt;
    if (!takePart(selection, entry->name, part, wanted)) return selection;
  }
  return selection;
}

std::string padded(Selection selection, std::size_t length) {
  selection.bytes.resize(length, '\0');
  return std::move(selection.bytes);
}

SteadyTime heldFileDeadline() {
  return std::chrono::steady_clock::now() +
         std::chrono::milliseconds(heldFileWaitMillis);
}

}  // namespace

Selection readReceived(const std::string& rcvDirectory, std::uint64_t start,
                       std::size_t length) {
  if (length == 0) return {};
  const auto until = heldFileDeadline();
  // Every look-up below is relative to the open directory.
  const platform::DirectoryHandle directory(rcvDirectory);
  if (auto selection = selectIndexed(directory, start, length, until)) {
    return std::move(*selection);
  }
  return selectListed(directory, start, length, until);
}

std::optional<Selection> readReceivedByIndex(const std::string& rcvDirectory,
                                             std::uint64_t start,
                                             std::size_t length) {
  if (length == 0) return Selection();
  const platform::DirectoryHandle directory(rcvDirectory);
  return selectIndexed(directory, start, length, heldFileDeadline());
}

Selection readReceivedByListing(const std::string& rcvDirectory,
                                std::uint64_t start, std::size_t length) {
  if (length == 0) return {};
  const platform::DirectoryHandle directory(rcvDirectory);
  return selectListed(directory, start, length, heldFileDeadline());
}

std::string selectReceived(const std::string& rcvDirectory, std::uint64_t start,
                           std::size_t length) {
  return padded(readReceived(rcvDirectory, start, length), length);
}

std::optional<std::string> selectReceivedByIndex(
    const std::string& rcvDirectory, std::uint64_t start, std::size_t length) {
  auto selection = readReceivedByIndex(rcvDirectory, start, length);
  if (!selection) return std::nullopt;
  return padded(std::move(*selection), length);
}

std::string selectReceivedByListing(const std::string& rcvDirectory,
                                    std::uint64_t start, std::size_t length) {
  return padded(readReceivedByListing(rcvDirectory, start, length), length);
}

namespace {

// One pass of the listing: the sum of the sizes of the listed regular files.
std::uint64_t listedLengthOnce(const platform::DirectoryHandle& directory) {
  std::uint64_t length = 0;
  for (const auto& name : directory.listDatFiles()) {
    if (const auto size = directory.regularFileSize(name)) {
      length = saturatingAdd(length, *size);
    }
  }
  return length;
}

}  // namespace

std::uint64_t receivedLength(const std::string& rcvDirectory) {
  const platform::DirectoryHandle directory(rcvDirectory);
  if (const auto view = platform::ReceiveIndexView::open(directory)) {
    if (const auto end = indexedEnd(directory, *view)) return *end;
  }
  // As for a selection, the listing counts only while the directory held
  // still under it; one that never does gives the last sum.
  std::uint64_t length = 0;
  for (int attempt = 0; attempt < listingAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(listingPause);
    const auto before = directory.stamp();
    length = listedLengthOnce(directory);
    if (!before) return length;
    const auto after = directory.stamp();
    if (after && *after == *before) return length;
  }
  return length;
}

namespace {

// The first record whose name sorts after `after`, by binary search over
// the records (which the writer keeps in name order); nullopt when a record
// on the way is damaged.
std::optional<std::uint64_t> firstRecordAfter(
    const platform::ReceiveIndexView& view, std::string_view after) {
  std::uint64_t low = 0;
  std::uint64_t high = view.count();  // the answer lies in [low, high]
  while (low < high) {
    const std::uint64_t middle = low + (high - low) / 2;
    const auto probe = view.entry(middle);
    if (!probe) return std::nullopt;
    if (probe->name <= after) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

std::optional<std::vector<std::string>> indexedFilesAfter(
    const platform::DirectoryHandle& directory, std::string_view after) {
  const auto view = platform::ReceiveIndexView::open(directory);
  if (!view) return std::nullopt;
  const auto first = firstRecordAfter(*view, after);
  if (!first) return std::nullopt;
  std::vector<std::string> names;
  for (std::uint64_t i = *first; i < view->count(); ++i) {
    auto entry = view->entry(i);
    if (!entry) return std::nullopt;
    names.push_back(std::move(entry->name));
  }
  return names;
}

}  // namespace

std::vector<std::string> receivedFilesAfter(const std::string& rcvDirectory,
                                            std::string_view after) {
  const platform::DirectoryHandle directory(rcvDirectory);
  if (auto names = indexedFilesAfter(directory, after)) {
    return std::move(*names);
  }
  auto names = directory.listDatFiles();
  const auto first = std::upper_bound(names.begin(), names.end(), after,
                                      [](std::string_view a, const auto& b) {
                                        return a < std::string_view(b);
                                      });
  names.erase(names.begin(), first);
  return names;
}

std::string lastReceivedFile(const std::string& rcvDirectory) {
  const platform::DirectoryHandle directory(rcvDirectory);
  if (const auto view = platform::ReceiveIndexView::open(directory)) {
    if (view->count() == 0) return {};
    if (auto entry = view->entry(view->count() - 1)) {
      return std::move(entry->name);
    }
  }
  const auto names = directory.listDatFiles();
  return names.empty() ? std::string() : names.back();
}

std::string renderSelection(std::string_view selection, bool hex) {
  if (!hex) return std::string(selection.substr(0, selection.find('\0')));
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(selection.size() * 2);
  for (const char c : selection) {
    const auto byte = static_cast<unsigned char>(c);
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0F]);
  }
  return text;
}

std::string lineStateText(std::string_view option, const LineStates& states) {
  if (option == "-cts") return std::to_string(states.cts);
  if (option == "-dsr") return std::to_string(states.dsr);
  if (option == "-ring") return std::to_string(states.ring);
  if (option == "-rlsd") return std::to_string(states.rlsd);
  return {};
}

RunOutput runReceiver(const std::optional<std::string>& installDir,
                      std::span<const std::string_view> arguments) {
  RunOutput output;
  if (!installDir) {
    output.exitCode = 1;
    output.err = fatalMessage;
    return output;
  }
  const std::string rcvDirectory = joinPath(*installDir, rcvDirName);
  const std::string stsDirectory = joinPath(*installDir, stsDirName);
  // Results are not looked at: a directory that cannot be made simply lists
  // nothing later.
  platform::makeDirectory(rcvDirectory);
  platform::makeDirectory(stsDirectory);

  if (arguments.empty()) return output;
  if (arguments[0] == dataOption) {
    const DataRequest request = parseDataRequest(arguments.subspan(1));
    if (request.length == 0) return output;
    Selection selection =
        readReceived(rcvDirectory, request.start, request.length);
    // From a file that cannot be read on, the range reads as not received
    // yet, as callers that keep their own position expect: they ask again.
    if (selection.failed()) {
      output.err = "portrecv: cannot read " +
                   joinPath(rcvDirName, selection.unreadable) + " (" +
                   selection.reason + "): from position " +
                   std::to_string(request.start + selection.bytes.size() + 1) +
                   " on the range reads as not received yet\n";
    }
    output.out =
        renderSelection(padded(std::move(selection), request.length),
                        request.hex);
    return output;
  }
  // Every other first argument reads the status file, also one that names
  // no line and so prints nothing.
  const LineStates states = parseStatusRecord(
      readLineStates(joinPath(stsDirectory, lineStatusFileName)));
  output.out = lineStateText(arguments[0], states);
  return output;
}

}  // namespace lorvane::receiver
