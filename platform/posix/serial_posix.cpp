// Serial ports through termios. This file isolates everything the server
// needs of a terminal device: exclusive opening (flock, TIOCEXCL and the
// UUCP lock file that other serial programs honour), raw mode with the
// requested framing, parity and flow control, the modem lines, and
// non-blocking transfer with waits that a wake-up descriptor can cut short.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/sysmacros.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "platform/parity_marks.h"
#include "platform/posix/eintr.h"
#include "platform/posix/unique_fd.h"
#include "platform/registry.h"
#include "platform/serial.h"

namespace lorvane::platform {

#ifdef __linux__
int setArbitraryBaud(int fd, unsigned rate);
int readBaud(int fd, unsigned& input, unsigned& output);
std::unique_ptr<LineWaiter> makeLineWaiter(int fd);
#endif

namespace {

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

// Pseudo-terminals have device numbers of their own (Linux: majors 136 to
// 143); elsewhere their slaves live under /dev/pts.
bool isPseudoTerminal(const struct stat& st, const std::string& path) {
#ifdef __linux__
  const unsigned major = ::major(st.st_rdev);
  if (major >= 136 && major <= 143) return true;
#else
  (void)st;
#endif
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return false;
  const bool pts = std::string_view(real).starts_with("/dev/pts/");
  std::free(real);
  return pts;
}

// The device file a port name means: a name without a slash is a device
// under /dev, never a file in the working directory.
std::string devicePath(const std::string& name) {
  if (!name.empty() && name.find('/') == std::string::npos)
    return "/dev/" + name;
  return name;
}

// The UUCP lock file that minicom, ser2net and lockdev use: LCK..NAME in
// the system's lock directory, holding the owner's process id as ten ASCII
// digits and a line end. A file naming a live process other than this one
// refuses the port; one naming a dead process is stale and removed. The
// file lives as long as the object.
class UucpLock {
 public:
  UucpLock() = default;
  ~UucpLock() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  UucpLock(const UucpLock&) = delete;
  UucpLock& operator=(const UucpLock&) = delete;

  // Takes the lock for the port `name`. A directory the user may not write
  // is no refusal: the port is used without a lock and `note` says so.
  Status acquire(const std::string& name) {
    const std::string base = name.substr(name.find_last_of('/') + 1);
    if (base.empty()) return Status::ok();
    const std::string dir = lockDirectory();
    const std::string path = dir + "/LCK.." + base;
    const int self = static_cast<int>(::getpid());
    char content[16];
    std::snprintf(content, sizeof content, "%10d\n", self);
    const std::string temporary = dir + "/LTMP." + std::to_string(self);
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (const auto owner = lockOwner(path)) {
        if (*owner == self) {
          // Left by an earlier port of this server: ours already.
          path_ = path;
          return Status::ok();
        }
        if (processExists(*owner)) {
          return Status::withReason(EBUSY, "locked by process " +
                                               std::to_string(*owner) + " (" +
                                               path + ")");
        }
        // Stale: its owner is gone.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
          return proceedWithout(dir, Status::fromLastError());
        }
      }
      UniqueFd fd(retryOnInterrupt([&] {
        return ::open(temporary.c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                      0644);
      }));
      if (!fd) return proceedWithout(dir, Status::fromLastError());
      const auto length = std::char_traits<char>::length(content);
      const bool written = retryOnInterrupt([&] {
                             return ::write(fd.get(), content, length);
                           }) == static_cast<ssize_t>(length);
      fd.reset();
      // link() never replaces: of two programs racing for the port, one
      // wins and the other sees its file.
      const int linked = written ? ::link(temporary.c_str(), path.c_str()) : -1;
      const int linkError = errno;
      ::unlink(temporary.c_str());
      if (linked == 0) {
        path_ = path;
        return Status::ok();
      }
      if (!written) return proceedWithout(dir, Status::fromCode(EIO));
      if (linkError != EEXIST) {
        return proceedWithout(dir, Status::fromCode(linkError));
      }
    }
    return Status::withReason(EBUSY, "cannot take the lock " + path);
  }

  const std::string& note() const { return note_; }

 private:
  static std::string lockDirectory() {
    struct stat st {};
    if (::stat("/run/lock", &st) == 0 && S_ISDIR(st.st_mode))
      return "/run/lock";
    return "/var/lock";
  }

  // The process id a lock file names: ASCII as written by current tools,
  // or a binary int as very old ones did. Nullopt when there is no file.
  static std::optional<int> lockOwner(const std::string& path) {
    UniqueFd fd(retryOnInterrupt([&] {
      return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    }));
    if (!fd) {
      if (errno == ENOENT) return std::nullopt;
      return 0;  // unreadable: treat as stale, removing it decides
    }
    char buffer[32] = {};
    const ssize_t n = retryOnInterrupt(
        [&] { return ::read(fd.get(), buffer, sizeof buffer - 1); });
    if (n == static_cast<ssize_t>(sizeof(int))) {
      int binary = 0;
      std::memcpy(&binary, buffer, sizeof binary);
      if (binary > 0) return binary;
    }
    return n > 0 ? std::atoi(buffer) : 0;
  }

  Status proceedWithout(const std::string& dir, const Status& why) {
    note_ = "no UUCP lock file taken in " + dir + " (" + why.reason() +
            "); the port is used without one";
    return Status::ok();
  }

  std::string path_;
  std::string note_;
};

class PosixSerialPort final : public SerialPort {
 public:
  PosixSerialPort(UniqueFd fd, DeviceIdentity identity,
                  std::unique_ptr<UucpLock> lock)
      : lock_(std::move(lock)), fd_(std::move(fd)), identity_(identity) {}

  ~PosixSerialPort() override {
    // Closing a terminal waits until its output has drained; a device that
    // never takes it would hold the server for good. Only what is still
    // queued is dropped: on a pseudo-terminal a flush would also discard
    // what the far end has not read yet, which a close must keep.
    if (outputQueued() > 0) ::tcflush(fd_.get(), TCOFLUSH);
    // A pseudo-terminal keeps the exclusive mode while its master lives:
    // without this the next open by anyone but root would be refused.
    ::ioctl(fd_.get(), TIOCNXCL);
  }

  Status configure(const PortSettings& settings) override {
    if (!::isatty(fd_.get())) return Status::fromCode(ENOTTY);
    termios tio{};
    if (::tcgetattr(fd_.get(), &tio) != 0) return Status::fromLastError();

    const int byteSize = settings.byteSize & 0xFF;
    const int stopBits = settings.stopBits & 0xFF;
    const int parity = settings.parity & 0xFF;
    tcflag_t size = 0;
    switch (byteSize) {
      case 5:
        size = CS5;
        break;
      case 6:
        size = CS6;
        break;
      case 7:
        size = CS7;
        break;
      case 8:
        size = CS8;
        break;
      default:
        return Status::fromCode(EINVAL);
    }
    tcflag_t stop = 0;
    switch (stopBits) {
      case 0:
        break;
      // A UART sends one and a half stop bits for "two" with 5 data bits;
      // with other sizes the driver cannot express it.
      case 1:
        if (byteSize != 5) return Status::fromCode(EINVAL);
        stop = CSTOPB;
        break;
      case 2:
        stop = CSTOPB;
        break;
      default:
        return Status::fromCode(EINVAL);
    }
    tcflag_t parityFlags = 0;
    switch (parity) {
      case 0:
        break;
      case 1:
        parityFlags = PARENB | PARODD;
        break;
      case 2:
        parityFlags = PARENB;
        break;
#ifdef CMSPAR
      case 3:
        parityFlags = PARENB | PARODD | CMSPAR;
        break;
      case 4:
        parityFlags = PARENB | CMSPAR;
        break;
#endif
      default:
        return Status::fromCode(EINVAL);
    }
    if (settings.baudRate <= 0) return Status::fromCode(EINVAL);

    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP |
                                          INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                          IXANY | INPCK | IGNPAR);
#ifdef IUCLC
    tio.c_iflag &= ~static_cast<tcflag_t>(IUCLC);
#endif
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &=
        ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tcflag_t cleared = CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS;
#ifdef CMSPAR
    cleared |= CMSPAR;
#endif
    // An input speed left by an earlier open at a non-standard rate would
    // otherwise survive: with no input speed of its own the line runs both
    // directions at the output speed.
#ifdef CIBAUD
    cleared |= CIBAUD;
#endif
    tio.c_cflag &= ~cleared;
    if (identity_.pseudoTerminal) {
      // A pseudo-terminal has no framing or parity: the kernel drops such
      // flags, and the C library then fails the next change of settings
      // as invalid. Bytes pass as they are; marking stays on below so that
      // a 0xFF still arrives as one.
      tio.c_cflag |= CS8 | CLOCAL | CREAD;
    } else {
      tio.c_cflag |= size | stop | parityFlags | CLOCAL | CREAD;
    }
    if (parity != 0) tio.c_iflag |= INPCK | PARMRK;
    if (settings.xonXoffOut & 1) tio.c_iflag |= IXON;
    if (settings.xonXoffIn & 1) tio.c_iflag |= IXOFF;
    // With VMIN 1 a non-blocking read of an empty queue says EAGAIN, so that
    // a read of zero bytes can only mean a hang-up.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;

    bool standard = false;
    for (const auto& entry : standardRates) {
      if (entry.rate == settings.baudRate) {
        ::cfsetispeed(&tio, entry.code);
        ::cfsetospeed(&tio, entry.code);
        standard = true;
      }
    }
    if (!standard) {
      ::cfsetispeed(&tio, B38400);
      ::cfsetospeed(&tio, B38400);
    }
    if (::tcsetattr(fd_.get(), TCSANOW, &tio) != 0)
      return Status::fromLastError();
    if (!standard) {
#ifdef __linux__
      if (int rc = setArbitraryBaud(fd_.get(),
                                    static_cast<unsigned>(settings.baudRate));
          rc != 0) {
        return Status::fromCode(rc);
      }
#else
      return Status::fromCode(EINVAL);
#endif
    }
    markParity_ = parity != 0;
    errorChar_ = settings.errorChar;
    decoder_ = ParityMarkDecoder();
    decoded_.clear();
    return Status::ok();
  }

  std::optional<PortSettings> settingsInEffect() override {
    termios tio{};
    if (::tcgetattr(fd_.get(), &tio) != 0) return std::nullopt;
    PortSettings s;
    switch (tio.c_cflag & CSIZE) {
      case CS5:
        s.byteSize = 5;
        break;
      case CS6:
        s.byteSize = 6;
        break;
      case CS7:
        s.byteSize = 7;
        break;
      default:
        s.byteSize = 8;
        break;
    }
    s.stopBits = (tio.c_cflag & CSTOPB) ? 2 : 0;
    if (tio.c_cflag & PARENB) {
      const bool odd = (tio.c_cflag & PARODD) != 0;
#ifdef CMSPAR
      if (tio.c_cflag & CMSPAR) {
        s.parity = odd ? 3 : 4;
      } else {
        s.parity = odd ? 1 : 2;
      }
#else
      s.parity = odd ? 1 : 2;
#endif
    }
    s.xonXoffOut = (tio.c_iflag & IXON) ? 1 : 0;
    s.xonXoffIn = (tio.c_iflag & IXOFF) ? 1 : 0;
    s.baudRate = speedInEffect(tio);
    return s;
  }

  DeviceIdentity identity() const override { return identity_; }
  std::string openNote() const override {
    return lock_ ? lock_->note() : std::string();
  }

  Status controlLine(ControlLine line) override {
    int bits = 0;
    unsigned long request = 0;
    switch (line) {
      case ControlLine::setRts:
        bits = TIOCM_RTS;
        request = TIOCMBIS;
        break;
      case ControlLine::clearRts:
        bits = TIOCM_RTS;
        request = TIOCMBIC;
        break;
      case ControlLine::setDtr:
        bits = TIOCM_DTR;
        request = TIOCMBIS;
        break;
      case ControlLine::clearDtr:
        bits = TIOCM_DTR;
        request = TIOCMBIC;
        break;
    }
    if (::ioctl(fd_.get(), request, &bits) != 0) return Status::fromLastError();
    return Status::ok();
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
#ifdef __linux__
    return makeLineWaiter(fd_.get());
#else
    return nullptr;
#endif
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

  std::size_t outputQueued() override {
    int queued = 0;
    if (::ioctl(fd_.get(), TIOCOUTQ, &queued) != 0 || queued < 0) return 0;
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
#ifdef __linux__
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
#endif
    const speed_t code = ::cfgetospeed(&tio);
    for (const auto& entry : standardRates) {
      if (entry.code == code) return entry.rate;
    }
    return 0;
  }

  std::unique_ptr<UucpLock> lock_;  // given up after the descriptor closes
  UniqueFd fd_;
  DeviceIdentity identity_;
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
    if (status = lock->acquire(name); !status.isOk()) return nullptr;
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
    ::ioctl(fd.get(), TIOCEXCL);
    status = Status::ok();
    return std::make_unique<PosixSerialPort>(std::move(fd), identity,
                                             std::move(lock));
  }
};

}  // namespace

PortDriver& systemPortDriver() {
  static PosixPortDriver driver;
  return driver;
}

}  // namespace lorvane::platform
