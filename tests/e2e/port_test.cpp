// The real Lorvane on real pseudo-terminals under the conditions a port
// meets in use: other users, other terminals, devices that hold output
// back or read slowly, streams without pauses, lock files of other serial
// programs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/status.h"
#include "tests/e2e/server_fixture.h"

namespace lorvane::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uid_t nobody = 65534;

std::string dataFile(std::size_t size, std::uint32_t seed) {
  // Printable bytes only: no XON/XOFF characters among them.
  std::string data = randomBytes(size, seed);
  for (auto& c : data)
    c = static_cast<char>('a' + static_cast<unsigned char>(c) % 26);
  return data;
}

class Port : public RealServer {
 protected:
  std::string rcv() const { return install->path("rcv"); }

  // Starts the server as the user `uid`, which gets the install directory
  // and the device.
  void startServerAs(uid_t uid) {
    const fs::path root = fs::path(install->dir()).parent_path();
    ::chmod(root.c_str(), 0755);
    const fs::path top(install->dir());
    ::chown(top.c_str(), uid, uid);
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
      ::lchown(entry.path().c_str(), uid, uid);
    }
    ::chown(device->path().c_str(), uid, uid);
    const std::string id = std::to_string(uid);
    server = std::make_unique<Process>(
        "/usr/bin/setpriv",
        std::vector<std::string>{"--reuid=" + id, "--regid=" + id,
                                 "--clear-groups", "--",
                                 install->program("Lorvane"), install->title()},
        outputFile);
    ASSERT_TRUE(waitUntil([&] { return install->serverPid().has_value(); }))
        << output();
  }

  std::size_t received() const { return concatDat(rcv()).size(); }
};

bool runningAsRoot() { return ::geteuid() == 0; }

// An ordinary user (no root exemption from the exclusive mode) opens the
// port, closes it, and the same and the next server open it again.
TEST_F(Port, AnOrdinaryUserOpensClosesAndOpensTheSamePortAgain) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to act as another user";
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is missing";
  startServerAs(nobody);
  openPort();
  openPort();  // the same open twice in one server
  drop("one");
  EXPECT_EQ(device->readExactly(3, 5s), "one");
  drop("@CLOSE@@@@");
  ASSERT_TRUE(server->wait(10s).has_value()) << output();

  startServerAs(nobody);
  openPort();
  drop("two");
  EXPECT_EQ(device->readExactly(3, 5s), "two");
  device->write("back");
  EXPECT_TRUE(waitUntil([&] { return concatDat(rcv()) == "back"; }));
  EXPECT_EQ(output(), "");
}

// A device that holds output back with XOFF while many files wait: the
// server still receives, still ends on a signal, and sends everything in
// order once the device takes output again.
TEST_F(Port, XoffWithManyFilesQueuedKeepsTheServerResponsive) {
  startServer();
  openPort({}, "115200,8,0,0,1");
  device->write("\x13");  // XOFF
  std::this_thread::sleep_for(100ms);
  std::string expected;
  for (int i = 0; i < 15; ++i) {
    const std::string item = dataFile(102400, static_cast<std::uint32_t>(i));
    drop(item);
    expected += item;
  }
  std::this_thread::sleep_for(300ms);
  device->write("reply");
  EXPECT_TRUE(waitUntil([&] { return concatDat(rcv()) == "reply"; }, 4s))
      << "a reply waited behind held output";

  device->write("\x11");  // XON
  const std::string got = device->readExactly(expected.size(), 60s);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "items out of order or changed";
  EXPECT_EQ(output(), "");
}

TEST_F(Port, XoffWithManyFilesQueuedStillEndsOnASignal) {
  startServer();
  openPort({}, "115200,8,0,0,1");
  device->write("\x13");
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 15; ++i) drop(dataFile(102400, 1));
  std::this_thread::sleep_for(500ms);
  const auto started = std::chrono::steady_clock::now();
  server->signal(SIGTERM);
  const auto code = server->wait(10s);
  ASSERT_TRUE(code.has_value()) << "the server did not end";
  EXPECT_EQ(*code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  // What never left is counted, not dropped silently.
  EXPECT_NE(output().find("データ送信エラー:RS232C Write Error("),
            std::string::npos)
      << output();
}

// A device that reads slowly gets everything sent before the close.
TEST_F(Port, ACloseLetsASlowDeviceTakeEverything) {
  startServer();
  openPort({}, "115200,8,0,0,0");
  const std::string data = dataFile(2 * 102400, 5);
  drop(data.substr(0, 102400));
  drop(data.substr(102400));
  drop("@CLOSE@@@@");
  std::string got;
  // About 20 kB/s: far longer than a close used to wait.
  while (got.size() < data.size()) {
    const std::string part = device->readExactly(
        std::min<std::size_t>(1024, data.size() - got.size()), 3s);
    if (part.empty()) break;
    got += part;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  EXPECT_TRUE(server->wait(10s).has_value());
  EXPECT_EQ(output(), "");
}

// A device that takes nothing loses what is queued after its bound, and the
// report says how much.
TEST_F(Port, ACloseToADeviceThatNeverReadsEndsAndCountsTheDroppedBytes) {
  startServer();
  openPort({}, "921600,8,0,0,0");
  const std::string data = dataFile(2 * 102400, 6);
  drop(data.substr(0, 102400));
  drop(data.substr(102400));
  drop("@CLOSE@@@@");
  const auto code = server->wait(30s);
  ASSERT_TRUE(code.has_value()) << "the close never ended";
  const std::string out = output();
  const std::string lead = "データ送信エラー:RS232C Write Error(";
  const auto at = out.find(lead);
  ASSERT_NE(at, std::string::npos) << out;
  const auto dropped = std::stoul(out.substr(at + lead.size()));
  EXPECT_GT(dropped, 0u);
  EXPECT_LE(dropped, data.size());
  // What the device finally reads and what was dropped make up the whole.
  const std::string got = device->readFor(300ms);
  EXPECT_EQ(got.size() + dropped, data.size());
}

// After a hang-up the pseudo-terminal's number goes to the next terminal
// opened; the server must never take that terminal over.
TEST_F(Port, ATerminalThatReusesTheNumberOfAHungUpDeviceIsLeftAlone) {
  startServer();
  openPort();
  const std::string path = device->path();
  device->close();
  ASSERT_TRUE(waitForOutput("データ受信エラー:")) << output();
  std::vector<std::unique_ptr<PtyDevice>> terminals;
  PtyDevice* reused = nullptr;
  for (int i = 0; i < 20 && !reused; ++i) {
    terminals.push_back(std::make_unique<PtyDevice>());
    if (terminals.back()->path() == path) reused = terminals.back().get();
  }
  if (!reused) GTEST_SKIP() << "the number was not handed out again";
  // A login's terminal: canonical mode with echo, as the system sets it up.
  const int slave = ::open(path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  ASSERT_NE(before.c_lflag & ICANON, 0u);
  std::this_thread::sleep_for(3s);  // several reconnection attempts
  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  // Its input stays its own.
  reused->write("typed\n");
  char buffer[16] = {};
  EXPECT_TRUE(waitUntil([&] { return ::read(slave, buffer, 6) == 6; }, 3s));
  EXPECT_EQ(std::string(buffer, 6), "typed\n");
  ::close(slave);
  EXPECT_TRUE(concatDat(rcv()).empty());
  EXPECT_NE(output().find("RS232C Open Error(" +
                          platform::systemReason(ENODEV) + ")"),
            std::string::npos)
      << output();
}

// A device that never pauses for 50 ms is still seen within about a second.
TEST_F(Port, AStreamWithShortGapsShowsUpPromptly) {
  startServer();
  openPort();
  std::atomic<bool> done{false};
  std::thread talker([&] {
    while (!done) {
      device->write("0123456789\r\n");
      std::this_thread::sleep_for(40ms);
    }
  });
  const bool seen = waitUntil([&] { return received() > 0; }, 4s);
  done = true;
  talker.join();
  EXPECT_TRUE(seen);
}

// Parity on a pseudo-terminal, opened twice in one server, and an earlier
// non-standard rate that must not stay behind as the input speed.
TEST_F(Port, ParityAndRatesOpenTwiceOnAPseudoTerminal) {
  startServer();
  openPort({}, "9600,8,0,2,0");
  openPort({}, "9600,8,0,2,0");
  openPort({}, "31250,8,0,0,0");
  openPort({}, "9600,8,0,0,0");
  EXPECT_EQ(output(), "");
  const int slave = ::open(device->path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios tio{};
  ASSERT_EQ(::tcgetattr(slave, &tio), 0);
  ::close(slave);
  EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B9600));
#ifdef CIBAUD
  // No input speed of its own, or the same as the output.
  const tcflag_t input =
      (tio.c_cflag & CIBAUD) >> 16;  // the input speed's place
  EXPECT_TRUE(input == 0 || input == (tio.c_cflag & CBAUD)) << input;
#endif
  drop("ok");
  EXPECT_EQ(device->readExactly(2, 5s), "ok");
}

// A bare name is a device under /dev, never a file where the server runs.
TEST_F(Port, ABareNameIsNeverAFileInTheWorkingDirectory) {
  const std::string name = "lorvane-bare-" + std::to_string(::getpid());
  const std::string previous = fs::current_path();
  fs::current_path(install->dir());
  fs::create_symlink(device->path(), install->path(name));
  startServer();
  fs::current_path(previous);
  drop("@OPEN@@@@@," + name + ",9600,8,0,0,0");
  EXPECT_TRUE(waitForOutput(
      "ポートオープンエラー:RS232C Open Error(" +
      platform::systemReason(ENOENT) + ")"))
      << output();
  EXPECT_FALSE(exists(install->path("sts/LineStatus.dat")));
}

// The lock files of minicom, ser2net and lockdev.
class UucpLock : public Port {
 protected:
  void SetUp() override {
    Port::SetUp();
    lockDir = fs::is_directory("/run/lock") ? "/run/lock" : "/var/lock";
    if (::access(lockDir.c_str(), W_OK) != 0)
      GTEST_SKIP() << lockDir << " is not writable";
    name = "lorvane-lock-" + std::to_string(::getpid());
    link = install->path(name);
    fs::create_symlink(device->path(), link);
    lockFile = lockDir + "/LCK.." + name;
  }
  void TearDown() override {
    if (!lockFile.empty()) std::remove(lockFile.c_str());
    Port::TearDown();
  }
  std::string lockDir;
  std::string name;
  std::string link;
  std::string lockFile;
};

std::string lockContent(int pid) {
  char text[16];
  std::snprintf(text, sizeof text, "%10d\n", pid);
  return text;
}

TEST_F(UucpLock, ALiveLockRefusesTheOpen) {
  writeFile(lockFile, lockContent(::getpid()));
  startServer();
  drop("@OPEN@@@@@," + link + ",9600,8,0,0,0");
  EXPECT_TRUE(waitForOutput(
      "ポートオープンエラー:RS232C Open Error(locked by process " +
      std::to_string(::getpid())))
      << output();
  EXPECT_EQ(readFile(lockFile), lockContent(::getpid()));
}

TEST_F(UucpLock, AStaleLockIsReplacedAndTheServersOwnIsRemovedAtTheClose) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  writeFile(lockFile, lockContent(child));
  startServer();
  openPort(link);
  EXPECT_EQ(readFile(lockFile), lockContent(server->pid()));
  drop("@CLOSE@@@@");
  ASSERT_TRUE(server->wait(10s).has_value());
  EXPECT_FALSE(exists(lockFile));
  EXPECT_EQ(output(), "");
}

}  // namespace
}  // namespace lorvane::test
