// The port channel under conditions a pseudo-terminal cannot show, over a
// fake port: output held in the driver, lines across a reconnection,
// settings a driver silently changes, a main thread that falls behind.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/clock.h"
#include "spool/layout.h"
#include "tests/server/server_fixture.h"
#include "tests/support/harness.h"

namespace lorvane::test {
namespace {

using namespace std::chrono_literals;
using platform::ControlLine;
using platform::Status;

class Port : public ServerFixture {
 protected:
  void tickUntil(const std::function<bool()>& condition,
                 std::chrono::milliseconds timeout = 10s) {
    waitUntil(
        [&] {
          window->onTick();
          window->onNotices();
          return condition();
        },
        timeout);
  }

  // Reopens of the device fail until `deviceBack` is set, as for a device
  // that is unplugged and plugged in again.
  void reopenOnlyOnceBack() {
    driver.onOpen = [this](const std::string&) {
      return deviceBack ? Status::ok() : Status::fromCode(ENOENT);
    };
  }
  // The device goes away under the reader; true once the read failure and
  // the first failed reopen are reported.
  bool deviceGoesAway() {
    reopenOnlyOnceBack();
    driver.failNextRead(Status::fromCode(EIO), false);
    return pumpUntil([&] { return reports.size() >= 2; });
  }

  std::atomic<bool> deviceBack{false};
};

std::string code(ControlLine line) {
  return "l:" + std::to_string(static_cast<int>(line));
}

// An RS-485 transceiver is switched by RTS: dropping it while the frame is
// still in the driver would cut its last characters.
TEST_F(Port, ALineCommandWaitsUntilTheQueuedFrameHasLeft) {
  open();
  driver.holdOutput(true);
  drop("1.dat", "@SETRTS@@@");
  drop("2.dat", "FRAME");
  drop("3.dat", "@CLRRTS@@@");
  drop("4.dat", "next");
  pass();
  EXPECT_EQ(driver.events(),
            (std::vector<std::string>{code(ControlLine::setRts), "w:FRAME"}));
  EXPECT_TRUE(window->departing());
  // Files behind the line command wait for it.
  EXPECT_EQ(files("snd"), std::vector<std::string>{"4.dat"});
  window->onTick();
  EXPECT_EQ(driver.controlLines().size(), 1u);
  driver.holdOutput(false);
  tickUntil([&] { return driver.written() == "FRAMEnext"; });
  EXPECT_EQ(
      driver.events(),
      (std::vector<std::string>{code(ControlLine::setRts), "w:FRAME", "drained",
                                code(ControlLine::clearRts), "w:next"}));
  EXPECT_TRUE(reports.empty());
}

TEST_F(Port, LinesAndTheLineRecordAreRestoredAfterAReconnection) {
  open();
  drop("1.dat", "@SETRTS@@@");
  drop("2.dat", "@CLRDTR@@@");
  pass();
  std::atomic<int> attempts{0};
  // The new device comes up with CTS. It gets CTS only as it is opened
  // again: given earlier, the old port's own line check could write the
  // record before the reconnection, and the wait below would end early.
  driver.onOpen = [&](const std::string&) {
    if (++attempts <= 1) return Status::fromCode(ENOENT);
    driver.setModem(platform::modemCts);
    return Status::ok();
  };
  std::remove(window->lineStatusPath().c_str());
  driver.failNextRead(Status::fromCode(EIO), false);
  // A command given while the port is away counts too.
  ASSERT_TRUE(pumpUntil([&] { return reports.size() >= 2; }));
  drop("3.dat", "@SETDTR@@@");
  pass();
  ASSERT_TRUE(pumpUntil(
      [&] {
        return attempts >= 2 && driver.controlLines().size() >= 4 &&
               lineStatus() == "1,0,0,0";
      },
      10s))
      << lineStatus();
  const auto lines = driver.controlLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], ControlLine::setRts);
  EXPECT_EQ(lines[3], ControlLine::setDtr);
}

TEST_F(Port, SettingsTheDriverSilentlyChangedFailTheOpen) {
  struct Case {
    std::string settings;
    std::function<void(platform::PortSettings&)> alter;
    bool pseudoTerminal;
    std::string report;  // empty: the open succeeds
  };
  const std::string lead = "ポートオープンエラー:RS232C SetCommState Error(";
  const Case cases[] = {
      {"9600,5,0,0,0", [](auto& s) { s.dataBits = platform::DataBits::eight; },
       false, lead + "data bits 5 not taken by the driver (it has 8))"},
      {"9600,8,0,3,0", [](auto& s) { s.parity = platform::Parity::none; },
       false, lead + "parity 3 not taken by the driver (it has 0))"},
      {"9600,5,1,0,0", [](auto& s) { s.stopBits = platform::StopBits::one; },
       false, lead + "stop bits 1 not taken by the driver (it has 0))"},
      {"250000,8,0,0,0", [](auto& s) { s.baudRate = 256000; }, false,
       lead + "baud rate 250000 not taken by the driver (it has 256000))"},
      // Within 2%: taken.
      {"250000,8,0,0,0", [](auto& s) { s.baudRate = 254000; }, false, ""},
      // A pseudo-terminal has no framing to compare.
      {"9600,5,0,4,0",
       [](auto& s) {
         s.dataBits = platform::DataBits::eight;
         s.parity = platform::Parity::none;
       },
       true, ""},
      {"9600,8,0,0,0", [](auto& s) { s.baudRate = 38400; }, true,
       lead + "baud rate 9600 not taken by the driver (it has 38400))"},
  };
  for (const auto& c : cases) {
    reports.clear();
    driver.alterSettings = c.alter;
    driver.pseudoTerminal = c.pseudoTerminal;
    open("COM1", c.settings);
    if (c.report.empty()) {
      EXPECT_TRUE(reports.empty()) << c.settings;
      EXPECT_TRUE(window->channel().running) << c.settings;
    } else {
      EXPECT_EQ(reports, std::vector<std::string>{c.report}) << c.settings;
      EXPECT_FALSE(window->channel().running) << c.settings;
      EXPECT_EQ(driver.portsAlive(), 0) << c.settings;
    }
  }
}

// A device that takes nothing: one pass waits at most once, takes files up
// to the bound and leaves the rest in snd; all of it goes out in order
// once the device takes output again.
TEST_F(Port, HeldOutputBoundsThePassAndKeepsTheOrder) {
  open();
  driver.limitWrites(0);
  std::string expected;
  for (int i = 0; i < 15; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%02d.dat", i);
    std::string item(blockSize, static_cast<char>('a' + i));
    drop(name, item);
    expected += item;
  }
  const auto started = platform::monotonicMillis();
  pass();
  EXPECT_LT(platform::monotonicMillis() - started, 5000);
  EXPECT_FALSE(files("snd").empty());
  EXPECT_LE(window->channel().queuedOutput(),
            PortChannel::transmitBound + blockSize);
  // Further passes take nothing more and do not wait.
  pass();
  driver.limitWrites(std::nullopt);
  tickUntil([&] { return driver.written().size() == expected.size(); }, 20s);
  EXPECT_TRUE(driver.written() == expected);
  EXPECT_TRUE(files("snd").empty());
}

// Data given while the port is being reconnected waits for it.
TEST_F(Port, DataWhileThePortIsAwayGoesOutWhenItIsBack) {
  open();
  ASSERT_TRUE(deviceGoesAway());
  drop("1.dat", "kept");
  drop("2.dat", "-and-ordered");
  pass();
  EXPECT_EQ(driver.written(), "");
  deviceBack = true;
  tickUntil([&] { return driver.written() == "kept-and-ordered"; });
  EXPECT_EQ(driver.written(), "kept-and-ordered");
}

TEST_F(Port, ACloseWhileDataIsKeptReportsTheDroppedBytes) {
  open();
  driver.onOpen = [](const std::string&) { return Status::fromCode(ENOENT); };
  driver.failNextRead(Status::fromCode(EIO), false);
  ASSERT_TRUE(pumpUntil([&] { return reports.size() >= 2; }));
  reports.clear();
  drop("1.dat", "12345");
  drop("2.dat", "@CLOSE@@@@");
  pass();
  EXPECT_TRUE(window->ended());
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(),
            "データ送信エラー:RS232C Write Error(5 bytes the device did not "
            "take were dropped at the close)");
}

// A close waits for a device that keeps taking bytes, and the server keeps
// working meanwhile; a cancel cuts the wait to a second.
TEST_F(Port, ACloseDrainsWithoutBlockingAndACancelCutsIt) {
  open("COM1", "300,8,0,0,0");  // 300 bit/s: the bound is long
  driver.limitWrites(4);
  drop("1.dat", "0123456789");
  drop("2.dat", "@CLOSE@@@@");
  pass();
  EXPECT_FALSE(window->ended());
  EXPECT_TRUE(window->departing());
  // Received data is still handled while the close waits.
  driver.feed("reply");
  ASSERT_TRUE(pumpUntil([&] { return concatDat(dir("rcv")) == "reply"; }));
  driver.limitWrites(2);
  window->onTick();
  EXPECT_EQ(driver.written(), "012345");
  EXPECT_FALSE(window->ended());
  const auto started = platform::monotonicMillis();
  window->shutdown();
  tickUntil([&] { return window->ended(); }, 10s);
  EXPECT_TRUE(window->ended());
  EXPECT_LT(platform::monotonicMillis() - started, 3000);
  EXPECT_EQ(reports,
            std::vector<std::string>{
                "データ送信エラー:RS232C Write Error(4 bytes the device did "
                "not take were dropped at the close)"});
}

// More than the bound queued for a device that takes nothing, or for a port
// that is away: the data files behind it wait, but the commands behind them
// are still carried out in their order, and the close drops what could not
// leave, counted. The close also ends soon after the device last took a
// byte, however much is queued.
TEST_F(Port, CommandsBehindAFullQueueAreCarriedOutAndTheCloseCountsTheRest) {
  struct Case {
    std::string name;
    bool away;  // the device vanished; otherwise it takes nothing
  };
  const Case cases[] = {{"device takes nothing", false}, {"port away", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeServer();
    reports.clear();
    driver.onOpen = {};
    driver.limitWrites(std::nullopt);
    driver.failWrites(Status::ok());
    const std::string before = driver.written();
    const auto linesBefore = driver.controlLines().size();
    open("COM1", "19200,8,0,0,0");
    if (c.away) {
      driver.onOpen = [](const std::string&) {
        return Status::fromCode(ENOENT);
      };
      driver.failNextRead(Status::fromCode(EIO), false);
      ASSERT_TRUE(pumpUntil([&] { return reports.size() >= 2; }));
    } else {
      driver.limitWrites(0);
    }
    reports.clear();
    std::size_t total = 0;
    for (int i = 1; i <= 12; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "%02d.dat", i);
      drop(name, std::string(blockSize, static_cast<char>('a' + i)));
      total += blockSize;
    }
    drop("13.dat", "@CLRDTR@@@");
    drop("14.dat", "@CLOSE@@@@");
    tickUntil([&] { return window->ended(); }, 60s);
    ASSERT_TRUE(window->ended());
    EXPECT_TRUE(files("snd").empty());
    EXPECT_EQ(driver.written(), before);
    const auto lines = driver.controlLines();
    if (c.away) {
      // Remembered for the reconnection, which never came.
      EXPECT_EQ(lines.size(), linesBefore);
    } else {
      ASSERT_EQ(lines.size(), linesBefore + 1);
      EXPECT_EQ(lines.back(), ControlLine::clearDtr);
    }
    const std::string dropped = "データ送信エラー:RS232C Write Error(" +
                                std::to_string(total) +
                                " bytes the device did not take were "
                                "dropped at the close)";
    EXPECT_NE(std::find(reports.begin(), reports.end(), dropped),
              reports.end());
  }
}

namespace {

// The count in a report "... Error(N bytes ...)", summed over `reports`.
std::size_t droppedIn(const std::vector<std::string>& reports) {
  std::size_t sum = 0;
  for (const auto& line : reports) {
    const auto open = line.find('(');
    if (open == std::string::npos || line.find(" bytes ", open) ==
                                         std::string::npos) {
      continue;
    }
    sum += std::stoul(line.substr(open + 1));
  }
  return sum;
}

}  // namespace

// The device vanishes in the middle of a long send and comes back under the
// same name: what the failed writes did not deliver goes out once it is
// back; what the driver held for the old device is lost with it and
// counted. Delivered plus counted is the whole, and no hole goes uncounted.
TEST_F(Port, ADeviceThatVanishesMidWriteLosesNothingUncounted) {
  open();
  std::string whole;
  for (int i = 1; i <= 20; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%02d.dat", i);
    std::string item(blockSize, '\0');
    for (std::size_t k = 0; k < item.size(); ++k) {
      item[k] = static_cast<char>('A' + (static_cast<std::size_t>(i) * 7 + k / 997) % 26);
    }
    drop(name, item);
    whole += item;
  }
  constexpr std::size_t delivered = 404000;
  constexpr std::size_t held = 50000;
  driver.limitWrites(delivered);
  pass();
  ASSERT_EQ(driver.written().size(), delivered);
  // The driver takes more, but the device has not taken it yet.
  driver.holdOutput(true);
  driver.limitWrites(held);
  window->onTick();
  ASSERT_EQ(driver.written().size(), delivered + held);
  reopenOnlyOnceBack();
  driver.vanish(Status::fromCode(EIO));
  // Writes retried meanwhile fail quietly; the reader reports its attempts.
  tickUntil([&] { return reports.size() >= 3; });
  driver.failWrites(Status::ok());
  driver.limitWrites(std::nullopt);
  deviceBack = true;
  tickUntil([&] {
    return files("snd").empty() && window->channel().outputPending() == 0 &&
           driver.written().size() + droppedIn(reports) >= whole.size();
  },
            30s);
  const std::string got = driver.written();
  EXPECT_EQ(got.size() + droppedIn(reports), whole.size());
  EXPECT_TRUE(got == whole.substr(0, delivered) +
                         whole.substr(delivered + held));
  EXPECT_NE(std::find(reports.begin(), reports.end(),
                      "データ送信エラー:RS232C Write Error(" +
                          std::to_string(held) +
                          " bytes the port had taken were dropped when it "
                          "failed)"),
            reports.end());
}

// All of a send is in the driver, none of it written yet to the device,
// when the device goes: no write fails, and the driver can no longer say
// what it held. The bytes are counted all the same.
TEST_F(Port, WhatTheDriverHeldForAVanishedDeviceIsCountedWithoutAFailedWrite) {
  open();
  constexpr std::size_t held = 30000;
  driver.holdOutput(true);
  drop("1.dat", std::string(held, 'h'));
  pass();
  window->onTick();
  ASSERT_EQ(window->channel().outputPending(), held);
  driver.onOpen = [](const std::string&) { return Status::fromCode(ENOENT); };
  driver.vanish(Status::fromCode(EIO));
  window->onTick();  // the driver cannot say now
  const std::string counted = "データ送信エラー:RS232C Write Error(" +
                              std::to_string(held) +
                              " bytes the port had taken were dropped when it "
                              "failed)";
  tickUntil([&] {
    return std::find(reports.begin(), reports.end(), counted) != reports.end();
  });
  EXPECT_NE(std::find(reports.begin(), reports.end(), counted), reports.end())
      << testing::PrintToString(reports);
  EXPECT_EQ(driver.written(), "");
}

// The record keeps the port while the reader reconnects it and after.
TEST_F(Port, TheRecordKeepsThePortAcrossAReconnection) {
  open();
  ASSERT_TRUE(deviceGoesAway());
  EXPECT_EQ(window->progress().port, "COM1");
  deviceBack = true;
  tickUntil([&] { return window->channel().running.load(); });
  drop("1.dat", "after");
  tickUntil([&] { return driver.written() == "after"; });
  EXPECT_EQ(window->progress().port, "COM1");
  EXPECT_EQ(window->progress().baudRate, 9600);
}

// The main thread falls behind: the reader goes on gathering blocks.
TEST_F(Port, TheReaderKeepsReadingWhileNoticesWait) {
  open();
  for (int i = 0; i < 4; ++i) {
    driver.feed(std::string(10, static_cast<char>('0' + i)));
    ASSERT_TRUE(waitUntil(
        [&] {
          return window->channel().handOver.pending() ==
                 static_cast<std::size_t>(i + 1);
        },
        5s))
        << i;
  }
  window->onNotices();
  EXPECT_EQ(concatDat(dir("rcv")), "0000000000111111111122222222223333333333");
}

// A device that never pauses for 50 ms still has its bytes handed over.
TEST_F(Port, ABlockEndsWhenItsFirstByteIsASecondOld) {
  open();
  std::atomic<bool> done{false};
  std::thread device([&] {
    while (!done) {
      driver.feed("0123456789ab");
      std::this_thread::sleep_for(20ms);
    }
  });
  const bool seen = pumpUntil([&] { return !files("rcv").empty(); }, 4s);
  done = true;
  device.join();
  EXPECT_TRUE(seen);
}

#ifndef _WIN32
// The descriptor limit: POSIX only.
// Without a wake-up of its own the reader could never be stopped: such an
// open fails with the reason, before the device is opened.
TEST_F(Port, AReaderThatCannotBeMadeFailsTheOpen) {
  // The start-up's removal behind opens and closes descriptors on its own
  // thread: one it closes after the filling below would leave room.
  window->waitForCleanUp();
  auto& channel = window->channel();
  channel.parameters.portName = "COM1";
  channel.parameters.baudRate = 9600;
  channel.parameters.byteSize = 8;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
    filler.push_back(fd);
  const bool opened = channel.openPort();
  const std::string text = channel.errorText;
  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_FALSE(opened);
  EXPECT_EQ(text,
            "RS232C CreateEvent Error(" + platform::systemReason(EMFILE) + ")");
  EXPECT_FALSE(channel.running);
  EXPECT_EQ(driver.opens(), 0);  // the device was never touched
  EXPECT_EQ(PortChannel::liveReaders(), 0);
  // The next open works.
  open();
  EXPECT_TRUE(channel.running);
}

#endif

}  // namespace
}  // namespace lorvane::test
