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

// Notes the first file of a selection that exists but cannot be read, as
// "NAME: reason", for a caller that must not take its zero bytes for data.
void noteUnreadable(const platform::ReadOutcome& part, const std::string& name,
                    std::string* unreadable) {
  if (unreadable == nullptr || !unreadable->empty()) return;
  if (part.outcome == platform::OpenOutcome::unusable || part.readFailed) {
    *unreadable = name + ": " + part.status.reason();
  }
}

// One pass of the listing over an open directory.
std::string selectListedOnce(const platform::DirectoryHandle& directory,
                             std::uint64_t start, std::size_t length,
                             std::string* unreadable) {
  std::string selection(length, '\0');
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
      const auto part = directory.readFileRange(name, from - position, wanted);
      noteUnreadable(part, name, unreadable);
      // A file read only in part, or not at all, leaves zero bytes in its
      // place; sizes from the listing keep the files behind it where they
      // are.
      if (part.outcome == platform::OpenOutcome::opened && !part.readFailed) {
        std::copy_n(
            part.content.begin(), std::min(part.content.size(), wanted),
            selection.begin() + static_cast<std::ptrdiff_t>(from - start));
      }
    }
    position = fileEnd;
  }
  return selection;
}

// A selection stands when the directory held still while it was taken, or
// when the next one, taken after a pause, gave the same bytes: the server
// only adds files behind the others, so a directory that is written without
// pause still gives the bytes it already holds. One that never settles gives
// its last selection rather than nothing.
std::string selectListed(const platform::DirectoryHandle& directory,
                         std::uint64_t start, std::size_t length,
                         std::string* unreadable = nullptr) {
  std::string previous;
  for (int attempt = 0; attempt < listingAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(listingPause);
    const auto before = directory.stamp();
    if (unreadable) unreadable->clear();
    std::string selection =
        selectListedOnce(directory, start, length, unreadable);
    if (!before) return selection;  // no directory: nothing to change
    const auto after = directory.stamp();
    if ((after && *after == *before) || selection == previous) {
      return selection;
    }
    previous = std::move(selection);
  }
  return previous;
}

std::optional<std::string> selectIndexed(
    const platform::DirectoryHandle& directory, std::uint64_t start,
    std::size_t length, std::string* unreadable = nullptr) {
  const auto view = platform::ReceiveIndexView::open(directory);
  if (!view) return std::nullopt;
  std::string selection(length, '\0');
  if (start >= view->streamEnd()) return selection;
  const std::uint64_t end = saturatingAdd(start, length);
  const auto first = view->find(start);
  if (!first) return std::nullopt;
  std::optional<std::uint64_t> expected;  // where the next record must begin
  for (std::uint64_t i = *first; i < view->count(); ++i) {
    const auto entry = view->entry(i);
    if (!entry || (expected && entry->offset != *expected)) {
      return std::nullopt;
    }
    if (entry->offset >= end) break;
    const std::uint64_t fileEnd = saturatingAdd(entry->offset, entry->size);
    expected = fileEnd;
    if (fileEnd <= start) continue;
    const std::uint64_t from = std::max(start, entry->offset);
    const std::uint64_t to = std::min(end, fileEnd);
    const auto wanted = static_cast<std::size_t>(to - from);
    const auto part =
        directory.readFileRange(entry->name, from - entry->offset, wanted);
    // The file must be the one the index describes. One that could not be
    // opened still stands in the stream with its size, as in the listing.
    const auto size =
        part.fileSize ? part.fileSize : directory.regularFileSize(entry->name);
    if (!size || *size != entry->size) return std::nullopt;
    noteUnreadable(part, entry->name, unreadable);
    if (part.outcome == platform::OpenOutcome::opened && !part.readFailed) {
      std::copy_n(
          part.content.begin(), std::min(part.content.size(), wanted),
          selection.begin() + static_cast<std::ptrdiff_t>(from - start));
    }
  }
  return selection;
}

}  // namespace

std::string selectReceived(const std::string& rcvDirectory, std::uint64_t start,
                           std::size_t length, std::string* unreadable) {
  if (length == 0) return {};
  // Every look-up below is relative to the open directory.
  const platform::DirectoryHandle directory(rcvDirectory);
  if (auto selection = selectIndexed(directory, start, length, unreadable)) {
    return std::move(*selection);
  }
  if (unreadable) unreadable->clear();
  return selectListed(directory, start, length, unreadable);
}

std::optional<std::string> selectReceivedByIndex(
    const std::string& rcvDirectory, std::uint64_t start, std::size_t length) {
  if (length == 0) return std::string();
  const platform::DirectoryHandle directory(rcvDirectory);
  return selectIndexed(directory, start, length);
}

std::string selectReceivedByListing(const std::string& rcvDirectory,
                                    std::uint64_t start, std::size_t length) {
  if (length == 0) return {};
  const platform::DirectoryHandle directory(rcvDirectory);
  return selectListed(directory, start, length, nullptr);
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
    return view->streamEnd();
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
    output.out = renderSelection(
        selectReceived(rcvDirectory, request.start, request.length),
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
