// The mnemonic table and the text-to-binary encoder.
#include "spool/mnemonics.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace lorvane {
namespace {

using namespace std::string_literals;

// Encodes `input` from a heap buffer of exactly its size, so that the
// address sanitizer catches any read past the input.
std::string encode(std::string_view input) {
  // The array is sized to the input exactly, so a zero-length input still gets an allocation; the
  // copy is skipped then, as an empty view's data pointer may be null.
  const auto in = std::make_unique<char[]>(input.size());
  if (!input.empty()) std::memcpy(in.get(), input.data(), input.size());
  // The output gets no more room than the input: each token of four or five bytes becomes one byte
  // and everything else is copied, so the encoding is required never to grow.
  const auto out = std::make_unique<char[]>(input.size());
  const std::size_t n = textToBinary(out.get(), in.get(), input.size());
  EXPECT_LE(n, input.size());
  // The min keeps the copy inside the buffer even when the check above has failed.
  const std::string result(out.get(), std::min(n, input.size()));
  // The string overload must agree with the buffer form on every input these tests encode.
  EXPECT_EQ(textToBinary(input), result) << "the string form differs";
  return result;
}

TEST(MnemonicTable, HoldsTheThirteenRowsInOrder) {
  const Mnemonic expected[] = {
      {0x00, "<NUL>"}, {0x01, "<SOH>"}, {0x02, "<STX>"}, {0x03, "<ETX>"},
      {0x04, "<EOT>"}, {0x05, "<ENQ>"}, {0x06, "<ACK>"}, {0x0A, "<LF>"},
      {0x0D, "<CR>"},  {0x15, "<NAK>"}, {0x16, "<SYN>"}, {0x17, "<ETB>"},
      {0x1B, "<ESC>"},
  };
  ASSERT_EQ(mnemonicTable.size(), std::size(expected));
  for (std::size_t i = 0; i < mnemonicTable.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(mnemonicTable[i].value, expected[i].value);
    EXPECT_EQ(mnemonicTable[i].mnemonic, expected[i].mnemonic);
  }
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

// Values strictly ascend, so none repeats. Each text is '<', two or three capital letters and '>',
// which keeps every mnemonic apart from plain text and from the escape form.
TEST(MnemonicTable, KeepsItsInvariants) {
  std::set<unsigned char> values;
  std::set<std::string_view> texts;
  for (std::size_t i = 0; i < mnemonicTable.size(); ++i) {
    const auto& row = mnemonicTable[i];
    const std::string_view text = row.mnemonic;
    SCOPED_TRACE(std::string(text));
    if (i > 0) {
      EXPECT_LT(mnemonicTable[i - 1].value, row.value);
    }
    values.insert(row.value);
    texts.insert(text);
    ASSERT_TRUE(text.size() == 4 || text.size() == 5);
    EXPECT_EQ(text.front(), '<');
    EXPECT_EQ(text.back(), '>');
    const std::string_view name = text.substr(1, text.size() - 2);
    EXPECT_EQ(name.find_first_of("<>"), std::string_view::npos);
    EXPECT_EQ(name.find('\0'), std::string_view::npos);
    for (const char c : name) {
      EXPECT_TRUE(c >= 'A' && c <= 'Z') << c;
    }
    // No mnemonic is also a hexadecimal escape.
    if (name.size() == 2) {
      // A two-letter name made only of hex digits, such as AC, would read as an escape: <AC> gives
      // 0xAC, while <ACK> is the mnemonic for 0x06.
      EXPECT_FALSE(isHexDigit(name[0]) && isHexDigit(name[1]));
    }
  }
  // The sets drop duplicates, so equal sizes mean every value and every text is unique.
  EXPECT_EQ(values.size(), mnemonicTable.size());
  EXPECT_EQ(texts.size(), mnemonicTable.size());
}

TEST(TextToBinary, EveryMnemonicGivesItsByte) {
  for (const auto& row : mnemonicTable) {
    const std::string text(row.mnemonic);
    SCOPED_TRACE(text);
    const std::string one(1, static_cast<char>(row.value));
    EXPECT_EQ(encode(text), one);
    EXPECT_EQ(encode("a" + text + "b"), "a" + one + "b");
    EXPECT_EQ(encode(text + text), one + one);
    // Cut short by one byte, it passes unchanged.
    const std::string cut = text.substr(0, text.size() - 1);
    EXPECT_EQ(encode(cut), cut);
  }
}

TEST(TextToBinary, EveryHexadecimalEscapeGivesItsByte) {
  const char* digits = "0123456789abcdefABCDEF";
  // All 22 × 22 = 484 digit pairs are tried, lower and upper case mixed. For example, stoi with
  // base 16 turns '7','F' into 127, the expected byte.
  for (const char* high = digits; *high; ++high) {
    for (const char* low = digits; *low; ++low) {
      const std::string text = "<"s + *high + *low + ">";
      SCOPED_TRACE(text);
      const int value = std::stoi(std::string{*high, *low}, nullptr, 16);
      EXPECT_EQ(encode(text), std::string(1, static_cast<char>(value)));
    }
  }
}

TEST(TextToBinary, TurnsOnlyWhatMatchesExactly) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Output is written left to right and never scanned again. In <3C>CR> the escape yields '<', and
  // the CR> after it is copied as text rather than read as <CR>.
  const Case cases[] = {
      {"<CR>", "\r"},
      {"<LF>", "\n"},
      {"<NUL>", "\0"s},
      {"<CR><LF>", "\r\n"},
      {"AT<CR>", "AT\r"},
      {"<0d>", "\r"},
      {"<0D>", "\r"},
      {"<Ff>", "\xff"},
      {"<fF>", "\xff"},
      {"<00>", "\0"s},
      {"<09>", "\t"},
      {"<7f>", "\x7f"},
      {"<7F>", "\x7f"},
      // Mnemonics are matched case-sensitively.
      {"<cr>", "<cr>"},
      {"<esc>", "<esc>"},
      {"<Cr>", "<Cr>"},
      // Two hexadecimal letters are an escape, three letters a mnemonic.
      {"<AC>", "\xac"},
      {"<ACK>", "\x06"},
      {"<ac>", "\xac"},
      // An escape has exactly two digits.
      {"<7>", "<7>"},
      {"<123>", "<123>"},
      {"<>", "<>"},
      {"<0g>", "<0g>"},
      {"< 1>", "< 1>"},
      {"<+1>", "<+1>"},
      {"<-1>", "<-1>"},
      {"<0x>", "<0x>"},
      // A produced byte never takes part in a later match.
      {"<3C>CR>", "<CR>"},
      {"<3c>0d>", "<0d>"},
      {"<<CR>", "<\r"},
      {"<<0d>", "<\r"},
      {"<<<>>>", "<<<>>>"},
      {"<<NUL>>", "<\0>"s},
      {"<C<CR>", "<C\r"},
      {"<CR>>", "\r>"},
      {"<TAB>", "<TAB>"},
      {"<BEL>", "<BEL>"},
      // Unterminated at the end of the input.
      {"<", "<"},
      {"abc<", "abc<"},
      {"<C", "<C"},
      {"abc<CR", "abc<CR"},
      {"abc<0d", "abc<0d"},
      {"<NUL", "<NUL"},
      {"<ESC", "<ESC"},
      // Zero bytes and bytes above 0x7F pass unchanged.
      {"a\0b"s, "a\0b"s},
      {"\x80\xff\xfe<CR>\x80"s, "\x80\xff\xfe\r\x80"s},
      {"\0<\0CR>"s, "\0<\0CR>"s},
      {"x<ESC>[0m", "x\x1b[0m"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(encode(c.input), c.expected);
  }
}

TEST(TextToBinary, TextWithoutAngleBracketIsIdentical) {
  std::string text;
  for (int i = 0; i < 4096; ++i) {
    // 131 is odd, so i × 131 runs through all 256 byte values in each block of 256, and i / 256
    // only shifts the block. The 16 blocks give every byte 16 times, which is 4080 bytes once the
    // sixteen '<' are dropped.
    const char c = static_cast<char>((i * 131 + i / 256) & 0xff);
    if (c != '<') text.push_back(c);
  }
  const std::string out = encode(text);
  EXPECT_EQ(out.size(), text.size());
  EXPECT_EQ(out, text);
}

TEST(TextToBinary, ReadsNothingPastTheLength) {
  // Each buffer would encode differently if the bytes after `length`
  // counted.
  struct Case {
    std::string memory;
    std::size_t length;
    std::string expected;
  };
  // Each row cuts a token short. For example, <CR> with length 3 must give <CR and not a carriage
  // return, though the '>' sits in memory right after.
  const Case cases[] = {
      {"<CR>", 3, "<CR"},       {"<CR>", 2, "<C"}, {"<NUL>", 4, "<NUL"},
      {"<0d>", 3, "<0d"},       {"<0d>", 1, "<"},  {"ab<ESC>", 6, "ab<ESC"},
      {"<CR><LF>", 7, "\r<LF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.memory + " / " + std::to_string(c.length));
    ASSERT_LT(c.length, c.memory.size());
    // The '#' fill shows any byte written past the count that is returned.
    std::string out(c.memory.size(), '#');
    const std::size_t n = textToBinary(out.data(), c.memory.data(), c.length);
    EXPECT_EQ(out.substr(0, n), c.expected);
    // Nothing is written past what was produced.
    EXPECT_EQ(out.substr(n), std::string(out.size() - n, '#'));
  }
}

TEST(TextToBinary, ZeroLengthWritesNothing) {
  char out[4] = {'#', '#', '#', '#'};
  // A full token in memory must not count when the length is 0.
  EXPECT_EQ(textToBinary(out, "<CR>", 0), 0u);
  EXPECT_EQ(std::string(out, 4), "####");
}

// A text that arrives in pieces is encoded as it would be whole, wherever
// the pieces end: inside a mnemonic, an escape, or a "<" that begins none.
TEST(TextToBinaryStream, EveryCutGivesTheEncodingOfTheWhole) {
  const std::string texts[] = {
      "a<CR>b<0d><NUL><<CR><LF>>x<ff", "<NU<NUL>L><0g><0D>", "<", "<<<<",
      "<CR", "plain text without any"};
  for (const auto& text : texts) {
    const std::string whole = textToBinary(text);
    // Every pair of cuts with first ≤ second is tried, empty pieces included, so every token
    // boundary and every byte inside a token serves as a piece end.
    for (std::size_t first = 0; first <= text.size(); ++first) {
      for (std::size_t second = first; second <= text.size(); ++second) {
        SCOPED_TRACE(text + " cut at " + std::to_string(first) + " and " +
                     std::to_string(second));
        TextToBinaryStream stream;
        std::string out;
        stream.encode(std::string_view(text).substr(0, first), out);
        stream.encode(
            std::string_view(text).substr(first, second - first), out);
        stream.encode(std::string_view(text).substr(second), out);
        // A piece that ends in a possible token, such as <C, cannot be emitted until later input
        // decides it. finish must emit what is still held, or a trailing <CR would be lost.
        stream.finish(out);
        ASSERT_EQ(out, whole);
      }
    }
  }
}

}  // namespace
}  // namespace lorvane
