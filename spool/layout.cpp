/*
 * Names the server's files and its spool files. It derives the install directory from the
 * executable's path, builds the server's title, and builds spool names that begin with a
 * twenty-digit stamp of year through millisecond followed by a three-digit counter. stampTime
 * reads such a stamp back and nextMillisecond advances one by a millisecond. StampSequence
 * combines them so that each stamp it issues sorts above the last one, even when the clock stalls
 * or goes back. counterField reads the counter digits out of a file name.
 */
#include "spool/layout.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "platform/paths.h"
#include "platform/process.h"

namespace lorvane {

std::string serverFileName() {
  std::string name(serverProgramName);
  name.append(platform::executableSuffix);
  return name;
}

std::string directoryOf(std::string_view executablePath) {
  const auto slash = executablePath.find_last_of(platform::pathSeparators);
  // A path without a separator gives an empty string.
  if (slash == std::string_view::npos) return {};
  return std::string(executablePath.substr(0, slash));
}

std::optional<std::string> installDirectory() {
  const auto path = platform::executablePath();
  if (!path) return std::nullopt;
  return directoryOf(*path);
}

std::string joinPath(std::string_view directory, std::string_view name) {
  std::string path;
  path.reserve(directory.size() + 1 + name.size());
  path.append(directory);
  path.push_back(platform::pathSeparator);
  path.append(name);
  return path;
}

std::string serverTitle(std::string_view installDir) {
  std::string title = joinPath(installDir, serverFileName());
  // Spaces become underscores, so the title holds no spaces even when the install path does.
  std::replace(title.begin(), title.end(), ' ', '_');
  return title;
}

std::string spoolStamp(const platform::WallClock& clock,
                       std::uint64_t counter) {
  char stamp[64];
  // Seventeen digits of time, then the counter modulo 1000 in three digits: counter 1234 gives
  // "234". A year above 9999 would make the stamp longer than twenty digits.
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d%03d%03u",
                clock.year, clock.month, clock.day, clock.hour, clock.minute,
                clock.second, clock.millisecond,
                static_cast<unsigned>(counter % 1000));
  return stamp;
}

std::string spoolFileName(std::string_view directory, std::uint64_t counter,
                          std::string_view suffix) {
  std::string name = spoolStamp(platform::readWallClock(), counter);
  name.append(suffix);
  name.append(".dat");
  return joinPath(directory, name);
}

namespace {

// Seventeen digits of time plus three digits of counter.
constexpr std::size_t stampLength = 20;
constexpr std::size_t timeLength = 17;  // the stamp without its counter

bool isLeapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int daysInMonth(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30,
                                 31, 31, 30, 31, 30, 31};
  // month must be 1 through 12. In stampTime the || order checks the month before this call.
  return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

// The caller must already have checked that these bytes are digits.
int digitsAt(std::string_view text, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i)
    value = value * 10 + (text[i] - '0');
  return value;
}

// Stamps of one writer wait at most this many pauses for the clock's next
// millisecond before they go on from the last stamp instead.
constexpr int maxPauses = 20;

}  // namespace

std::optional<platform::WallClock> stampTime(std::string_view name) {
  // A name shorter than twenty bytes, or with a non-digit among its first twenty, holds no stamp.
  // The counter digits are checked but not read.
  if (name.size() < stampLength) return std::nullopt;
  for (std::size_t i = 0; i < stampLength; ++i) {
    if (name[i] < '0' || name[i] > '9') return std::nullopt;
  }
  platform::WallClock time;
  time.year = digitsAt(name, 0, 4);
  time.month = digitsAt(name, 4, 2);
  time.day = digitsAt(name, 6, 2);
  time.hour = digitsAt(name, 8, 2);
  time.minute = digitsAt(name, 10, 2);
  time.second = digitsAt(name, 12, 2);
  time.millisecond = digitsAt(name, 14, 3);
  // The year is not checked, so any four digits pass. Three digits always keep the millisecond
  // within 0 to 999.
  if (time.month < 1 || time.month > 12 || time.day < 1 ||
      time.day > daysInMonth(time.year, time.month) || time.hour > 23 ||
      time.minute > 59 || time.second > 60) {  // 60: a leap second
    return std::nullopt;
  }
  return time;
}

std::optional<platform::WallClock> nextMillisecond(
    const platform::WallClock& time) {
  platform::WallClock next = time;
  // Carries upward field by field; a leap second of 60 carries into the next minute just as 59
  // does.
  if (++next.millisecond < 1000) return next;
  next.millisecond = 0;
  if (++next.second < 60) return next;
  next.second = 0;
  if (++next.minute < 60) return next;
  next.minute = 0;
  if (++next.hour < 24) return next;
  next.hour = 0;
  if (++next.day <= daysInMonth(next.year, next.month)) return next;
  next.day = 1;
  if (++next.month <= 12) return next;
  next.month = 1;
  // Past year 9999 a four-digit year no longer fits the stamp, so there is no next millisecond.
  if (++next.year <= 9999) return next;
  return std::nullopt;
}

StampSequence::StampSequence()
    : StampSequence(platform::readWallClock, [] { platform::sleepMillis(1); }) {
}

StampSequence::StampSequence(Clock clock, Pause pause)
    : clock_(std::move(clock)), pause_(std::move(pause)) {}

void StampSequence::keepAbove(std::string_view name) {
  if (!stampTime(name)) return;
  // Only the twenty-digit stamp is kept. Stamps all have the same width, so string order is time
  // order.
  if (last_.empty() || name.substr(0, stampLength) > last_) {
    last_ = std::string(name.substr(0, stampLength));
  }
}

std::string StampSequence::next(std::uint64_t counter) {
  for (int pauses = 0;; ++pauses) {
    std::string stamp = spoolStamp(clock_(), counter);
    // Stamps have the same width, so this string comparison orders them by time and then by
    // counter.
    if (last_.empty() || stamp > last_) return last_ = std::move(stamp);
    // Within the last stamp's millisecond the counter has wrapped: the
    // clock's next millisecond is at most a pause away.
    const bool sameMillisecond =
        stamp.compare(0, timeLength, last_, 0, timeLength) == 0;
    // Pausing helps only when the clock still shows the last stamp's millisecond and the counter
    // has wrapped. A clock that shows an earlier millisecond is not waited for.
    if (!sameMillisecond || pauses == maxPauses) break;
    pause_();
  }
  // The clock is behind: go on from the last stamp. last_ always holds a
  // real date, as keepAbove and the clock give only those.
  const auto lastTime = stampTime(last_);
  if (lastTime) {
    // The last stamp's time with the new counter is enough while the counter still rises.
    std::string stamp = spoolStamp(*lastTime, counter);
    if (stamp > last_) return last_ = std::move(stamp);
    // Otherwise the next millisecond after the last stamp sorts higher whatever the counter is.
    if (const auto later = nextMillisecond(*lastTime)) {
      return last_ = spoolStamp(*later, counter);
    }
  }
  // The end of year 9999: nothing sorts higher any more.
  return last_ = last_.substr(0, timeLength) +
                 spoolStamp(clock_(), counter).substr(timeLength);
}

std::optional<int> counterField(std::string_view name) {
  const auto slash = name.find_last_of(platform::pathSeparators);
  // Only the last path component is examined.
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  // Twenty digits plus ".dat" need at least 24 bytes. The counter is digits 17 to 19, so a name
  // whose digits end in "123" before ".dat" gives 123.
  if (name.size() < 24 || !name.ends_with(".dat")) return std::nullopt;
  for (std::size_t i = 0; i < 20; ++i) {
    if (name[i] < '0' || name[i] > '9') return std::nullopt;
  }
  return (name[17] - '0') * 100 + (name[18] - '0') * 10 + (name[19] - '0');
}

}  // namespace lorvane
