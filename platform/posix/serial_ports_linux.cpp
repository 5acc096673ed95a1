// Serial ports on Linux, found the way pyserial's list_ports finds them:
// every entry of /sys/class/tty with a device behind it, its driver and,
// for USB adapters, the vendor, product and model from the USB device
// above it. /dev/serial/by-id gives names that survive replugging.
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

#include "platform/posix/serial_extras.h"
#include "platform/serial_ports.h"

namespace lorvane::platform {

namespace fs = std::filesystem;

namespace {

std::string firstLineOf(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string linkTargetName(const fs::path& link) {
  std::error_code error;
  const fs::path target = fs::canonical(link, error);
  return error ? std::string() : target.filename().string();
}

// The USB device (the directory holding idVendor) above an interface.
std::string usbDescription(const fs::path& device) {
  std::error_code error;
  fs::path at = fs::canonical(device, error);
  if (error) return {};
  for (int level = 0; level < 4 && at.has_parent_path(); ++level) {
    if (fs::exists(at / "idVendor", error)) {
      std::string text = firstLineOf(at / "product");
      const std::string ids =
          firstLineOf(at / "idVendor") + ":" + firstLineOf(at / "idProduct");
      return text.empty() ? ids : text + " (" + ids + ")";
    }
    at = at.parent_path();
  }
  return {};
}

// Stable names by the device they point at.
std::map<std::string, std::string> stableNames() {
  std::map<std::string, std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/dev/serial/by-id", error)) {
    std::error_code resolve;
    const fs::path target = fs::canonical(entry.path(), resolve);
    if (!resolve) names.emplace(target.string(), entry.path().string());
  }
  return names;
}

}  // namespace

// Linux gives the slaves of pseudo-terminals the majors 136 to 143.
bool isPseudoTerminalNumber(std::uint64_t device) {
  const unsigned major = ::major(static_cast<dev_t>(device));
  return major >= 136 && major <= 143;
}

std::vector<SerialPortInfo> listSerialPorts() {
  std::vector<SerialPortInfo> ports;
  const auto stable = stableNames();
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/sys/class/tty", error)) {
    const fs::path device = entry.path() / "device";
    std::error_code missing;
    if (!fs::exists(device, missing)) continue;  // a virtual terminal
    SerialPortInfo port;
    port.device = "/dev/" + entry.path().filename().string();
    port.driver = linkTargetName(device / "driver");
    // The placeholders of the legacy 8250 driver sit on the platform bus
    // with no UART behind them.
    if (linkTargetName(device / "subsystem") == "platform" &&
        port.driver == "serial8250") {
      continue;
    }
    if (const auto found = stable.find(port.device); found != stable.end()) {
      port.stableName = found->second;
    }
    port.description = usbDescription(device);
    ports.push_back(std::move(port));
  }
  std::sort(ports.begin(), ports.end(),
            [](const SerialPortInfo& a, const SerialPortInfo& b) {
              return a.device < b.device;
            });
  return ports;
}

}  // namespace lorvane::platform
