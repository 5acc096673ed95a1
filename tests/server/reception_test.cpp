// The reader thread and the handling of its notices over a fake port:
// blocks, line changes, failures, reconnection and the one-reader rule.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "spool/layout.h"
#include "tests/server/server_fixture.h"
#include "tests/support/harness.h"

namespace lorvane::test {
namespace {

using namespace std::chrono_literals;
using platform::Status;

// The system's own text for a code, as the server reports it.
std::string reason(int code) { return platform::systemReason(code); }

class Reception : public ServerFixture {
 protected:
  std::string received() { return concatDat(dir("rcv")); }
};

TEST_F(Reception, ABurstBecomesOneFileAfterTheSilence) {
  open();
  driver.feed(std::string("abc\r\n\0\xff", 7));
  ASSERT_TRUE(pumpUntil([&] { return files("rcv").size() == 1; }));
  EXPECT_EQ(received(), std::string("abc\r\n\0\xff", 7));
  EXPECT_EQ(counterField(files("rcv")[0]), 1);
  std::this_thread::sleep_for(150ms);
  window->onNotices();
  EXPECT_EQ(files("rcv").size(), 1u);
  EXPECT_TRUE(reports.empty());
}

TEST_F(Reception, ReceivedBlocksAreLoggedBeforeTheyAreStored) {
  drop("1.dat", "@LOG_ST@@@");
  pass();
  open();
  driver.feed("12345");
  ASSERT_TRUE(pumpUntil([&] { return files("rcv").size() == 1; }));
  const auto logs = files("log");
  ASSERT_EQ(logs.size(), 2u);  // _SOP, then _RCV
  EXPECT_NE(logs[1].find("_RCV"), std::string::npos);
  EXPECT_EQ(readFile(dir("log") + "/" + logs[1]), "12345");
  // One clock: the log copy, written first, cannot carry a later stamp.
  EXPECT_LE(logs[1].substr(0, 17), files("rcv")[0].substr(0, 17));
}

TEST_F(Reception, ALongStreamIsCutIntoFullBlocksWithNothingLostOrDoubled) {
  open();
  const std::string data = randomBytes(3 * blockSize + 777, 7);
  driver.feed(data);
  ASSERT_TRUE(pumpUntil([&] { return received().size() == data.size(); }, 20s));
  const auto names = files("rcv");
  ASSERT_EQ(names.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(readFile(dir("rcv") + "/" + names[i]).size(), blockSize);
  }
  EXPECT_EQ(received(), data);
}

TEST_F(Reception, ALineChangeAloneRewritesTheStatusAndIsLogged) {
  drop("1.dat", "@LOG_ST@@@");
  pass();
  open();
  ASSERT_EQ(lineStatus(), "0,0,0,0");
  driver.setModem(platform::modemCts | platform::modemDsr);
  ASSERT_TRUE(pumpUntil([&] { return lineStatus() == "1,1,0,0"; }));
  const auto logs = files("log");
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_NE(logs[1].find("_RST"), std::string::npos);
  EXPECT_EQ(readFile(dir("log") + "/" + logs[1]), "1,1,0,0");
  EXPECT_TRUE(files("rcv").empty());
}

TEST_F(Reception, ALineChangeSeenWithDataComesBeforeTheBlock) {
  drop("1.dat", "@LOG_ST@@@");
  pass();
  open();
  driver.setModem(platform::modemRlsd);
  driver.feed("data");
  ASSERT_TRUE(pumpUntil([&] { return files("rcv").size() == 1; }));
  const auto logs = files("log");
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_NE(logs[1].find("_RST"), std::string::npos);
  EXPECT_NE(logs[2].find("_RCV"), std::string::npos);
  EXPECT_EQ(lineStatus(), "0,0,0,1");
}

// Where the driver waits for line changes, the lines are read only when
// they change (and at a rare recheck), and a pulse too short for polling to
// see still shows in the log; where it cannot wait, they are polled as
// before. Either way a change arrives promptly, also after a reconnection.
TEST_F(Reception, LineChangesArriveThroughWaitsOrPolling) {
  drop("1.dat", "@LOG_ST@@@");
  pass();
  auto statusLogs = [&] {
    int count = 0;
    for (const auto& name : files("log")) {
      if (name.find("_RST") != std::string::npos) ++count;
    }
    return count;
  };
  for (const bool waits : {true, false}) {
    SCOPED_TRACE(waits ? "waits" : "polling");
    driver.supportsLineWaits = waits;
    driver.setModem(0);
    open();
    ASSERT_EQ(lineStatus(), "0,0,0,0");
    const int readsBefore = driver.modemReads();
    std::this_thread::sleep_for(500ms);
    const int idleReads = driver.modemReads() - readsBefore;
    if (waits) {
      EXPECT_LE(idleReads, 2);
    } else {
      EXPECT_GE(idleReads, 5);  // every 10 ms
    }
    driver.setModem(platform::modemCts | platform::modemRlsd);
    ASSERT_TRUE(pumpUntil([&] { return lineStatus() == "1,0,0,1"; }));
    if (waits) {
      const int logged = statusLogs();
      driver.pulseModem(platform::modemCts | platform::modemRing |
                        platform::modemRlsd);
      ASSERT_TRUE(pumpUntil([&] { return statusLogs() == logged + 1; }));
      EXPECT_EQ(lineStatus(), "1,0,0,1");
    }
    // The watch follows the port through a reconnection.
    const int opens = driver.opens();
    driver.failNextRead(Status::fromCode(EIO), false);
    ASSERT_TRUE(pumpUntil([&] {
      return driver.opens() == opens + 1 && window->channel().running;
    }));
    driver.setModem(platform::modemDsr);
    ASSERT_TRUE(pumpUntil([&] { return lineStatus() == "0,1,0,0"; }));
    window->channel().closePort();
    window->onNotices();
    EXPECT_EQ(PortChannel::liveReaders(), 0);
    EXPECT_EQ(driver.portsAlive(), 0);
  }
}

TEST_F(Reception,
       AReadFailureMidBlockDeliversTheGatheredBytesOnceAfterTheReopen) {
  open();
  driver.failNextRead(Status::fromCode(EIO));
  driver.feed("gathered");
  ASSERT_TRUE(pumpUntil([&] { return !files("rcv").empty(); }));
  EXPECT_EQ(received(), "gathered");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0],
            "データ受信エラー:RS232C ReadFile Error(" + reason(EIO) + ")");
  EXPECT_EQ(driver.opens(), 2);
  // The port works again, with one reader.
  driver.feed("after");
  ASSERT_TRUE(pumpUntil([&] { return received() == "gatheredafter"; }));
  EXPECT_EQ(PortChannel::liveReaders(), 1);
  drop("2.dat", "out");
  pass();
  EXPECT_EQ(driver.written(), "out");
}

// A device that stays away costs a line when the reason changes, not one
// per attempt (once a second).
TEST_F(Reception, AFailedReopenIsReportedOnceForEachReasonUntilTheDeviceIsBack) {
  open();
  std::atomic<int> attempts{0};
  driver.onOpen = [&](const std::string&) {
    const int attempt = ++attempts;
    if (attempt <= 3) return Status::fromCode(ENOENT);
    if (attempt == 4) return Status::fromCode(EACCES);
    return Status::ok();
  };
  driver.failNextRead(Status::fromCode(EIO), false);
  // Away, and said so in the record.
  ASSERT_TRUE(pumpUntil([&] { return attempts >= 1; }, 10s));
  ASSERT_TRUE(pumpUntil([&] { return !window->progress().awaySince.empty(); }));
  ASSERT_TRUE(pumpUntil(
      [&] { return window->channel().running && attempts >= 5; }, 10s));
  EXPECT_EQ(reports,
            (std::vector<std::string>{
                "データ受信エラー:RS232C ReadFile Error(" + reason(EIO) + ")",
                "データ受信エラー:RS232C Open Error(" + reason(ENOENT) + ")",
                "データ受信エラー:RS232C Open Error(" + reason(EACCES) + ")"}));
  // Back: no longer away.
  ASSERT_TRUE(pumpUntil([&] { return window->progress().awaySince.empty(); }));
  driver.feed("back");
  ASSERT_TRUE(pumpUntil([&] { return received() == "back"; }));
}

TEST_F(Reception, CloseDuringReconnectionEndsTheReaderWithoutFurtherReports) {
  open();
  driver.onOpen = [](const std::string&) { return Status::fromCode(ENOENT); };
  driver.failNextRead(Status::fromCode(EIO), false);
  ASSERT_TRUE(pumpUntil([&] { return reports.size() >= 2; }));
  drop("1.dat", "@CLOSE@@@@");
  pass();
  EXPECT_TRUE(window->ended());
  EXPECT_EQ(PortChannel::liveReaders(), 0);
}

TEST_F(Reception, NoticesHandledAfterTheCloseWriteNothing) {
  open();
  driver.feed("late");
  // Let the reader post its block, but close before handling it.
  ASSERT_TRUE(
      waitUntil([&] { return window->channel().handOver.pending() > 0; }, 5s));
  window->channel().closePort();
  window->onNotices();
  EXPECT_TRUE(files("rcv").empty());
  EXPECT_EQ(tray.frame() % 2, 0);  // the open step and the notice step
}

// A close or a reopen of the port never discards received bytes: blocks
// the reader handed over, and the one it is still gathering, are written to
// rcv before the port goes.
TEST_F(Reception, BlocksHandedOverBeforeACloseOrReopenAreWritten) {
  struct Case {
    std::string name;
    std::string command;
    bool stillGathering;  // the reader has read the bytes but not handed
                          // them over yet (usually)
  };
  const Case cases[] = {
      {"close", "@CLOSE@@@@", false},
      {"reopen", "@OPEN@@@@@,COM1,9600,8,0,0,0", false},
      {"close while gathering", "@CLOSE@@@@", true},
      {"reopen while gathering", "@OPEN@@@@@,COM1,9600,8,0,0,0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeServer();
    open();
    driver.feed("late");
    if (c.stillGathering) {
      ASSERT_TRUE(waitUntil([&] { return driver.unreadInput() == 0; }, 5s));
    } else {
      ASSERT_TRUE(waitUntil(
          [&] { return window->channel().handOver.pending() > 0; }, 5s));
    }
    drop("1.dat", c.command);
    pass();
    EXPECT_EQ(received(), "late");
    if (c.command.starts_with("@OPEN")) {
      driver.feed("-new");
      ASSERT_TRUE(pumpUntil([&] { return received() == "late-new"; }));
    } else {
      EXPECT_TRUE(window->ended());
    }
  }
}

TEST_F(Reception, ReopeningAnOpenPortNeverRunsTwoReaders) {
  open();
  std::atomic<bool> done{false};
  std::atomic<int> mostAlive{0};
  std::thread watcher([&] {
    while (!done) {
      const int alive = PortChannel::liveReaders();
      if (alive > mostAlive) mostAlive = alive;
    }
  });
  for (int i = 0; i < 20; ++i) {
    driver.feed("x");
    open();
    window->onNotices();
  }
  done = true;
  watcher.join();
  EXPECT_LE(mostAlive.load(), 1);
  EXPECT_EQ(driver.maxConcurrentReaders(), 1);
  EXPECT_EQ(PortChannel::liveReaders(), 1);
  EXPECT_EQ(driver.portsAlive(), 1);
}

TEST_F(Reception, OpenCloseAndReopenWhileDataStreams) {
  std::atomic<bool> done{false};
  std::thread device([&] {
    while (!done) {
      driver.feed("0123456789");
      std::this_thread::sleep_for(200us);
    }
  });
  for (int i = 0; i < 30; ++i) {
    open();
    pumpUntil([&] { return false; }, std::chrono::milliseconds(i % 7));
    if (i % 3 == 0) window->channel().closePort();
  }
  done = true;
  device.join();
  window->channel().closePort();
  window->onNotices();
  EXPECT_EQ(driver.maxConcurrentReaders(), 1);
  EXPECT_EQ(PortChannel::liveReaders(), 0);
  EXPECT_EQ(driver.portsAlive(), 0);
  // Whatever was stored is made of whole pieces of the stream, in order.
  const std::string all = received();
  for (std::size_t i = 1; i < all.size(); ++i) {
    if (all[i] != '0') {
      ASSERT_EQ(all[i], all[i - 1] + 1) << i;
    }
  }
}

}  // namespace
}  // namespace lorvane::test
