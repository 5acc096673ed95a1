// Serial ports through termios. This file isolates everything the server
// needs of a terminal device: exclusive opening (flock, TIOCEXCL and the
// UUCP lock file that other serial programs honour), raw mode with the
// requested framing, parity and flow control, the modem lines, and
// non-blocking transfer with waits that a wake-up descriptor can cut short.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "platform/posix/eintr.h"
#include "platform/posix/parity_marks.h"
#include "platform/posix/serial_extras.h"
#include "platform/posix/unique_fd.h"
#include "platform/posix/uucp_lock.h"
#include "platform/serial.h"

namespace lorvane::platform {

namespace {

// A failed system call, named: "tcsetattr: Invalid argument".
Status callFailed(const char* call) {
  const int code = errno;
  return Status::withReason(code,
                            std::string(call) + ": " + systemReason(code));
}

struct StandardRate {
  int rate;
  speed_t code;
};

constexpr std::array standardRates = {
    StandardRate{50, B50},           StandardRate{75, B75},
    StandardRate{110, B110},         StandardRate{134, B134},
    StandardRate{150, B150},         StandardRate{200, B200},
    StandardRate{300, B300},         StandardRate{600, B600},
    StandardRate{1200, B1200},       StandardRate{1800, B1800},
    StandardRate{2400, B2400},       StandardRate{4800, B4800},
    StandardRate{9600, B9600},       StandardRate{19200, B19200},
    StandardRate{38400, B38400},     StandardRate{57600, B57600},
    StandardRate{115200, B115200},   StandardRate{230400, B230400},
#ifdef B460800
    StandardRate{460800, B460800},   StandardRate{921600, B921600},
    StandardRate{1000000, B1000000}, StandardRate{2000000, B2000000},
    StandardRate{3000000, B3000000}, StandardRate{4000000, B4000000},
#endif
};

std::optional<speed_t> standardCode(int rate) {
  for (const auto& entry : standardRates) {
    if (entry.rate == rate) return entry.code;
  }
  return std::nullopt;
}

// Mark and space parity need CMSPAR, which not every system has.
#ifdef CMSPAR
constexpr tcflag_t stickParity = CMSPAR;
#else
constexpr tcflag_t stickParity = 0;
#endif

// The control flags of each framing value; `expressible` is false where
// the system has no flags for it.
struct DataBitsFlags {
  DataBits value;
  tcflag_t flags;
};
constexpr std::array dataBitsFlags = {
    DataBitsFlags{DataBits::five, CS5}, DataBitsFlags{DataBits::six, CS6},
    DataBitsFlags{DataBits::seven, CS7}, DataBitsFlags{DataBits::eight, CS8}};

struct ParityFlags {
  Parity value;
  tcflag_t flags;
  bool expressible;
};
constexpr std::array parityFlags = {
    ParityFlags{Parity::none, 0, true},
    ParityFlags{Parity::odd, PARENB | PARODD, true},
    ParityFlags{Parity::even, PARENB, true},
    ParityFlags{Parity::mark, PARENB | PARODD | stickParity, stickParity != 0},
    ParityFlags{Parity::space, PARENB | stickParity, stickParity != 0}};

// Raw mode: no echo, no canonical input, no translation in either
// direction, no signals from bytes.
constexpr tcflag_t rawInputCleared = IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR |
                                     IGNCR | ICRNL | IXON | IXOFF | IXANY |
                                     INPCK | IGNPAR
#ifdef IUCLC
                                     | IUCLC
#endif
    ;
constexpr tcflag_t rawLocalCleared = ECHO | ECHONL | ICANON | ISIG | IEXTEN;
// Every control flag that the settings decide. An input speed left by an
// earlier open at a non-standard rate (CIBAUD) would otherwise survive:
// with no input speed of its own the line runs both directions at the
// output speed.
constexpr tcflag_t controlCleared = CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS |
                                    stickParity
#ifdef CIBAUD
                                    | CIBAUD
#endif
    ;

// The terminal settings for `settings`, from `tio` as the driver had them.
// Only the framing is decided here; the rate is set by the caller.
Status composeTermios(termios& tio, const PortSettings& settings,
                      bool pseudoTerminal) {
  tcflag_t framing = 0;
  for (const auto& entry : dataBitsFlags) {
    if (entry.value == settings.dataBits) framing |= entry.flags;
  }
  switch (settings.stopBits) {
    case StopBits::one:
      break;
    // A UART sends one and a half stop bits for "two" with 5 data bits;
    // with other sizes the driver cannot express it.
    case StopBits::oneAndHalf:
      if (settings.dataBits != DataBits::five) {
        return Status::withReason(
            EINVAL, "one and a half stop bits need 5 data bits: " +
                        systemReason(EINVAL));
      }
      framing |= CSTOPB;
      break;
    case StopBits::two:
      framing |= CSTOPB;
      break;
  }
  for (const auto& entry : parityFlags) {
    if (entry.value != settings.parity) continue;
    if (!entry.expressible) {
      return Status::withReason(
          EINVAL, "mark and space parity: " + systemReason(EINVAL));
    }
    framing |= entry.flags;
  }
  tio.c_iflag &= ~rawInputCleared;
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tio.c_lflag &= ~rawLocalCleared;
  tio.c_cflag &= ~controlCleared;
  // DTR and RTS drop when the port is closed, as a hang-up tells the
  // device that nobody holds the line any more.
  tio.c_cflag |= CLOCAL | CREAD | HUPCL;
  // A pseudo-terminal has no framing or parity: the kernel drops such
  // flags, and the C library then fails the next change of settings as
  // invalid. Bytes pass as they are; marking stays on below so that a 0xFF
  // still arrives as one.
  tio.c_cflag |= pseudoTerminal ? CS8 : framing;
  if (settings.parity != Parity::none) tio.c_iflag |= INPCK | PARMRK;
  if (settings.xonXoffOut) tio.c_iflag |= IXON;
  if (settings.xonXoffIn) tio.c_iflag |= IXOFF;
  // With VMIN 1 a non-blocking read of an empty queue says EAGAIN, so that
  // a read of zero bytes can only mean a hang-up.
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  return Status::ok();
}

// The framing that `tio` shows; the rate is read by the caller.
PortSettings framingOf(const termios& tio) {
  PortSettings s;
  for (const auto& entry : dataBitsFlags) {
    if ((tio.c_cflag & CSIZE) == entry.flags) s.dataBits = entry.value;
  }
  s.stopBits = (tio.c_cflag & CSTOPB) ? StopBits::two : StopBits::one;
  const tcflag_t parity = tio.c_cflag & (PARENB | PARODD | stickParity);
  for (const auto& entry : parityFlags) {
    if (entry.expressible && (parity & PARENB) && entry.flags == parity)
      s.parity = entry.value;
  }
  s.xonXoffOut = (tio.c_iflag & IXON) != 0;
  s.xonXoffIn = (tio.c_iflag & IXOFF) != 0;
  return s;
}

// Pseudo-terminals have device numbers of their own on some systems;
// elsewhere their slaves live under /dev/pts.
bool isPseudoTerminal(const struct stat& st, const std::string& path) {
  if (isPseudoTerminalNumber(static_cast<std::uint64_t>(st.st_rdev)))
    return true;
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return false;
  const bool pts = std::string_view(real).starts_with("/dev/pts/");
  std::free(real);
  return pts;
}

// The device file a port name means: a name that is not absolute is a
// device under /dev ("ttyS0", "pts/2"), never a file in the working
// directory.
std::string devicePath(const std::string& name) {
  if (!name.empty() && name.front() != '/') return "/dev/" + name;
  return name;
}

// The multiplexer that makes a new pseudo-terminal at every open: opening
// it would reach a terminal nobody is at the far end of.
bool isTerminalMultiplexer(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return false;
  const std::string_view resolved(real);
  const bool multiplexer =
      resolved == "/dev/ptmx" || resolved == "/dev/pts/ptmx";
  std::free(real);
  return multiplexer;
}

class PosixSerialPort final : public SerialPort {
 public:
  PosixSerialPort(UniqueFd fd, DeviceIdentity identity,
                  std::optional<termios> original,
                  std::unique_ptr<UucpLock> lock)
      : lock_(std::move(lock)),
        fd_(std::move(fd)),
        identity_(identity),
        original_(original) {}

  ~PosixSerialPort() override {
    // Nothing below can be reported (the port is going whatever happens),
    // so each step is tried on its own.
    //
    // Closing a terminal waits until its output has drained; a device that
    // never takes it would hold the server for good. Only what is still
    // queued is dropped: on a pseudo-terminal a flush would also discard
    // what the far end has not read yet, which a close must keep.
    if (outputQueued().value_or(0) > 0) ::tcflush(fd_.get(), TCOFLUSH);
    // The next program finds the settings the port had before the open,
    // except that DTR and RTS drop at the close (see composeTermios).
    if (original_) {
      termios restored = *original_;
      restored.c_cflag |= HUPCL;
      retryOnInterrupt(
          [&] { return ::tcsetattr(fd_.get(), TCSANOW, &restored); });
    }
    // A pseudo-terminal keeps the exclusive mode while its master lives:
    // without this the next open by anyone but root would be refused.
    ::ioctl(fd_.get(), TIOCNXCL);
  }

  Status configure(const PortSettings& settings) override {
    if (!::isatty(fd_.get())) return Status::fromCode(ENOTTY);
    termios tio{};
    if (::tcgetattr(fd_.get(), &tio) != 0) return callFailed("tcgetattr");
    if (Status status = composeTermios(tio, settings, identity_.pseudoTerminal);
        !status) {
      return status;
    }
    // A rate without a B-constant goes through the system's own interface
    // once the rest is set; until then the line runs at 38400.
    const auto code = standardCode(settings.baudRate);
    if (::cfsetispeed(&tio, code.value_or(B38400)) != 0)
      return callFailed("cfsetispeed");
    if (::cfsetospeed(&tio, code.value_or(B38400)) != 0)
      return callFailed("cfsetospeed");
    if (retryOnInterrupt(
            [&] { return ::tcsetattr(fd_.get(), TCSANOW, &tio); }) != 0) {
      return callFailed("tcsetattr");
    }
    if (!code) {
      if (Status status = setArbitraryBaud(
              fd_.get(), static_cast<unsigned>(settings.baudRate));
          !status) {
        return status;
      }
    }
    markParity_ = settings.parity != Parity::none;
    errorChar_ = settings.errorChar;
    decoder_ = ParityMarkDecoder();
    decoded_.clear();
    return Status::ok();
  }

  std::optional<PortSettings> settingsInEffect() override {
    termios tio{};
    if (::tcgetattr(fd_.get(), &tio) != 0) return std::nullopt;
    PortSettings s = framingOf(tio);
    s.baudRate = speedInEffect(tio);
    s.errorChar = errorChar_;
    return s;
  }

  DeviceIdentity identity() const override { return identity_; }
  std::string openNote() const override {
    return lock_ ? lock_->note() : std::string();
  }

  Status controlLine(ControlLine line) override {
    struct Change {
      ControlLine line;
      int bits;
      unsigned long request;
      const char* call;
    };
    static constexpr std::array changes = {
        Change{ControlLine::setRts, TIOCM_RTS, TIOCMBIS, "TIOCMBIS"},
        Change{ControlLine::clearRts, TIOCM_RTS, TIOCMBIC, "TIOCMBIC"},
        Change{ControlLine::setDtr, TIOCM_DTR, TIOCMBIS, "TIOCMBIS"},
        Change{ControlLine::clearDtr, TIOCM_DTR, TIOCMBIC, "TIOCMBIC"},
    };
    for (const auto& change : changes) {
      if (change.line != line) continue;
      int bits = change.bits;
      if (retryOnInterrupt(
              [&] { return ::ioctl(fd_.get(), change.request, &bits); }) != 0) {
        return callFailed(change.call);
      }
      return Status::ok();
    }
    return Status::fromCode(EINVAL);
  }

  std::optional<unsigned> modemStatus() override {
    int bits = 0;
    if (::ioctl(fd_.get(), TIOCMGET, &bits) != 0) return std::nullopt;
    unsigned word = 0;
    if (bits & TIOCM_CTS) word |= modemCts;
    if (bits & TIOCM_DSR) word |= modemDsr;
    if (bits & TIOCM_RNG) word |= modemRing;
    if (bits & TIOCM_CAR) word |= modemRlsd;
    return word;
  }

  std::unique_ptr<LineWaiter> lineWaiter() override {
    return makeLineWaiter(fd_.get());
  }

  WaitResult waitInput(int timeoutMillis, const Wakeup& wake,
                       Status& status) override {
    if (!decoded_.empty()) return WaitResult::input;
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake.handle(), POLLIN, 0}};
    const int n =
        retryOnInterrupt([&] { return ::poll(fds, 2, timeoutMillis); });
    if (n < 0) {
      status = Status::fromLastError();
      return WaitResult::failed;
    }
    if (fds[1].revents & POLLIN) return WaitResult::woken;
    if (n == 0) return WaitResult::timeout;
    if (fds[0].revents & POLLIN) return WaitResult::input;
    if (fds[0].revents & POLLNVAL) {
      status = Status::fromCode(EBADF);
      return WaitResult::failed;
    }
    status = Status::fromCode(EIO);
    return WaitResult::hangup;
  }

  IoResult read(char* into, std::size_t max) override {
    IoResult result;
    if (markParity_) {
      // Decoding can yield a byte more than was read (a held-back 0xFF
      // settled by an ordinary byte); what does not fit waits for the next
      // read.
      if (decoded_.empty()) {
        if (raw_.size() < max) raw_.resize(max);
        result = readRaw(raw_.data(), max);
        if (result.count == 0) return result;
        decoder_.decode(std::string_view(raw_.data(), result.count), decoded_,
                        errorChar_);
      }
      result.count = std::min(max, decoded_.size());
      decoded_.copy(into, result.count);
      decoded_.erase(0, result.count);
      if (result.count == 0) result.wouldBlock = true;
      return result;
    }
    return readRaw(into, max);
  }

  IoResult write(std::string_view data) override {
    IoResult result;
    const ssize_t n = retryOnInterrupt(
        [&] { return ::write(fd_.get(), data.data(), data.size()); });
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        result.wouldBlock = true;
      } else {
        result.status = Status::fromLastError();
      }
      return result;
    }
    result.count = static_cast<std::size_t>(n);
    return result;
  }

  bool waitWritable(int timeoutMillis) override {
    pollfd entry{fd_.get(), POLLOUT, 0};
    return retryOnInterrupt([&] { return ::poll(&entry, 1, timeoutMillis); }) >
           0;
  }

  std::optional<std::size_t> outputQueued() override {
    int queued = 0;
    if (::ioctl(fd_.get(), TIOCOUTQ, &queued) != 0 || queued < 0) {
      return std::nullopt;
    }
    if (queued > 0) return static_cast<std::size_t>(queued);
#ifdef TIOCSERGETLSR
    // The driver's queue is empty, but a UART may still be shifting out
    // its last character; a line change now would cut it.
    unsigned lsr = 0;
    if (::ioctl(fd_.get(), TIOCSERGETLSR, &lsr) == 0 &&
        (lsr & TIOCSER_TEMT) == 0) {
      return 1;
    }
#endif
    return 0;
  }

 private:
  IoResult readRaw(char* into, std::size_t max) {
    IoResult result;
    const ssize_t n =
        retryOnInterrupt([&] { return ::read(fd_.get(), into, max); });
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        result.wouldBlock = true;
      } else {
        result.status = Status::fromLastError();
      }
      return result;
    }
    if (n == 0) {
      // A terminal that reads end-of-file has been hung up.
      result.status = Status::fromCode(EIO);
      return result;
    }
    result.count = static_cast<std::size_t>(n);
    return result;
  }

  int speedInEffect(const termios& tio) {
    unsigned input = 0;
    unsigned output = 0;
    if (readBaud(fd_.get(), input, output) == 0) {
      // A line whose input runs at another speed than its output has not
      // taken the rate: report the input speed then, so the difference
      // shows.
      const auto in = static_cast<long>(input);
      const auto out = static_cast<long>(output);
      if (in != 0 && std::labs(in - out) * 50 > out)
        return static_cast<int>(in);
      return static_cast<int>(out);
    }
    const speed_t code = ::cfgetospeed(&tio);
    for (const auto& entry : standardRates) {
      if (entry.code == code) return entry.rate;
    }
    return 0;
  }

  std::unique_ptr<UucpLock> lock_;  // given up after the descriptor closes
  UniqueFd fd_;
  DeviceIdentity identity_;
  // The settings before the open; nullopt for a device that is no
  // terminal.
  std::optional<termios> original_;
  bool markParity_ = false;
  char errorChar_ = '?';
  ParityMarkDecoder decoder_;
  std::string raw_;
  std::string decoded_;
};

class PosixPortDriver final : public PortDriver {
 public:
  std::unique_ptr<SerialPort> open(const std::string& name,
                                   Status& status) override {
    return openChecked(name, nullptr, status);
  }

  std::unique_ptr<SerialPort> reopen(const std::string& name,
                                     const DeviceIdentity& previous,
                                     Status& status) override {
    return openChecked(name, &previous, status);
  }

 private:
  // A reconnection may reach the device it had, or a new one that a
  // symbolic link now names; never a pseudo-terminal that hung up (its
  // number now belongs to another terminal, a new login perhaps), never
  // another device under a plain name.
  static bool mayReach(const DeviceIdentity& previous, const struct stat& st,
                       bool throughLink) {
    const auto device = static_cast<std::uint64_t>(st.st_rdev);
    if (previous.pseudoTerminal && device == previous.device) return false;
    if (!throughLink && previous.device != 0 && device != previous.device)
      return false;
    return true;
  }

  std::unique_ptr<SerialPort> openChecked(const std::string& name,
                                          const DeviceIdentity* previous,
                                          Status& status) {
    const std::string path = devicePath(name);
    if (isTerminalMultiplexer(path)) {
      status = Status::withReason(
          ENODEV, path +
                      " is the multiplexer /dev/ptmx, which makes a new "
                      "pseudo-terminal at each open with no device at its "
                      "far end: name the terminal itself");
      return nullptr;
    }
    struct stat linkStat {};
    const bool throughLink =
        ::lstat(path.c_str(), &linkStat) == 0 && S_ISLNK(linkStat.st_mode);
    if (previous) {
      // Look before opening: even an open can disturb a foreign terminal.
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) {
        status = Status::fromLastError();
        return nullptr;
      }
      if (!mayReach(*previous, st, throughLink)) {
        status = Status::fromCode(ENODEV);
        return nullptr;
      }
    }
    auto lock = std::make_unique<UucpLock>();
    if (status = lock->acquire(name, UucpLock::systemDirectory());
        !status.isOk()) {
      return nullptr;
    }
    UniqueFd fd(retryOnInterrupt([&] {
      return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }));
    if (!fd) {
      status = Status::fromLastError();
      return nullptr;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      status = Status::fromLastError();
      return nullptr;
    }
    // The name may have moved between the look and the open.
    if (previous && !mayReach(*previous, st, throughLink)) {
      status = Status::fromCode(ENODEV);
      return nullptr;
    }
    DeviceIdentity identity;
    if (S_ISCHR(st.st_mode)) {
      identity.device = static_cast<std::uint64_t>(st.st_rdev);
      identity.pseudoTerminal = isPseudoTerminal(st, path);
    }
    // Exclusive use, as a serial port has on other systems: the lock keeps
    // out cooperating programs, TIOCEXCL keeps out further opens.
    if (retryOnInterrupt(
            [&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
      status = Status::fromLastError();
      return nullptr;
    }
    // A file that is no terminal has neither; configuring refuses it.
    std::optional<termios> original;
    if (::isatty(fd.get())) {
      if (::ioctl(fd.get(), TIOCEXCL) != 0) {
        status = callFailed("TIOCEXCL");
        return nullptr;
      }
      termios tio{};
      if (::tcgetattr(fd.get(), &tio) != 0) {
        status = callFailed("tcgetattr");
        ::ioctl(fd.get(), TIOCNXCL);
        return nullptr;
      }
      original = tio;
    }
    status = Status::ok();
    return std::make_unique<PosixSerialPort>(std::move(fd), identity, original,
                                             std::move(lock));
  }
};

}  // namespace

PortDriver& systemPortDriver() {
  static PosixPortDriver driver;
  return driver;
}

}  // namespace lorvane::platform
