// How long bytes take on the serial line: the one rule that every program
// uses when it waits for bytes to leave the port (the server's drain and
// stall bounds, portctl's waits), so that none gives up on a line that is
// still sending.
#pragma once

#include <cstdint>

#include "spool/commands.h"

namespace lorvane {

// The framing of the line in the command language's codes (OpenParameters,
// ServerProgress): data bits 5 to 8, parity 0 none and 1 to 4 one parity
// bit, stop bits 0 one, 1 one and a half, 2 two.
struct LineFraming {
  std::int32_t baudRate = 0;
  std::int32_t byteSize = 8;
  std::int32_t parity = 0;
  std::int32_t stopBits = 0;
};

LineFraming lineFramingOf(const OpenParameters& parameters);

// Half bit times one byte takes on the line: the start bit, the data bits,
// the parity bit and the stop bits. Codes the serial backend would refuse
// count as the longest frame (eight data bits, two stop bits), so that a
// bound built on it is never short. Only the low byte of each code counts,
// as in the backend.
int halfBitsPerByte(const LineFraming& framing);

// Milliseconds that `bytes` need on the line, rounded up; 0 when the rate
// is unknown (0 or below: no port has been configured). Saturates at the
// largest value rather than overflow.
std::int64_t lineTimeMillis(std::uint64_t bytes, const LineFraming& framing);

}  // namespace lorvane
