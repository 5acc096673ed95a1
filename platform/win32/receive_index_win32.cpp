// No index of rcv on Win32: the directory's stamp that vouches for the
// index (its change time, link count and identity) has no dependable
// counterpart on every Windows file system. The server keeps no index
// here and readers always list the directory, which is always right.
#include <windows.h>

#include "platform/receive_index.h"

namespace lorvane::platform {

std::unique_ptr<ReceiveIndexWriter> ReceiveIndexWriter::create(
    const std::string&, Status& status) {
  status = Status::fromCode(ERROR_NOT_SUPPORTED);
  return nullptr;
}

ReceiveIndexWriter::~ReceiveIndexWriter() = default;
bool ReceiveIndexWriter::directoryUntouched() const { return false; }
Status ReceiveIndexWriter::append(std::string_view, std::uint64_t) {
  return Status::fromCode(ERROR_NOT_SUPPORTED);
}
void ReceiveIndexWriter::reseal() {}
void ReceiveIndexWriter::giveUp() { givenUp_ = true; }
bool ReceiveIndexWriter::confirmByListing() { return false; }

std::unique_ptr<ReceiveIndexView> ReceiveIndexView::open(
    const DirectoryHandle&) {
  return nullptr;
}

ReceiveIndexView::~ReceiveIndexView() = default;
std::optional<IndexEntry> ReceiveIndexView::entry(std::uint64_t) const {
  return std::nullopt;
}
std::optional<std::uint64_t> ReceiveIndexView::find(std::uint64_t) const {
  return std::nullopt;
}

}  // namespace lorvane::platform
