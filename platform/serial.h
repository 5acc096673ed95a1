// The serial port as the server sees it. The POSIX backend drives a terminal
// device through termios; tests put a fake port behind the same interface
// for what a pseudo-terminal cannot show (modem lines, driver failures).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/status.h"
#include "platform/wakeup.h"

namespace lorvane::platform {

// The framing of a line. The values are the codes of the open command,
// which the Win32 backend hands to its driver unchanged.
enum class DataBits : std::uint8_t { five = 5, six = 6, seven = 7, eight = 8 };
enum class StopBits : std::uint8_t { one = 0, oneAndHalf = 1, two = 2 };
enum class Parity : std::uint8_t {
  none = 0,
  odd = 1,
  even = 2,
  mark = 3,
  space = 4
};

// The settings of one open, already checked: every value has a meaning, so
// a backend refuses only what its driver cannot express.
struct PortSettings {
  int baudRate = 9600;  // above zero
  DataBits dataBits = DataBits::eight;
  StopBits stopBits = StopBits::one;
  Parity parity = Parity::none;
  bool xonXoffOut = false;
  bool xonXoffIn = false;
  char errorChar = '?';  // replaces bytes received with a parity error
  bool operator==(const PortSettings&) const = default;
};

// The modem control commands, with their classic numeric codes.
enum class ControlLine { setRts = 3, clearRts = 4, setDtr = 5, clearDtr = 6 };

// Bits of the modem status word.
inline constexpr unsigned modemCts = 0x10;
inline constexpr unsigned modemDsr = 0x20;
inline constexpr unsigned modemRing = 0x40;
inline constexpr unsigned modemRlsd = 0x80;

enum class WaitResult {
  input,  // bytes are waiting
  timeout,
  woken,   // the wake-up was signalled
  hangup,  // the device went away
  failed,  // the wait itself failed; see the status
};

enum class LineWaitResult {
  changed,      // an input line changed (and may have changed back since)
  stopped,      // stop() was called
  unsupported,  // the driver cannot wait for lines: read them by polling
  failed,       // the wait failed (the device went away, say)
};

// Waiting for the modem lines to change where the driver can, instead of
// reading them over and over: each read is a transfer on USB adapters, and
// a short pulse between two reads goes unseen.
class LineWaiter {
 public:
  // Nobody may be inside wait() any more (see stop).
  virtual ~LineWaiter() = default;
  // Blocks until CTS, DSR, RI or DCD changes after the waiter was made or
  // after the previous wait returned, or until stop() is called. One thread
  // waits at a time.
  virtual LineWaitResult wait() = 0;
  // From another thread: ends the wait in progress and every later one,
  // and returns once no thread is inside wait(). Call it before joining the
  // waiting thread.
  virtual void stop() = 0;
};

// The device an open reached, so that a reconnection never lands on another
// one. A pseudo-terminal whose far end hung up is gone for good: its number
// goes to the next terminal opened.
struct DeviceIdentity {
  std::uint64_t device = 0;  // the device number; 0 when unknown
  bool pseudoTerminal = false;
};

struct IoResult {
  std::size_t count = 0;
  bool wouldBlock = false;  // nothing could be moved now; not an error
  Status status;            // a real failure (hang-up included)
  bool isOk() const { return status.isOk(); }
};

class SerialPort {
 public:
  // Closing drops what the driver still holds for transmission (bytes the
  // device has already taken stay), so that a close never waits for a
  // device that does not take them. It also gives up the exclusive use, so
  // that the next open (ours or another program's) is not refused. The
  // settings the port had before the open are put back, so that the next
  // program finds it as it was, except that on POSIX DTR and RTS always
  // drop at the close (HUPCL), telling the device that nobody holds the
  // line any more.
  virtual ~SerialPort() = default;

  // Applies the settings. A device that is not a terminal, or a value the
  // driver refuses, fails with the system's reason.
  virtual Status configure(const PortSettings& settings) = 0;
  // The settings as the driver reports them after configure (drivers may
  // change a value silently: USB adapters that know no 5 or 6 data bits,
  // rates rounded to what the clock divides), or nullopt when it cannot
  // say. One and a half stop bits read back as two; the error character
  // is the one configured.
  virtual std::optional<PortSettings> settingsInEffect() {
    return std::nullopt;
  }
  // What the open reached, for reconnections.
  virtual DeviceIdentity identity() const { return {}; }
  // Something the user should know about the open although it succeeded
  // (no UUCP lock could be taken, say); empty when there is nothing.
  virtual std::string openNote() const { return {}; }
  // Sets or clears DTR or RTS. A change the driver refuses fails with the
  // call and the system's reason (a pseudo-terminal has no lines).
  virtual Status controlLine(ControlLine line) = 0;
  // The modem status word, or nullopt when the driver cannot report lines
  // (pseudo-terminals cannot).
  virtual std::optional<unsigned> modemStatus() = 0;
  // A waiter for line changes, or null where the platform has none; whether
  // the driver can wait shows at the first wait. It counts transitions from
  // the moment it is made: make it before reading the lines that later
  // reads are compared with. It must not outlive the port.
  virtual std::unique_ptr<LineWaiter> lineWaiter() { return nullptr; }

  // Waits until input is waiting, `wake` is signalled, or `timeoutMillis`
  // pass (-1: no limit). Never consumes the wake-up.
  virtual WaitResult waitInput(int timeoutMillis, const Wakeup& wake,
                               Status& status) = 0;
  // Reads what is waiting, at most `max` bytes, without blocking. With
  // parity checking on, a byte the driver marks as a parity error arrives as
  // the error character.
  virtual IoResult read(char* into, std::size_t max) = 0;
  // Writes without blocking; `count` is what the driver took.
  virtual IoResult write(std::string_view data) = 0;
  // Waits at most `timeoutMillis` until the port takes output again.
  virtual bool waitWritable(int timeoutMillis) = 0;
  // Bytes the driver still holds for transmission; where the driver can
  // tell, a character still in the transmitter counts as one. nullopt when
  // the driver cannot say (a port whose device has gone): not the same as
  // nothing held.
  virtual std::optional<std::size_t> outputQueued() = 0;
};

class PortDriver {
 public:
  virtual ~PortDriver() = default;
  // Opens the named device for exclusive use. On failure returns null and
  // sets `status`.
  virtual std::unique_ptr<SerialPort> open(const std::string& name,
                                           Status& status) = 0;
  // Opens the name again after the port failed, but only into the device
  // that `previous` describes, or into a new device that a symbolic link
  // now names; a pseudo-terminal that hung up is never opened again.
  virtual std::unique_ptr<SerialPort> reopen(const std::string& name,
                                             const DeviceIdentity& previous,
                                             Status& status) {
    (void)previous;
    return open(name, status);
  }
};

// The driver of this platform's serial devices.
PortDriver& systemPortDriver();

}  // namespace lorvane::platform
