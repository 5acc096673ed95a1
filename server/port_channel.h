// The server's one record of its serial port, shared by the main thread and
// the reader thread, and the operations on it.
//
// Sharing rules:
// - Settings, the transmit queue and `errorText` belong to the main thread.
// - The open port is held through a shared pointer under `portMutex`; the
//   reader replaces it when it reconnects, and a port is closed only when
//   the last user lets go of it, so no thread ever uses a closed descriptor.
// - `running` and `autoReopen` are atomic flags.
// - Received data, line changes and failures travel from the reader to the
//   main thread as notices that carry their own kind and data (HandOver).
//   The reader goes on reading while notices wait; only when a bound of
//   waiting notices is reached does it wait for the main thread (at most
//   10000 ms per notice). A stop request ends every wait at once, so the
//   main thread can stop the reader without waiting on it while it waits on
//   the main thread.
// - Each notice carries the epoch of the open that produced it: a notice
//   of a port the main thread has closed since writes nothing, while one
//   handled during a reconnection of the same open still counts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/serial.h"
#include "platform/wakeup.h"
#include "spool/commands.h"

namespace lorvane {

enum class NoticeKind {
  received,    // a block of bytes
  lineStatus,  // the modem lines changed
  failure,     // the reader failed; `errorText` says how
};

struct Notice {
  NoticeKind kind = NoticeKind::received;
  std::string block;
  std::string errorText;
  std::uint64_t epoch = 0;
  std::uint64_t sequence = 0;
};

// How many notices may wait for the main thread before the reader waits.
inline constexpr std::size_t noticeQueueBound = 16;

// Notices from the reader to the main thread, and their acknowledgements.
class HandOver {
 public:
  explicit HandOver(platform::Wakeup& mainWakeup) : mainWakeup_(mainWakeup) {}

  // Reader side. Queues the notice, wakes the main thread, and returns the
  // notice's sequence number.
  std::uint64_t post(Notice notice);
  // Waits while `bound` or more notices wait to be handled, until
  // `timeoutMillis` pass or `stop` is set (and cancelWaits called). True
  // when there is room.
  bool waitForRoom(std::size_t bound, int timeoutMillis,
                   const std::atomic<bool>& stop);

  // Main side.
  bool takeNext(Notice& notice);
  void acknowledge(std::uint64_t sequence);
  // Ends the waits of waitHandled so that they look at their stop flag.
  void cancelWaits();
  std::size_t pending();

 private:
  platform::Wakeup& mainWakeup_;
  std::mutex mutex_;
  std::condition_variable handled_;
  std::deque<Notice> queue_;
  std::uint64_t posted_ = 0;
  std::uint64_t acknowledged_ = 0;
};

class PortChannel;
class LineWatch;

// The reader thread of one open port.
class Reader {
 public:
  // The reader's own wake-up, made before the port is opened so that a
  // failure leaves the device untouched; null with the reason in `status`
  // when it cannot be made.
  static std::unique_ptr<platform::Wakeup> makeWakeup(platform::Status& status);
  // Starts the thread. When it cannot be made, returns null with the
  // reason in `status`.
  static std::unique_ptr<Reader> start(
      PortChannel& channel, std::shared_ptr<platform::SerialPort> port,
      std::unique_ptr<platform::Wakeup> wake, platform::PortSettings settings,
      std::string portName, std::uint64_t epoch, platform::Status& status);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Asks the thread to end and waits until it has. Never blocks on the
  // main thread's handling of notices.
  void stop();

 private:
  Reader(PortChannel& channel, std::shared_ptr<platform::SerialPort> port,
         platform::PortSettings settings, std::string portName,
         std::uint64_t epoch);
  void run();
  bool gatherBlock(std::string& block, platform::Status& failure);
  bool notify(Notice notice);
  void handOverLast(std::string block);
  bool reconnect(std::string_view failedOperation,
                 const platform::Status& reason, std::string gathered);
  // Takes the baseline of the lines and, where the driver reports them,
  // starts waiting for their changes.
  void watchLines();
  bool pollingLines() const;
  void checkLines();
  // A woken wait: clears the wake-up, which both the stop request and the
  // line watch signal, before looking at the stop flag, so that a stop in
  // between is never lost. True when the reader is to end.
  bool takeWakeup();

  PortChannel& channel_;
  std::shared_ptr<platform::SerialPort> port_;
  const platform::PortSettings settings_;
  const std::string portName_;
  const std::uint64_t epoch_;
  platform::DeviceIdentity identity_;
  std::optional<unsigned> lines_;
  std::atomic<bool> stopRequested_{false};
  std::unique_ptr<platform::Wakeup> wake_;
  std::unique_ptr<LineWatch> lineWatch_;  // stopped before wake_ goes
  std::int64_t nextLineCheck_ = 0;
  std::string readBuffer_;
  std::thread thread_;
};

class PortChannel {
 public:
  PortChannel(platform::PortDriver& driver, platform::Wakeup& mainWakeup);
  ~PortChannel();
  PortChannel(const PortChannel&) = delete;
  PortChannel& operator=(const PortChannel&) = delete;

  // Settings from "@OPEN@@@@@" (main thread).
  OpenParameters parameters;
  char errorChar = '?';

  std::atomic<bool> running{false};
  std::atomic<bool> autoReopen{false};
  // The text of the main thread's last port failure, "operation(reason)";
  // empty when there is none.
  std::string errorText;

  HandOver handOver;

  // Closes any open port (stopping its reader), then opens and configures
  // the port the parameters name and starts its reader. On failure
  // `errorText` holds the reason, except when another open of this channel
  // is in progress: then the result is failure and `errorText` untouched.
  // A setting the driver silently did not take fails the open too.
  bool openPort();
  // Ends the reader without closing the port: `running` and `autoReopen`
  // are cleared, and the reader hands over what it has gathered before it
  // ends. Notices it posted keep counting (the epoch stays) until
  // closePort, so the caller can write them first.
  void stopReader();
  // Stops the reader, lets the transmit queue drain for at most
  // `drainMillis` and closes the port; what is still queued then is
  // dropped. The server drains with beginDrain and drainStep first, without
  // blocking, and then closes with no wait.
  void closePort(int drainMillis = 1000);
  // Sets or clears a line and remembers it, so that a reconnection leaves
  // the line as the last command did. Returns the driver's failure as
  // "operation(reason)", empty when the line was set or the port is away
  // (it is then set as the port comes back).
  std::string controlLine(platform::ControlLine line);
  // Queues `data` behind anything not yet sent and writes until the
  // transmit window ends (1000 ms from now when no window is open); what
  // the port has not taken then stays queued, in order, and goes out with
  // later writes and ticks. While the port is away (being reconnected) the
  // data only queues. A failed write keeps what it did not deliver queued
  // (the port may come back under the reader's reconnection); the failure
  // is told once, with the reason in `errorText`, and later writes retry
  // quietly until one succeeds.
  bool writePort(std::string_view data);
  // One window of at most `millis` shared by every write until
  // endTransmitWindow, so that a dispatcher pass blocks at most that long
  // however many files it sends.
  void beginTransmitWindow(int millis);
  void endTransmitWindow();
  // Writes what is queued as far as the port takes it without waiting.
  bool flushOutput();
  std::size_t queuedOutput() const { return txBuffer_.size() - txSent_; }
  // Past this many queued bytes the dispatcher takes no further file.
  static constexpr std::size_t transmitBound = std::size_t{1} << 20;
  bool transmitFull() const { return queuedOutput() > transmitBound; }
  // Bytes still to leave: queued here and held by the driver.
  std::size_t outputPending();

  // Letting queued output leave before a close, an open or a line change,
  // without blocking. The wait is over when nothing is left to send, when
  // the port is away or its writes fail, when the device has taken nothing
  // for the line time of one driver buffer at the configured rate plus a
  // margin (a device that takes bytes drains also a driver that reports
  // its queue in whole buffers within that time), or when a cut set by
  // cutDrain passes.
  void beginDrain();
  // Writes what the port takes now; true when the wait is over.
  bool drainStep();
  void cutDrain(int millis);
  // How long a drain waits without a byte leaving before it gives up.
  std::int64_t stallMillis() const;
  bool draining() const { return drain_.has_value(); }
  // Drops what is queued here; returns how many bytes that was.
  std::size_t dropOutput();
  // Bytes the driver had taken but not yet sent when its port failed or
  // was replaced by a reconnection: they went with the old port. Returns
  // the count since the last call.
  std::size_t takeLostOutput();
  // True from a failed write until a write succeeds again.
  bool writeFailing() const { return writeFailing_; }
  // What a driver holds for transmission at most, for the stall bound of
  // a drain: the transmit buffer of the common serial drivers.
  static constexpr std::size_t driverBufferBytes = 4096;

  std::optional<unsigned> modemStatus();
  // The epoch of the current open; every close starts a new one.
  std::uint64_t epoch() const { return epoch_.load(); }

  // The port in use, or null.
  std::shared_ptr<platform::SerialPort> currentPort();

  // Reader side: opens the device for a reconnection under the open guard,
  // never into another device than `previous` (see PortDriver::reopen).
  std::shared_ptr<platform::SerialPort> reopenDevice(
      const std::string& name, const platform::PortSettings& settings,
      const platform::DeviceIdentity& previous, std::string& errorText);
  void installPort(std::shared_ptr<platform::SerialPort> port);
  // Puts DTR and RTS back as the last commands left them.
  void restoreLines(platform::SerialPort& port);

  // Number of reader threads alive right now, for checks.
  static int liveReaders();

 private:
  std::shared_ptr<platform::SerialPort> openDevice(
      const std::string& name, const platform::PortSettings& settings,
      const platform::DeviceIdentity* previous, std::string& errorText);
  // The settings the parameters ask for, or nullopt with the one that
  // means nothing named in `refused`.
  std::optional<platform::PortSettings> settings(std::string& refused) const;
  bool writeQueued(std::int64_t deadline);
  // Counts what the driver held as lost when the port in use is no longer
  // the one written to (main thread).
  // Returns the port in use.
  std::shared_ptr<platform::SerialPort> followPort();
  // Forgets what the driver held: the port is closed on purpose, and the
  // caller has counted it.
  void forgetDriverHeld();

  struct Drain {
    std::int64_t lastProgress = 0;
    std::size_t lastPending = 0;
    std::int64_t cutAt = 0;  // 0: no cut
  };

  platform::PortDriver& driver_;
  std::mutex portMutex_;
  std::shared_ptr<platform::SerialPort> port_;
  // Counts every port installed, so that the main thread sees a
  // replacement without holding on to the old port.
  std::uint64_t portGeneration_ = 0;  // under portMutex_
  std::optional<platform::ControlLine> rtsCommand_;  // under portMutex_
  std::optional<platform::ControlLine> dtrCommand_;  // under portMutex_
  std::unique_ptr<Reader> reader_;
  std::atomic<std::uint64_t> epoch_{1};
  std::string txBuffer_;
  std::size_t txSent_ = 0;
  std::int64_t transmitDeadline_ = 0;  // 0: no window open
  std::optional<Drain> drain_;
  // Main thread: the port generation last written to, what its driver
  // held at the last look, and the bytes lost with failed ports.
  std::uint64_t writtenGeneration_ = 0;
  std::size_t driverHeld_ = 0;
  std::size_t lostOutput_ = 0;
  bool writeFailing_ = false;
};

// Names the setting that `inEffect` does not show as `asked`, or empty when
// every setting was taken. A rate within 2% counts as taken; framing and
// parity are not compared when `compareFraming` is false (pseudo-terminals
// have none).
std::string settingNotTaken(const platform::PortSettings& asked,
                            const platform::PortSettings& inEffect,
                            bool compareFraming);

}  // namespace lorvane
