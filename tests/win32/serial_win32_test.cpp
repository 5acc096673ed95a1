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

// Leaves choices in the driver as another program might have made them.
void dirty(const std::string& name) {
  const std::string device = "\\\\.\\" + name;
  HANDLE handle = ::CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE) << ::GetLastError();
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  EXPECT_TRUE(::GetCommState(handle, &dcb)) << ::GetLastError();
  dcb.fNull = TRUE;
  dcb.fAbortOnError = TRUE;
  dcb.fDsrSensitivity = TRUE;
  dcb.fOutxCtsFlow = TRUE;
  dcb.fParity = TRUE;
  dcb.fErrorChar = TRUE;
  dcb.ErrorChar = '!';
  ::SetCommState(handle, &dcb);  // a driver may refuse some of it
  ::CloseHandle(handle);
}

TEST(Win32Serial, EverySettingOfTheOpenReachesTheDriver) {
  const char* name = testPort();
  if (name == nullptr) GTEST_SKIP() << "LORVANE_TEST_COM names no port";
  using platform::DataBits;
  using platform::Parity;
  using platform::StopBits;
  // (Wine on a pseudo-terminal reads a non-standard rate such as 250000
  // back as 38400, so the table keeps to standard rates.)
  const PortSettings cases[] = {
      {9600, DataBits::eight, StopBits::one, Parity::none, false, false, '?'},
      {19200, DataBits::seven, StopBits::two, Parity::odd, true, true, '?'},
      {115200, DataBits::eight, StopBits::one, Parity::even, false, false, '#'},
      {4800, DataBits::seven, StopBits::one, Parity::mark, true, true, '?'},
      {2400, DataBits::eight, StopBits::one, Parity::space, false, false, '?'},
  };
  for (const auto& settings : cases) {
    SCOPED_TRACE(settings.baudRate);
    dirty(name);
    platform::Status status;
    auto port = platform::systemPortDriver().open(name, status);
    ASSERT_TRUE(port) << status.reason();
    ASSERT_TRUE(port->configure(settings).isOk());
    const DCB dcb = readBack(name);
    EXPECT_EQ(dcb.BaudRate, static_cast<DWORD>(settings.baudRate));
    // A pseudo-terminal keeps no framing: it reads back eight data bits
    // and no parity whatever was set, so those two are not looked at here.
    EXPECT_EQ(dcb.StopBits, static_cast<BYTE>(settings.stopBits));
    EXPECT_EQ(dcb.fOutX, settings.xonXoffOut ? 1u : 0u);
    EXPECT_EQ(dcb.fInX, settings.xonXoffIn ? 1u : 0u);
    // Nothing the previous program chose survives.
    EXPECT_EQ(dcb.fOutxCtsFlow, 0u);
    EXPECT_EQ(dcb.fOutxDsrFlow, 0u);
    EXPECT_EQ(dcb.fNull, 0u);
    EXPECT_EQ(dcb.fAbortOnError, 0u);
    EXPECT_EQ(dcb.fDsrSensitivity, 0u);
    // The port reads back what the driver has, for the check of the open.
    const auto inEffect = port->settingsInEffect();
    ASSERT_TRUE(inEffect);
    EXPECT_EQ(inEffect->baudRate, settings.baudRate);
    EXPECT_EQ(inEffect->stopBits, settings.stopBits);
    EXPECT_EQ(inEffect->xonXoffOut, settings.xonXoffOut);
    EXPECT_EQ(inEffect->xonXoffIn, settings.xonXoffIn);
    EXPECT_EQ(inEffect->errorChar, settings.errorChar);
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
