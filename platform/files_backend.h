// Between the portable part of the files layer (files_common.cpp: the
// start-up clean-up's bringing back and its background removal) and the
// two backends, which provide the primitives it is built on. Only the
// platform layer includes this header.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/native_handle.h"
#include "platform/status.h"

namespace lorvane::platform::backend {

// One entry of a directory as its listing gives it.
struct ListedEntry {
  std::string name;
  bool directory = false;  // known to be a directory from the listing alone
};

// The entries of `directory` but "." and "..", in the order of the listing;
// nullopt when it cannot be listed. Reads no more than `limit` entries of
// the listing; `complete` tells whether it reached the end.
std::optional<std::vector<ListedEntry>> listEntries(
    const std::string& directory, std::size_t limit, bool& complete);

// True for a name that the spool's listings take as a data file (".dat").
bool isDatName(std::string_view name);

// Moves the entry `name` of directory `from` into directory `to` under the
// same name, never replacing an entry there.
Status moveEntryNoReplace(const std::string& from, const std::string& to,
                          const std::string& name);

// Removes the tree at `path` without following links (a link is removed
// itself); stops early, between two entries, once `stop` is set.
void removeTree(const std::string& path, const std::atomic<bool>& stop);

// One read of at most `size` bytes from the open `file` into `buffer`: the
// count read (0 at the end), or nullopt with the reason in `status`.
std::optional<std::size_t> readSome(NativeHandle file, char* buffer,
                                    std::size_t size, Status& status);

// Reads from the open `file` until `maxBytes` have arrived or the file ends.
// The buffer grows with what arrives instead of taking `maxBytes` at once,
// so that a generous limit on a small file costs no more than the file holds.
void readInto(NativeHandle file, std::size_t maxBytes, ReadOutcome& result);

// Reads the open `file` to its end; `size` is what it held when opened, so a
// file that grows meanwhile is read whole all the same.
void readToEnd(NativeHandle file, std::uint64_t size, ReadOutcome& result);

// A temporary that publishFile names ".<name>.<pid>.<serial>.tmp" and whose
// writer has ended: it will never be renamed into place.
bool abandonedTemporary(std::string_view name);

}  // namespace lorvane::platform::backend
