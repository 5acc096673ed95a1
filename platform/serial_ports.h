// The serial ports of this machine, for a user who asks which port to open.
#pragma once

#include <string>
#include <vector>

namespace lorvane::platform {

struct SerialPortInfo {
  std::string device;       // "/dev/ttyUSB0"
  std::string stableName;   // "/dev/serial/by-id/usb-FTDI_..." or empty
  std::string driver;       // "ftdi_sio", "serial8250", "cdc_acm", ...
  std::string description;  // "FT232R USB UART (0403:6001)" or empty
};

// The ports that have a hardware device behind them, sorted by device path.
// Legacy ports that the kernel lists without hardware (the sixteen or so
// serial8250 placeholders of a PC) are left out unless a UART answers. An
// empty list where the system offers no way to enumerate ports.
std::vector<SerialPortInfo> listSerialPorts();

}  // namespace lorvane::platform
