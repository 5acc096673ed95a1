// The real Lorvane against a real pseudo-terminal: start-up, commands, data,
// reports and the end of the server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/status.h"
#include "spool/server_identity.h"
#include "tests/e2e/server_fixture.h"

namespace lorvane::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Server : public RealServer {};

TEST_F(Server, WithoutATitleItEndsAtOnceTouchingNothing) {
  const auto result = run(install->program("Lorvane"), {});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "");
  // These checks run without a server having started first, so a missing title must leave the
  // install untouched.
  for (const char* name : {"snd", "rcv", "sts", "log"}) {
    EXPECT_FALSE(exists(install->path(name))) << name;
  }
}

TEST_F(Server, StartUpEmptiesSndAndRcvAndKeepsLogAndTmp) {
  for (const char* name : {"snd", "rcv", "sts", "log", "tmp"}) {
    fs::create_directories(install->path(name));
  }
  // A close command is left in snd; if start-up carried it out, the server would end, and the
  // final wait rules that out.
  writeFile(install->path("snd/00000000000000000001.dat"), "@CLOSE@@@@");
  writeFile(install->path("rcv/20260101000000000001.dat"), "old");
  writeFile(install->path("rcv/keep.txt"), "not a spool file");
  writeFile(install->path("sts/LineStatus.dat"), "1,1,1,1");
  writeFile(install->path("log/20260101000000000001_SND.dat"), "old log");
  writeFile(install->path("tmp/20260101000000000001.dat"), "staged");
  // Half-published files of a server that was killed (no such process).
  const std::string abandoned = ".20260101000000000002.dat.999999999.0.tmp";
  writeFile(install->path("rcv/" + abandoned), "half");
  writeFile(install->path("sts/.LineStatus.dat.999999999.1.tmp"), "half");
  startServer();
  // startServer waits only for registration, so the test waits separately for the two
  // half-published files to be removed.
  EXPECT_TRUE(waitUntil([&] {
    return !exists(install->path("rcv/" + abandoned)) &&
           !exists(install->path("sts/.LineStatus.dat.999999999.1.tmp"));
  }));
  EXPECT_TRUE(listDat(install->path("snd")).empty());
  EXPECT_TRUE(listDat(install->path("rcv")).empty());
  // Start-up empties the .dat files from rcv but keeps any other name.
  EXPECT_TRUE(exists(install->path("rcv/keep.txt")));
  EXPECT_FALSE(exists(install->path("sts/LineStatus.dat")));
  EXPECT_TRUE(exists(install->path("log/20260101000000000001_SND.dat")));
  EXPECT_TRUE(exists(install->path("tmp/20260101000000000001.dat")));
  // The leftover "@CLOSE@@@@" was deleted, not carried out.
  EXPECT_FALSE(server->wait(200ms));
}

TEST_F(Server, OpenPublishesTheLineStateAndDataArrivesByteForByte) {
  startServer();
  openPort();
  EXPECT_EQ(readFile(install->path("sts/LineStatus.dat")), "0,0,0,0");
  // The length is given because the literal holds a NUL. The bytes mix CR and LF, 0xff, and the
  // XON and XOFF codes, so any translation or flow-control stripping would show.
  const std::string data("a\r\nb\n\r\0\xff\x11\x13z", 11);
  drop(data);
  EXPECT_EQ(device->readExactly(data.size(), 5s), data);
  // Nothing beyond the dropped bytes reaches the device, and the server prints no report.
  EXPECT_EQ(device->readFor(100ms), "");
  EXPECT_EQ(output(), "");
  // The server's record shows the tip with the port.
  const auto presence = lookupServer(install->dir());
  ASSERT_EQ(presence.state, ServerPresence::State::running);
  EXPECT_EQ(presence.record.title, install->title());
  EXPECT_EQ(presence.record.processId, server->pid());
  EXPECT_EQ(presence.record.tip,
            device->path() + " - コマンドライン通信(RS232C)");
}

TEST_F(Server, EveryCommandIsLoggedBeforeItTakesEffect) {
  startServer();
  drop("@LOG_ST@@@");
  openPort();
  drop("payload");
  for (const char* command :
       {"@SETRTS@@@", "@CLRRTS@@@", "@SETDTR@@@", "@CLRDTR@@@"}) {
    drop(command);
  }
  drop("@NOP@@@@@@");
  drop("@LOG_ED@@@");
  drop("unlogged");
  drop("@LOG_ST@@@");
  drop("@CLOSE@@@@");
  ASSERT_EQ(server->wait(10s), 0);
  // Neither @LOG_ST nor @NOP leaves an entry. The open, the payload, the four line commands and
  // the close give seven entries, while "unlogged" follows @LOG_ED and is missing.
  EXPECT_EQ(logSuffixes(),
            (std::vector<std::string>{"_SOP", "_SND", "_SST", "_SST", "_SST",
                                      "_SST", "_SCL"}));
  const auto logs = listDat(install->path("log"));
  EXPECT_EQ(readFile(install->path("log/") + logs[1]), "payload");
  EXPECT_EQ(readFile(install->path("log/") + logs[6]), "@CLOSE@@@@");
  // Ending the log stops only the logging: the unlogged data still reaches the device.
  EXPECT_EQ(device->readFor(200ms), "payloadunlogged");
  // The end keeps what it leaves for the receiver.
  EXPECT_TRUE(exists(install->path("sts/LineStatus.dat")));
  // The registration is gone once the server has exited.
  EXPECT_FALSE(install->serverPid().has_value());
}

TEST_F(Server, DataFollowedByACloseIsNotCutOff) {
  startServer();
  openPort();
  const std::string data = randomBytes(3000, 17);  // fits the pty buffer
  drop(data);
  drop("@CLOSE@@@@");
  // All 3000 bytes must have been written before the server exits, because the device reads them
  // only afterwards.
  ASSERT_EQ(server->wait(10s), 0);
  // The device reads only now, after the port has been closed.
  EXPECT_TRUE(device->readExactly(data.size(), 5s) == data);
}

// More than 1 MB queued for a device that reads nothing: the line command
// and the close behind the files that wait are carried out all the same,
// and the close drops, counted, what could not leave. What the device finds
// afterwards plus the count is the whole.
TEST_F(Server, ACloseBehindAFullQueueEndsTheServerAndCountsTheRest) {
  startServer();
  openPort({}, "115200,8,0,0,0");
  std::string whole;
  // Twelve items of 102400 bytes, 1228800 in all, are queued while the device reads nothing.
  for (int i = 0; i < 12; ++i) {
    const std::string item = randomBytes(102400, static_cast<std::uint32_t>(i));
    drop(item);
    whole += item;
  }
  drop("@CLRDTR@@@");
  drop("@CLOSE@@@@");
  ASSERT_EQ(server->wait(60s), 0) << output();
  const std::string out = output();
  const std::string tail = " bytes the device did not take were dropped at "
                           "the close)";
  const auto end = out.find(tail);
  ASSERT_NE(end, std::string::npos) << out;
  // The count sits between the last '(' before the fixed tail and the tail itself.
  const auto start = out.rfind('(', end);
  ASSERT_NE(start, std::string::npos) << out;
  const std::size_t dropped = std::stoul(out.substr(start + 1, end - start - 1));
  const std::string got = device->readExactly(whole.size(), 2s);
  // What the device got plus the count of dropped bytes must equal every queued byte, and what it
  // got must be the start of that data.
  EXPECT_EQ(got.size() + dropped, whole.size());
  EXPECT_TRUE(got == whole.substr(0, got.size()));
}

TEST_F(Server, DataAndLineCommandsWhileClosedAreLoggedNotSentNotReported) {
  startServer();
  drop("@LOG_ST@@@");
  drop("nobody listens");
  drop("@SETDTR@@@");
  // While the port is closed, @LOG_ST leaves no entry, but the data and the line command each
  // leave one, so two entries mean both were handled.
  ASSERT_TRUE(waitUntil([&] { return logSuffixes().size() == 2; }));
  EXPECT_EQ(logSuffixes(), (std::vector<std::string>{"_SND", "_SST"}));
  EXPECT_EQ(output(), "");
  openPort();
  // Nothing handled while the port was closed is sent once it opens.
  EXPECT_EQ(device->readFor(200ms), "");
}

TEST_F(Server, AFailedOpenPrintsItsExactReport) {
  startServer();
  drop("@OPEN@@@@@," + install->path("no such port") + ",9600,8,0,0,0");
  // A newline marks a whole report line.
  ASSERT_TRUE(waitForOutput("\n"));
  EXPECT_EQ(
      output(),
      "ポートオープンエラー:RS232C Open Error(" +
          platform::systemReason(ENOENT) + ")\n");
}

TEST_F(Server, SettingsTheDriverRefusesAreReported) {
  startServer();
  // Nine data bits are refused with EINVAL, and the report names the setting.
  drop("@OPEN@@@@@," + device->path() + ",9600,9,0,0,0");
  ASSERT_TRUE(waitForOutput("\n"));
  EXPECT_EQ(
      output(),
      "ポートオープンエラー:RS232C SetCommState Error(data bits 9: " +
          platform::systemReason(EINVAL) + ")\n");
  // Every framing the driver can express opens.
  for (const char* settings :
       {"9600,5,1,1,0", "250000,7,2,2,1", "115200,6,0,3,0", "31250,8,2,4,3"}) {
    // openPort waits for a freshly published line status, so each framing must open; the unchanged
    // output below shows that none of them added a report.
    openPort({}, settings);
  }
  EXPECT_EQ(
      output(),
      "ポートオープンエラー:RS232C SetCommState Error(data bits 9: " +
          platform::systemReason(EINVAL) + ")\n");
}

TEST_F(Server, APortHeldByAnotherProgramIsRefusedWithTheReason) {
  startServer();
  {
    // The holder keeps the device locked only until the end of this block, after the report has
    // appeared.
    auto holder = holdExclusively(device->path());
    drop("@OPEN@@@@@," + device->path() + ",9600,8,0,0,0");
    ASSERT_TRUE(waitForOutput("\n"));
  }
  EXPECT_EQ(output(),
            "ポートオープンエラー:RS232C Open Error(" +
                platform::systemReason(platform::errc::wouldBlock) + ")\n");
  openPort();  // free again
}

TEST_F(Server, ARegularFileNamedAsThePortIsNeverWritten) {
  startServer();
  const std::string file = install->path("not a port");
  writeFile(file, "precious");
  // A regular file opens but refuses terminal settings, which gives ENOTTY.
  drop("@OPEN@@@@@," + file + ",9600,8,0,0,0");
  ASSERT_TRUE(waitForOutput("\n"));
  EXPECT_EQ(output(),
            "ポートオープンエラー:RS232C SetCommState Error(" +
                platform::systemReason(ENOTTY) + ")\n");
  drop("overwrite?");
  // The pause gives the server time to handle the data drop before the test checks that the file
  // is unchanged.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(readFile(file), "precious");
}

TEST_F(Server, SignalsAndTheMenuCommands) {
  startServer();
  openPort();
  // SIGUSR1 prints the version line. SIGTERM then ends the server with status 0, removes its
  // registration and keeps the line status.
  server->signal(SIGUSR1);
  ASSERT_TRUE(waitForOutput("Lorvane Version 1.0.0.0\n"));
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(5s), 0);
  EXPECT_TRUE(exists(install->path("sts/LineStatus.dat")));
  EXPECT_FALSE(install->serverPid().has_value());
}

TEST_F(Server, ARecordItCannotPublishIsReportedAndTheServerEnds) {
  // No sender could find this server, and its lock would keep every other
  // one out.
  fs::create_directories(install->path("sts/Lorvane.state"));
  // A directory where the state file goes makes publishing fail with EISDIR, and the server exits
  // with status 1 without registering.
  const auto result = run(install->program("Lorvane"), {install->title()});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out,
            "ファイルオープンエラー:" + install->path("sts/Lorvane.state") +
                "(" + platform::systemReason(EISDIR) + ")\n");
  EXPECT_EQ(lookupServer(install->dir()).state, ServerPresence::State::none);
}

TEST_F(Server, AStsItCannotLockInEndsItBeforeItTouchesAnything) {
  // sts is a symbolic link to a directory elsewhere: the server can hold
  // no lock of its own install directory there, so it must not run.
  const std::string elsewhere = install->path("../elsewhere");
  fs::create_directories(elsewhere);
  fs::create_directories(install->path("snd"));
  writeFile(install->path("snd/20260101000000000001.dat"), "queued");
  fs::create_symlink(elsewhere, install->path("sts"));
  // The report goes to standard error with the program name as prefix, and both the queued snd
  // file and the link target stay untouched.
  const auto result = run(install->program("Lorvane"), {install->title()});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err, "Lorvane: " + install->path("sts") + "(" +
                            platform::systemReason(ENOTDIR) + ")\n");
  EXPECT_TRUE(exists(install->path("snd/20260101000000000001.dat")));
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(Server, ExitMenuCommandEndsTheServer) {
  startServer();
  // SIGUSR2 ends the server with status 0.
  server->signal(SIGUSR2);
  EXPECT_EQ(server->wait(5s), 0);
}

TEST_F(Server, ABurstOfFilesIsDrainedInOrder) {
  startServer();
  openPort();
  std::string expected;
  // Three hundred small files, "<0>" to "<299>", arrive concatenated in drop order.
  for (int i = 0; i < 300; ++i) {
    const std::string item = "<" + std::to_string(i) + ">";
    drop(item);
    expected += item;
  }
  EXPECT_EQ(device->readExactly(expected.size(), 10s), expected);
}

TEST_F(Server, ASpoolFileCarriesAtMostOneBlock) {
  startServer();
  openPort();
  const std::string big = randomBytes(150000, 3);
  drop(big);
  // readExactly returns whatever arrived before its timeout, so asking for all 150000 bytes and
  // getting only the first 102400 shows the rest was never sent.
  EXPECT_EQ(device->readExactly(150000, 5s), big.substr(0, 102400));
  EXPECT_EQ(device->readFor(200ms), "");
}

TEST_F(Server, EntriesThatCanNeverBeReadDoNotBlockOrLeak) {
  startServer();
  openPort();
  const std::string secret = install->path("secret");
  writeFile(secret, "must never reach the port");
  ASSERT_EQ(
      ::mkfifo(install->path("snd/00000000000000000100.dat").c_str(), 0600), 0);
  // A FIFO, a directory and a symbolic link sit under names 100 to 102. Setting sequence to 200
  // makes the next drop 201, which sorts after them.
  fs::create_directories(install->path("snd/00000000000000000101.dat"));
  fs::create_symlink(secret, install->path("snd/00000000000000000102.dat"));
  sequence = 200;
  drop("behind them");
  EXPECT_EQ(device->readExactly(11, 5s), "behind them");
  // The pause lets later passes over snd meet the three entries again.
  std::this_thread::sleep_for(200ms);
  drop("and more");
  EXPECT_EQ(device->readExactly(8, 5s), "and more");
  const std::string out = output();
  // Each is reported once, however many passes meet it.
  int lines = 0;
  for (char c : out) lines += c == '\n';
  // There are three report lines, one for each unreadable entry.
  EXPECT_EQ(lines, 3) << out;
  EXPECT_NE(out.find("ファイルオープンエラー:" +
                     install->path("snd/00000000000000000102.dat") +
                     "(Too many levels of symbolic links)"),
            std::string::npos)
      << out;
  // The link's target is left as it was.
  EXPECT_EQ(readFile(secret), "must never reach the port");
}

}  // namespace
}  // namespace lorvane::test

namespace lorvane::test {
namespace {

// A server whose standard output nobody reads must go on serving: reports
// never block it.
TEST(ServerReports, AnUnreadOutputNeverHoldsTheServerUp) {
  TempInstall install;
  LORVANE_SKIP_WITHOUT_PTY();
  PtyDevice device;
  // This test runs Lorvane without the fixture, with its standard output and error sent into a
  // pipe whose read end is never read.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::close(out[0]);
    ::close(out[1]);
    // The program path and title are built before execl replaces the child; 127 reports a failed
    // exec.
    const std::string program = install.program("Lorvane");
    const std::string title = install.title();
    ::execl(program.c_str(), program.c_str(), title.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // Registration shows the server is serving before anything is dropped.
  ASSERT_TRUE(waitUntil([&] { return install.serverPid().has_value(); }));
  fs::create_directories(install.path("tmp"));
  int sequence = 0;
  // Without the fixture, drop is rebuilt here with the same naming and the same tmp-then-rename
  // publishing.
  auto drop = [&](std::string_view content) {
    char name[32];
    std::snprintf(name, sizeof name, "%020d.dat", ++sequence);
    writeFile(install.path("tmp/") + name, content);
    fs::rename(install.path("tmp/") + name, install.path("snd/") + name);
  };
  // Far more report lines than a pipe holds.
  for (int i = 0; i < 1500; ++i)
    drop("@OPEN@@@@@," + install.path("missing port") + ",9600,8,0,0,0");
  drop("@OPEN@@@@@," + device.path() + ",9600,8,0,0,0");
  drop("still served");
  // Each of the 1500 failing opens prints a report line; the data dropped after them must still
  // arrive.
  EXPECT_EQ(device.readExactly(12, 30s), "still served");
  drop("@CLOSE@@@@");
  int status = 0;
  ASSERT_TRUE(
      waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10s));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(out[0]);
}

}  // namespace
}  // namespace lorvane::test
