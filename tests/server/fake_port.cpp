/*
 * An in-memory serial port and its driver. FakePortDriver keeps all device state under one mutex,
 * and each FakePort opened from it reads and changes that state. Tests play the device through the
 * driver's methods: fed input comes back from read(), and writes go to written() and the event log
 * unless a write budget or failure status intervenes. Modem changes bump a counter that
 * FakeLineWaiter sleeps on. ReaderInside counts the threads inside waitInput and read and keeps
 * the highest count seen.
 */
#include "tests/server/fake_port.h"

#include <chrono>
#include <thread>

#include "platform/clock.h"

namespace lorvane::test {

namespace {

// Scoped guard: it raises the shared count on entry, lowers it on exit, and records the peak in
// `max`.
class ReaderInside {
 public:
  ReaderInside(std::atomic<int>& inside, std::atomic<int>& max)
      : inside_(inside) {
    const int now = ++inside_;
    int seen = max.load();
    // compare_exchange_weak reloads `seen` on failure, so the loop ends once `max` holds `now` or
    // a larger value stored by another thread. For example, with two readers inside, now is 2 and
    // a max of 1 becomes 2.
    while (now > seen && !max.compare_exchange_weak(seen, now)) {
    }
  }
  ~ReaderInside() { --inside_; }
  ReaderInside(const ReaderInside&) = delete;
  ReaderInside& operator=(const ReaderInside&) = delete;

 private:
  std::atomic<int>& inside_;
};

}  // namespace

class FakeLineWaiter final : public platform::LineWaiter {
 public:
  explicit FakeLineWaiter(FakePortDriver& driver) : d_(driver) {
    std::lock_guard lock(d_.mutex_);
    // Starting from the current count means only transitions after creation can wake wait().
    seen_ = d_.modemTransitions_;
  }
  platform::LineWaitResult wait() override {
    std::unique_lock lock(d_.mutex_);
    if (!d_.supportsLineWaits) return platform::LineWaitResult::unsupported;
    inside_ = true;
    // Sleeps until stop() is called or the transition count has moved past the last value this
    // waiter saw.
    d_.modemChanged_.wait(
        lock, [&] { return stopped_ || d_.modemTransitions_ != seen_; });
    inside_ = false;
    // Wakes a stop() that is blocked until inside_ clears.
    d_.modemChanged_.notify_all();
    if (stopped_) return platform::LineWaitResult::stopped;
    seen_ = d_.modemTransitions_;
    return platform::LineWaitResult::changed;
  }
  void stop() override {
    std::unique_lock lock(d_.mutex_);
    stopped_ = true;
    d_.modemChanged_.notify_all();
    // stop() returns only after any wait in progress has left, so the waiter can be destroyed
    // right after stop().
    d_.modemChanged_.wait(lock, [&] { return !inside_; });
  }

 private:
  FakePortDriver& d_;
  std::uint64_t seen_ = 0;  // under the driver's mutex, as the rest
  bool inside_ = false;
  bool stopped_ = false;
};

class FakePort final : public platform::SerialPort {
 public:
  explicit FakePort(FakePortDriver& driver) : d_(driver) { ++d_.portsAlive_; }
  ~FakePort() override { --d_.portsAlive_; }

  platform::Status configure(const platform::PortSettings& settings) override {
    std::lock_guard lock(d_.mutex_);
    d_.settings_ = settings;
    return d_.configureResult;
  }
  std::optional<platform::PortSettings> settingsInEffect() override {
    std::lock_guard lock(d_.mutex_);
    platform::PortSettings s = d_.settings_;
    // The fake reports one-and-a-half stop bits back as two; alterSettings then sees that value.
    if (s.stopBits == platform::StopBits::oneAndHalf)
      s.stopBits = platform::StopBits::two;
    if (d_.alterSettings) d_.alterSettings(s);
    return s;
  }
  platform::DeviceIdentity identity() const override {
    return {1, d_.pseudoTerminal};
  }
  platform::Status controlLine(platform::ControlLine line) override {
    std::lock_guard lock(d_.mutex_);
    if (!d_.lineFailure_.isOk()) return d_.lineFailure_;
    d_.lines_.push_back(line);
    d_.events_.push_back("l:" + std::to_string(static_cast<int>(line)));
    return platform::Status::ok();
  }
  std::optional<unsigned> modemStatus() override {
    std::lock_guard lock(d_.mutex_);
    ++d_.modemReads_;
    if (!d_.reportsLines) return std::nullopt;
    return d_.modem_;
  }
  std::unique_ptr<platform::LineWaiter> lineWaiter() override {
    return std::make_unique<FakeLineWaiter>(d_);
  }
  // Polls every 500 µs. A pending read failure counts as input so that the caller's next read()
  // sees it. A negative timeout never expires. `status` is left untouched.
  platform::WaitResult waitInput(int timeoutMillis,
                                 const platform::Wakeup& wake,
                                 platform::Status& status) override {
    ReaderInside inside(d_.readersInside_, d_.maxReaders_);
    const auto deadline = platform::monotonicMillis() + timeoutMillis;
    for (;;) {
      {
        std::lock_guard lock(d_.mutex_);
        if (!d_.input_.empty()) return platform::WaitResult::input;
        if (d_.readFailure_) return platform::WaitResult::input;
      }
      if (wake.isSignalled()) return platform::WaitResult::woken;
      if (timeoutMillis >= 0 && platform::monotonicMillis() >= deadline) {
        return platform::WaitResult::timeout;
      }
      (void)status;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }
  platform::IoResult read(char* into, std::size_t max) override {
    ReaderInside inside(d_.readersInside_, d_.maxReaders_);
    std::lock_guard lock(d_.mutex_);
    platform::IoResult result;
    // With failAfterInput_, queued bytes are read first and the failure comes after them. In
    // either case the failure is returned once and then cleared.
    if (d_.readFailure_ && (!d_.failAfterInput_ || d_.input_.empty())) {
      result.status = *d_.readFailure_;
      d_.readFailure_.reset();
      return result;
    }
    if (d_.input_.empty()) {
      result.wouldBlock = true;
      return result;
    }
    result.count = std::min(max, d_.input_.size());
    d_.input_.copy(into, result.count);
    d_.input_.erase(0, result.count);
    return result;
  }
  platform::IoResult write(std::string_view data) override {
    std::lock_guard lock(d_.mutex_);
    platform::IoResult result;
    if (!d_.writeFailure_.isOk()) {
      result.status = d_.writeFailure_;
      return result;
    }
    std::size_t n = data.size();
    // capacity_ is a budget that each write uses up. With a budget of 4, a 10-byte write takes 4
    // and leaves 0, so the next write reports wouldBlock.
    if (d_.capacity_) {
      n = std::min(n, *d_.capacity_);
      *d_.capacity_ -= n;
    }
    if (n == 0) {
      result.wouldBlock = true;
      return result;
    }
    d_.written_.append(data.substr(0, n));
    d_.events_.push_back("w:" + std::string(data.substr(0, n)));
    // While output is held, taken bytes also count as queued in the driver, as outputQueued()
    // reports.
    if (d_.holdOutput_) d_.heldOutput_ += n;
    result.count = n;
    return result;
  }
  bool waitWritable(int timeoutMillis) override {
    const auto deadline = platform::monotonicMillis() + timeoutMillis;
    for (;;) {
      {
        std::lock_guard lock(d_.mutex_);
        // Writable when there is no budget or some budget is left; otherwise it checks again each
        // millisecond until the deadline.
        if (!d_.capacity_ || *d_.capacity_ > 0) return true;
      }
      if (platform::monotonicMillis() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::optional<std::size_t> outputQueued() override {
    std::lock_guard lock(d_.mutex_);
    if (!d_.writeFailure_.isOk()) return std::nullopt;  // the device is gone
    return d_.heldOutput_;
  }

 private:
  FakePortDriver& d_;
};

std::unique_ptr<platform::SerialPort> FakePortDriver::open(
    const std::string& name, platform::Status& status) {
  // The name and the open count are recorded even when onOpen refuses; in that case no port is
  // returned.
  status = onOpen ? onOpen(name) : platform::Status::ok();
  {
    std::lock_guard lock(mutex_);
    names_.push_back(name);
    ++opens_;
  }
  if (!status.isOk()) return nullptr;
  return std::make_unique<FakePort>(*this);
}

void FakePortDriver::feed(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  input_.append(bytes);
}

std::size_t FakePortDriver::unreadInput() {
  std::lock_guard lock(mutex_);
  return input_.size();
}

void FakePortDriver::countTransition() {
  // Callers must hold mutex_; every waiter on modemChanged_ re-checks its own count.
  ++modemTransitions_;
  modemChanged_.notify_all();
}

void FakePortDriver::setModem(unsigned word) {
  std::lock_guard lock(mutex_);
  // Only an actual change of the word counts as a transition.
  if (word != modem_) countTransition();
  modem_ = word;
}

void FakePortDriver::pulseModem(unsigned word) {
  std::lock_guard lock(mutex_);
  // Two transitions are counted and modem_ is left as it was, so a line waiter wakes but a later
  // modemStatus() read sees the old word.
  if (word != modem_) {
    countTransition();
    countTransition();
  }
}

int FakePortDriver::modemReads() {
  std::lock_guard lock(mutex_);
  return modemReads_;
}

void FakePortDriver::failNextRead(platform::Status status, bool afterInput) {
  std::lock_guard lock(mutex_);
  readFailure_ = status;
  failAfterInput_ = afterInput;
}

void FakePortDriver::limitWrites(std::optional<std::size_t> capacity) {
  std::lock_guard lock(mutex_);
  capacity_ = capacity;
}

void FakePortDriver::failWrites(platform::Status status) {
  std::lock_guard lock(mutex_);
  writeFailure_ = status;
}

void FakePortDriver::vanish(platform::Status status) {
  std::lock_guard lock(mutex_);
  // The held tail is cut from written_. For example, 454000 bytes written with 50000 held leaves
  // 404000. Reads then fail at once, even with input still queued.
  written_.erase(written_.size() - heldOutput_);
  heldOutput_ = 0;
  holdOutput_ = false;
  writeFailure_ = status;
  readFailure_ = status;
  failAfterInput_ = false;
}

void FakePortDriver::failLines(platform::Status status) {
  std::lock_guard lock(mutex_);
  lineFailure_ = status;
}

void FakePortDriver::holdOutput(bool held) {
  std::lock_guard lock(mutex_);
  holdOutput_ = held;
  // "drained" is logged only when held bytes are actually released.
  if (!held && heldOutput_ > 0) {
    heldOutput_ = 0;
    events_.push_back("drained");
  }
}

std::vector<std::string> FakePortDriver::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

std::string FakePortDriver::written() {
  std::lock_guard lock(mutex_);
  return written_;
}

std::vector<platform::ControlLine> FakePortDriver::controlLines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> FakePortDriver::openedNames() {
  std::lock_guard lock(mutex_);
  return names_;
}

platform::PortSettings FakePortDriver::lastSettings() {
  std::lock_guard lock(mutex_);
  return settings_;
}

int FakePortDriver::opens() {
  std::lock_guard lock(mutex_);
  return opens_;
}

}  // namespace lorvane::test
