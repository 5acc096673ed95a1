// The dispatcher of the real Lorvane under load and against odd writers:
// order of arrival, files written in place, entries it cannot delete, a snd
// made again, a clock that goes back, and the modes of what it writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "platform/status.h"
#include "tests/e2e/server_fixture.h"

namespace lorvane::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::size_t blockSize = 102400;

class Dispatch : public RealServer {
 protected:
  std::string snd() const { return install->path("snd"); }

  // Publishes `content` into snd under `name`, as a sender does; the file
  // belongs to `owner` when one is given.
  void publish(const std::string& name, std::string_view content,
               std::optional<uid_t> owner = std::nullopt) {
    fs::create_directories(install->path("tmp"));
    const std::string temporary = install->path("tmp/") + name;
    writeFile(temporary, content);
    if (owner) {
      ASSERT_EQ(::chown(temporary.c_str(), *owner, *owner), 0);
    }
    fs::rename(temporary, snd() + "/" + name);
  }

  // A first file in snd that its writer holds: the server takes nothing
  // behind it until it is let go.
  std::unique_ptr<FileLock> holdTheQueue() {
    const std::string temporary = install->path("tmp/gate");
    fs::create_directories(install->path("tmp"));
    writeFile(temporary, "G");
    auto lock = holdExclusively(temporary);
    fs::rename(temporary, snd() + "/20000101000000000000.dat");
    return lock;
  }
};

// One writer, many names within a millisecond: the counter wraps, and the
// names must still sort in the order of writing.
TEST_F(Dispatch, ThreeThousandItemsOfOneRunArriveInOrder) {
  startServer();
  openPort();
  std::vector<std::string> items;
  std::string expected;
  for (int i = 1; i <= 3000; ++i) {
    char item[8];
    std::snprintf(item, sizeof item, "%04d,", i);
    items.push_back(item);
    expected += item;
  }
  Process sender(install->program("portsend"), items,
                 install->path("sender.out"));
  const std::string arrived = device->readExactly(expected.size(), 120s);
  EXPECT_EQ(sender.wait(60s), 0);
  EXPECT_TRUE(arrived == expected)
      << "first difference at byte "
      << std::mismatch(arrived.begin(), arrived.end(), expected.begin(),
                       expected.end())
                 .first -
             arrived.begin();
  EXPECT_EQ(readFile(install->path("sender.out")), "");
  EXPECT_EQ(output(), "");
}

// Twenty senders add to a backlog of tens of thousands of files while the
// server works it off: listings taken meanwhile can miss an older name and
// show a newer one, yet every sender's items go out in their order.
TEST_F(Dispatch, TwentySendersOverALargeBacklogKeepTheirOrder) {
  constexpr int backlog = 30000;
  constexpr int senders = 20;
  constexpr int itemsEach = 500;
  startServer();
  openPort();
  auto gate = holdTheQueue();
  for (int i = 0; i < backlog; ++i) {
    char name[32];
    char item[16];
    std::snprintf(name, sizeof name, "2000010101%010d.dat", i);
    std::snprintf(item, sizeof item, "B%05d;", i);
    publish(name, item);
  }
  std::vector<std::unique_ptr<Process>> running;
  std::size_t total = 1 + backlog * 7;
  for (int s = 0; s < senders; ++s) {
    std::vector<std::string> items;
    for (int i = 0; i < itemsEach; ++i) {
      char item[16];
      std::snprintf(item, sizeof item, "S%02d-%04d;", s, i);
      items.push_back(item);
      total += std::string(item).size();
    }
    running.push_back(std::make_unique<Process>(
        install->program("portsend"), items,
        install->path("sender" + std::to_string(s) + ".out")));
  }
  std::this_thread::sleep_for(200ms);
  gate.reset();  // the server now works while the senders add
  const std::string arrived = device->readExactly(total, 180s);
  for (auto& sender : running) EXPECT_EQ(sender->wait(60s), 0);
  ASSERT_EQ(arrived.size(), total);
  ASSERT_EQ(arrived[0], 'G');

  std::map<std::string, std::vector<int>> streams;
  std::size_t at = 1;
  while (at < arrived.size()) {
    const auto end = arrived.find(';', at);
    ASSERT_NE(end, std::string::npos);
    const std::string item = arrived.substr(at, end - at);
    const auto dash = item.find('-');
    const std::string stream =
        dash == std::string::npos ? "B" : item.substr(0, dash);
    streams[stream].push_back(std::stoi(
        dash == std::string::npos ? item.substr(1) : item.substr(dash + 1)));
    at = end + 1;
  }
  ASSERT_EQ(streams.size(), 1u + senders);
  for (const auto& [stream, numbers] : streams) {
    int inversions = 0;
    for (std::size_t i = 1; i < numbers.size(); ++i) {
      inversions += numbers[i] < numbers[i - 1];
    }
    EXPECT_EQ(inversions, 0) << stream;
    EXPECT_EQ(numbers.size(),
              stream == "B" ? std::size_t{backlog} : std::size_t{itemsEach})
        << stream;
  }
  EXPECT_EQ(output(), "");
}

// A program that writes straight into snd has its file sent whole, once,
// however long it pauses between its writes: its close is what counts,
// never a quiet time. A writer that dies lets go of its file with its
// process, and what it wrote is sent.
TEST_F(Dispatch, AFileWrittenInPlaceIsSentWholeOnceAtItsWritersClose) {
  startServer();
  openPort();
  int serial = 0;
  for (const auto pause : {500ms, 1500ms}) {
    const std::string path =
        snd() + "/2026010100000000000" + std::to_string(++serial) + ".dat";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "first half,", 11), 11);
    // The writer's pause: nothing may leave meanwhile.
    EXPECT_EQ(device->readFor(pause), "") << pause.count();
    ASSERT_EQ(::write(fd, "second half", 11), 11);
    ::close(fd);
    EXPECT_EQ(device->readExactly(22, 10s), "first half,second half")
        << pause.count();
  }

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const std::string path = snd() + "/20260101000000000009.dat";
  const pid_t writer = ::fork();
  if (writer == 0) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0 || ::write(fd, "left behind", 11) != 11) ::_exit(1);
    [[maybe_unused]] auto n = ::write(ready[1], "r", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(device->readFor(1500ms), "") << "taken from a living writer";
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  EXPECT_EQ(device->readExactly(11, 10s), "left behind");
  EXPECT_EQ(device->readFor(300ms), "");
  EXPECT_EQ(output(), "");
}

// The server runs as an ordinary user over a shared, sticky snd: another
// user's file there can be read but not deleted. It is never sent, since
// it would be sent again at every pass, and it is reported once.
TEST_F(Dispatch, AnEntryTheServerCannotDeleteIsReportedOnceAndNeverSent) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to run the server as another user";
  }
  if (!exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is missing";
  constexpr uid_t serverUser = 65534;
  constexpr uid_t otherUser = 65533;
  // The install directory and the device belong to the server's user; the
  // directory above the install directory lets it through.
  ASSERT_EQ(::chmod(fs::path(install->dir()).parent_path().c_str(), 0755), 0);
  fs::create_directories(snd());
  for (const auto& entry : fs::recursive_directory_iterator(install->dir())) {
    ASSERT_EQ(::lchown(entry.path().c_str(), serverUser, serverUser), 0);
  }
  ASSERT_EQ(::chown(install->dir().c_str(), serverUser, serverUser), 0);
  ASSERT_EQ(::chown(snd().c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(snd().c_str(), 01777), 0);
  ASSERT_EQ(::chown(device->path().c_str(), serverUser, serverUser), 0);

  server = std::make_unique<Process>(
      "/usr/bin/setpriv",
      std::vector<std::string>{"--reuid=65534", "--regid=65534",
                               "--clear-groups", "--",
                               install->program("Lorvane"), install->title()},
      outputFile);
  // The server registers only once its start-up has emptied snd; log
  // exists earlier, and a command published then could be cleaned away.
  ASSERT_TRUE(waitUntil([&] { return install->serverPid().has_value(); }))
      << output();
  publish("20260101000000000001.dat",
          "@OPEN@@@@@," + device->path() + ",9600,8,0,0,0", serverUser);
  ASSERT_TRUE(waitUntil([&] {
    return exists(install->path("sts/LineStatus.dat"));
  })) << output();
  const std::string stuck = "20260101000000000002.dat";
  publish(stuck, "not yours", otherUser);
  publish("20260101000000000003.dat", "after", serverUser);
  EXPECT_EQ(device->readExactly(5, 10s), "after");
  // Several safety passes later: still never sent, reported once.
  EXPECT_EQ(device->readExactly(1000, 2500ms), "");
  EXPECT_TRUE(exists(snd() + "/" + stuck));
  const std::string out = output();
  int reports = 0;
  for (std::size_t at = out.find(stuck); at != std::string::npos;
       at = out.find(stuck, at + 1)) {
    ++reports;
  }
  EXPECT_EQ(reports, 1) << out;
  EXPECT_NE(out.find("ファイルオープンエラー:" + snd() + "/" + stuck + "(" +
                     platform::systemReason(EPERM) + ")"),
            std::string::npos)
      << out;
  // A new file under the same name is a new entry.
  fs::remove(snd() + "/" + stuck);
  publish(stuck, "yours now", serverUser);
  EXPECT_EQ(device->readExactly(9, 10s), "yours now");
}

// A snd that is removed and made again is served again. That the watch
// follows it (what lands in it is taken at once, without a tick) is
// shown in process by Dispatcher.ASndMadeAgainIsStillWatched; how soon the
// real server takes it is a figure of bench/server_bench, beside the send
// latency in a snd never removed.
TEST_F(Dispatch, ASndMadeAgainIsServedAtOnce) {
  startServer();
  openPort();
  for (int round = 0; round < 5; ++round) {
    fs::remove_all(snd());
    fs::create_directory(snd());
    const std::string data = "round " + std::to_string(round);
    drop(data);
    EXPECT_EQ(device->readExactly(data.size(), 10s), data)
        << "round " << round;
  }
  EXPECT_EQ(output(), "");
}

// A data item that begins with the probe's keyword is nothing to the
// server: none of it goes out, also when it is longer than a block.
TEST_F(Dispatch, ALongItemBeginningWithTheProbeKeywordSendsNothing) {
  startServer();
  openPort();
  const std::string item = "@NOP@@@@@@" + std::string(blockSize + 500, 'n');
  const auto result =
      run(install->program("portsend"), {item, "-t2b", "after<CR>"});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(device->readExactly(6, 10s), "after\r");
  EXPECT_EQ(device->readFor(300ms), "");
}

// What the device sent and the log copies are for the owner and the group
// only, whatever the umask of whoever started the server.
TEST_F(Dispatch, FilesTheServerWritesAreForOwnerAndGroupOnly) {
  const mode_t saved = ::umask(0);
  startServer();
  ::umask(saved);
  drop("@LOG_ST@@@");
  openPort();
  device->write("received");
  ASSERT_TRUE(
      waitUntil([&] { return listDat(install->path("rcv")).size() == 1; }));
  std::vector<std::string> paths = {install->path("sts/LineStatus.dat")};
  for (const char* directory : {"rcv", "log"}) {
    for (const auto& name : listDat(install->path(directory))) {
      paths.push_back(install->path(directory) + "/" + name);
    }
  }
  EXPECT_EQ(paths.size(), 4u);  // LineStatus, rcv, log of open and receipt
  paths.push_back(install->path("sts/Lorvane.state"));  // the server record
  paths.push_back(install->path("rcv/.rcv.index"));
  for (const auto& path : paths) {
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
    EXPECT_EQ(info.st_mode & 07777, 0640u) << path;
  }
  // The lock holds no content; nothing of it is for the world either.
  struct stat lock {};
  ASSERT_EQ(::stat(install->path("sts/Lorvane.lock").c_str(), &lock), 0);
  EXPECT_EQ(lock.st_mode & 0007, 0u);
}

// libfaketime moves the clock of the programs started here; the offset
// file is read again at most once a second.
class ClockGoesBack : public Dispatch {
 protected:
  void SetUp() override {
    Dispatch::SetUp();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/usr/lib", ec)) {
      const auto candidate = entry.path() / "faketime/libfaketime.so.1";
      if (exists(candidate.string())) library = candidate.string();
    }
    if (library.empty()) {
      GTEST_SKIP() << "libfaketime is missing (tools/install-deps --test "
                      "installs it)";
    }
    offsetFile = install->path("../faketime-offset");
    setOffset("+0");
    for (const char* name : {"LD_PRELOAD", "ASAN_OPTIONS"}) {
      const char* value = std::getenv(name);
      saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    const char* asan = std::getenv("ASAN_OPTIONS");
    // The sanitizer's run-time library then no longer comes first.
    ::setenv(
        "ASAN_OPTIONS",
        (std::string(asan ? asan : "") + ":verify_asan_link_order=0").c_str(),
        1);
    ::setenv("LD_PRELOAD", library.c_str(), 1);
    ::setenv("FAKETIME_TIMESTAMP_FILE", offsetFile.c_str(), 1);
    ::setenv("FAKETIME_CACHE_DURATION", "1", 1);
    ::setenv("FAKETIME_DONT_FAKE_MONOTONIC", "1", 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    for (const char* name :
         {"FAKETIME_TIMESTAMP_FILE", "FAKETIME_CACHE_DURATION",
          "FAKETIME_DONT_FAKE_MONOTONIC"}) {
      ::unsetenv(name);
    }
    Dispatch::TearDown();
  }
  void setOffset(const std::string& offset) {
    writeFile(offsetFile, offset + "\n");
  }
  // Its file is written once silence has ended the block, so the next
  // write begins a new one.
  void receive(const std::string& block) {
    device->write(block);
    ASSERT_TRUE(waitUntil([&] {
      return concatDat(install->path("rcv")).ends_with(block);
    })) << block;
  }

  std::string library;
  std::string offsetFile;
  std::map<std::string, std::optional<std::string>> saved;
};

TEST_F(ClockGoesBack, AnHourBackKeepsRcvAndSndInOrder) {
  startServer();
  openPort();
  std::string received;
  for (int i = 0; i < 5; ++i) {
    const std::string block = "early" + std::to_string(i) + ";";
    receive(block);
    received += block;
  }
  // Items queued before the clock goes back wait in snd...
  auto gate = holdTheQueue();
  ASSERT_EQ(run(install->program("portsend"), {"a1;", "a2;", "a3;"}).out, "");
  setOffset("-3600");
  std::this_thread::sleep_for(1500ms);  // every program now runs an hour late
  // ...and a sender whose clock is an hour behind them queues after them.
  ASSERT_EQ(run(install->program("portsend"), {"b1;", "b2;", "b3;"}).out, "");
  gate.reset();
  EXPECT_EQ(device->readExactly(19, 10s), "Ga1;a2;a3;b1;b2;b3;");
  for (int i = 0; i < 5; ++i) {
    const std::string block = "late" + std::to_string(i) + ";";
    receive(block);
    received += block;
  }
  // The stream in name order is the stream in the order of arrival.
  EXPECT_EQ(concatDat(install->path("rcv")), received);
  EXPECT_EQ(output(), "");
}

}  // namespace
}  // namespace lorvane::test
