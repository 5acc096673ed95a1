// A serial port that exists only in memory, for what a pseudo-terminal
// cannot show: modem lines, driver refusals, writes the device holds up,
// read failures. It also watches how many threads read it at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/serial.h"

namespace lorvane::test {

class FakePortDriver final : public platform::PortDriver {
 public:
  std::unique_ptr<platform::SerialPort> open(const std::string& name,
                                             platform::Status& status) override;

  // Behaviour, set by the test.
  std::function<platform::Status(const std::string& name)>
      onOpen;  // ok by default
  platform::Status configureResult;
  bool reportsLines = true;
  // Whether the driver can wait for line changes; without, a wait says
  // it cannot and the lines are polled.
  bool supportsLineWaits = false;
  bool pseudoTerminal = false;
  // Changes the settings the port reports as in effect, as a driver that
  // silently takes another value does; unset: the settings as given.
  std::function<void(platform::PortSettings&)> alterSettings;

  // The device side.
  void feed(std::string_view bytes);
  // Bytes fed that the port has not read yet.
  std::size_t unreadInput();
  void setModem(unsigned word);
  // The lines take `word` and go back to what they were, as a short pulse
  // between two reads would.
  void pulseModem(unsigned word);
  // How often the modem status was read.
  int modemReads();
  // The next read, once the queued input is gone (or at once when
  // `afterInput` is false), fails with `status`.
  void failNextRead(platform::Status status, bool afterInput = true);
  // The port takes at most this many bytes more (nullopt: unlimited).
  void limitWrites(std::optional<std::size_t> capacity);
  void failWrites(platform::Status status);
  // The device vanishes: what the driver held for it is lost (taken out of
  // written()), and reads and writes of the port fail with `status` until
  // failWrites(ok) and the next open.
  void vanish(platform::Status status);
  // Line commands fail with `status` (ok: they work again).
  void failLines(platform::Status status);
  // While held, bytes the port takes stay in the driver's queue (they are
  // in written() but outputQueued() counts them) until released.
  void holdOutput(bool held);
  // What happened on the line, in order: "w:<bytes>" for a write the port
  // took, "drained" when held output was released, "l:<code>" for a line.
  std::vector<std::string> events();

  std::string written();
  std::vector<platform::ControlLine> controlLines();
  std::vector<std::string> openedNames();
  platform::PortSettings lastSettings();
  int opens();
  int portsAlive() const { return portsAlive_.load(); }
  // The most threads that were ever inside the port's input calls at once.
  int maxConcurrentReaders() const { return maxReaders_.load(); }

 private:
  friend class FakePort;
  friend class FakeLineWaiter;
  void countTransition();  // under mutex_
  std::mutex mutex_;
  std::string input_;
  unsigned modem_ = 0;
  std::uint64_t modemTransitions_ = 0;
  int modemReads_ = 0;
  std::condition_variable modemChanged_;
  std::optional<platform::Status> readFailure_;
  bool failAfterInput_ = true;
  std::optional<std::size_t> capacity_;
  platform::Status writeFailure_;
  platform::Status lineFailure_;
  std::string written_;
  std::vector<platform::ControlLine> lines_;
  bool holdOutput_ = false;
  std::size_t heldOutput_ = 0;
  std::vector<std::string> events_;
  std::vector<std::string> names_;
  platform::PortSettings settings_;
  int opens_ = 0;
  std::atomic<int> portsAlive_{0};
  std::atomic<int> readersInside_{0};
  std::atomic<int> maxReaders_{0};
};

}  // namespace lorvane::test
