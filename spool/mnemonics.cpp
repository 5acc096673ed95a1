#include "spool/mnemonics.h"

namespace lorvane {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes from the start of `input` as long as at least `keep` bytes lie
// ahead of the position (every byte when `keep` is 0): a position with
// longestMnemonic bytes ahead is decided by them alone. Returns the bytes
// written; `consumed` tells how far the input was taken.
std::size_t encodeUpTo(char* output, const char* input, std::size_t length,
                       std::size_t keep, std::size_t& consumed) {
  std::size_t in = 0;
  std::size_t out = 0;
  while (in < length && (keep == 0 || length - in >= keep)) {
    const std::string_view rest(input + in, length - in);
    bool matched = false;
    if (rest[0] == '<') {
      for (const auto& row : mnemonicTable) {
        if (rest.starts_with(row.mnemonic)) {
          output[out++] = static_cast<char>(row.value);
          in += row.mnemonic.size();
          matched = true;
          break;
        }
      }
      if (!matched && rest.size() >= 4 && rest[3] == '>') {
        const int high = hexDigit(rest[1]);
        const int low = hexDigit(rest[2]);
        if (high >= 0 && low >= 0) {
          output[out++] = static_cast<char>(high * 16 + low);
          in += 4;
          matched = true;
        }
      }
    }
    if (!matched) output[out++] = input[in++];
  }
  consumed = in;
  return out;
}

}  // namespace

std::size_t textToBinary(char* output, const char* input, std::size_t length) {
  std::size_t consumed = 0;
  return encodeUpTo(output, input, length, 0, consumed);
}

void TextToBinaryStream::encode(std::string_view piece, std::string& output) {
  held_.append(piece);
  const std::size_t at = output.size();
  output.resize(at + held_.size());
  std::size_t consumed = 0;
  const std::size_t written = encodeUpTo(output.data() + at, held_.data(),
                                         held_.size(), longestMnemonic,
                                         consumed);
  output.resize(at + written);
  held_.erase(0, consumed);
}

void TextToBinaryStream::finish(std::string& output) {
  output.append(textToBinary(held_));
  held_.clear();
}

std::string textToBinary(std::string_view input) {
  std::string output(input.size(), '\0');
  output.resize(textToBinary(output.data(), input.data(), input.size()));
  return output;
}

}  // namespace lorvane
