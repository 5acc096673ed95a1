// The reader thread: the only code that reads the port. It gathers bytes
// into blocks, watches the modem lines, hands everything to the main thread
// as notices and, when the port fails under it, reopens the port itself.
#include <algorithm>
#include <atomic>

#include <system_error>

#include "platform/clock.h"
#include "platform/process.h"
#include "server/error_report.h"
#include "server/port_channel.h"
#include "spool/layout.h"

namespace lorvane {

namespace {

std::atomic<int> readersAlive{0};

// A block ends after this long without a byte...
constexpr int blockSilenceMillis = 50;
// ...or when its first byte has waited this long, so that a device that
// never pauses for 50 ms is still seen promptly.
constexpr int blockAgeMillis = 1000;
// Drivers that report modem lines but cannot wait for them are looked at
// this often.
constexpr int linePollMillis = 10;
// Where the driver waits for line changes, the lines are still read this
// often: a transition in the moment between two waits would otherwise stay
// unseen until the next one, and some UARTs report only the end of a ring.
constexpr int lineRecheckMillis = 1000;
// The reader waits this long for a notice to be handled.
constexpr int handOverMillis = 10000;
constexpr int reconnectPauseMillis = 1000;

constexpr unsigned lineBits = platform::modemCts | platform::modemDsr |
                              platform::modemRing | platform::modemRlsd;

// How long the reader may wait before the lines are due to be read.
int untilLineCheck(bool lines, bool polling, std::int64_t due) {
  if (!lines) return -1;
  if (polling) return linePollMillis;
  return static_cast<int>(
      std::max<std::int64_t>(0, due - platform::monotonicMillis()));
}

}  // namespace

// Waits for line transitions on a thread of its own and wakes the reader at
// each; the reader then reads the lines once. Stopping ends the wait at
// once and joins the thread.
class LineWatch {
 public:
  // Null when the thread cannot be made: the reader polls then.
  static std::unique_ptr<LineWatch> start(
      std::shared_ptr<platform::SerialPort> port,
      std::unique_ptr<platform::LineWaiter> waiter, platform::Wakeup& wake) {
    std::unique_ptr<LineWatch> watch(
        new LineWatch(std::move(port), std::move(waiter), wake));
    try {
      watch->thread_ = std::thread([w = watch.get()] { w->run(); });
    } catch (const std::system_error&) {
      return nullptr;
    }
    return watch;
  }
  ~LineWatch() {
    waiter_->stop();
    if (thread_.joinable()) thread_.join();
  }
  LineWatch(const LineWatch&) = delete;
  LineWatch& operator=(const LineWatch&) = delete;

  // False once the driver refused a wait or a wait failed: the lines are
  // polled then.
  bool waiting() const { return waiting_; }
  // True when a transition was seen since the last call.
  bool takeTransition() { return transition_.exchange(false); }

 private:
  LineWatch(std::shared_ptr<platform::SerialPort> port,
            std::unique_ptr<platform::LineWaiter> waiter,
            platform::Wakeup& wake)
      : port_(std::move(port)), waiter_(std::move(waiter)), wake_(wake) {}

  void run() {
    for (;;) {
      switch (waiter_->wait()) {
        case platform::LineWaitResult::changed:
          transition_ = true;
          wake_.signal();
          break;
        case platform::LineWaitResult::stopped:
          return;
        case platform::LineWaitResult::unsupported:
        case platform::LineWaitResult::failed:
          waiting_ = false;
          wake_.signal();
          return;
      }
    }
  }

  // Outlives the waiter, which uses its descriptor.
  std::shared_ptr<platform::SerialPort> port_;
  std::unique_ptr<platform::LineWaiter> waiter_;
  platform::Wakeup& wake_;
  std::atomic<bool> waiting_{true};
  std::atomic<bool> transition_{false};
  std::thread thread_;
};

int PortChannel::liveReaders() { return readersAlive.load(); }

Reader::Reader(PortChannel& channel, std::shared_ptr<platform::SerialPort> port,
               platform::PortSettings settings, std::string portName,
               std::uint64_t epoch)
    : channel_(channel),
      port_(std::move(port)),
      settings_(settings),
      portName_(std::move(portName)),
      epoch_(epoch),
      identity_(port_->identity()),
      readBuffer_(blockSize, '\0') {}

std::unique_ptr<platform::Wakeup> Reader::makeWakeup(platform::Status& status) {
  auto wake = std::make_unique<platform::Wakeup>();
  if (!wake->valid()) {
    status = wake->status();
    return nullptr;
  }
  return wake;
}

std::unique_ptr<Reader> Reader::start(
    PortChannel& channel, std::shared_ptr<platform::SerialPort> port,
    std::unique_ptr<platform::Wakeup> wake, platform::PortSettings settings,
    std::string portName, std::uint64_t epoch, platform::Status& status) {
  std::unique_ptr<Reader> reader(new Reader(channel, std::move(port), settings,
                                            std::move(portName), epoch));
  reader->wake_ = std::move(wake);
  // The baseline of the lines is taken now, before the open is announced,
  // so that a change right after the open is never taken for the baseline.
  reader->watchLines();
  try {
    reader->thread_ = std::thread([r = reader.get()] { r->run(); });
  } catch (const std::system_error& error) {
    status = platform::Status::fromCode(error.code().value());
    return nullptr;
  }
  ++readersAlive;
  status = platform::Status::ok();
  return reader;
}

Reader::~Reader() { stop(); }

void Reader::stop() {
  stopRequested_ = true;
  wake_->signal();
  channel_.handOver.cancelWaits();
  if (thread_.joinable()) thread_.join();
}

// Queues the notice and goes on at once while the main thread keeps up;
// only with a full queue does it wait, at most 10000 ms, as bytes then wait
// in the driver's queue instead.
bool Reader::notify(Notice notice) {
  if (stopRequested_) {
    if (notice.kind == NoticeKind::received) {
      handOverLast(std::move(notice.block));
    }
    return false;
  }
  notice.epoch = epoch_;
  channel_.handOver.post(std::move(notice));
  channel_.handOver.waitForRoom(noticeQueueBound, handOverMillis,
                                stopRequested_);
  return !stopRequested_;
}

// Bytes read from the device are the main thread's to write, also when the
// reader is being stopped: the last block is queued without waiting, and
// the main thread writes it before it closes the port.
void Reader::handOverLast(std::string block) {
  if (block.empty()) return;
  Notice notice{NoticeKind::received, std::move(block), {}, 0, 0};
  notice.epoch = epoch_;
  channel_.handOver.post(std::move(notice));
}

void Reader::watchLines() {
  lineWatch_.reset();
  // The waiter counts transitions from when it is made: before the
  // baseline, so that none between the two goes unseen.
  auto waiter = port_->lineWaiter();
  lines_ = port_->modemStatus();
  nextLineCheck_ = platform::monotonicMillis() + lineRecheckMillis;
  if (lines_ && waiter) {
    lineWatch_ = LineWatch::start(port_, std::move(waiter), *wake_);
  }
}

bool Reader::pollingLines() const {
  return lines_ && !(lineWatch_ && lineWatch_->waiting());
}

bool Reader::takeWakeup() {
  wake_->clear();
  return stopRequested_;
}

// Reads the lines and hands a change over. When polling, at every call;
// with a line watch, only after a transition or when the recheck is due.
void Reader::checkLines() {
  if (!lines_) return;
  const bool transition = lineWatch_ && lineWatch_->takeTransition();
  if (!pollingLines()) {
    const std::int64_t now = platform::monotonicMillis();
    if (!transition && now < nextLineCheck_) return;
    nextLineCheck_ = now + lineRecheckMillis;
  }
  const auto now = port_->modemStatus();
  if (!now) return;
  // A transition the driver saw while the lines read as before was a pulse
  // (a short ring, a carrier that dropped and came back): it is handed
  // over all the same, so that it shows in the log instead of being lost.
  // The record shows the lines as they are now.
  if (!transition && ((*now ^ *lines_) & lineBits) == 0) return;
  lines_ = now;
  notify(Notice{NoticeKind::lineStatus, {}, {}, 0, 0});
}

void Reader::run() {
  // Below the main thread, where the system lets an ordinary user lower a
  // thread; nothing depends on it.
  platform::lowerThreadPriority();
  std::string block;
  block.reserve(blockSize);
  while (!stopRequested_) {
    platform::Status status;
    const auto result = port_->waitInput(
        untilLineCheck(lines_.has_value(), pollingLines(), nextLineCheck_),
        *wake_, status);
    if (result == platform::WaitResult::woken ? takeWakeup()
                                              : stopRequested_.load()) {
      break;
    }
    checkLines();
    if (result == platform::WaitResult::input) {
      platform::Status failure;
      if (!gatherBlock(block, failure)) {
        if (stopRequested_) {
          handOverLast(std::move(block));
          break;
        }
        if (!reconnect(opReadFile, failure, std::move(block))) break;
        block.clear();
        continue;
      }
      if (stopRequested_) {
        handOverLast(std::move(block));
        break;
      }
      if (!block.empty()) {
        notify(Notice{NoticeKind::received, std::move(block), {}, 0, 0});
      }
      block.clear();
    } else if (result == platform::WaitResult::hangup ||
               result == platform::WaitResult::failed) {
      if (!reconnect(opRead, status, {})) break;
    }
  }
  lineWatch_.reset();
  --readersAlive;
}

// Reads until the port has been silent for 50 ms or the block is full. Never
// sleeps while bytes wait in the driver. Returns false on a read failure,
// with the bytes gathered so far left in `block`.
//
// The silence is timed in microseconds from the last byte and every wait
// is rounded up to the next millisecond: a block ends at the first look
// after a full 50 ms of silence, never up to a millisecond before it, as
// whole-millisecond readings of the clock would let it.
bool Reader::gatherBlock(std::string& block, platform::Status& failure) {
  constexpr std::int64_t silenceMicros = blockSilenceMillis * 1000;
  constexpr std::int64_t ageMicros = blockAgeMillis * 1000;
  std::int64_t silentUntil = platform::monotonicMicros() + silenceMicros;
  std::int64_t oldUntil = 0;  // set by the first byte
  std::int64_t nextLinePoll = platform::monotonicMillis() + linePollMillis;
  while (block.size() < blockSize) {
    // A slow line can take seconds to fill a block; line changes must not
    // wait for it.
    if (lines_ &&
        (!pollingLines() || platform::monotonicMillis() >= nextLinePoll)) {
      checkLines();
      if (stopRequested_) return true;
      nextLinePoll = platform::monotonicMillis() + linePollMillis;
    }
    const auto result =
        port_->read(readBuffer_.data(), blockSize - block.size());
    if (!result.isOk()) {
      failure = result.status;
      return false;
    }
    if (result.count > 0) {
      const std::int64_t now = platform::monotonicMicros();
      if (block.empty()) oldUntil = now + ageMicros;
      block.append(readBuffer_.data(), result.count);
      silentUntil = now + silenceMicros;
      if (now >= oldUntil) break;
      continue;
    }
    std::int64_t until = silentUntil;
    if (oldUntil != 0) until = std::min(until, oldUntil);
    const std::int64_t left = until - platform::monotonicMicros();
    if (left <= 0) break;
    const std::int64_t leftMillis = (left + 999) / 1000;
    platform::Status status;
    const int waitMillis = static_cast<int>(
        pollingLines() ? std::min<std::int64_t>(leftMillis, linePollMillis)
                       : leftMillis);
    const auto wait = port_->waitInput(waitMillis, *wake_, status);
    if (wait == platform::WaitResult::woken ? takeWakeup()
                                            : stopRequested_.load()) {
      return true;
    }
    if (wait == platform::WaitResult::timeout) {
      if (platform::monotonicMicros() >= until) break;
      continue;
    }
    if (wait == platform::WaitResult::failed) {
      failure = status;
      return false;
    }
    // Input, a hang-up or a line change: the next turn tells which.
  }
  return true;
}

// Reports the failure, then reopens the port by its name at once and once a
// second after that until it succeeds or the port is closed. A failed
// attempt is reported when its reason differs from the one before, so that
// a device that stays away costs one line, not one a second. Bytes gathered before the failure are handed over
// once the port is back. Returns false when the reader is to end.
bool Reader::reconnect(std::string_view failedOperation,
                       const platform::Status& reason, std::string gathered) {
  // A reader stopped while it reconnects still hands over the bytes it
  // gathered before the failure: a close must find them.
  auto end = [&] {
    handOverLast(std::move(gathered));
    return false;
  };
  if (stopRequested_ || !channel_.autoReopen) return end();
  channel_.running = false;
  if (!notify(Notice{NoticeKind::failure,
                     {},
                     composeErrorText(failedOperation, reason.reason()),
                     0,
                     0})) {
    return end();
  }
  // Let go of the failed port before opening the device again: an
  // exclusive device cannot be opened twice. A change the line watch
  // signalled must not cut the pauses between attempts short.
  lineWatch_.reset();
  if (takeWakeup()) return end();
  port_.reset();
  channel_.installPort(nullptr);
  std::string lastText;
  for (;;) {
    if (stopRequested_ || !channel_.autoReopen) return end();
    std::string text;
    auto port = channel_.reopenDevice(portName_, settings_, identity_, text);
    if (stopRequested_) return end();
    if (port) {
      port_ = std::move(port);
      identity_ = port_->identity();
      // The lines as the last commands left them, not as the new device
      // came up; then the record shows them as they are now.
      channel_.restoreLines(*port_);
      watchLines();
      channel_.installPort(port_);
      channel_.running = true;
      if (!gathered.empty()) {
        notify(Notice{NoticeKind::received, std::move(gathered), {}, 0, 0});
      }
      notify(Notice{NoticeKind::lineStatus, {}, {}, 0, 0});
      return !stopRequested_;
    }
    if (!text.empty() && text != lastText &&
        !notify(Notice{NoticeKind::failure, {}, text, 0, 0})) {
      return end();
    }
    if (!text.empty()) lastText = text;
    if (wake_->waitFor(reconnectPauseMillis) && stopRequested_) return end();
  }
}

}  // namespace lorvane
