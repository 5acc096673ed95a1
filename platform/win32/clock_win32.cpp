// Clocks on Win32: GetLocalTime gives the broken-down local time and its
// milliseconds in one reading; the performance counter never jumps.
#include <windows.h>

#include "platform/clock.h"

namespace lorvane::platform {

WallClock readWallClock() {
  SYSTEMTIME now{};
  ::GetLocalTime(&now);
  WallClock clock;
  clock.year = now.wYear;
  clock.month = now.wMonth;
  clock.day = now.wDay;
  clock.hour = now.wHour;
  clock.minute = now.wMinute;
  clock.second = now.wSecond;
  clock.millisecond = now.wMilliseconds;
  return clock;
}

std::int64_t monotonicMicros() {
  static const std::int64_t frequency = [] {
    LARGE_INTEGER value{};
    ::QueryPerformanceFrequency(&value);
    return static_cast<std::int64_t>(value.QuadPart);
  }();
  LARGE_INTEGER now{};
  ::QueryPerformanceCounter(&now);
  const auto ticks = static_cast<std::int64_t>(now.QuadPart);
  return ticks / frequency * 1000000 + ticks % frequency * 1000000 / frequency;
}

std::int64_t monotonicMillis() { return monotonicMicros() / 1000; }

void sleepMillis(int millis) {
  ::Sleep(static_cast<DWORD>(millis < 0 ? 0 : millis));
}

}  // namespace lorvane::platform
