// The POSIX serial backend on real pseudo-terminals: what it sets, what it
// reads back, what it refuses and what it leaves behind at the close; the
// UUCP lock files of other programs; and the decoding of parity marks.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/parity_marks.h"
#include "platform/posix/uucp_lock.h"
#include "platform/serial.h"
#include "tests/support/harness.h"

namespace lorvane::test {
namespace {

using platform::DataBits;
using platform::Parity;
using platform::PortSettings;
using platform::Status;
using platform::StopBits;

std::unique_ptr<platform::SerialPort> openPort(const std::string& name) {
  Status status;
  auto port = platform::systemPortDriver().open(name, status);
  EXPECT_TRUE(port) << name << ": " << status.reason();
  return port;
}

// The terminal settings of the slave as another program sees them.
termios settingsOf(const std::string& path) {
  termios tio{};
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  if (fd < 0) return tio;
  EXPECT_EQ(::tcgetattr(fd, &tio), 0);
  ::close(fd);
  return tio;
}

void setSettingsOf(const std::string& path, const termios& tio) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(::tcsetattr(fd, TCSANOW, &tio), 0);
  ::close(fd);
}

TEST(LineWaits, APseudoTerminalCannotWaitAndSaysSoAtOnce) {
  LORVANE_SKIP_WITHOUT_PTY();
  PtyDevice pty;
  platform::Status status;
  auto port = platform::systemPortDriver().open(pty.path(), status);
  ASSERT_TRUE(port) << status.reason();
  EXPECT_FALSE(port->modemStatus().has_value());
  auto waiter = port->lineWaiter();
  ASSERT_TRUE(waiter);
  EXPECT_EQ(waiter->wait(), platform::LineWaitResult::unsupported);
  // Nobody is inside the wait any more: the stop returns at once.
  waiter->stop();
  EXPECT_EQ(waiter->wait(), platform::LineWaitResult::stopped);
}

TEST(PosixSerial, WhatIsSetReadsBack) {
  PtyDevice pty;
  auto port = openPort(pty.path());
  ASSERT_TRUE(port);
  // A pseudo-terminal has no framing (the backend sets none on it); rates,
  // XON/XOFF and the error character it keeps.
  const PortSettings cases[] = {
      {9600, DataBits::eight, StopBits::one, Parity::none, false, false, '?'},
      {115200, DataBits::eight, StopBits::one, Parity::none, true, true, '?'},
      {250000, DataBits::eight, StopBits::one, Parity::none, true, false, '#'},
      {4000000, DataBits::eight, StopBits::one, Parity::none, false, true, '?'},
  };
  for (const auto& asked : cases) {
    SCOPED_TRACE(asked.baudRate);
    ASSERT_TRUE(port->configure(asked).isOk());
    const auto inEffect = port->settingsInEffect();
    ASSERT_TRUE(inEffect);
    EXPECT_EQ(*inEffect, asked);
    // DTR drops at the close, whatever the port had.
    EXPECT_NE(settingsOf(pty.path()).c_cflag & HUPCL, 0u);
  }
}

TEST(PosixSerial, WhatTheDriverCannotDoFailsNamingTheCallOrTheSetting) {
  PtyDevice pty;
  auto port = openPort(pty.path());
  ASSERT_TRUE(port);
  // A pseudo-terminal has no modem lines to change.
  for (const auto line :
       {platform::ControlLine::setDtr, platform::ControlLine::clearRts}) {
    const Status status = port->controlLine(line);
    EXPECT_FALSE(status.isOk());
    EXPECT_TRUE(status.reason().starts_with(
        line == platform::ControlLine::setDtr ? "TIOCMBIS: " : "TIOCMBIC: "))
        << status.reason();
  }
  // One and a half stop bits exist only with five data bits.
  const Status refused = port->configure(
      {9600, DataBits::eight, StopBits::oneAndHalf, Parity::none});
  EXPECT_FALSE(refused.isOk());
  EXPECT_NE(refused.reason().find("one and a half stop bits"),
            std::string::npos)
      << refused.reason();
}

TEST(PosixSerial, TheCloseGivesBackTheSettingsThePortHad) {
  PtyDevice pty;
  termios before = settingsOf(pty.path());
  before.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
  before.c_lflag |= ECHO | ICANON;
  before.c_iflag |= ICRNL;
  ASSERT_EQ(::cfsetspeed(&before, B4800), 0);
  setSettingsOf(pty.path(), before);
  before = settingsOf(pty.path());
  {
    auto port = openPort(pty.path());
    ASSERT_TRUE(port);
    ASSERT_TRUE(port->configure({115200, DataBits::eight, StopBits::two,
                                 Parity::none, true, true})
                    .isOk());
    const termios during = settingsOf(pty.path());
    EXPECT_EQ(during.c_lflag & (ECHO | ICANON), 0u);
  }
  const termios after = settingsOf(pty.path());
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag | HUPCL);
  EXPECT_EQ(::cfgetospeed(&after), static_cast<speed_t>(B4800));
  // And the port is free again for the next program.
  EXPECT_TRUE(openPort(pty.path()));
}

TEST(PosixSerial, NamesThatAreNotAbsoluteAreDevicesUnderDev) {
  PtyDevice pty;
  ASSERT_TRUE(pty.path().starts_with("/dev/pts/"));
  const std::string relative = pty.path().substr(std::strlen("/dev/"));
  auto port = openPort(relative);  // "pts/N"
  ASSERT_TRUE(port);
  struct stat st {};
  ASSERT_EQ(::stat(pty.path().c_str(), &st), 0);
  EXPECT_EQ(port->identity().device, static_cast<std::uint64_t>(st.st_rdev));
  EXPECT_TRUE(port->identity().pseudoTerminal);
}

TEST(PosixSerial, ThePseudoTerminalMultiplexerIsNoPort) {
  const std::string directory = makeTempDirectory("lorvane-ptmx");
  const std::string link = directory + "/port";
  std::filesystem::create_symlink("/dev/ptmx", link);
  for (const std::string name : {"/dev/ptmx", "ptmx", link.c_str()}) {
    Status status;
    auto port = platform::systemPortDriver().open(name, status);
    EXPECT_FALSE(port) << name;
    EXPECT_NE(status.reason().find("/ptmx"), std::string::npos)
        << status.reason();
  }
  std::filesystem::remove_all(directory);
}

TEST(UucpLocks, TheOwnerIsReadAsTextOrAsAnOldBinaryNumber) {
  const int binary = 4321;
  const std::string binaryForm(reinterpret_cast<const char*>(&binary),
                               sizeof binary);
  struct Case {
    std::string content;
    std::optional<int> owner;
  };
  const Case cases[] = {
      {"      1234\n", 1234},     // ten digits and a line end
      {" 12\n", 12},              // four bytes that are text
      {"  1\n", 1},               //
      {"12", 12},                 // no line end
      {binaryForm, 4321},         // very old tools
      {"", std::nullopt},         //
      {"\n", std::nullopt},       //
      {"abcde\n", std::nullopt},  //
      {"0\n", std::nullopt},      //
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::lockFileOwner(c.content), c.owner) << hexOf(c.content);
  }
}

TEST(UucpLocks, AShortTextLockOfALiveProcessRefusesThePort) {
  const std::string directory = makeTempDirectory("lorvane-lock");
  const std::string parent = std::to_string(::getppid());
  ASSERT_LE(parent.size(), 10u);
  struct Case {
    std::string content;
    int ageSeconds;
    const char* refusedWith;  // nullptr: the lock is stale and taken
  };
  // The parent and the first process live; a number beyond every process
  // id names none. Read as a binary number, "  1\n" would name a process
  // that does not exist, and the lock would be taken as stale. A file that
  // names nobody yet may be one another program has just created and is
  // about to write; an old one is stale.
  const Case cases[] = {
      {std::string(10 - parent.size(), ' ') + parent + "\n", 0,
       "locked by process "},
      {"  1\n", 0, "locked by process "},
      {"99999999\n", 0, nullptr},
      {"", 0, "locked by another program"},
      {"", 60, nullptr},
  };
  const std::string lockFile = directory + "/LCK..ttyS9";
  for (const auto& c : cases) {
    writeFile(lockFile, c.content);
    const timeval then[2] = {{::time(nullptr) - c.ageSeconds, 0},
                             {::time(nullptr) - c.ageSeconds, 0}};
    ::utimes(lockFile.c_str(), then);
    platform::UucpLock lock;
    const Status status = lock.acquire("/dev/ttyS9", directory);
    EXPECT_EQ(status.isOk(), c.refusedWith == nullptr) << hexOf(c.content);
    if (c.refusedWith) {
      EXPECT_NE(status.reason().find(c.refusedWith), std::string::npos)
          << status.reason();
    }
  }
  std::filesystem::remove_all(directory);
}

TEST(ParityMarks, MarkedBytesBecomeTheErrorCharacterAcrossReads) {
  struct Case {
    std::vector<std::string> reads;
    std::string expected;
  };
  const Case cases[] = {
      {{"ab"}, "ab"},
      {{std::string("a\xff\0xb", 5)}, "a?b"},
      {{std::string("\xff\xff", 2)}, "\xff"},
      {{"\xff", std::string("\0", 1), "x", "y"}, "?y"},
      {{"\xff", "\xff", "z"}, "\xffz"},
      {{std::string("\xff\0\0", 3)}, "?"},  // a break
      // A 0xFF that came before marking was on, at the end of one read, and
      // ordinary bytes in the next: both kept, in order, nothing overwritten.
      {{"\xff", "ABC"},
       "\xff"
       "ABC"},
      {{"x\xff", "A"},
       "x\xff"
       "A"},
      {{"\xff", "A\xff", std::string("\0", 1), "B", "C"},
       "\xff"
       "A?C"},
  };
  for (const auto& c : cases) {
    platform::ParityMarkDecoder decoder;
    std::string out;
    for (const auto& chunk : c.reads) {
      const std::size_t before = out.size();
      decoder.decode(chunk, out, '?');
      // At most the one byte held back from the read before comes extra.
      ASSERT_LE(out.size() - before, chunk.size() + 1);
    }
    EXPECT_EQ(hexOf(out), hexOf(c.expected));
  }
}

}  // namespace
}  // namespace lorvane::test
