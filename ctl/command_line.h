// portctl's command line: one action and its options, every value checked
// before the program touches anything, so that a typo is a usage error and
// never bytes on the line.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lorvane::ctl {

enum class Action {
  open,
  send,
  ask,
  read,
  lines,
  dtr,
  rts,
  log,
  status,
  close,
  ports,
};

// The settings of `portctl open`, as words; openCommandText turns them into
// the classic command's codes.
struct OpenSettings {
  std::string port;
  std::int32_t baudRate = 9600;
  std::int32_t dataBits = 8;
  std::string parity = "none";  // none, odd, even, mark, space
  std::string stopBits = "1";   // 1, 1.5, 2
  bool xonXoff = false;
};

struct Command {
  Action action = Action::status;
  OpenSettings open;
  // open: close another port that is open instead of refusing.
  bool replace = false;
  // Milliseconds; nullopt leaves the action's own default.
  std::optional<std::int64_t> timeoutMillis;
  // send
  std::vector<std::string> data;
  bool text = false;  // data in the mnemonic notation
  bool wait = false;
  std::optional<std::string> file;
  // ask
  std::string request;
  std::optional<std::string> until;
  bool hex = false;  // ask, read
  // read
  std::optional<std::uint64_t> from;  // counted from 1
  std::optional<std::uint64_t> length;
  bool follow = false;
  // dtr, rts, log
  bool on = false;
  // status
  bool json = false;
};

inline constexpr int exitOk = 0;
inline constexpr int exitFailure = 1;
inline constexpr int exitUsage = 2;

struct ParseOutcome {
  std::optional<Command> command;  // nullopt: print and end with exitCode
  int exitCode = exitOk;
  std::string out;  // the help or version text
  std::string err;  // the usage error, "portctl: ..." lines
};

ParseOutcome parseCommandLine(std::span<char* const> arguments);

// "@OPEN@@@@@,port,baud,bits,stop,parity,xonxoff" with the classic codes.
std::string openCommandText(const OpenSettings& settings);

// A whole decimal number with nothing around it: no sign, no blanks, no
// letters; nullopt otherwise or beyond `limit`.
std::optional<std::uint64_t> parseWholeNumber(const std::string& text,
                                              std::uint64_t limit);
// Seconds as "2", "0.5" or "1.25", above zero and at most a day; nullopt
// otherwise.
std::optional<std::int64_t> parseSeconds(const std::string& text);

}  // namespace lorvane::ctl
