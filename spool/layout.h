// The install directory, the spool directories beside the executables, the
// names of spool and log files, and the title by which a running server is
// found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace lorvane {

// The unit of every spool file the server reads, every transmission and
// every received file.
inline constexpr std::size_t blockSize = 102400;

inline constexpr std::string_view sndDirName = "snd";
inline constexpr std::string_view tmpDirName = "tmp";
inline constexpr std::string_view rcvDirName = "rcv";
inline constexpr std::string_view stsDirName = "sts";
inline constexpr std::string_view logDirName = "log";
inline constexpr std::string_view lineStatusFileName = "LineStatus.dat";
inline constexpr std::string_view probeFileName = "nop.dat";
inline constexpr std::string_view serverProgramName = "Lorvane";
// Standard output and error of a server started by the sender.
inline constexpr std::string_view serverOutputFileName = "Lorvane.out";

// What a log file records.
inline constexpr std::string_view logSuffixSend = "_SND";
inline constexpr std::string_view logSuffixOpen = "_SOP";
inline constexpr std::string_view logSuffixClose = "_SCL";
inline constexpr std::string_view logSuffixLine = "_SST";
inline constexpr std::string_view logSuffixReceive = "_RCV";
inline constexpr std::string_view logSuffixStatus = "_RST";

// The server's file name: "Lorvane", or "Lorvane.exe" where executables
// carry an ending.
std::string serverFileName();

// The directory part of an executable's path, without a trailing
// separator: an executable at "/Lorvane" gives "" (on Win32 one at
// "D:\Lorvane.exe" gives "D:").
std::string directoryOf(std::string_view executablePath);

// The install directory of the running program; nullopt when the program
// cannot find its own path.
std::optional<std::string> installDirectory();

// "<dir>/<name>", with the platform's separator ("\\" on Win32).
std::string joinPath(std::string_view directory, std::string_view name);

// The server path "<install>/Lorvane" (on Win32 "<install>\\Lorvane.exe")
// with every blank replaced by "_".
std::string serverTitle(std::string_view installDir);

// The twenty-digit stamp of year, month, day, hour, minute, second,
// millisecond and `counter` modulo 1000.
std::string spoolStamp(const platform::WallClock& clock, std::uint64_t counter);

// "<directory>/<stamp><suffix>.dat" at the time of the call. Names that one
// writer forms ascend with the time of writing as long as its counter does
// not wrap within one millisecond.
std::string spoolFileName(std::string_view directory, std::uint64_t counter,
                          std::string_view suffix = {});

// The date and time of a name that begins with a stamp, when they are a
// real date and time of day; nullopt for anything else.
std::optional<platform::WallClock> stampTime(std::string_view name);

// The moment one millisecond after `time`, carried into the second, minute,
// hour, day, month and year as the calendar needs; nullopt at the end of
// year 9999, which four digits cannot pass.
std::optional<platform::WallClock> nextMillisecond(
    const platform::WallClock& time);

// The stamps of one writer, each greater than the one before, so that the
// names of one writer always sort in the order of writing:
// - when the counter comes back to a value at or below the last one within
//   one millisecond (a writer of more than a thousand names a
//   millisecond), it waits for the clock's next millisecond;
// - when the clock is behind the last stamp (stepped back by a correction,
//   or local time going back at the end of daylight-saving time), the
//   names go on from the last stamp, a millisecond further each time the
//   counter wraps, until the clock has caught up.
// The counter field is always `counter` modulo 1000.
class StampSequence {
 public:
  using Clock = std::function<platform::WallClock()>;
  using Pause = std::function<void()>;

  // The real clock, and a pause of a millisecond.
  StampSequence();
  StampSequence(Clock clock, Pause pause);

  // Later stamps sort above `name`, a file name beginning with a stamp (the
  // greatest name still waiting in snd, for example). A name that is no
  // stamp of a real date is ignored.
  void keepAbove(std::string_view name);

  std::string next(std::uint64_t counter);

  // The last stamp handed out or kept above; empty at first.
  const std::string& last() const { return last_; }

 private:
  Clock clock_;
  Pause pause_;
  std::string last_;
};

// The counter field (the last three digits before ".dat" and any suffix) of
// a stamp name; nullopt when `name` is no stamp name.
std::optional<int> counterField(std::string_view name);

}  // namespace lorvane
