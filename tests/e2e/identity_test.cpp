// One server per install directory, found by the directory alone: users,
// environments, racing senders, a server that ends or is killed between two
// commands, servers that cannot start, and other users of a shared install
// directory who try to make a victim's programs write or delete elsewhere.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/status.h"
#include "spool/server_identity.h"
#include "tests/support/harness.h"

namespace lorvane::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Prefix of the open-failure reports; the tests below build whole lines as prefix, ":", then a
// path and "(reason)" or the reason alone.
const std::string openError = "ファイルオープンエラー";
// Group id given to the install directory by shareWithGroup and passed by runAs as the only
// supplementary group, so both users below reach the directory through it.
constexpr int sharedGroup = 4242;
// Two distinct unprivileged ids; runAs also uses each as the group id, so the shared group is the
// only link between them.
constexpr int firstUser = 65534;
constexpr int secondUser = 65533;

// Runs `program` as an unprivileged user of the shared group.
RunResult runAs(int uid, const std::string& program,
                const std::vector<std::string>& args,
                const std::string& input = {}) {
  // setpriv sets real and effective uid and gid to `uid` and replaces the supplementary groups
  // with the shared one; "--" ends its options so the program's own arguments are not read as
  // setpriv's.
  std::vector<std::string> all = {
      "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
      "--groups=" + std::to_string(sharedGroup), "--", program};
  all.insert(all.end(), args.begin(), args.end());
  // Same 60 s limit as send(); `input` is fed to the program's standard input.
  return run("/usr/bin/setpriv", all, 60s, input);
}

// gtest builds a fresh fixture per test, so each test gets its own install directory and
// pseudo-terminal device and starts with no server.
class Identity : public ::testing::Test {
 protected:
  void SetUp() override { LORVANE_SKIP_WITHOUT_PTY(); }
  std::string openCommand(std::string_view settings = "9600,8,0,0,0") const {
    return "@OPEN@@@@@," + device.path() + "," + std::string(settings);
  }
  // The tip a server's record shows while it holds this device open; portOpen compares against it,
  // so a server running with no port or another port does not count.
  std::string portTip() const {
    return device.path() + " - コマンドライン通信(RS232C)";
  }
  // portsend, which must end by itself and exit 0.
  RunResult send(const std::vector<std::string>& args,
                 const std::string& input = {}) const {
    // EXPECT rather than ASSERT: a failed send is recorded but the result is still returned, so
    // the test goes on and shows what followed.
    const auto result = run(install.program("portsend"), args, 60s, input);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0);
    return result;
  }
  // Found by the install directory alone, the same way the tests require every sender to find it.
  ServerPresence presence() const { return lookupServer(install.dir()); }
  // A server runs, takes files and holds the port open.
  bool portOpen() const {
    // One lookup, so the state and the tip come from the same reading of the record.
    const auto now = presence();
    return now.state == ServerPresence::State::running &&
           now.record.tip == portTip();
  }
  // Data sent now arrives at the device.
  void expectDataArrives(const std::string& data) {
    // Blocks until portsend ends, then waits up to 10 s for exactly data.size() bytes at the
    // device.
    send({data});
    EXPECT_EQ(device.readExactly(data.size(), 10s), data);
  }
  // Used as the failure message of the waits below, so a failing wait shows what the server
  // reported.
  std::string serverOutput() const {
    return readFile(install.path("Lorvane.out"));
  }

  TempInstall install;
  PtyDevice device;
};

bool runningAsRoot() { return ::geteuid() == 0; }

// No comment needed beyond the name; the later sends differ only in environment and user, and each
// must reach the first one's server.
TEST_F(Identity, EveryEnvironmentAndUserOfTheDirectoryFindsTheSameServer) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to act as other users";
  install.shareWithGroup(sharedGroup);
  ::chmod(device.path().c_str(), 0666);
  const std::string portsend = install.program("portsend");

  ::setenv("XDG_RUNTIME_DIR", install.path("../runtime a").c_str(), 1);
  // No server exists yet, so this send starts one while XDG_RUNTIME_DIR points into the test area.
  send({openCommand(), "a"});
  ASSERT_TRUE(waitUntil([&] { return portOpen(); })) << serverOutput();
  // Kept to show later that none of the other environments or users started a second server.
  const int pid = presence().record.processId;

  ::unsetenv("XDG_RUNTIME_DIR");
  // Now with no XDG_RUNTIME_DIR, then with one that does not exist for the two other users.
  send({openCommand(), "b"});
  ::setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);
  // An empty out means portsend printed no error; exit 0 alone would not show that.
  auto first = runAs(firstUser, portsend, {openCommand(), "c"});
  auto second = runAs(secondUser, portsend, {openCommand(), "d"});
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(first.exitCode, 0);
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_EQ(second.out, "");

  // The four sends ran one after another, so their items arrive as "abcd" through one open port.
  EXPECT_EQ(device.readExactly(4, 10s), "abcd");
  EXPECT_EQ(presence().record.processId, pid);
  // The server reported nothing to its output file for any of the four.
  EXPECT_EQ(serverOutput(), "");
}

TEST_F(Identity, TwoUsersShareOneServerThroughTheSharedLayout) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to act as other users";
  install.shareWithGroup(sharedGroup);
  ::chmod(device.path().c_str(), 0666);
  const std::string portsend = install.program("portsend");
  const std::string portrecv = install.program("portrecv");

  // The first user's open starts the server; it runs as that user, whose
  // umask would keep everything from the group.
  auto opened = runAs(firstUser, "/bin/sh",
                      {"-c", "umask 077; exec \"$0\" \"$@\"", portsend,
                       openCommand(), "from one;"});
  // Empty out: portsend reported no failure, also under the 077 umask.
  ASSERT_EQ(opened.out, "");
  ASSERT_TRUE(waitUntil([&] { return portOpen(); })) << serverOutput();
  // The owner of /proc/<pid> is the process's user, so this shows the server runs as the first
  // user.
  struct stat info {};
  ASSERT_EQ(
      ::stat(("/proc/" + std::to_string(presence().record.processId)).c_str(),
             &info),
      0);
  EXPECT_EQ(info.st_uid, static_cast<uid_t>(firstUser));

  auto sent = runAs(secondUser, portsend, {"from two"});
  EXPECT_EQ(sent.out, "");
  // 17 bytes: "from one;" (9) from the first user, then "from two" (8) from the second, through
  // the same server.
  EXPECT_EQ(device.readExactly(17, 10s), "from one;from two");

  // The device's reply is stored in rcv by the server, and both users must be able to read it
  // back.
  device.write("reply");
  for (int uid : {firstUser, secondUser}) {
    EXPECT_TRUE(waitUntil([&] {
      // Retried until the reply has been written to rcv; each call runs portrecv afresh as that
      // user.
      return runAs(uid, portrecv, {"-dat", "1", "100"}).out == "reply";
    })) << uid;
  }
  // The second user's open finds the same server.
  const int pid = presence().record.processId;
  // A log command, then an open of the port already open, then data; none of them may start a new
  // server.
  sent = runAs(secondUser, portsend, {"@LOG_ST@@@", openCommand(), "again"});
  EXPECT_EQ(sent.out, "");
  // Two files in log show the server carried out what followed the log command.
  EXPECT_TRUE(
      waitUntil([&] { return listDat(install.path("log")).size() == 2; }));
  EXPECT_EQ(presence().record.processId, pid);

  // A member of the group may delete the lock file under the server; the
  // server still holds the directory, so no second one starts.
  EXPECT_EQ(
      runAs(secondUser, "/bin/rm", {install.path("sts/Lorvane.lock")}).exitCode,
      0);
  // With the lock file gone, a new Lorvane must still refuse, naming the directory and the running
  // pid.
  auto second =
      runAs(secondUser, install.program("Lorvane"), {install.title()});
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_EQ(second.err, "Lorvane: a server already runs for " + install.dir() +
                            " (process " + std::to_string(pid) + ")\n");
  sent = runAs(secondUser, portsend, {openCommand(), "after the delete"});
  EXPECT_EQ(sent.out, "");
  // 21 bytes: "again" (5) from the earlier send, not yet read, then "after the delete" (16).
  EXPECT_EQ(device.readExactly(16 + 5, 10s), "againafter the delete");
  EXPECT_EQ(presence().record.processId, pid);
}

TEST_F(Identity, AnotherUserCannotReplaceTheProgramsOfASharedDirectory) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to act as other users";
  install.shareWithGroup(sharedGroup);
  // Snapshot of the program, compared after the attempts to show it was not overwritten.
  const std::string program = install.program("Lorvane");
  const std::string before = readFile(program);
  // Overwrite the program, add a file beside it, rename snd, add a symbolic link; in sh -c the
  // install directory is $0.
  for (const std::string script :
       {"printf evil > \"$0/Lorvane\"", "printf evil > \"$0/Lorvane.new\"",
        "mv \"$0/snd\" \"$0/old\"", "ln -s /etc \"$0/rcv2\""}) {
    const auto attempt =
        runAs(secondUser, "/bin/sh", {"-c", script, install.dir()});
    // Every attempt must fail for the group member.
    EXPECT_NE(attempt.exitCode, 0) << script;
  }
  EXPECT_EQ(readFile(program), before);
  // symlink_status, so snd counts only if it is still a real directory and not a link to one.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(install.path("snd"))));
}

TEST_F(Identity, ASecondServerOrAWrongTitleEndsAtOnceTouchingNothing) {
  const std::string lorvane = install.program("Lorvane");
  // Without a server: nothing is created.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"},
        std::vector<std::string>{"/elsewhere/Lorvane"},
        std::vector<std::string>{install.title() + "x"}}) {
    const auto result = run(lorvane, args);
    EXPECT_EQ(result.exitCode, 1);
    // The usage line names the program as called and the one title it accepts.
    EXPECT_EQ(result.err, "usage: " + lorvane + " " + install.title() + "\n");
    EXPECT_EQ(result.out, "");
  }
  // A refused start creates neither spool directory.
  EXPECT_FALSE(exists(install.path("sts")));
  EXPECT_FALSE(exists(install.path("snd")));

  send({openCommand()});
  ASSERT_TRUE(waitUntil([&] { return portOpen(); })) << serverOutput();
  const int pid = presence().record.processId;
  device.write("received");
  ASSERT_TRUE(
      waitUntil([&] { return concatDat(install.path("rcv")) == "received"; }));
  // Listing kept to show that a refused second start leaves what the server received untouched.
  const auto rcvBefore = listDat(install.path("rcv"));

  auto second = run(lorvane, {install.title()});
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_EQ(second.err, "Lorvane: a server already runs for " + install.dir() +
                            " (process " + std::to_string(pid) + ")\n");
  // Help is refused the same way while a server runs.
  auto help = run(lorvane, {"--help"});
  EXPECT_EQ(help.exitCode, 1);
  EXPECT_EQ(listDat(install.path("rcv")), rcvBefore);
  EXPECT_TRUE(exists(install.path("sts/LineStatus.dat")));
  // The running server kept its port and still sends.
  EXPECT_TRUE(portOpen());
  expectDataArrives("still served");
}

TEST_F(Identity, RacingSendersEndWithOneServerAndEveryCommandCarriedOut) {
  for (int round = 0; round < 5; ++round) {
    std::vector<std::thread> senders;
    // Sized before the threads start; each thread writes only its own slot, so no two touch the
    // same element.
    std::vector<RunResult> results(3);
    for (int i = 0; i < 3; ++i) {
      senders.emplace_back([&, i] {
        results[static_cast<std::size_t>(i)] =
            run(install.program("portsend"),
                {openCommand(), std::string(1, static_cast<char>('a' + i))});
      });
    }
    for (auto& sender : senders) sender.join();
    for (const auto& result : results) {
      EXPECT_EQ(result.exitCode, 0);
      EXPECT_EQ(result.out, "");
    }
    std::string arrived = device.readExactly(3, 10s);
    // Sorted, since the order of racing senders is not fixed; only that each letter arrives once
    // is checked.
    std::sort(arrived.begin(), arrived.end());
    EXPECT_EQ(arrived, "abc") << "round " << round;
    EXPECT_TRUE(waitUntil([&] { return portOpen(); })) << serverOutput();
    // The close ends the server; the wait for none makes every round race from no server.
    send({"@CLOSE@@@@"});
    ASSERT_TRUE(waitUntil(
        [&] { return presence().state == ServerPresence::State::none; }));
  }
}

TEST_F(Identity, AnOpenRightAfterACloseFindsTheServerWithThePortOpen) {
  for (int round = 0; round < 10; ++round) {
    // In the first round this starts the server; later it finds the one the previous round opened.
    send({openCommand()});
    // The server of the round before held the port open too: only a new
    // one shows that the close and the open after it were carried out.
    const int closed = presence().record.processId;
    send({"@CLOSE@@@@"});
    send({openCommand()});
    EXPECT_TRUE(waitUntil(
        [&] {
          // Both needed: the port is open and the pid is new, proving the close ended one server
          // and the open started another.
          return portOpen() && presence().record.processId != closed;
        },
        5s))
        << "round " << round << "\n"
        << serverOutput();
    // Every command was taken out of snd, none left waiting.
    EXPECT_TRUE(listDat(install.path("snd")).empty());
  }
  expectDataArrives("after ten");
}

TEST_F(Identity, AnOpenRightAfterACloseWhileTheDeviceHoldsXoff) {
  const std::string lineStatus = install.path("sts/LineStatus.dat");
  for (int round = 0; round < 3; ++round) {
    // The server of the round before holds the port open already: the
    // line record, written at every open, shows this open carried out.
    std::remove(lineStatus.c_str());
    // Settings differ from the default only in the last field, under which the XOFF below holds
    // the port's output.
    send({openCommand("9600,8,0,0,1")});
    ASSERT_TRUE(waitUntil([&] { return portOpen() && exists(lineStatus); }))
        << serverOutput();
    device.write("\x13");  // XOFF: the port holds its output
    std::this_thread::sleep_for(100ms);
    // 64 bytes queued while the device holds XOFF, so the close meets a port with output pending.
    send({std::string(64, 'x')});
    const int closed = presence().record.processId;
    send({"@CLOSE@@@@"});
    send({openCommand()});
    EXPECT_TRUE(waitUntil(
        [&] {
          return portOpen() && presence().record.processId != closed;
        },
        5s))
        << "round " << round << "\n"
        << serverOutput();
    // XON releases the output, and reading for 100 ms drops whatever then comes out, so the next
    // round reads from an empty line.
    device.write("\x11");
    device.readFor(100ms);
  }
}

TEST_F(Identity, AnOpenRightAfterTheServerWasKilledStartsANewOne) {
  send({openCommand()});
  ASSERT_TRUE(waitUntil([&] { return portOpen(); })) << serverOutput();
  for (int round = 0; round < 10; ++round) {
    const int pid = presence().record.processId;
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
    send({openCommand()});
    // Up to 5 s for a server with the port open and a pid other than the killed one.
    EXPECT_TRUE(waitUntil(
        [&] { return portOpen() && presence().record.processId != pid; }, 5s))
        << "round " << round;
  }
  expectDataArrives("after ten");
}

TEST_F(Identity, EntriesTheServerSkipsDoNotHoldTheOpen) {
  send({openCommand()});
  ASSERT_TRUE(waitUntil([&] { return portOpen(); }));
  // A directory and a FIFO named like data files, sorting before anything portsend will publish.
  fs::create_directory(install.path("snd/20000101000000000001.dat"));
  ASSERT_EQ(
      ::mkfifo(install.path("snd/20000101000000000002.dat").c_str(), 0644), 0);
  const auto start = std::chrono::steady_clock::now();
  // Sent through the server already running, behind the two odd entries.
  send({openCommand(), "behind"});
  EXPECT_EQ(device.readExactly(6, 10s), "behind");
  // A drain that waited for the two entries would take ten seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}

TEST_F(Identity, AServerThatCannotStartCostsNoLongWait) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string expectedOut;
  };
  const std::string lorvane = install.program("Lorvane");
  // A missing program is reported with ENOENT, one without execute permission with EACCES, and one
  // that ends without registering is reported by nothing.
  const std::vector<Case> cases = {
      {"missing", [&] { fs::remove(lorvane); },
       openError + ":" + lorvane + "(" + platform::systemReason(ENOENT) +
           ")\n"},
      {"not executable", [&] { ::chmod(lorvane.c_str(), 0644); },
       openError + ":" + lorvane + "(" + platform::systemReason(EACCES) +
           ")\n"},
      {"ends before it registers",
       [&] {
         writeFile(lorvane, "#!/bin/sh\nexit 1\n");
         ::chmod(lorvane.c_str(), 0755);
       },
       ""},
  };
  for (const auto& c : cases) {
    // A fresh copy of the built server before each case, so each arrange starts from a working
    // program.
    fs::remove(lorvane);
    fs::copy_file(fs::path(builtBinDir()) / "Lorvane", lorvane);
    c.arrange();
    const auto start = std::chrono::steady_clock::now();
    const auto result = send({openCommand()});
    EXPECT_EQ(result.out, c.expectedOut) << c.name;
    // The sender gives up on a server that never comes in under 8 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s) << c.name;
    // The command is delivered all the same, for a server to come.
    EXPECT_EQ(listDat(install.path("snd")).size(), 1u) << c.name;
    // Emptied so the next case counts its own command from zero.
    for (const auto& name : listDat(install.path("snd")))
      fs::remove(install.path("snd/" + name));
  }
}

TEST_F(Identity, FileItemsReadPipesAndRefuseWhatNeverEnds) {
  const std::string snd = install.path("snd");
  // The item is read from the standard input given here.
  auto result = send({"-f", "/dev/stdin"}, "from stdin");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(concatDat(snd), "from stdin");
  // Emptied so the next check sees only the items sent after it.
  for (const auto& name : listDat(snd)) fs::remove(snd + "/" + name);

  // A shell pipe and a FIFO whose writer comes a little later.
  const std::string fifo = install.path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // The writer comes 300 ms late; portsend must wait for it rather than treat the FIFO as empty.
  std::thread writer([&] {
    std::this_thread::sleep_for(300ms);
    writeFile(fifo, "from fifo");
  });
  // In sh -c, $0 is portsend and $1 the FIFO; the pipe feeds the first -f item, the FIFO the
  // second.
  result = run("/bin/sh",
               {"-c", "printf 'from pipe' | \"$0\" -f /dev/stdin -f \"$1\"",
                install.program("portsend"), fifo});
  writer.join();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, "");
  // Both items arrive, in the order given on the command line.
  EXPECT_EQ(concatDat(snd), "from pipefrom fifo");
  for (const auto& name : listDat(snd)) fs::remove(snd + "/" + name);

  // A FIFO nobody writes and a directory: refused with the reason, as every
  // open failure of -f is, and delivered empty.
  result = send({"-f", fifo, install.dir()});
  // The reports carry the reason only: wouldBlock for the FIFO with no writer, EISDIR for the
  // directory.
  EXPECT_EQ(result.out,
            openError + ":" +
                platform::systemReason(platform::errc::wouldBlock) + "\n" +
                openError + ":" + platform::systemReason(EISDIR) + "\n");
  // Both items are still published, each empty.
  EXPECT_EQ(listDat(snd).size(), 2u);
  EXPECT_EQ(concatDat(snd), "");
}

TEST_F(Identity, AServerStartedUnderNohupKeepsIgnoringTheHangUp) {
  // Started under nohup, portsend starts the server, which must keep SIGHUP ignored.
  const auto result =
      run("/usr/bin/nohup", {install.program("portsend"), openCommand()});
  EXPECT_EQ(result.exitCode, 0);
  ASSERT_TRUE(waitUntil([&] { return portOpen(); })) << serverOutput();
  const int pid = presence().record.processId;
  ::kill(pid, SIGHUP);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(portOpen());
  EXPECT_EQ(presence().record.processId, pid);

  // Without nohup the hang-up ends the server, as before.
  install.stopServer();
  // This server is started by portsend without nohup.
  send({openCommand()});
  ASSERT_TRUE(waitUntil([&] { return portOpen(); })) << serverOutput();
  ::kill(presence().record.processId, SIGHUP);
  // The hang-up ends it: no server is found afterwards.
  EXPECT_TRUE(waitUntil(
      [&] { return presence().state == ServerPresence::State::none; }));
}

TEST_F(Identity, ASymbolicLinkForTheServerOutputIsNeverFollowed) {
  const std::string victim = install.path("../victim file");
  writeFile(victim, "precious");
  // Lorvane.out is made a link to a file outside the install directory.
  fs::create_symlink(victim, install.path("Lorvane.out"));
  const auto result = send({openCommand()});
  // portsend refuses to open through the link with ELOOP and reports the link's path.
  EXPECT_EQ(result.out, openError + ":" + install.path("Lorvane.out") + "(" +
                            platform::systemReason(ELOOP) + ")\n");
  // The server runs all the same; its reports go to the system log only.
  EXPECT_TRUE(waitUntil([&] { return portOpen(); }));
  // Nothing was written through the link.
  EXPECT_EQ(readFile(victim), "precious");
}

TEST_F(Identity, ASymbolicLinkForASpoolDirectoryIsRefused) {
  const std::string victim = install.path("../victim dir");
  fs::create_directories(victim);
  writeFile(victim + "/20260101000000000001.dat", "victim's");
  // Each spool directory in turn is made a link to a directory holding one file.
  for (const char* spool : {"rcv", "log", "snd", "tmp"}) {
    SCOPED_TRACE(spool);
    fs::create_symlink(victim, install.path(spool));
    const auto start = std::chrono::steady_clock::now();
    const auto result = send({openCommand(), "data"});
    // Refusal is prompt for every spool, including those the server finds only once it runs.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    // ENOTDIR: the link is not accepted as the directory.
    const std::string refused =
        install.path(spool) + "(" + platform::systemReason(ENOTDIR) + ")";
    if (std::string(spool) == "snd") {
      // Two items, the open command and "data", each reported as a write failure.
      EXPECT_EQ(result.out, "ファイル書き込みエラー:" + refused + "\n" +
                                "ファイル書き込みエラー:" + refused + "\n");
    } else if (std::string(spool) == "tmp") {
      // Each of the two items fails on opening its staging file.
      EXPECT_EQ(result.out, openError + ":" + refused + "\n" + openError + ":" +
                                refused + "\n");
    } else {
      // For rcv and log, portsend itself reports nothing; the server reports the refusal and then
      // is gone.
      EXPECT_EQ(result.out, "");
      EXPECT_TRUE(waitUntil([&] {
        return serverOutput().find(openError + ":" + refused + "\n") !=
               std::string::npos;
      })) << serverOutput();
      EXPECT_EQ(presence().state, ServerPresence::State::none);
    }
    // The victim directory still holds exactly its one file, with its content unchanged.
    EXPECT_EQ(fs::directory_iterator(victim)->path().filename(),
              "20260101000000000001.dat");
    EXPECT_EQ(
        std::distance(fs::directory_iterator(victim), fs::directory_iterator()),
        1);
    EXPECT_EQ(readFile(victim + "/20260101000000000001.dat"), "victim's");
    // The link, tmp and snd are removed so the next spool starts from a clean install.
    fs::remove(install.path(spool));
    fs::remove_all(install.path("tmp"));
    fs::remove_all(install.path("snd"));
  }
}

TEST_F(Identity, StagedFilesOfAKilledSenderAreRemovedOnceTheirWriterIsGone) {
  const std::string tmp = install.path("tmp");
  fs::create_directories(tmp);
  // Moves both access and modification time `seconds` into the past.
  const auto age = [&](const std::string& path, int seconds) {
    const timeval then[2] = {{::time(nullptr) - seconds, 0},
                             {::time(nullptr) - seconds, 0}};
    ::utimes(path.c_str(), then);
  };
  // The id of a process that has ended, and been waited for.
  std::string gone;
  {
    Process ended("/bin/true", {}, install.path("true.out"));
    ASSERT_TRUE(ended.wait(10s).has_value());
    gone = std::to_string(ended.pid());
  }
  // Three staging names of a writer whose process has ended, in the pattern
  // .portsend.<pid>.<n>.tmp.
  const std::string abandoned = tmp + "/.portsend." + gone + ".0.tmp";
  const std::string held = tmp + "/.portsend." + gone + ".1.tmp";
  const std::string young = tmp + "/.portsend." + gone + ".2.tmp";
  // A file of a long item that its live writer has closed and is not done
  // with: the item goes into snd only when all of it is staged.
  const std::string staging =
      tmp + "/.portsend." + std::to_string(::getpid()) + ".0.tmp";
  // A name outside portsend's pattern, and a data file in tmp: neither is portsend's to clean.
  const std::string foreign = tmp + "/.other.tmp";
  const std::string kept = tmp + "/20260101000000000001.dat";
  for (const auto& path : {abandoned, held, young, staging, foreign, kept}) {
    writeFile(path, "partial");
  }
  // All but `young` are made a minute old.
  for (const auto& path : {abandoned, held, staging, foreign, kept}) {
    age(path, 60);
  }
  // The lock stays held by this test process, so `held` has a live holder.
  const auto lock = holdExclusively(held);

  // After one send, only `abandoned` is gone: old, unlocked, its writer's pid ended.
  send({"x"});
  EXPECT_FALSE(exists(abandoned));
  // Kept: `held` is locked, `young` is recent, `staging` names this live process, and the last two
  // do not match portsend's name.
  for (const auto& path : {held, young, staging, foreign, kept}) {
    EXPECT_TRUE(exists(path)) << path;
  }
}

}  // namespace
}  // namespace lorvane::test
