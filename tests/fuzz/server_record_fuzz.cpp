// Fuzzes the server's record: parsing any text never crashes, and every
// record that parses comes back field for field through formatting.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "spool/server_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto record = lorvane::parseServerRecord(text);
  if (!record) return 0;
  const auto again =
      lorvane::parseServerRecord(lorvane::formatServerRecord(*record));
  if (!again || again->title != record->title ||
      again->processId != record->processId || again->state != record->state ||
      again->tip != record->tip || again->extra != record->extra) {
    std::abort();
  }
  return 0;
}
