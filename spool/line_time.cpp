/*
 * Turns serial framing into time on the line: halfBitsPerByte counts the half bit times of one
 * byte, and lineTimeMillis scales a byte count by that and the baud rate.
 */
#include "spool/line_time.h"

#include <limits>

namespace lorvane {

LineFraming lineFramingOf(const OpenParameters& parameters) {
  return {.baudRate = parameters.baudRate,
          .byteSize = parameters.byteSize,
          .parity = parameters.parity,
          .stopBits = parameters.stopBits};
}

int halfBitsPerByte(const LineFraming& framing) {
  const int dataBits = framing.byteSize & 0xFF;
  const int data = dataBits >= 5 && dataBits <= 8 ? dataBits : 8;
  const int parity = (framing.parity & 0xFF) != 0 ? 1 : 0;
  int stopHalves = 4;  // two stop bits, and any code that is no setting
  switch (framing.stopBits & 0xFF) {
    case 0:
      stopHalves = 2;
      break;
    case 1:
      stopHalves = 3;
      break;
    default:
      break;
  }
  // Counting in halves keeps one and a half stop bits whole: eight data bits, no parity and one
  // stop bit give 2 * (1 + 8 + 0) + 2 = 20, ten bit times.
  return 2 * (1 + data + parity) + stopHalves;
}

std::int64_t lineTimeMillis(std::uint64_t bytes, const LineFraming& framing) {
  if (framing.baudRate <= 0 || bytes == 0) return 0;
  // Milliseconds = bytes * halfBits * 1000 / (2 * rate), in whole parts of
  // the divisor first so that no product can overflow.
  const std::uint64_t perByte =
      static_cast<std::uint64_t>(halfBitsPerByte(framing)) * 1000;
  const std::uint64_t divisor = 2 * static_cast<std::uint64_t>(framing.baudRate);
  // Example: 1000 bytes at 9600 baud with 20 half bits give whole 0, rest 1000 and (1000 * 20000 +
  // 19199) / 19200 = 1042 ms, which is 1041.67 rounded up.
  const std::uint64_t whole = bytes / divisor;
  const std::uint64_t rest = bytes % divisor;
  constexpr auto limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // One perByte is kept free below the limit for the rounded rest term, which never exceeds
  // perByte.
  if (whole > limit / perByte - 1) return static_cast<std::int64_t>(limit);
  const std::uint64_t millis =
      whole * perByte + (rest * perByte + divisor - 1) / divisor;
  return static_cast<std::int64_t>(millis);
}

}  // namespace lorvane
