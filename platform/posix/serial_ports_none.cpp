// Systems without a known way to enumerate serial ports list none.
#include "platform/serial_ports.h"

namespace lorvane::platform {

std::vector<SerialPortInfo> listSerialPorts() { return {}; }

}  // namespace lorvane::platform
