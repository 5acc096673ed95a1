#include "server/port_channel.h"

#include <algorithm>
#include <utility>

#include "platform/clock.h"
#include "server/error_report.h"
#include "spool/line_time.h"

namespace lorvane {

namespace {

// The channel whose open is in progress. Taking it is one atomic step, so
// the main thread's open and the reader's reconnection never overlap.
std::atomic<PortChannel*> openGuard{nullptr};

class GuardHold {
 public:
  explicit GuardHold(PortChannel* channel) {
    PortChannel* expected = nullptr;
    held_ = openGuard.compare_exchange_strong(expected, channel);
  }
  ~GuardHold() {
    if (held_) openGuard.store(nullptr);
  }
  GuardHold(const GuardHold&) = delete;
  GuardHold& operator=(const GuardHold&) = delete;
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

constexpr int writeWaitMillis = 1000;
// What a drain allows beyond the time the queued bytes need on the line.
constexpr std::int64_t drainMarginMillis = 2000;

// Milliseconds that `bytes` need on the line at the given settings; an
// open whose settings mean nothing counts as 9600 baud, 8N1.
std::int64_t lineMillis(std::size_t bytes, const OpenParameters& p) {
  LineFraming framing = lineFramingOf(p);
  if (framing.baudRate <= 0) framing = LineFraming{.baudRate = 9600};
  return lineTimeMillis(bytes, framing);
}

}  // namespace

std::string settingNotTaken(const platform::PortSettings& asked,
                            const platform::PortSettings& inEffect,
                            bool compareFraming) {
  auto differs = [](std::string_view what, int want, int got) {
    return std::string(what) + " " + std::to_string(want) +
           " not taken by the driver (it has " + std::to_string(got) + ")";
  };
  const long want = asked.baudRate;
  const long got = inEffect.baudRate;
  if (got > 0 && (got > want ? got - want : want - got) * 50 > want) {
    return differs("baud rate", asked.baudRate, inEffect.baudRate);
  }
  if (!compareFraming) return {};
  if (asked.dataBits != inEffect.dataBits) {
    return differs("data bits", static_cast<int>(asked.dataBits),
                   static_cast<int>(inEffect.dataBits));
  }
  // One and a half stop bits read back as two.
  const auto stop = asked.stopBits == platform::StopBits::one
                        ? platform::StopBits::one
                        : platform::StopBits::two;
  if (stop != inEffect.stopBits) {
    return differs("stop bits", static_cast<int>(asked.stopBits),
                   static_cast<int>(inEffect.stopBits));
  }
  if (asked.parity != inEffect.parity) {
    return differs("parity", static_cast<int>(asked.parity),
                   static_cast<int>(inEffect.parity));
  }
  return {};
}

// HandOver ------------------------------------------------------------------

std::uint64_t HandOver::post(Notice notice) {
  std::uint64_t sequence = 0;
  {
    std::lock_guard lock(mutex_);
    sequence = ++posted_;
    notice.sequence = sequence;
    queue_.push_back(std::move(notice));
  }
  mainWakeup_.signal();
  return sequence;
}

bool HandOver::waitForRoom(std::size_t bound, int timeoutMillis,
                           const std::atomic<bool>& stop) {
  std::unique_lock lock(mutex_);
  return handled_.wait_for(lock, std::chrono::milliseconds(timeoutMillis), [&] {
    return posted_ - acknowledged_ < bound || stop.load();
  }) && posted_ - acknowledged_ < bound;
}

bool HandOver::takeNext(Notice& notice) {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return false;
  notice = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

void HandOver::acknowledge(std::uint64_t sequence) {
  {
    std::lock_guard lock(mutex_);
    acknowledged_ = std::max(acknowledged_, sequence);
  }
  handled_.notify_all();
}

void HandOver::cancelWaits() {
  // Taking the lock orders the stop flag before the waiter's next look.
  { std::lock_guard lock(mutex_); }
  handled_.notify_all();
}

std::size_t HandOver::pending() {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

// PortChannel ---------------------------------------------------------------

PortChannel::PortChannel(platform::PortDriver& driver,
                         platform::Wakeup& mainWakeup)
    : handOver(mainWakeup), driver_(driver) {}

PortChannel::~PortChannel() { closePort(); }

std::optional<platform::PortSettings> PortChannel::settings(
    std::string& refused) const {
  auto s = portSettingsOf(parameters, refused);
  if (s) s->errorChar = errorChar;
  return s;
}

std::shared_ptr<platform::SerialPort> PortChannel::openDevice(
    const std::string& name, const platform::PortSettings& settings,
    const platform::DeviceIdentity* previous, std::string& text) {
  platform::Status status;
  std::shared_ptr<platform::SerialPort> port =
      previous ? driver_.reopen(name, *previous, status)
               : driver_.open(name, status);
  if (!port) {
    text = composeErrorText(opOpen, status.reason());
    return nullptr;
  }
  // Queue sizes need no step here: the reader drains the driver's queue as
  // fast as bytes arrive.
  status = port->configure(settings);
  if (!status.isOk()) {
    text = composeErrorText(opSetCommState, status.reason());
    return nullptr;
  }
  // Some drivers take a setting without a word and use another (USB
  // adapters without 5 or 6 data bits or mark and space parity, rates
  // rounded to what their clock divides): the line would then carry
  // garbage. Such an open fails like a refused setting.
  if (const auto inEffect = port->settingsInEffect()) {
    const std::string missing =
        settingNotTaken(settings, *inEffect, !port->identity().pseudoTerminal);
    if (!missing.empty()) {
      text = composeErrorText(opSetCommState, missing);
      return nullptr;
    }
  }
  return port;
}

bool PortChannel::openPort() {
  GuardHold guard(this);
  if (!guard.held()) return false;

  // Whatever was open goes first, so that a failure leaves no port open and
  // no reader running.
  const bool reopen = autoReopen.load();
  closePort();
  autoReopen = reopen;

  {
    // A new open starts with the lines as the driver has them.
    std::lock_guard lock(portMutex_);
    rtsCommand_.reset();
    dtrCommand_.reset();
  }
  platform::Status status;
  auto wake = Reader::makeWakeup(status);
  if (!wake) {
    // A reader without a wake-up could never be stopped.
    errorText = composeErrorText(opCreateEvent, status.reason());
    return false;
  }
  // Settings that mean nothing are refused before the device is touched:
  // even an open can change its lines.
  std::string refused;
  const auto checked = settings(refused);
  if (!checked) {
    errorText = composeErrorText(
        opSetCommState,
        refused + ": " +
            platform::systemReason(platform::errc::invalidArgument));
    return false;
  }
  const platform::PortSettings& s = *checked;
  std::string text;
  auto port = openDevice(parameters.portName, s, nullptr, text);
  if (!port) {
    errorText = text;
    return false;
  }
  installPort(port);
  running = true;
  autoReopen = true;
  reader_ = Reader::start(*this, std::move(port), std::move(wake), s,
                          parameters.portName, epoch_.load(), status);
  if (!reader_) {
    // A port that nothing reads would lose everything the device sends.
    running = false;
    autoReopen = false;
    installPort(nullptr);
    errorText = composeErrorText(opCreateEvent, status.reason());
    return false;
  }
  errorText.clear();
  return true;
}

std::shared_ptr<platform::SerialPort> PortChannel::reopenDevice(
    const std::string& name, const platform::PortSettings& settings,
    const platform::DeviceIdentity& previous, std::string& text) {
  GuardHold guard(this);
  if (!guard.held()) {
    text.clear();
    return nullptr;
  }
  return openDevice(name, settings, &previous, text);
}

void PortChannel::restoreLines(platform::SerialPort& port) {
  std::lock_guard lock(portMutex_);
  // A driver that refuses a line refused it at the command already, and
  // its client was told then.
  if (rtsCommand_) static_cast<void>(port.controlLine(*rtsCommand_));
  if (dtrCommand_) static_cast<void>(port.controlLine(*dtrCommand_));
}

void PortChannel::installPort(std::shared_ptr<platform::SerialPort> port) {
  std::lock_guard lock(portMutex_);
  port_ = std::move(port);
  ++portGeneration_;
}

std::shared_ptr<platform::SerialPort> PortChannel::followPort() {
  std::shared_ptr<platform::SerialPort> port;
  std::uint64_t generation = 0;
  {
    // Under one lock, so that the port and its generation belong together.
    std::lock_guard lock(portMutex_);
    port = port_;
    generation = portGeneration_;
  }
  if (generation != writtenGeneration_) {
    // The port written to failed under the reader, which let it go: what
    // its driver still held for the device went with it. A new port starts
    // without a failure.
    lostOutput_ += std::exchange(driverHeld_, 0);
    writtenGeneration_ = generation;
    writeFailing_ = false;
  }
  return port;
}

void PortChannel::forgetDriverHeld() {
  std::lock_guard lock(portMutex_);
  writtenGeneration_ = portGeneration_;
  driverHeld_ = 0;
}

std::size_t PortChannel::takeLostOutput() {
  followPort();
  return std::exchange(lostOutput_, 0);
}

std::shared_ptr<platform::SerialPort> PortChannel::currentPort() {
  std::lock_guard lock(portMutex_);
  return port_;
}

void PortChannel::stopReader() {
  running = false;
  autoReopen = false;
  if (reader_) {
    reader_->stop();
    reader_.reset();
  }
}

void PortChannel::closePort(int drainMillis) {
  stopReader();
  ++epoch_;
  auto port = currentPort();
  if (port && drainMillis > 0) {
    // Give the device up to one write time-out to take what is still
    // queued, in our buffer and in the driver's, so that data followed by
    // "@CLOSE@@@@" is not cut off.
    const std::int64_t deadline = platform::monotonicMillis() + drainMillis;
    while (queuedOutput() > 0 || port->outputQueued().value_or(0) > 0) {
      if (!writeQueued(0)) break;
      const std::int64_t left = deadline - platform::monotonicMillis();
      if (left <= 0) break;
      if (queuedOutput() > 0) {
        port->waitWritable(static_cast<int>(std::min<std::int64_t>(left, 10)));
      } else {
        platform::sleepMillis(
            static_cast<int>(std::min<std::int64_t>(left, 2)));
      }
    }
  }
  installPort(nullptr);
  // Whoever closes the port counts what is still queued as dropped.
  forgetDriverHeld();
  txBuffer_.clear();
  txSent_ = 0;
  drain_.reset();
  writeFailing_ = false;
}

std::string PortChannel::controlLine(platform::ControlLine line) {
  std::shared_ptr<platform::SerialPort> port;
  {
    std::lock_guard lock(portMutex_);
    if (line == platform::ControlLine::setRts ||
        line == platform::ControlLine::clearRts) {
      rtsCommand_ = line;
    } else {
      dtrCommand_ = line;
    }
    port = port_;
  }
  if (!port) return {};
  const auto status = port->controlLine(line);
  if (status.isOk()) return {};
  return composeErrorText(opEscapeCommFunction, status.reason());
}

std::size_t PortChannel::outputPending() {
  auto port = followPort();
  if (!port) return queuedOutput();
  // The holdings of a port whose writes fail were counted as lost at the
  // failure.
  if (writeFailing_) return queuedOutput();
  // A driver that cannot say (its device has just gone) keeps the last
  // figure: those bytes are counted as lost once the reader lets the port
  // go.
  if (const auto held = port->outputQueued()) driverHeld_ = *held;
  return queuedOutput() + driverHeld_;
}

void PortChannel::beginDrain() {
  drain_ = Drain{platform::monotonicMillis(), outputPending(), 0};
}

std::int64_t PortChannel::stallMillis() const {
  return lineMillis(driverBufferBytes, parameters) + drainMarginMillis;
}

void PortChannel::cutDrain(int millis) {
  if (!drain_) beginDrain();
  const std::int64_t at = platform::monotonicMillis() + millis;
  if (drain_->cutAt == 0 || at < drain_->cutAt) drain_->cutAt = at;
}

bool PortChannel::drainStep() {
  if (!drain_) return true;
  auto port = currentPort();
  if (!port) {
    drain_.reset();
    return true;
  }
  if (queuedOutput() > 0 && !writeQueued(0)) {
    // The failure stays in errorText for the caller to report.
    drain_.reset();
    return true;
  }
  // A port whose writes fail takes nothing: as good as away.
  if (writeFailing_) {
    drain_.reset();
    return true;
  }
  const std::size_t pending = outputPending();
  const std::int64_t now = platform::monotonicMillis();
  if (pending == 0) {
    drain_.reset();
    return true;
  }
  if (pending < drain_->lastPending) {
    drain_->lastProgress = now;
  }
  drain_->lastPending = pending;
  // Measured from the last byte the device took, not from the amount still
  // queued: a device that takes nothing is stalled after the same time
  // however much waits for it.
  const bool stalled = now - drain_->lastProgress > stallMillis();
  const bool cut = drain_->cutAt != 0 && now >= drain_->cutAt;
  if (stalled || cut) {
    drain_.reset();
    return true;
  }
  return false;
}

std::size_t PortChannel::dropOutput() {
  const std::size_t dropped = queuedOutput();
  txBuffer_.clear();
  txSent_ = 0;
  return dropped;
}

std::optional<unsigned> PortChannel::modemStatus() {
  auto port = currentPort();
  if (!port) return std::nullopt;
  return port->modemStatus();
}

bool PortChannel::writeQueued(std::int64_t deadline) {
  auto port = followPort();
  if (!port) {
    // While the reader reconnects the data waits for the port; with the
    // port closed there is nothing it could wait for.
    if (!autoReopen) {
      txBuffer_.clear();
      txSent_ = 0;
    }
    return true;
  }
  while (queuedOutput() > 0) {
    const auto result =
        port->write(std::string_view(txBuffer_).substr(txSent_));
    if (!result.isOk()) {
      // What the write did not deliver stays queued, in order, for the
      // port to come back (the reader reconnects a device that vanished);
      // what the driver held for the failed port is counted as lost. The
      // failure is told once, not at every retry.
      if (writeFailing_) return true;
      writeFailing_ = true;
      lostOutput_ += std::exchange(driverHeld_, 0);
      errorText = composeErrorText(opWrite, result.status.reason());
      return false;
    }
    writeFailing_ = false;
    txSent_ += result.count;
    if (result.count > 0) continue;
    const std::int64_t left = deadline - platform::monotonicMillis();
    if (left <= 0) break;
    port->waitWritable(static_cast<int>(left));
  }
  if (const auto held = port->outputQueued()) driverHeld_ = *held;
  if (txSent_ == txBuffer_.size()) {
    txBuffer_.clear();
    txSent_ = 0;
  } else if (txSent_ > (1u << 20) && txSent_ > txBuffer_.size() / 2) {
    txBuffer_.erase(0, txSent_);
    txSent_ = 0;
  }
  return true;
}

bool PortChannel::writePort(std::string_view data) {
  txBuffer_.append(data);
  const std::int64_t deadline =
      transmitDeadline_ != 0 ? transmitDeadline_
                             : platform::monotonicMillis() + writeWaitMillis;
  const bool ok = writeQueued(deadline);
  if (ok) errorText.clear();
  return ok;
}

void PortChannel::beginTransmitWindow(int millis) {
  transmitDeadline_ = platform::monotonicMillis() + millis;
}

void PortChannel::endTransmitWindow() { transmitDeadline_ = 0; }

bool PortChannel::flushOutput() {
  if (queuedOutput() == 0) return true;
  return writeQueued(0);
}

}  // namespace lorvane
