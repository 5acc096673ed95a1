// Serial ports through the Win32 communications API with overlapped I/O.
//
// The reader waits without spinning and without line events: a one-byte
// overlapped ReadFile with all time-outs zero completes as soon as a byte
// arrives (and costs nothing while the line is idle); the byte is kept and
// handed out first by the next read, which then takes whatever
// ClearCommError reports waiting in cbInQue. WaitCommEvent is not used: a
// driver that cannot report lines (Wine on a pseudo-terminal) fails it with
// line events in the mask and completes it at once, empty, without them.
// Modem lines are polled with GetCommModemStatus where it works.
//
// A write hands the bytes to the driver in one overlapped WriteFile; while
// it is pending the port takes nothing more, which the transmit path sees
// as "would block" and waits for at most its own bound.
#include <windows.h>

#include <algorithm>
#include <optional>
#include <string>

#include "platform/serial.h"
#include "platform/win32/wide.h"

namespace lorvane::platform {

namespace {

// The portable codes are the Win32 ones, so that they pass unchanged.
static_assert(static_cast<BYTE>(StopBits::one) == ONESTOPBIT);
static_assert(static_cast<BYTE>(StopBits::oneAndHalf) == ONE5STOPBITS);
static_assert(static_cast<BYTE>(StopBits::two) == TWOSTOPBITS);
static_assert(static_cast<BYTE>(Parity::none) == NOPARITY);
static_assert(static_cast<BYTE>(Parity::odd) == ODDPARITY);
static_assert(static_cast<BYTE>(Parity::even) == EVENPARITY);
static_assert(static_cast<BYTE>(Parity::mark) == MARKPARITY);
static_assert(static_cast<BYTE>(Parity::space) == SPACEPARITY);
static_assert(static_cast<BYTE>(DataBits::five) == 5 &&
              static_cast<BYTE>(DataBits::eight) == 8);
static_assert(static_cast<DWORD>(ControlLine::setRts) == SETRTS);
static_assert(static_cast<DWORD>(ControlLine::clearRts) == CLRRTS);
static_assert(static_cast<DWORD>(ControlLine::setDtr) == SETDTR);
static_assert(static_cast<DWORD>(ControlLine::clearDtr) == CLRDTR);
static_assert(modemCts == MS_CTS_ON && modemDsr == MS_DSR_ON &&
              modemRing == MS_RING_ON && modemRlsd == MS_RLSD_ON);

constexpr DWORD queueSize = 102400;
constexpr WORD flowLimit = queueSize / 4;
constexpr char xonChar = 0x11;
constexpr char xoffChar = 0x13;

// A failed call, named: "SetCommState: The parameter is incorrect."
Status callFailed(const char* call) {
  const DWORD code = ::GetLastError();
  return Status::withReason(
      static_cast<int>(code),
      std::string(call) + ": " + systemReason(static_cast<int>(code)));
}

// The settings from nothing but `settings`, so that no choice of the
// program that used the port before (fNull dropping NUL bytes,
// fAbortOnError stopping every transfer after a line error,
// fDsrSensitivity discarding bytes while DSR is low, hardware handshakes)
// survives into this open. Only the states of DTR and RTS are kept as the
// driver has them; a handshake on either becomes the plain line.
DCB cleanState(const PortSettings& settings, const DCB& current) {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  dcb.BaudRate = static_cast<DWORD>(settings.baudRate);
  dcb.ByteSize = static_cast<BYTE>(settings.dataBits);
  dcb.Parity = static_cast<BYTE>(settings.parity);
  dcb.StopBits = static_cast<BYTE>(settings.stopBits);
  dcb.fBinary = TRUE;
  dcb.fDtrControl = current.fDtrControl == DTR_CONTROL_DISABLE
                        ? DTR_CONTROL_DISABLE
                        : DTR_CONTROL_ENABLE;
  dcb.fRtsControl = current.fRtsControl == RTS_CONTROL_DISABLE
                        ? RTS_CONTROL_DISABLE
                        : RTS_CONTROL_ENABLE;
  dcb.fOutX = settings.xonXoffOut ? TRUE : FALSE;
  dcb.fInX = settings.xonXoffIn ? TRUE : FALSE;
  // Sending XOFF does not stop our own output, as on POSIX.
  dcb.fTXContinueOnXoff = TRUE;
  dcb.XonChar = xonChar;
  dcb.XoffChar = xoffChar;
  // XOFF goes out when a quarter of the queue is left, XON when it has
  // drained to a quarter.
  dcb.XonLim = flowLimit;
  dcb.XoffLim = flowLimit;
  if (settings.parity != Parity::none) {
    // A byte received with a parity error arrives as the error
    // character.
    dcb.fParity = TRUE;
    dcb.fErrorChar = TRUE;
    dcb.ErrorChar = settings.errorChar;
  }
  return dcb;
}
constexpr DWORD readCompletionMillis = 1000;

bool hangupCode(DWORD code) {
  return code == ERROR_BROKEN_PIPE || code == ERROR_NOT_READY ||
         code == ERROR_OPERATION_ABORTED || code == ERROR_DEVICE_REMOVED ||
         code == ERROR_BAD_COMMAND || code == ERROR_INVALID_HANDLE ||
         code == ERROR_GEN_FAILURE || code == ERROR_FILE_NOT_FOUND;
}

class Win32SerialPort final : public SerialPort {
 public:
  explicit Win32SerialPort(UniqueHandle port)
      : port_(std::move(port)),
        readEvent_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        writeEvent_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  ~Win32SerialPort() override {
    // Bytes the driver still holds for transmission are dropped, as on
    // POSIX, so that closing never waits for a device that takes nothing;
    // pending operations end before their buffers go.
    if (writePending_) ::PurgeComm(port_.get(), PURGE_TXABORT | PURGE_TXCLEAR);
    if (probePending_ || writePending_) ::CancelIoEx(port_.get(), nullptr);
    DWORD bytes = 0;
    if (probePending_)
      ::GetOverlappedResult(port_.get(), &readOverlapped_, &bytes, TRUE);
    if (writePending_)
      ::GetOverlappedResult(port_.get(), &writeOverlapped_, &bytes, TRUE);
    // The next program finds the settings the port had before the open.
    // Nothing can be reported any more: the port goes either way.
    if (original_) ::SetCommState(port_.get(), &*original_);
  }

  bool ready() const { return readEvent_ && writeEvent_; }

  Status configure(const PortSettings& settings) override {
    if (!::SetupComm(port_.get(), queueSize, queueSize))
      return callFailed("SetupComm");
    DCB current{};
    current.DCBlength = sizeof current;
    if (!::GetCommState(port_.get(), &current))
      return callFailed("GetCommState");
    if (!original_) original_ = current;
    DCB dcb = cleanState(settings, current);
    if (!::SetCommState(port_.get(), &dcb)) return callFailed("SetCommState");
    // All zero: a read returns once it has every byte asked for, which
    // the reader keeps to what is waiting (and one byte to wait on).
    COMMTIMEOUTS timeouts{};
    if (!::SetCommTimeouts(port_.get(), &timeouts))
      return callFailed("SetCommTimeouts");
    errorChar_ = settings.errorChar;
    return Status::ok();
  }

  std::optional<PortSettings> settingsInEffect() override {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(port_.get(), &dcb)) return std::nullopt;
    // Values outside the portable ones stay as they are, so that a
    // comparison shows them.
    PortSettings s;
    s.baudRate = static_cast<int>(dcb.BaudRate);
    s.dataBits = static_cast<DataBits>(dcb.ByteSize);
    s.parity = static_cast<Parity>(dcb.Parity);
    s.stopBits = dcb.StopBits == ONESTOPBIT ? StopBits::one
                 : dcb.StopBits == ONE5STOPBITS || dcb.StopBits == TWOSTOPBITS
                     ? StopBits::two
                     : static_cast<StopBits>(dcb.StopBits);
    s.xonXoffOut = dcb.fOutX != 0;
    s.xonXoffIn = dcb.fInX != 0;
    s.errorChar = errorChar_;
    return s;
  }

  Status controlLine(ControlLine line) override {
    if (!::EscapeCommFunction(port_.get(), static_cast<DWORD>(line)))
      return callFailed("EscapeCommFunction");
    return Status::ok();
  }

  std::optional<unsigned> modemStatus() override {
    DWORD status = 0;
    if (!::GetCommModemStatus(port_.get(), &status)) return std::nullopt;
    return static_cast<unsigned>(status);
  }

  WaitResult waitInput(int timeoutMillis, const Wakeup& wake,
                       Status& status) override {
    if (probeHeld_) return WaitResult::input;
    if (!probePending_) {
      DWORD errors = 0;
      COMSTAT comStat{};
      if (!::ClearCommError(port_.get(), &errors, &comStat)) {
        status = Status::fromLastError();
        return WaitResult::hangup;
      }
      if (comStat.cbInQue > 0) return WaitResult::input;
      const auto started = startProbe(status);
      if (started != WaitResult::timeout) return started;
    }
    HANDLE handles[2] = {readEvent_.get(), static_cast<HANDLE>(wake.handle())};
    const DWORD woke = ::WaitForMultipleObjects(
        2, handles, FALSE,
        timeoutMillis < 0 ? INFINITE : static_cast<DWORD>(timeoutMillis));
    if (woke == WAIT_OBJECT_0) return finishProbe(status);
    if (woke == WAIT_OBJECT_0 + 1) return WaitResult::woken;
    if (woke == WAIT_TIMEOUT) return WaitResult::timeout;
    status = Status::fromLastError();
    return WaitResult::failed;
  }

  IoResult read(char* into, std::size_t max) override {
    IoResult result;
    if (max == 0) return result;
    if (probePending_) {
      Status status;
      const auto probe = finishProbe(status, false);
      if (probe == WaitResult::timeout) {
        result.wouldBlock = true;
        return result;
      }
      if (probe == WaitResult::hangup || probe == WaitResult::failed) {
        result.status = status;
        return result;
      }
    }
    if (probeHeld_) {
      into[0] = probe_;
      probeHeld_ = false;
      result.count = 1;
    }
    DWORD errors = 0;
    COMSTAT comStat{};
    if (!::ClearCommError(port_.get(), &errors, &comStat)) {
      if (result.count == 0) result.status = Status::fromLastError();
      return result;
    }
    const DWORD want = static_cast<DWORD>(
        std::min<std::size_t>(comStat.cbInQue, max - result.count));
    if (want > 0) {
      DWORD got = 0;
      readOverlapped_ = OVERLAPPED{};
      readOverlapped_.hEvent = readEvent_.get();
      if (!::ReadFile(port_.get(), into + result.count, want, &got,
                      &readOverlapped_)) {
        const DWORD code = ::GetLastError();
        if (code != ERROR_IO_PENDING) {
          if (result.count == 0)
            result.status = Status::fromCode(static_cast<int>(code));
          return result;
        }
        // The bytes are there; a read that still does not complete is
        // cancelled and counts what it got.
        if (::WaitForSingleObject(readEvent_.get(), readCompletionMillis) !=
            WAIT_OBJECT_0) {
          ::CancelIoEx(port_.get(), &readOverlapped_);
        }
        if (!::GetOverlappedResult(port_.get(), &readOverlapped_, &got, TRUE)) {
          const DWORD failure = ::GetLastError();
          if (failure != ERROR_OPERATION_ABORTED && result.count == 0) {
            result.status = Status::fromCode(static_cast<int>(failure));
            return result;
          }
        }
      }
      result.count += got;
    }
    if (result.count == 0) result.wouldBlock = true;
    return result;
  }

  IoResult write(std::string_view data) override {
    IoResult result;
    if (writePending_ && !finishWrite(0)) {
      result.wouldBlock = true;
      return result;
    }
    if (!writeFailure_.isOk()) {
      result.status = writeFailure_;
      writeFailure_ = Status::ok();
      return result;
    }
    if (data.empty()) return result;
    writeBuffer_.assign(
        data.substr(0, std::min<std::size_t>(data.size(), 1u << 20)));
    writeOverlapped_ = OVERLAPPED{};
    writeOverlapped_.hEvent = writeEvent_.get();
    DWORD written = 0;
    if (::WriteFile(port_.get(), writeBuffer_.data(),
                    static_cast<DWORD>(writeBuffer_.size()), &written,
                    &writeOverlapped_)) {
      result.count = written;
      return result;
    }
    const DWORD code = ::GetLastError();
    if (code != ERROR_IO_PENDING) {
      result.status = Status::fromCode(static_cast<int>(code));
      return result;
    }
    // The driver has the bytes and sends them as the line allows.
    writePending_ = true;
    result.count = writeBuffer_.size();
    return result;
  }

  bool waitWritable(int timeoutMillis) override {
    return !writePending_ ||
           finishWrite(timeoutMillis < 0 ? INFINITE
                                         : static_cast<DWORD>(timeoutMillis));
  }

  std::optional<std::size_t> outputQueued() override {
    if (writePending_ && !finishWrite(0)) return writeBuffer_.size();
    return 0;
  }

 private:
  // Starts the one-byte read that waits for the next byte. Returns input
  // when it completed at once, timeout while it is pending.
  WaitResult startProbe(Status& status) {
    readOverlapped_ = OVERLAPPED{};
    readOverlapped_.hEvent = readEvent_.get();
    DWORD got = 0;
    if (::ReadFile(port_.get(), &probe_, 1, &got, &readOverlapped_)) {
      probeHeld_ = got == 1;
      return probeHeld_ ? WaitResult::input : WaitResult::timeout;
    }
    const DWORD code = ::GetLastError();
    if (code == ERROR_IO_PENDING) {
      probePending_ = true;
      return WaitResult::timeout;
    }
    status = Status::fromCode(static_cast<int>(code));
    return hangupCode(code) ? WaitResult::hangup : WaitResult::failed;
  }

  // Collects the one-byte read; timeout while it is still pending.
  WaitResult finishProbe(Status& status, bool waited = true) {
    (void)waited;
    DWORD got = 0;
    if (!::GetOverlappedResult(port_.get(), &readOverlapped_, &got, FALSE)) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_IO_INCOMPLETE) return WaitResult::timeout;
      probePending_ = false;
      status = Status::fromCode(static_cast<int>(code));
      return hangupCode(code) ? WaitResult::hangup : WaitResult::failed;
    }
    probePending_ = false;
    probeHeld_ = got == 1;
    return probeHeld_ ? WaitResult::input : WaitResult::timeout;
  }

  bool finishWrite(DWORD timeoutMillis) {
    if (::WaitForSingleObject(writeEvent_.get(), timeoutMillis) !=
        WAIT_OBJECT_0) {
      return false;
    }
    DWORD written = 0;
    if (!::GetOverlappedResult(port_.get(), &writeOverlapped_, &written,
                               FALSE)) {
      writeFailure_ = Status::fromLastError();
    }
    writePending_ = false;
    return true;
  }

  UniqueHandle port_;
  UniqueHandle readEvent_;
  UniqueHandle writeEvent_;
  OVERLAPPED readOverlapped_{};
  OVERLAPPED writeOverlapped_{};
  char probe_ = 0;
  bool probePending_ = false;
  bool probeHeld_ = false;
  std::string writeBuffer_;
  bool writePending_ = false;
  Status writeFailure_;
  std::optional<DCB> original_;  // as the port was before the first configure
  char errorChar_ = '?';
};

UniqueHandle openDevice(const std::wstring& name) {
  return UniqueHandle(::CreateFileW(
      name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr));
}

class Win32PortDriver final : public PortDriver {
 public:
  std::unique_ptr<SerialPort> open(const std::string& name,
                                   Status& status) override {
    // The name as given first, then in the device namespace, which names
    // such as COM10 need.
    const std::wstring wide = toWide(name);
    UniqueHandle port = openDevice(wide);
    if (!port) {
      if (wide.rfind(L"\\\\.\\", 0) != 0) port = openDevice(L"\\\\.\\" + wide);
      if (!port) {
        status = Status::fromLastError();
        return nullptr;
      }
    }
    // Only a character device: bytes must never go into a file named as
    // a port.
    if (::GetFileType(port.get()) != FILE_TYPE_CHAR) {
      status = Status::fromCode(errc::notATerminal);
      return nullptr;
    }
    auto serial = std::make_unique<Win32SerialPort>(std::move(port));
    if (!serial->ready()) {
      status = Status::fromLastError();
      return nullptr;
    }
    status = Status::ok();
    return serial;
  }
};

}  // namespace

PortDriver& systemPortDriver() {
  static Win32PortDriver driver;
  return driver;
}

}  // namespace lorvane::platform
