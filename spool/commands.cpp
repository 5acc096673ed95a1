/*
 * Reads the spool command language. It recognises a ten-byte keyword at the start of a spool
 * file's content, parses the comma-separated fields of an open command over the previous
 * parameters, and turns those parameters into checked port settings. parseDecimal64 reads every
 * numeric field, and parseDecimal clamps its result to 32 bits.
 */
#include "spool/commands.h"

#include <limits>
#include <optional>

namespace lorvane {

std::string_view keywordText(Keyword keyword) {
  for (const auto& entry : keywords) {
    if (entry.keyword == keyword) return entry.text;
  }
  // A keyword missing from the table gives an empty view.
  return {};
}

std::optional<Keyword> isControlCommand(std::string_view content) {
  // Only the first ten bytes are compared; whatever follows them, such as an open command's
  // parameters, does not affect the match.
  if (content.size() < keywordLength) return std::nullopt;
  const auto head = content.substr(0, keywordLength);
  for (const auto& entry : keywords) {
    if (head == entry.text) return entry.keyword;
  }
  return std::nullopt;
}

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

}  // namespace

std::int64_t parseDecimal64(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Accumulate as a negative number, whose range is the larger one.
  constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  bool saturated = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    // Once the value has saturated, the remaining digits are still consumed but ignored.
    if (saturated) continue;
    // Tests value * 10 - digit >= lowest without overflowing, because (lowest + digit) / 10
    // truncates toward zero. With value -922337203685477580 and digit 8, the value is not below
    // the limit and becomes exactly lowest. With digit 9 the limit is -922337203685477579, so the
    // value saturates.
    if (value < (lowest + digit) / 10) {
      saturated = true;
      continue;
    }
    value = value * 10 - digit;
  }
  if (saturated) {
    return negative ? lowest : std::numeric_limits<std::int64_t>::max();
  }
  if (negative) return value;
  // A positive "9223372036854775808" accumulates to lowest, whose negation would overflow, so it
  // gives max.
  return value == lowest ? std::numeric_limits<std::int64_t>::max() : -value;
}

std::int32_t parseDecimal(std::string_view text) {
  const std::int64_t value = parseDecimal64(text);
  if (value > std::numeric_limits<std::int32_t>::max()) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (value < std::numeric_limits<std::int32_t>::min()) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(value);
}

OpenParseResult parseOpenParameters(std::string_view content,
                                    const OpenParameters& previous) {
  // Only the bytes before the first zero byte count.
  const auto end = content.find('\0');
  if (end != std::string_view::npos) content = content.substr(0, end);

  // Starting from previous lets every field that the content lacks keep its value.
  OpenParseResult result{previous, false};
  OpenParameters& p = result.parameters;
  int piece = 0;
  std::size_t pos = 0;
  // piece <= 6 stops after the XON/XOFF field, so any later fields are ignored.
  while (pos < content.size() && piece <= 6) {
    while (pos < content.size() && content[pos] == ',') ++pos;
    if (pos >= content.size()) break;
    auto next = content.find(',', pos);
    if (next == std::string_view::npos) next = content.size();
    const auto field = content.substr(pos, next - pos);
    pos = next;
    switch (piece++) {
      case 0:
        break;  // the keyword and whatever stands before the first comma
      case 1:
        // A port name that is too long refuses the whole command, and previous is returned
        // unchanged.
        if (field.size() > portNameLimit) {
          return OpenParseResult{previous, true};
        }
        p.portName = std::string(field);
        break;
      case 2:
        p.baudRate = parseDecimal(field);
        break;
      case 3:
        p.byteSize = parseDecimal(field);
        break;
      case 4:
        p.stopBits = parseDecimal(field);
        break;
      case 5:
        p.parity = parseDecimal(field);
        break;
      case 6:
        // One field sets both directions.
        p.xonXoffOut = p.xonXoffIn = parseDecimal(field);
        break;
      default:
        break;
    }
  }
  return result;
}

namespace {

// The one meaning of a command's code, from a table so that the codes and
// their meanings are written down once.
template <typename Value, std::size_t N>
std::optional<Value> lookUp(const std::array<Value, N>& meanings, int code) {
  for (const Value value : meanings) {
    if (static_cast<int>(value) == code) return value;
  }
  return std::nullopt;
}

constexpr std::array dataBitsCodes = {
    platform::DataBits::five, platform::DataBits::six,
    platform::DataBits::seven, platform::DataBits::eight};
constexpr std::array stopBitsCodes = {platform::StopBits::one,
                                      platform::StopBits::oneAndHalf,
                                      platform::StopBits::two};
constexpr std::array parityCodes = {
    platform::Parity::none, platform::Parity::odd, platform::Parity::even,
    platform::Parity::mark, platform::Parity::space};

}  // namespace

std::optional<platform::PortSettings> portSettingsOf(const OpenParameters& p,
                                                     std::string& refused) {
  // Records which setting failed and with what value; nullopt converts to the function's optional
  // type at each return.
  auto refuse = [&](std::string_view what, std::int32_t value) {
    refused = std::string(what) + " " + std::to_string(value);
    return std::nullopt;
  };
  platform::PortSettings s;
  // Any positive baud rate is taken as it is; it is not checked against a list of rates.
  if (p.baudRate <= 0) return refuse("baud rate", p.baudRate);
  s.baudRate = p.baudRate;
  // Masked to the low byte, so 264 & 0xFF gives 8. The code is then matched against the integer
  // values of the table's enumerators.
  const auto dataBits = lookUp(dataBitsCodes, p.byteSize & 0xFF);
  if (!dataBits) return refuse("data bits", p.byteSize);
  s.dataBits = *dataBits;
  const auto stopBits = lookUp(stopBitsCodes, p.stopBits & 0xFF);
  if (!stopBits) return refuse("stop bits", p.stopBits);
  s.stopBits = *stopBits;
  const auto parity = lookUp(parityCodes, p.parity & 0xFF);
  if (!parity) return refuse("parity", p.parity);
  s.parity = *parity;
  // Only bit 0 counts: 2 turns XON/XOFF off, and 3 turns it on.
  s.xonXoffOut = (p.xonXoffOut & 1) != 0;
  s.xonXoffIn = (p.xonXoffIn & 1) != 0;
  return s;
}

}  // namespace lorvane
