// Turns a byte stream in which the terminal driver marks parity errors
// (0xFF 0x00 X for a bad byte X, 0xFF 0xFF for a genuine 0xFF) into plain
// bytes with every marked byte replaced by an error character. Sequences
// may be split across reads; the decoder keeps its place between calls.
#pragma once

#include <string>
#include <string_view>

namespace lorvane::platform {

class ParityMarkDecoder {
 public:
  // Appends the decoded form of `in` to `out`. A 0xFF held back at the end
  // of one call is settled by the first byte of the next, so one call can
  // yield one byte more than it was given: a lone 0xFF that the driver did
  // not write as a mark (it arrived before marking was switched on) comes
  // out as itself, followed by the byte after it.
  void decode(std::string_view in, std::string& out, char errorChar) {
    for (const char c : in) {
      const auto byte = static_cast<unsigned char>(c);
      switch (state_) {
        case State::plain:
          if (byte == 0xFF) {
            state_ = State::marked;
          } else {
            out.push_back(c);
          }
          break;
        case State::marked:
          if (byte == 0xFF) {
            out.push_back(c);
            state_ = State::plain;
          } else if (byte == 0x00) {
            state_ = State::bad;
          } else {
            // Not a sequence the driver produces; keep both bytes rather
            // than lose one.
            out.push_back(static_cast<char>(0xFF));
            out.push_back(c);
            state_ = State::plain;
          }
          break;
        case State::bad:
          out.push_back(errorChar);
          state_ = State::plain;
          break;
      }
    }
  }

 private:
  enum class State { plain, marked, bad };
  State state_ = State::plain;
};

}  // namespace lorvane::platform
