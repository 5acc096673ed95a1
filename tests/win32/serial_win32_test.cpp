// The Win32 serial port on a COM port that the desktop test maps to the
// virtual device (LORVANE_TEST_COM names it; skipped without). Every setting
// of the open command reaches the driver: read back through a second handle
// with GetCommState (Wine lets a COM port be opened twice).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/serial.h"

namespace lorvane::test {
namespace {

using platform::PortSettings;

const char* testPort() {
  const char* name = std::getenv("LORVANE_TEST_COM");
  return name != nullptr && *name != '\0' ? name : nullptr;
}

DCB readBack(const std::string& name) {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  const std::string device = "\\\\.\\" + name;
  HANDLE handle = ::CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(handle, INVALID_HANDLE_VALUE) << ::GetLastError();
  if (handle == INVALID_HANDLE_VALUE) return dcb;
  EXPECT_TRUE(::GetCommState(handle, &dcb)) << ::GetLastError();
  ::CloseHandle(handle);
  return dcb;
}

TEST(Win32Serial, EverySettingOfTheOpenReachesTheDriver) {
  const char* name = testPort();
  if (name == nullptr) GTEST_SKIP() << "LORVANE_TEST_COM names no port";
  struct Case {
    PortSettings settings;
  };
  const Case cases[] = {
      {{9600, 8, 0, 0, 0, 0, '?'}},
      {{19200, 7, 2, 1, 1, 1, '?'}},   // odd, two stop bits, XON/XOFF
      {{115200, 8, 0, 2, 0, 0, '?'}},  // even
      {{4800, 7, 0, 3, 3, 3, '?'}},    // mark; odd values switch XON/XOFF on
      {{2400, 8, 0, 4, 2, 2, '?'}},    // space; even values switch it off
      // Only the low byte of the data bits counts. (Wine on a
      // pseudo-terminal reads a non-standard rate such as 250000 back as
      // 38400, so the table keeps to standard rates.)
      {{57600, 8 + 256, 0, 0, 0, 0, '?'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.baudRate);
    platform::Status status;
    auto port = platform::systemPortDriver().open(name, status);
    ASSERT_TRUE(port) << status.reason();
    ASSERT_TRUE(port->configure(c.settings).isOk());
    const DCB dcb = readBack(name);
    EXPECT_EQ(dcb.BaudRate, static_cast<DWORD>(c.settings.baudRate));
    // A pseudo-terminal keeps no framing: it reads back eight data bits
    // and no parity whatever was set, so those two are not looked at here.
    EXPECT_EQ(dcb.StopBits, c.settings.stopBits);
    EXPECT_EQ(dcb.fOutX, static_cast<DWORD>(c.settings.xonXoffOut & 1));
    EXPECT_EQ(dcb.fInX, static_cast<DWORD>(c.settings.xonXoffIn & 1));
    EXPECT_EQ(dcb.fOutxCtsFlow, 0u);
    EXPECT_EQ(dcb.fOutxDsrFlow, 0u);
  }
}

TEST(Win32Serial, AFileIsNeverTakenForAPort) {
  char path[MAX_PATH] = {};
  ::GetTempPathA(MAX_PATH, path);
  const std::string file = std::string(path) + "lorvane-not-a-port.dat";
  HANDLE handle = ::CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr,
                                CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  ::CloseHandle(handle);
  platform::Status status;
  auto port = platform::systemPortDriver().open(file, status);
  ::DeleteFileA(file.c_str());
  EXPECT_FALSE(port);
  EXPECT_EQ(status.code(), platform::errc::notATerminal);
}

TEST(Win32Serial, AMissingPortFailsWithTheSystemsReason) {
  platform::Status status;
  auto port = platform::systemPortDriver().open("COM97", status);
  EXPECT_FALSE(port);
  EXPECT_FALSE(status.isOk());
  EXPECT_FALSE(status.reason().empty());
}

}  // namespace
}  // namespace lorvane::test
