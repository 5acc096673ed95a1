#include "server/error_report.h"

#include <cstdio>

namespace lorvane {

namespace {

bool isContinuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The last bytes of `text`, at most `limit`, never beginning in the middle
// of a UTF-8 character.
std::string_view tailAtCharacter(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t start = text.size() - limit;
  while (start < text.size() && isContinuation(text[start])) ++start;
  return text.substr(start);
}

// The length of the well-formed UTF-8 character at the start of `text`, or
// 0 when the bytes there are not one.
std::size_t characterLength(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF)
    length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF)
    length = 3;
  else if (lead >= 0xF0 && lead <= 0xF4)
    length = 4;
  else
    return 0;
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if (!isContinuation(text[i])) return 0;
  }
  const auto second = static_cast<unsigned char>(text[1]);
  // Overlong forms, surrogates and code points beyond U+10FFFF.
  if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
      (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F)) {
    return 0;
  }
  return length;
}

// The code point of a well-formed character of `length` bytes.
char32_t codePoint(std::string_view text, std::size_t length) {
  static constexpr unsigned char leadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t value = static_cast<unsigned char>(text[0]) & leadMask[length];
  for (std::size_t i = 1; i < length; ++i)
    value = (value << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  return value;
}

// Characters that print nothing yet change what a line shows: the
// bidirectional controls, which can make a name read backwards ("exe.txt"
// for "txt.exe"), and the zero-width characters, which can make two
// different names look the same.
bool isInvisibleFormat(char32_t c) {
  return c == 0x061C ||                   // Arabic letter mark
         (c >= 0x200B && c <= 0x200F) ||  // zero widths, LRM, RLM
         (c >= 0x202A && c <= 0x202E) ||  // embeddings and overrides
         (c >= 0x2060 && c <= 0x2064) ||  // word joiner, invisible operators
         (c >= 0x2066 && c <= 0x2069) ||  // isolates
         c == 0xFEFF;                     // zero-width no-break space
}

void appendHexEscape(std::string& out, unsigned char byte) {
  char escape[5];
  std::snprintf(escape, sizeof escape, "\\x%02x", byte);
  out.append(escape);
}

}  // namespace

std::string cutAtCharacter(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  // Step back over continuation bytes (10xxxxxx) to the start of the
  // character that would be cut.
  while (end > 0 && isContinuation(text[end])) --end;
  return std::string(text.substr(0, end));
}

std::string shortenInTheMiddle(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  if (limit < elision.size() + 2) return cutAtCharacter(text, limit);
  const std::size_t room = limit - elision.size();
  std::string shortened = cutAtCharacter(text, room - room / 2);
  const std::size_t headLength = shortened.size();
  shortened.append(elision);
  shortened.append(tailAtCharacter(text.substr(headLength), room / 2));
  return shortened;
}

std::string composeErrorText(std::string_view operation,
                             std::string_view reason) {
  // What failed may be a long path, but why it failed is the part a reader
  // needs: the path gives way first, in its middle, so that both of its
  // ends stay recognisable.
  constexpr std::size_t parentheses = 2;
  if (operation.size() + reason.size() + parentheses > errorTextLimit &&
      reason.size() + parentheses + elision.size() + 2 <= errorTextLimit) {
    const std::string shortened = shortenInTheMiddle(
        operation, errorTextLimit - reason.size() - parentheses);
    return composeErrorText(shortened, reason);
  }
  std::string text;
  text.reserve(operation.size() + reason.size() + parentheses);
  text.append(operation);
  text.push_back('(');
  text.append(reason);
  text.push_back(')');
  return cutAtCharacter(text, errorTextLimit);
}

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const char c = text[0];
    const auto byte = static_cast<unsigned char>(c);
    std::size_t length = characterLength(text);
    if (length == 0) {
      appendHexEscape(out, byte);  // a byte of no character
      length = 1;
    } else if (length == 1) {
      switch (c) {
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\\':
          out.append("\\\\");
          break;
        default:
          if (byte < 0x20 || byte == 0x7F) {
            appendHexEscape(out, byte);
          } else {
            out.push_back(c);
          }
      }
    } else if (length == 2 && byte == 0xC2 &&
               static_cast<unsigned char>(text[1]) < 0xA0) {
      // U+0080 to U+009F: the C1 controls, which terminals obey too.
      appendHexEscape(out, byte);
      appendHexEscape(out, static_cast<unsigned char>(text[1]));
    } else if (isInvisibleFormat(codePoint(text, length))) {
      for (std::size_t i = 0; i < length; ++i)
        appendHexEscape(out, static_cast<unsigned char>(text[i]));
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

std::string reportLine(std::string_view caption, std::string_view text) {
  std::string line(caption);
  line.push_back(':');
  line.append(escapeControls(text));
  return line;
}

std::string boxText(std::string_view escaped) {
  std::string out;
  out.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    out.push_back(escaped[i]);
    if (escaped[i] == '\\' && i + 1 < escaped.size()) {
      // "\\" stands for one backslash; any other escape is kept whole.
      if (escaped[i + 1] != '\\') out.push_back(escaped[i + 1]);
      ++i;
    }
  }
  return out;
}

}  // namespace lorvane
