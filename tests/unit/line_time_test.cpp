// The line time of bytes for a setting: every bit of a frame counts, so
// that no wait built on it gives up on a line that is still sending.
#include "spool/line_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace lorvane {
namespace {

// Framing lists the rate, then the codes for data bits, parity and stop bits; millis is the
// expected whole milliseconds.
struct LineTimeCase {
  const char* what;
  std::uint64_t bytes;
  LineFraming framing;
  std::int64_t millis;
};

TEST(LineTime, CountsStartDataParityAndStopBits) {
  // A byte takes a start bit, the data bits, a parity bit unless parity is 0, and 1, 1.5 or 2 stop
  // bits for codes 0, 1 and 2. For 8E2 that is 12 bits, so 300000 × 12 / 9600 = 375 s.
  const LineTimeCase cases[] = {
      {"8N1: ten bits", 9600, {9600, 8, 0, 0}, 10000},
      {"8E2 at 9600: 300 KB need 375 s", 300000, {9600, 8, 2, 2}, 375000},
      {"7O1: ten bits", 1920, {19200, 7, 1, 0}, 1000},
      {"5N1.5: seven and a half bits", 2, {300, 5, 0, 1}, 50},
      {"mark and space parity count one bit", 1000, {11000, 8, 3, 0}, 1000},
      {"a rate that is not even", 1, {115200, 8, 0, 0}, 1},
      {"rounded up, never down", 1, {9600, 8, 0, 0}, 2},
      {"no bytes", 0, {9600, 8, 2, 2}, 0},
      {"no rate known", 1000, {0, 8, 0, 0}, 0},
      {"data bits that are no setting count as eight", 960, {9600, 9, 0, 0},
       1000},
      {"stop bits that are no setting count as two", 800, {9600, 8, 0, 7},
       917},
      {"only the low byte of a code counts", 960, {9600, 0x107, 0x100, 0x200},
       900},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(lineTimeMillis(c.bytes, c.framing), c.millis);
  }
}

TEST(LineTime, SaturatesInsteadOfOverflowing) {
  const auto most = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(lineTimeMillis(most, {1, 8, 2, 2}),
            std::numeric_limits<std::int64_t>::max());
  // Here bytes × bits × 1000 would pass 64 bits, and the result only has to stay positive.
  EXPECT_GT(lineTimeMillis(most / 1000, {2000000000, 8, 0, 0}), 0);
}

TEST(LineTime, TakesTheFramingOfAnOpen) {
  OpenParameters open;
  open.baudRate = 9600;
  open.byteSize = 8;
  open.parity = 2;
  open.stopBits = 2;
  // This is the same setting as the 8E2 row, reached through an open's fields.
  EXPECT_EQ(lineTimeMillis(300000, lineFramingOf(open)), 375000);
}

}  // namespace
}  // namespace lorvane
