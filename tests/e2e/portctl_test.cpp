// portctl end to end: the real programs in a temporary install directory,
// against pseudo-terminal devices and the scripted virtual device.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/receive_index.h"
#include "platform/status.h"
#include "spool/server_identity.h"
#include "spool/server_progress.h"
#include "tests/support/harness.h"

namespace lorvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Portctl : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path built = fs::path(builtBinDir()) / "portctl";
    if (!fs::exists(built)) GTEST_SKIP() << "portctl is not built";
    fs::copy_file(built, install.path("portctl"));
  }

  RunResult ctl(const std::vector<std::string>& args,
                std::chrono::milliseconds timeout = 30s) {
    auto result = run(install.program("portctl"), args, timeout);
    if (result.exitCode == 1) std::cerr << "portctl said: " << result.err;
    return result;
  }

  // Starts the scripted virtual device; its path.
  std::string scriptedDevice(const std::string& script) {
    const std::string tool = builtToolsDir() + "/lorvane-vdevice";
    if (!exists(tool)) return {};
    writeFile(install.path("../script"), script);
    const std::string pathFile = install.path("../device path");
    vdevice.emplace(
        tool,
        std::vector<std::string>{"--script", install.path("../script"),
                                 "--path-file", pathFile},
        install.path("../device output"));
    if (!waitUntil([&] { return exists(pathFile); })) return {};
    std::string path = readFile(pathFile);
    while (!path.empty() && path.back() == '\n') path.pop_back();
    return path;
  }

  bool serverRuns() const {
    return lookupServer(install.dir()).state == ServerPresence::State::running;
  }

  // portctl with a time zone of its own (and for the server it starts).
  RunResult ctlIn(const std::string& zone,
                  const std::vector<std::string>& args) {
    std::vector<std::string> all = {"TZ=" + zone, install.program("portctl")};
    all.insert(all.end(), args.begin(), args.end());
    auto result = run("/usr/bin/env", all, 30s);
    if (result.exitCode == 1) std::cerr << "portctl said: " << result.err;
    return result;
  }

  nlohmann::json statusJson() {
    return nlohmann::json::parse(ctl({"status", "--json"}).out);
  }

  TempInstall install;
  std::optional<Process> vdevice;
};

TEST_F(Portctl, UsageErrorsAreRefusedBeforeAnythingIsWritten) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"bogus"},
      {"--bogus"},
      {"open"},
      {"open", "/dev/ttyS0", "--baud", "96OO"},
      {"open", "/dev/ttyS0", "--baud", "0"},
      {"open", "/dev/ttyS0", "--baud", "-9600"},
      {"open", "/dev/ttyS0", "--baud", "115200,8,N,1"},
      {"open", "/dev/ttyS0", "--data", "9"},
      {"open", "/dev/ttyS0", "--parity", "o"},
      {"open", "/dev/ttyS0", "--parity", "N"},
      {"open", "/dev/ttyS0", "--stop", "3"},
      {"open", "/dev/ttyS0", "--stop", "1.5"},
      {"open", "/dev/ttyS0", "--timeout", "abc"},
      {"open", "/dev/ttyS0", "--timeout", "0"},
      {"open", "/dev/ttyS0", "--xonxoff=maybe"},
      {"open", "ttyS0,9600"},
      {"open", std::string(64, 'x')},
      {"open", "/dev/ttyS0", "extra"},
      {"send"},
      {"send", "-T2B", "data"},
      {"send", "--t2b", "data"},
      {"send", "--file", "x", "data"},
      {"send", "--text", "--file", "x"},
      {"send", "--timeout", "1", "data"},
      {"ask"},
      {"ask", "PING", "--until", ""},
      {"ask", "PING", "--timeout", "1s"},
      {"read", "--from", "0"},
      {"read", "--from", "x"},
      {"read", "--length", "-1"},
      {"dtr"},
      {"dtr", "maybe"},
      {"rts", "ON"},
      {"log", "1"},
      {"status", "--json", "extra"},
      {"close", "now"},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& arg : args) shown += " '" + arg + "'";
    const auto result = ctl(args);
    EXPECT_EQ(result.exitCode, 2) << shown << "\n" << result.err;
    EXPECT_EQ(result.out, "") << shown;
    EXPECT_EQ(result.err.rfind("portctl: ", 0), 0u) << shown << result.err;
    EXPECT_NE(result.err.find("portctl --help"), std::string::npos) << shown;
    EXPECT_TRUE(listDat(install.path("snd")).empty()) << shown;
    EXPECT_FALSE(exists(install.path("snd"))) << shown;
    EXPECT_FALSE(serverRuns()) << shown;
  }
}

TEST_F(Portctl, HelpAndVersion) {
  const auto help = ctl({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  for (const char* action : {"open", "send", "ask", "read", "lines", "dtr",
                             "rts", "log", "status", "close", "ports"}) {
    EXPECT_NE(help.out.find(action), std::string::npos) << action;
  }
  const auto openHelp = ctl({"open", "--help"});
  EXPECT_EQ(openHelp.exitCode, 0);
  EXPECT_NE(openHelp.out.find("--parity"), std::string::npos);
  const auto version = ctl({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out.rfind("portctl (Lorvane) ", 0), 0u) << version.out;
  EXPECT_FALSE(exists(install.path("snd")));
}

TEST_F(Portctl, OpenReportsTheVerdict) {
  // A device that does not exist.
  const std::string missing = install.path("../no such device");
  auto result = ctl({"open", missing});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err, "portctl: cannot open " + missing + ": " +
                            platform::systemReason(ENOENT) + "\n");

  // A device another program holds.
  LORVANE_SKIP_WITHOUT_PTY();
  PtyDevice busy;
  const int holder = ::open(busy.path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  result = ctl({"open", busy.path()});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err.rfind("portctl: cannot open " + busy.path() + ": ", 0),
            0u)
      << result.err;
  EXPECT_NE(result.err.find("(another program holds the port)"),
            std::string::npos)
      << result.err;
  ::close(holder);

  // A good one, with settings.
  PtyDevice good;
  result = ctl({"open", good.path(), "--baud", "19200", "--parity", "even",
                "--data", "7", "--stop", "2"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const auto status = ctl({"status", "--json"});
  ASSERT_EQ(status.exitCode, 0);
  const auto json = nlohmann::json::parse(status.out);
  EXPECT_EQ(json["running"], true);
  EXPECT_EQ(json["port"]["name"], good.path());
  EXPECT_EQ(json["port"]["baud"], 19200);
  EXPECT_EQ(json["port"]["data"], 7);
  EXPECT_EQ(json["port"]["parity"], "even");
  EXPECT_EQ(json["port"]["stop"], "2");
  EXPECT_EQ(json["port"]["xonxoff"], false);
  EXPECT_EQ(json["log"], false);
  EXPECT_EQ(json["queued"], 0);
  EXPECT_EQ(json["pid"], *install.serverPid());
  // The two failed opens were reported; the last report is the busy one.
  EXPECT_EQ(json["lastReport"]["sequence"], 2);
  EXPECT_EQ(json["lastReport"]["text"].get<std::string>().rfind(
                "ポートオープンエラー:RS232C Open Error(", 0),
            0u)
      << json.dump();

  EXPECT_EQ(ctl({"log", "on"}).exitCode, 0);
  EXPECT_EQ(nlohmann::json::parse(ctl({"status", "--json"}).out)["log"], true);

  // Close waits for the server to end.
  result = ctl({"close"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_FALSE(serverRuns());
  const auto closed = nlohmann::json::parse(ctl({"status", "--json"}).out);
  EXPECT_EQ(closed["running"], false);
  EXPECT_EQ(closed["port"], nullptr);
  // Nothing runs now: data has nowhere to go, and says so.
  result = ctl({"send", "data"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err.rfind("portctl: no server runs", 0), 0u) << result.err;
}

TEST_F(Portctl, DataThatLooksLikeACommandIsSentAsData) {
  LORVANE_SKIP_WITHOUT_PTY();
  PtyDevice device;
  ASSERT_EQ(ctl({"open", device.path()}).exitCode, 0);
  const std::string data = "@CLOSE@@@@@NOP@@@@@@";
  const auto result = ctl({"send", "--", data});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(device.readExactly(data.size(), 5s), data);
  EXPECT_TRUE(serverRuns());
  EXPECT_EQ(ctl({"send", "--text", "--", "@OPEN@@@@@<0d>"}).exitCode, 0);
  EXPECT_EQ(device.readExactly(11, 5s), "@OPEN@@@@@\r");
  EXPECT_TRUE(serverRuns());
}

TEST_F(Portctl, AskPrintsTheReply) {
  const std::string device = scriptedDevice(
      "PING<CR>\tPONG<CR><LF>\nHALF<CR>\tPART\nBIN<CR>\t<00><ff><CR><LF>\n");
  if (device.empty()) GTEST_SKIP() << "lorvane-vdevice is not there";
  ASSERT_EQ(ctl({"open", device}).exitCode, 0);

  auto result = ctl({"ask", "PING<CR>"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "PONG\r\n");
  result = ctl({"ask", "PING<CR>", "--until", "<LF>", "--hex"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "50 4f 4e 47 0d 0a\n");
  // Binary-clean.
  result = ctl({"ask", "BIN<CR>", "--until", "<CR><LF>"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, std::string("\0\xff\r\n", 4));
  // A reply that never ends: what arrived, and exit 1.
  result = ctl({"ask", "HALF<CR>", "--until", "<LF>", "--timeout", "0.5"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "PART");
  EXPECT_EQ(result.err.rfind("portctl: the reply did not end with <LF>", 0), 0u)
      << result.err;
  // No reply at all.
  result = ctl({"ask", "NOTHING<CR>", "--timeout", "0.3"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "portctl: no reply within 0.300 s\n");
}

TEST_F(Portctl, SendWaitReturnsOnlyAfterTheBytesLeftThePort) {
  LORVANE_SKIP_WITHOUT_PTY();
  PtyDevice device;
  ASSERT_EQ(ctl({"open", device.path(), "--baud", "115200"}).exitCode, 0);
  // What a pseudo-terminal takes before its reader reads: bytes the port
  // has accepted count as gone.
  std::size_t ptyCapacity = 0;
  {
    PtyDevice probe;
    const int slave =
        ::open(probe.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(slave, 0);
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    const std::string chunk(1024, 'x');
    ssize_t n = 0;
    while ((n = ::write(slave, chunk.data(), chunk.size())) > 0) {
      ptyCapacity += static_cast<std::size_t>(n);
    }
    ::close(slave);
  }
  const std::string data = randomBytes(200000, 7);
  writeFile(install.path("../payload"), data);
  Process sender(install.program("portctl"),
                 {"send", "--wait", "--timeout", "60", "--file",
                  install.path("../payload")},
                 install.path("../sender output"));
  // A slow reader: 4 KiB every 20 ms.
  std::string received;
  std::optional<std::size_t> receivedAtExit;
  std::optional<int> exitCode;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (received.size() < data.size() &&
         std::chrono::steady_clock::now() < deadline) {
    received += device.readExactly(
        std::min<std::size_t>(4096, data.size() - received.size()), 1s);
    if (!exitCode) {
      exitCode = sender.wait(0ms);
      if (exitCode) receivedAtExit = received.size();
    }
    std::this_thread::sleep_for(20ms);
  }
  if (!exitCode) {
    // Still waiting when the last byte was read: it returned after that.
    exitCode = sender.wait(10s);
    if (exitCode) receivedAtExit = received.size();
  }
  EXPECT_EQ(exitCode, 0) << readFile(install.path("../sender output"));
  EXPECT_EQ(received, data);
  ASSERT_TRUE(receivedAtExit.has_value());
  // When portctl returned, at most what the pseudo-terminal holds was
  // still unread (and one read's worth of slack).
  EXPECT_GE(*receivedAtExit + ptyCapacity + 4096, data.size())
      << "returned with " << *receivedAtExit << " of " << data.size()
      << " bytes read; the pty holds " << ptyCapacity;
}

// Spool names are the writers' local times: a client whose clock or time
// zone is behind or ahead of the server's writes names that sort before or
// after the server's. The wait must not care.
TEST_F(Portctl, SendWaitDoesNotDependOnTheTimeZones) {
  struct Case {
    const char* what;
    const char* serverZone;  // of the portctl that starts the server
    const char* clientZone;
  };
  const Case cases[] = {
      {"client behind the server", "JST-9", "UTC0"},
      {"client ahead of the server", "UTC0", "JST-9"},
  };
  const std::string data(300000, 'w');
  writeFile(install.path("../payload"), data);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PtyDevice device;
    ASSERT_EQ(ctlIn(c.serverZone, {"open", device.path()}).exitCode, 0);
    // Nobody reads: the bytes stay queued, so the wait cannot succeed.
    auto result = ctlIn(c.clientZone, {"send", "--wait", "--timeout", "2",
                                       "--file", install.path("../payload")});
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_NE(result.err.find("did not leave the port within 2 s"),
              std::string::npos)
        << result.err;
    // Once the device reads everything, a later wait returns.
    Process waiter(
        "/usr/bin/env",
        {"TZ=" + std::string(c.clientZone), install.program("portctl"), "send",
         "--wait", "--timeout", "60", "--", "tail"},
        install.path("../waiter output"));
    const std::string got = device.readExactly(data.size() + 4, 60s);
    EXPECT_EQ(got.size(), data.size() + 4);
    EXPECT_EQ(got.substr(data.size()), "tail");
    EXPECT_EQ(waiter.wait(30s), 0) << readFile(install.path("../waiter output"));
    ASSERT_EQ(ctl({"close"}).exitCode, 0);
  }
}

TEST_F(Portctl, ASecondOpenDoesNotTakeThePortOfAnotherScript) {
  PtyDevice first;
  PtyDevice second;
  ASSERT_EQ(ctl({"open", first.path()}).exitCode, 0);
  auto result = ctl({"open", second.path()});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err, "portctl: " + first.path() +
                            " is open (another script may be using it); to "
                            "close it and open " +
                            second.path() + " instead, give --replace\n");
  EXPECT_EQ(statusJson()["port"]["name"], first.path());
  // The same port again takes the new settings.
  result = ctl({"open", first.path(), "--baud", "19200"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(statusJson()["port"]["baud"], 19200);
  result = ctl({"open", second.path(), "--replace"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(statusJson()["port"]["name"], second.path());
  // The classic open keeps replacing the port without a word.
  ASSERT_EQ(run(install.program("portsend"),
                {"@OPEN@@@@@," + first.path() + ",9600,8,0,0,0"})
                .exitCode,
            0);
  EXPECT_TRUE(waitUntil([&] {
    return statusJson()["port"]["name"] == first.path();
  }));
}

TEST_F(Portctl, FailuresOfTheServerAreNoSuccess) {
  PtyDevice device;
  ASSERT_EQ(ctl({"open", device.path(), "--baud", "921600"}).exitCode, 0);
  // A pseudo-terminal has no modem lines: the driver refuses them, and the
  // reason names the call that failed.
  const std::string noLines =
      platform::systemReason(platform::errc::notATerminal);
  const std::string raise = "TIOCMBIS: " + noLines;
  const std::string drop = "TIOCMBIC: " + noLines;
  struct Line {
    std::vector<std::string> args;
    std::string err;
  };
  const Line lines[] = {
      {{"dtr", "on"}, "portctl: cannot raise DTR on " + device.path() + ": " +
                          raise + " (the driver did not change the line)\n"},
      {{"rts", "off"}, "portctl: cannot drop RTS on " + device.path() + ": " +
                           drop + " (the driver did not change the line)\n"},
  };
  for (const auto& line : lines) {
    const auto result = ctl(line.args);
    EXPECT_EQ(result.exitCode, 1) << line.args[0];
    EXPECT_EQ(result.err, line.err);
  }
  EXPECT_TRUE(serverRuns());

  // Queued bytes the device never takes are dropped at the close: the
  // close says how many and fails.
  const std::string data(200000, 'd');
  writeFile(install.path("../payload"), data);
  ASSERT_EQ(ctl({"send", "--file", install.path("../payload")}).exitCode, 0);
  ASSERT_TRUE(waitUntil([&] {
    return statusJson()["queued"].get<std::uint64_t>() > 0;
  }));
  const auto result = ctl({"close"}, 120s);
  EXPECT_EQ(result.exitCode, 1);
  const std::string lead = "portctl: the server ended, but ";
  ASSERT_EQ(result.err.rfind(lead, 0), 0u) << result.err;
  const auto dropped = std::stoul(result.err.substr(lead.size()));
  EXPECT_GT(dropped, 0u);
  EXPECT_LE(dropped, data.size());
  EXPECT_NE(result.err.find(" queued bytes the device did not take were "
                            "dropped\n"),
            std::string::npos)
      << result.err;
  EXPECT_FALSE(serverRuns());
  // The record left behind is no server.
  EXPECT_EQ(statusJson()["server"], "none");
}

TEST_F(Portctl, AnotherUserIsToldWhatItCannotReach) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to be another user";
  if (!exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is missing";
  PtyDevice device;
  ASSERT_EQ(ctl({"open", device.path()}).exitCode, 0);
  device.write("secret");
  ASSERT_TRUE(waitUntil([&] { return ctl({"read"}).out == "secret"; }));
  // The other user may look into the directories, not at the files.
  for (const auto& path : std::vector<std::string>{
           fs::path(install.dir()).parent_path().string(), install.dir(),
           install.path("rcv"), install.path("sts")}) {
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0) << path;
  }
  auto as = [&](const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--reuid=65534", "--regid=65534",
                                    "--clear-groups", "--",
                                    install.program("portctl")};
    all.insert(all.end(), args.begin(), args.end());
    return run("/usr/bin/setpriv", all, 30s);
  };
  auto result = as({"read"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err.rfind("portctl: cannot read the received file " +
                                 install.path("rcv") + "/",
                             0),
            0u)
      << result.err;
  EXPECT_NE(result.err.find(std::strerror(EACCES)), std::string::npos)
      << result.err;
  // A server runs; this user may not use its lock.
  result = as({"send", "x"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err.find("no server runs"), std::string::npos)
      << result.err;
  EXPECT_EQ(result.err, "portctl: cannot use the server lock " +
                            install.path("sts/Lorvane.lock") + ": " +
                            std::strerror(EACCES) + "\n");
  result = as({"status", "--json"});
  EXPECT_EQ(result.exitCode, 0);
  const auto json = nlohmann::json::parse(result.out);
  EXPECT_EQ(json["server"], "refused");
  EXPECT_NE(json["reason"].get<std::string>().find(std::strerror(EACCES)),
            std::string::npos)
      << result.out;
}

TEST_F(Portctl, AReconnectedPortIsStillOpenAndAwayShowsInStatus) {
  PtyDevice first;
  const std::string link = install.path("../device");
  fs::create_symlink(first.path(), link);
  ASSERT_EQ(ctl({"open", link}).exitCode, 0);
  // Made now, so that it gets a number of its own (see the reception test).
  PtyDevice second;
  first.close();  // the adapter is unplugged
  ASSERT_TRUE(waitUntil([&] { return !statusJson()["away"].is_null(); }));
  auto json = statusJson();
  EXPECT_EQ(json["port"]["name"], link);
  EXPECT_FALSE(json["away"]["since"].get<std::string>().empty());
  const auto text = ctl({"status"});
  EXPECT_NE(text.out.find("device: away since "), std::string::npos)
      << text.out;
  // Several attempts to reopen it, a second apart: nothing to wait on.
  std::this_thread::sleep_for(3500ms);
  // The read failure and why the reopening fails, each reason once: not
  // one line a second.
  const std::string out = readFile(install.path("Lorvane.out"));
  std::set<std::string> lines;
  std::size_t count = 0;
  for (std::size_t at = 0; at < out.size();) {
    const auto end = out.find('\n', at);
    const std::string line = out.substr(at, end - at);
    if (line.starts_with("データ受信エラー")) {
      ++count;
      EXPECT_TRUE(lines.insert(line).second) << "again: " << line << "\n"
                                             << out;
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  EXPECT_GE(count, 1u) << out;

  // The device comes back under the same name.
  const std::string staged = link + ".new";
  fs::create_symlink(second.path(), staged);
  fs::rename(staged, link);
  ASSERT_TRUE(waitUntil([&] { return statusJson()["away"].is_null(); }, 20s));
  json = statusJson();
  EXPECT_EQ(json["port"]["name"], link);
  auto result = ctl({"send", "--wait", "--", "ping"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(second.readFor(300ms).find("ping"), std::string::npos);
  EXPECT_EQ(ctl({"status"}).out.find("away"), std::string::npos);
}

TEST_F(Portctl, MessagesPointTheRightWay) {
  // A regular file is no terminal.
  writeFile(install.path("../plain file"), "");
  auto result = ctl({"open", install.path("../plain file")});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err,
            "portctl: cannot open " + install.path("../plain file") +
                ": not a terminal (" +
                platform::systemReason(platform::errc::notATerminal) + ")\n");
  // A mnemonic in lower case goes out as it stands, with a hint.
  PtyDevice device;
  ASSERT_EQ(ctl({"open", device.path()}).exitCode, 0);
  result = ctl({"send", "--text", "--wait", "--", "A<lf>"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err,
            "portctl: <lf> is no mnemonic and goes out as the 4 bytes it is "
            "(mnemonics are upper case: <LF>)\n");
  EXPECT_EQ(device.readExactly(5, 5s), "A<lf>");
  // A request that looks like an option.
  result = ctl({"ask", "-x"});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_NE(result.err.find("give -- before"), std::string::npos)
      << result.err;
}

TEST_F(Portctl, SendWaitFailsWhenThePortCloses) {
  LORVANE_SKIP_WITHOUT_PTY();
  PtyDevice device;
  ASSERT_EQ(ctl({"open", device.path()}).exitCode, 0);
  // 9600 baud is not what a pty cares about; nobody reads, so the bytes
  // stay queued. A close would let them drain for the time they need on
  // the line (minutes); the cancel command closes the port after a second.
  const std::string data(300000, 'z');
  writeFile(install.path("../payload"), data);
  Process sender(install.program("portctl"),
                 {"send", "--wait", "--file", install.path("../payload")},
                 install.path("../sender output"));
  ASSERT_TRUE(waitUntil([&] {
    const auto status = nlohmann::json::parse(ctl({"status", "--json"}).out);
    return status["queued"].get<std::uint64_t>() > 0;
  }));
  EXPECT_EQ(sender.wait(300ms), std::nullopt);
  const auto pid = install.serverPid();
  ASSERT_TRUE(pid.has_value());
  ASSERT_EQ(::kill(*pid, SIGTERM), 0);
  EXPECT_EQ(sender.wait(10s), 1);
  EXPECT_NE(readFile(install.path("../sender output")).find("portctl: "),
            std::string::npos);
}

TEST_F(Portctl, CloseLetsTheQueuedBytesLeaveFirst) {
  LORVANE_SKIP_WITHOUT_PTY();
  PtyDevice device;
  ASSERT_EQ(ctl({"open", device.path()}).exitCode, 0);
  const std::string data(300000, 'q');
  writeFile(install.path("../payload"), data);
  ASSERT_EQ(ctl({"send", "--file", install.path("../payload")}).exitCode, 0);
  ASSERT_TRUE(waitUntil([&] {
    const auto status = nlohmann::json::parse(ctl({"status", "--json"}).out);
    return status["queued"].get<std::uint64_t>() > 0;
  }));
  Process closer(install.program("portctl"), {"close"},
                 install.path("../closer output"));
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (received.size() < data.size() &&
         std::chrono::steady_clock::now() < deadline) {
    received += device.readExactly(
        std::min<std::size_t>(4096, data.size() - received.size()), 1s);
  }
  EXPECT_EQ(received, data);
  EXPECT_EQ(closer.wait(10s), 0) << readFile(install.path("../closer output"));
  EXPECT_EQ(install.serverPid(), std::nullopt);
}

TEST_F(Portctl, ReadFollowPrintsBurstsAsTheyCome) {
  LORVANE_SKIP_WITHOUT_PTY();
  PtyDevice device;
  ASSERT_EQ(ctl({"open", device.path()}).exitCode, 0);
  device.write("old");
  ASSERT_TRUE(waitUntil([&] { return ctl({"read"}).out == "old"; }));
  const std::string output = install.path("../follow output");
  Process follower(install.program("portctl"), {"read", "--follow"}, output);
  std::string expected;
  const std::vector<std::string> bursts = {"one\r\n", std::string("t\0o", 3),
                                           "three"};
  for (const auto& bytes : bursts) {
    // Each burst shows before the next is sent.
    std::this_thread::sleep_for(100ms);
    device.write(bytes);
    expected += bytes;
    EXPECT_TRUE(waitUntil([&] { return readFile(output) == expected; }))
        << hexOf(readFile(output));
  }
  follower.signal(SIGTERM);
  follower.wait(5s);
  // Positions and lengths select like portrecv, without its cap.
  EXPECT_EQ(ctl({"read", "--from", "2", "--length", "4"}).out, "ldon");
  EXPECT_EQ(ctl({"read", "--hex", "--from", "9", "--length", "3"}).out,
            "74 00 6f\n");
  // Sixteen bytes a line.
  EXPECT_EQ(ctl({"read", "--hex", "--length", "17"}).out,
            "6f 6c 64 6f 6e 65 0d 0a 74 00 6f 74 68 72 65 65\n");
}

// The server may carry out a later open before a client reads the record
// (two opens in one pass): each client takes its own verdict from the
// record's recent ones. This process stands in for the server, so that the
// record a client finds is exactly the one of the case.
TEST_F(Portctl, OpenTakesItsOwnVerdictWhenALaterOpenFollowed) {
  platform::InstanceLock::Outcome outcome{};
  platform::Status status;
  std::string failedPath;
  auto server = ServerRegistration::acquire(install.dir(), install.title(),
                                            outcome, status, failedPath);
  ASSERT_TRUE(server) << status.reason();
  server->publish(ServerState::running, "stand-in");
  const std::string snd = install.path("snd");
  const std::string later = "29991231235959999000.dat";
  const std::string reason =
      "RS232C Open Error(" + platform::systemReason(ENOENT) + ")";
  const std::string missing = install.path("../no such device");
  struct Case {
    const char* what;
    std::size_t laterOpens;  // carried out after the client's
    int exitCode;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"one later open", 1, 1,
       "portctl: cannot open " + missing + ": " +
           platform::systemReason(ENOENT) + "\n"},
      {"more later opens than the record keeps", recentOpensKept, 1,
       "portctl: the server carried out the open, but so many later opens "
       "followed that its verdict is no longer in the record\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string output =
        install.path("../client output " + std::to_string(c.laterOpens));
    Process client(install.program("portctl"), {"open", missing}, output);
    // Take the probe and the open as the server would, then publish the
    // record as it stands after the later opens.
    std::string opened;
    ASSERT_TRUE(waitUntil([&] {
      for (const auto& name : listDat(snd)) {
        fs::remove(snd + "/" + name);
        if (name != "nop.dat") opened = name;
      }
      return !opened.empty();
    }));
    ServerProgress progress;
    progress.openFile = opened;
    progress.openError = reason;
    noteOpenVerdict(progress);
    for (std::size_t i = 0; i < c.laterOpens; ++i) {
      progress.openFile =
          later.substr(0, 16) + std::to_string(1000 + i) + ".dat";
      progress.openSucceeded = true;
      progress.openError.clear();
      noteOpenVerdict(progress);
    }
    progress.carriedOut = progress.openFile;
    // One pass took the client's open, one more each later open, all done.
    progress.pass = progress.passDone = 1 + c.laterOpens;
    server->setExtraFields(progressFields(progress));
    server->publish(ServerState::running, "stand-in");
    EXPECT_EQ(client.wait(20s), c.exitCode);
    EXPECT_EQ(readFile(output), c.err);
  }
}

// An open behind a close that drains for long: the client waits as long as
// the ending server's queued bytes keep leaving, says so, and the open is
// then carried out by a new server; when they stop leaving while the ending
// server still holds the port, the open is not delivered and the client
// fails. This process stands in for the ending server, so that a drain
// longer than any fixed wait of the client takes seconds, not minutes.
TEST_F(Portctl, AnOpenBehindALongCloseIsCarriedOutOrFails) {
  PtyDevice device;
  struct Case {
    const char* what;
    bool portctl;  // otherwise portsend
    bool drains;   // otherwise the queued bytes stand still
  };
  const Case cases[] = {{"portsend, draining", false, true},
                        {"portsend, stalled", false, false},
                        {"portctl, draining", true, true},
                        {"portctl, stalled", true, false}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::InstanceLock::Outcome outcome{};
    platform::Status status;
    std::string failedPath;
    auto ending = ServerRegistration::acquire(install.dir(), install.title(),
                                              outcome, status, failedPath);
    ASSERT_TRUE(ending) << status.reason();
    ServerProgress progress;
    progress.queued = 100000;
    progress.stallMillis = 500;
    auto publish = [&] {
      ending->setExtraFields(progressFields(progress));
      ending->publish(ServerState::ending, "stand-in");
    };
    publish();
    const std::string output =
        install.path("../open output " + std::to_string(++round));
    std::optional<Process> client;
    if (c.portctl) {
      client.emplace(install.program("portctl"),
                     std::vector<std::string>{"open", device.path()}, output);
    } else {
      client.emplace(install.program("portsend"),
                     std::vector<std::string>{"@OPEN@@@@@," + device.path() +
                                              ",9600,8,0,0,0"},
                     output);
    }
    if (c.drains) {
      // Longer than the stall bound and the client's margin together, but
      // bytes leave all the time.
      for (int step = 0; step < 40; ++step) {
        std::this_thread::sleep_for(200ms);
        progress.queued -= 2000;
        publish();
      }
      ending.reset();
      EXPECT_EQ(client->wait(30s), 0) << readFile(output);
      EXPECT_NE(readFile(output).find("waiting for the ending server"),
                std::string::npos)
          << readFile(output);
      EXPECT_TRUE(waitUntil([&] {
        const auto server = lookupServer(install.dir());
        return server.state == ServerPresence::State::running &&
               progressFromFields(server.record.extra).port == device.path();
      }));
      install.stopServer();
    } else {
      EXPECT_EQ(client->wait(30s), 1) << readFile(output);
      EXPECT_NE(readFile(output).find("the open was not carried out"),
                std::string::npos)
          << readFile(output);
      // Not left behind for the next server's start-up to delete unseen.
      EXPECT_TRUE(listDat(install.path("snd")).empty());
      ending.reset();
    }
  }
}

TEST_F(Portctl, ReadSelectsTheSameBytesThroughTheIndexAndTheListing) {
  // rcv as a server leaves it: thousands of blocks of all sizes, each with
  // its record in the index.
  const std::string rcv = install.path("rcv");
  fs::create_directories(rcv);
  platform::Status status;
  auto index = platform::ReceiveIndexWriter::create(rcv, status);
  ASSERT_TRUE(index) << status.reason();
  std::string stream;
  for (std::uint32_t i = 0; i < 3000; ++i) {
    char name[40];
    std::snprintf(name, sizeof name, "20261212%012u.dat", i);
    const std::string block = randomBytes(1 + (i * 37) % 200, i);
    writeFile(rcv + "/" + name, block);
    ASSERT_TRUE(index->append(name, block.size()).isOk());
    stream += block;
  }
  const std::uint64_t total = stream.size();
  struct Case {
    std::uint64_t from;  // counted from 1
    std::uint64_t length;
  };
  const std::vector<Case> cases = {
      {1, 10},           {total / 2, 500},    {total / 3 + 1, 1},
      {total - 9, 10},   {total - 9, 100},    {total + 1, 10},
      {total / 4, 4000}, {total - 150000, 0},
  };
  auto expected = [&](const Case& c) {
    if (c.from > total) return std::string();
    return c.length == 0 ? stream.substr(c.from - 1)
                         : stream.substr(c.from - 1, c.length);
  };
  auto check = [&](const char* how) {
    for (const auto& c : cases) {
      std::vector<std::string> args = {"read", "--from",
                                       std::to_string(c.from)};
      if (c.length > 0) {
        args.push_back("--length");
        args.push_back(std::to_string(c.length));
      }
      const auto result = ctl(args);
      EXPECT_EQ(result.exitCode, 0) << how << " " << c.from;
      EXPECT_TRUE(result.out == expected(c))
          << how << ": from " << c.from << " length " << c.length << ", "
          << result.out.size() << " bytes";
    }
  };
  check("through the index");
  // Another entry in rcv: the index no longer vouches for the directory.
  writeFile(rcv + "/.foreign", "x");
  check("through the listing, index not trusted");
  index->giveUp();
  check("through the listing, index given up");
}

TEST_F(Portctl, AskFindsItsReplyThroughTheIndexAndTheListing) {
  const std::string device = scriptedDevice("PING<CR>\tPONG<CR><LF>\n");
  if (device.empty()) GTEST_SKIP() << "lorvane-vdevice is not there";
  ASSERT_EQ(ctl({"open", device}).exitCode, 0);
  for (int i = 0; i < 3; ++i) {
    const auto result = ctl({"ask", "PING<CR>", "--until", "<LF>"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "PONG\r\n");
  }
  // A file of another program among the blocks: the server gives its index
  // up at the next block, and clients list rcv from then on.
  writeFile(install.path("rcv/0000.dat"), "foreign");
  for (int i = 0; i < 3; ++i) {
    const auto result = ctl({"ask", "PING<CR>", "--until", "<LF>"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "PONG\r\n");
  }
  EXPECT_EQ(ctl({"read", "--length", "7"}).out, "foreign");
}

// read prints only bytes that arrived: never zero bytes for a forged end of
// the stream, never zero bytes for a file another program holds (that one
// fails, after the bytes in front of it).
TEST_F(Portctl, ReadPrintsOnlyBytesThatArrived) {
  struct Case {
    const char* what;
    std::optional<std::uint64_t> forgedEnd;
    bool holdSecondFile;
    std::vector<std::string> args;
    int exitCode;
    std::string out;  // "{stream}": all of it, "{first}": the first file
  };
  const std::vector<Case> cases = {
      {"an end far behind the files", ~std::uint64_t{0}, false, {"read"}, 0,
       "{stream}"},
      {"an end a little behind the files", 300 + 5000, false, {"read"}, 0,
       "{stream}"},
      {"an end and a length behind the files", ~std::uint64_t{0}, false,
       {"read", "--from", "250", "--length", "100000"}, 0, "{tail}"},
      {"a file held by another program", std::nullopt, true, {"read"}, 1,
       "{first}"},
      {"a file held by another program, in hex", std::nullopt, true,
       {"read", "--hex"}, 1, "{first hex}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string rcv = install.path("rcv");
    fs::remove_all(rcv);
    fs::create_directories(rcv);
    platform::Status status;
    auto index = platform::ReceiveIndexWriter::create(rcv, status);
    ASSERT_TRUE(index) << status.reason();
    std::string stream;
    std::vector<std::string> names;
    for (std::uint32_t i = 0; i < 3; ++i) {
      char name[40];
      std::snprintf(name, sizeof name, "20261212%012u.dat", i);
      const std::string block = "block" + std::to_string(i) +
                                std::string(94, static_cast<char>('a' + i));
      writeFile(rcv + "/" + name, block);
      ASSERT_TRUE(index->append(name, block.size()).isOk());
      stream += block;
      names.push_back(name);
    }
    if (c.forgedEnd) forgeStreamEnd(rcv, *c.forgedEnd);
    std::unique_ptr<FileLock> lock;
    if (c.holdSecondFile) lock = holdExclusively(rcv + "/" + names[1]);
    const auto result = ctl(c.args);
    lock.reset();
    EXPECT_EQ(result.exitCode, c.exitCode);
    std::string expected = c.out;
    if (expected == "{stream}") expected = stream;
    if (expected == "{tail}") expected = stream.substr(249);
    if (expected == "{first}") expected = stream.substr(0, 100);
    if (expected == "{first hex}") {
      // Pairs a blank apart, sixteen bytes a line, a line end at the end.
      const std::string digits = hexOf(stream.substr(0, 100));
      expected.clear();
      for (std::size_t i = 0; i < digits.size(); i += 2) {
        if (i > 0) expected += i % 32 == 0 ? '\n' : ' ';
        expected += digits.substr(i, 2);
      }
      expected += '\n';
    }
    EXPECT_EQ(result.out, expected);
    if (c.holdSecondFile) {
      EXPECT_NE(result.err.find(names[1]), std::string::npos) << result.err;
      EXPECT_NE(result.err.find("held by another program"), std::string::npos)
          << result.err;
    }
  }
}

// send --file streams the file into the spool a block at a time: memory
// stays small whatever its size, and an endless input is refused at the
// bound of one item with nothing of it sent.
TEST_F(Portctl, SendFileStreamsInSmallMemoryAndRefusesEndlessInput) {
  PtyDevice device;
  ASSERT_EQ(ctl({"open", device.path()}).exitCode, 0);
  writeFile(install.path("../small"), "x");
  const auto small = runMeasuringMemory(
      install.program("portctl"), {"send", "--file", install.path("../small")},
      1 << 20);
  ASSERT_EQ(small.exitCode, 0) << small.err;
  struct Case {
    const char* what;
    std::string input;
    int exitCode;
    std::string err;
  };
  const std::string large = install.path("../large");
  {
    const std::string chunk = randomBytes(1 << 20, 5);
    std::string whole;
    while (whole.size() < (48u << 20)) whole += chunk;
    writeFile(large, whole);
  }
  const std::vector<Case> cases = {
      {"a 48 MB file", large, 0, ""},
      {"/dev/zero", "/dev/zero", 1,
       "portctl: /dev/zero is longer than 1073741824 bytes, the most one "
       "item may hold; nothing of it was sent\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto run = runMeasuringMemory(install.program("portctl"),
                                        {"send", "--file", c.input},
                                        small.peakKilobytes + (256 << 10));
    EXPECT_FALSE(run.overLimit);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_TRUE(run.err.ends_with(c.err)) << run.err;
    EXPECT_LT(run.peakKilobytes - small.peakKilobytes, 16 << 10)
        << "peak " << run.peakKilobytes << " kB against "
        << small.peakKilobytes << " kB for one byte";
    std::size_t staged = 0;
    for (const auto& entry : fs::directory_iterator(install.path("tmp"))) {
      (void)entry;
      ++staged;
    }
    EXPECT_EQ(staged, 0u) << "nothing staged may stay behind";
  }
}

}  // namespace
}  // namespace lorvane::test
