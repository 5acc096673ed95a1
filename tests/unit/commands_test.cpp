// The ten-byte keywords, the decimal numbers of the command language and
// the parameters of an open command.
#include "spool/commands.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace lorvane {
namespace {

using namespace std::string_literals;

TEST(Keywords, AreTheNineTenByteTexts) {
  const std::pair<Keyword, std::string_view> expected[] = {
      {Keyword::nop, "@NOP@@@@@@"},      {Keyword::open, "@OPEN@@@@@"},
      {Keyword::close, "@CLOSE@@@@"},    {Keyword::logStart, "@LOG_ST@@@"},
      {Keyword::logEnd, "@LOG_ED@@@"},   {Keyword::setRts, "@SETRTS@@@"},
      {Keyword::clearRts, "@CLRRTS@@@"}, {Keyword::setDtr, "@SETDTR@@@"},
      {Keyword::clearDtr, "@CLRDTR@@@"},
  };
  // Comparing the sizes ties the table to `keywords`, so adding a keyword fails here until it is
  // listed too.
  ASSERT_EQ(keywords.size(), std::size(expected));
  for (const auto& [keyword, text] : expected) {
    SCOPED_TRACE(std::string(text));
    EXPECT_EQ(text.size(), keywordLength);
    EXPECT_EQ(keywordText(keyword), text);
    // Each text must also map back to its own keyword.
    EXPECT_EQ(isControlCommand(text), keyword);
  }
}

TEST(IsControlCommand, ComparesExactlyTheFirstTenBytes) {
  for (const auto& entry : keywords) {
    const std::string text(entry.text);
    SCOPED_TRACE(text);
    // Whatever follows the ten bytes does not matter.
    EXPECT_EQ(isControlCommand(text + "tail"), entry.keyword);
    EXPECT_EQ(isControlCommand(text + ",COM1,9600\r\n"), entry.keyword);
    // The `s` suffix keeps the two zero bytes; a plain literal would stop at the first one and add
    // nothing.
    EXPECT_EQ(isControlCommand(text + "\0\0"s), entry.keyword);
    EXPECT_EQ(isControlCommand(text + text), entry.keyword);
    // Anything shorter is data, however much of the keyword it holds.
    for (std::size_t n = 0; n < keywordLength; ++n) {
      // Prefixes of length 0 to 9 are all refused, including the empty one.
      EXPECT_EQ(isControlCommand(text.substr(0, n)), std::nullopt) << n;
    }
    // One changed byte anywhere in the ten makes it data.
    for (std::size_t i = 0; i < keywordLength; ++i) {
      std::string changed = text;
      // No keyword contains '#', so the replaced byte always differs from the original.
      changed[i] = '#';
      EXPECT_EQ(isControlCommand(changed), std::nullopt) << i;
    }
  }
}

TEST(IsControlCommand, DataLooksLikeKeywordsOnlyAtFirstSight) {
  // Each entry misses by case, by length, by position or by a zero byte; the `s` literals and the
  // substr and replace forms keep those zero bytes inside the text.
  const std::string data[] = {
      "",
      "@close@@@@",  // case matters
      "@Open@@@@@",
      "@NOP@@@@@",  // nine characters
      "@NOP@@@@@\0"s,
      " @NOP@@@@@@",  // not at the start
      "x@NOP@@@@@@",
      "@OPEN@@@@,COM1,9600",  // three trailing at signs, then the comma
      "@OPEN@@@@@"s.substr(0, 9) + ",",
      "@CLOSE@@@",
      "@CLOSE@@@@"s.substr(1),
      "@LOG_ST@@",
      "@NOP@@@@@@"s.replace(9, 1, 1, '\0'),
      "hello",
      "<CR>",
  };
  for (const auto& content : data) {
    SCOPED_TRACE(content);
    EXPECT_EQ(isControlCommand(content), std::nullopt);
  }
}

TEST(IsControlCommand, ReadsNothingPastTheView) {
  // The view ends after nine bytes; the tenth in memory must not count.
  const std::string memory = "@NOP@@@@@@";
  // The view stops at nine bytes while the string holds all ten, so a match here would mean
  // reading beyond the view.
  EXPECT_EQ(isControlCommand(std::string_view(memory.data(), 9)), std::nullopt);
}

struct DecimalCase {
  std::string text;
  std::int64_t expected64;
  std::int32_t expected32;
};

constexpr auto max32 = std::numeric_limits<std::int32_t>::max();
constexpr auto min32 = std::numeric_limits<std::int32_t>::min();
constexpr auto max64 = std::numeric_limits<std::int64_t>::max();
constexpr auto min64 = std::numeric_limits<std::int64_t>::min();

TEST(ParseDecimal, ReadsAsTheCommandLanguageDoes) {
  // Leading white space is skipped, then one optional sign, then digits up to the first non-digit;
  // no digits gives 0. Out-of-range values clamp to the width: "2147483648" is 2^31, which fits in
  // 64 bits but clamps to max32. In every case the 32-bit value is the 64-bit one clamped to the
  // int32 range.
  const DecimalCase cases[] = {
      {"", 0, 0},
      {"0", 0, 0},
      {"9600", 9600, 9600},
      {"  42", 42, 42},
      {" \t\n\v\f\r7", 7, 7},
      {"+5", 5, 5},
      {"-5", -5, -5},
      {"   -12x", -12, -12},
      {"- 5", 0, 0},  // a sign must be followed by the digits
      {"+-5", 0, 0},
      {"--5", 0, 0},
      {"abc", 0, 0},  // no digits
      {"12abc", 12, 12},
      {"9600\r\n", 9600, 9600},  // a line end after a number is ignored
      {"1 2", 1, 1},
      {"0x10", 0, 0},
      {"1.5", 1, 1},
      {"00000000000000000000000000000000000012", 12, 12},
      {"-0", 0, 0},
      {"\0"s
       "5",
       0, 0},
      {"5\0"
       "6"s,
       5, 5},
      // Saturation at the ends of the range, never undefined behaviour.
      {"2147483647", 2147483647, max32},
      {"2147483648", 2147483648, max32},
      {"-2147483648", -2147483648LL, min32},
      {"-2147483649", -2147483649LL, min32},
      {"9223372036854775806", 9223372036854775806LL, max32},
      {"9223372036854775807", max64, max32},
      {"9223372036854775808", max64, max32},
      {"-9223372036854775807", -9223372036854775807LL, min32},
      {"-9223372036854775808", min64, min32},
      {"-9223372036854775809", min64, min32},
      {"99999999999999999999999999999999999999", max64, max32},
      {"-99999999999999999999999999999999999999", min64, min32},
      {"18446744073709551616", max64, max32},  // 2^64 does not wrap to 0
      {"18446744073709551617", max64, max32},
      {"-18446744073709551616", min64, min32},
      {"92233720368547758070", max64, max32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseDecimal64(c.text), c.expected64);
    // The two widths read the same text, so the rules must agree except for where they clamp.
    EXPECT_EQ(parseDecimal(c.text), c.expected32);
  }
}

TEST(ParseDecimal, ReadsNothingPastTheView) {
  const std::string memory = "123456";
  // Three bytes of "123456" give 123, and an empty view gives 0.
  EXPECT_EQ(parseDecimal(std::string_view(memory.data(), 3)), 123);
  EXPECT_EQ(parseDecimal64(std::string_view(memory.data(), 0)), 0);
}

// These values differ from the defaults, so a test can tell a field that was filled from one that
// was kept.
OpenParameters someSettings() {
  OpenParameters p;
  p.portName = "COM9";
  p.baudRate = 19200;
  p.byteSize = 7;
  p.stopBits = 2;
  p.parity = 1;
  p.xonXoffOut = 1;
  p.xonXoffIn = 1;
  return p;
}

OpenParameters settings(std::string port, std::int32_t baud, std::int32_t size,
                        std::int32_t stop, std::int32_t parity,
                        std::int32_t xon) {
  OpenParameters p;
  p.portName = std::move(port);
  p.baudRate = baud;
  p.byteSize = size;
  p.stopBits = stop;
  p.parity = parity;
  p.xonXoffOut = xon;
  // One XON/XOFF value is set for both directions, as the sixth field of an open command is.
  p.xonXoffIn = xon;
  return p;
}

struct OpenCase {
  std::string content;
  OpenParameters expected;  // from someSettings()
};

TEST(ParseOpenParameters, FillsPresentFieldsAndKeepsTheOthers) {
  // After the keyword the fields are port, baud rate, byte size, stop bits, parity and XON/XOFF.
  // Empty pieces are skipped: in "@OPEN@@@@@,COM2,,8" the pieces are COM2 and 8, so the baud rate
  // becomes 8 and the rest stays 7, 2, 1, 1. Non-numeric text reads as parseDecimal reads it, so
  // "fast" gives a baud rate of 0.
  const OpenCase cases[] = {
      {"@OPEN@@@@@,COM2,9600,8,0,0,0", settings("COM2", 9600, 8, 0, 0, 0)},
      // A run of commas is one separator: the 8 moves into the baud rate.
      {"@OPEN@@@@@,COM2,,8", settings("COM2", 8, 7, 2, 1, 1)},
      {"@OPEN@@@@@,,,COM2,,,,9600,,", settings("COM2", 9600, 7, 2, 1, 1)},
      // The first piece runs up to the first comma and is dropped whole.
      {"@OPEN@@@@@COM2,9600", settings("9600", 19200, 7, 2, 1, 1)},
      {"@OPEN@@@@@", someSettings()},
      {"@OPEN@@@@@,", someSettings()},
      {"@OPEN@@@@@,,,,", someSettings()},
      {"@OPEN@@@@@ trailing text", someSettings()},
      {"@OPEN@@@@@,COM2", settings("COM2", 19200, 7, 2, 1, 1)},
      {"@OPEN@@@@@,/dev/ttyUSB0,115200",
       settings("/dev/ttyUSB0", 115200, 7, 2, 1, 1)},
      // The sixth field goes to both directions as it is; bit 0 decides.
      {"@OPEN@@@@@,COM2,9600,8,0,0,1", settings("COM2", 9600, 8, 0, 0, 1)},
      {"@OPEN@@@@@,COM2,9600,8,0,0,2", settings("COM2", 9600, 8, 0, 0, 2)},
      {"@OPEN@@@@@,COM2,9600,8,0,0,3", settings("COM2", 9600, 8, 0, 0, 3)},
      // Fields after the sixth are ignored.
      {"@OPEN@@@@@,COM2,9600,8,0,0,1,5,6,7",
       settings("COM2", 9600, 8, 0, 0, 1)},
      // A line end after a number is ignored...
      {"@OPEN@@@@@,COM2,9600\r\n", settings("COM2", 9600, 7, 2, 1, 1)},
      {"@OPEN@@@@@,COM2,9600,8,1,2,1\r\n", settings("COM2", 9600, 8, 1, 2, 1)},
      // ...but after the port name it is part of the name.
      {"@OPEN@@@@@,COM2\r\n", settings("COM2\r\n", 19200, 7, 2, 1, 1)},
      {"@OPEN@@@@@, COM2 , 9600 ", settings(" COM2 ", 9600, 7, 2, 1, 1)},
      {"@OPEN@@@@@,COM2,fast,8", settings("COM2", 0, 8, 2, 1, 1)},
      {"@OPEN@@@@@,COM2,-1,+8", settings("COM2", -1, 8, 2, 1, 1)},
      {"@OPEN@@@@@,COM2,99999999999", settings("COM2", max32, 7, 2, 1, 1)},
      // The content ends at its first zero byte.
      {"@OPEN@@@@@,COM2,9600\0,8,0"s, settings("COM2", 9600, 7, 2, 1, 1)},
      {"@OPEN@@@@@,CO\0M2,9600"s, settings("CO", 19200, 7, 2, 1, 1)},
      {"@OPEN@@@@@\0,COM2"s, someSettings()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // Every case starts from the same base, so a field the content does not set must come back as
    // someSettings() has it.
    const auto result = parseOpenParameters(c.content, someSettings());
    EXPECT_FALSE(result.portNameTooLong);
    EXPECT_EQ(result.parameters, c.expected);
  }
}

TEST(ParseOpenParameters, SixthFieldSwitchesFlowControlByBitZero) {
  const std::pair<const char*, bool> cases[] = {
      {"0", false}, {"1", true}, {"2", false}, {"3", true}, {"-1", true}};
  for (const auto& [field, on] : cases) {
    SCOPED_TRACE(field);
    const auto result = parseOpenParameters(
        "@OPEN@@@@@,COM2,9600,8,0,0,"s + field, OpenParameters{});
    EXPECT_EQ((result.parameters.xonXoffOut & 1) != 0, on);
    EXPECT_EQ((result.parameters.xonXoffIn & 1) != 0, on);
  }
}

TEST(ParseOpenParameters, StartsFromNothingAfterStartUp) {
  // The result starts from the parameters passed in, so with a default-constructed base an open
  // without fields leaves everything default, including an empty port name.
  const auto bare = parseOpenParameters("@OPEN@@@@@", OpenParameters{});
  EXPECT_EQ(bare.parameters, OpenParameters{});
  EXPECT_TRUE(bare.parameters.portName.empty());
  EXPECT_EQ(
      parseOpenParameters("@OPEN@@@@@,COM2,,8", OpenParameters{}).parameters,
      settings("COM2", 8, 0, 0, 0, 0));
}

TEST(ParseOpenParameters, PortNameBeyondItsFieldIsRefusedWhole) {
  // A name of exactly portNameLimit bytes is accepted; one byte more is refused.
  const std::string fits(portNameLimit, 'A');
  const std::string tooLong(portNameLimit + 1, 'A');

  const auto accepted =
      parseOpenParameters("@OPEN@@@@@," + fits + ",9600", someSettings());
  EXPECT_FALSE(accepted.portNameTooLong);
  EXPECT_EQ(accepted.parameters, settings(fits, 9600, 7, 2, 1, 1));

  for (const std::string& content : {
           "@OPEN@@@@@," + tooLong,
           "@OPEN@@@@@," + tooLong + ",9600,8,0,0,0",
           "@OPEN@@@@@," + fits + "\n",  // the line end makes 64
           "@OPEN@@@@@," + std::string(4000, 'B') + ",1",
       }) {
    SCOPED_TRACE(content.size());
    const auto refused = parseOpenParameters(content, someSettings());
    EXPECT_TRUE(refused.portNameTooLong);
    // A refused name discards the whole command: even the baud rate after it is not taken, and
    // every field keeps the base value.
    EXPECT_EQ(refused.parameters, someSettings());
  }

  // A zero byte ends the content and with it the name.
  const auto cut = parseOpenParameters(
      "@OPEN@@@@@," + fits + "\0"s + "AAAA,9600", someSettings());
  EXPECT_FALSE(cut.portNameTooLong);
  EXPECT_EQ(cut.parameters, settings(fits, 19200, 7, 2, 1, 1));
}

TEST(ParseOpenParameters, ReadsNothingPastTheView) {
  const std::string memory = "@OPEN@@@@@,COM2,9600,8";
  // Dropping the last two bytes (",8") must leave the byte size at the base value of 7.
  const auto result = parseOpenParameters(
      std::string_view(memory.data(), memory.size() - 2), someSettings());
  EXPECT_EQ(result.parameters, settings("COM2", 9600, 7, 2, 1, 1));
}

TEST(PortSettingsOf, NormalisesTheCodesOnceAndNamesWhatMeansNothing) {
  using platform::DataBits;
  using platform::Parity;
  using platform::PortSettings;
  using platform::StopBits;
  struct Case {
    OpenParameters parameters;
    std::optional<PortSettings> expected;
    std::string refused;
  };
  // Only the low byte of each code counts. Byte size 5 to 8 maps to DataBits; stop bits 0, 1 and 2
  // map to one, oneAndHalf and two; parity 0, 1, 3 and 4 map to none, odd, mark and space. Bit 0
  // of the XON/XOFF value sets both directions. A refusal names the field with its value as given,
  // as in "parity -1", and a baud rate must be above zero.
  const Case cases[] = {
      {settings("COM1", 9600, 8, 0, 0, 0),
       PortSettings{9600, DataBits::eight, StopBits::one, Parity::none}, ""},
      {settings("COM1", 19200, 7, 2, 1, 1),
       PortSettings{19200, DataBits::seven, StopBits::two, Parity::odd, true,
                    true},
       ""},
      {settings("COM1", 300, 5, 1, 4, 3),
       PortSettings{300, DataBits::five, StopBits::oneAndHalf, Parity::space,
                    true, true},
       ""},
      // Only the low byte counts: 264 is 8, 259 is mark; bit 0 of XON/XOFF.
      {settings("COM1", 4800, 264, 256, 259, 2),
       PortSettings{4800, DataBits::eight, StopBits::one, Parity::mark}, ""},
      {settings("COM1", 9600, 9, 0, 0, 0), std::nullopt, "data bits 9"},
      {settings("COM1", 9600, 4, 0, 0, 0), std::nullopt, "data bits 4"},
      {settings("COM1", 9600, 8, 3, 0, 0), std::nullopt, "stop bits 3"},
      {settings("COM1", 9600, 8, 0, 5, 0), std::nullopt, "parity 5"},
      {settings("COM1", 9600, 8, 0, -1, 0), std::nullopt, "parity -1"},
      {settings("COM1", 0, 8, 0, 0, 0), std::nullopt, "baud rate 0"},
      {settings("COM1", -9600, 8, 0, 0, 0), std::nullopt, "baud rate -9600"},
  };
  for (const auto& c : cases) {
    std::string refused;
    EXPECT_EQ(portSettingsOf(c.parameters, refused), c.expected) << c.refused;
    // `refused` stays empty when the settings are accepted.
    EXPECT_EQ(refused, c.refused);
  }
}

}  // namespace
}  // namespace lorvane
