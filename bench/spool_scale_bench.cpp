// Costs that must not grow with the size of rcv: portrecv's first, middle
// and last 10 bytes at 100 to 600 000 files, each beside dd reading the
// same bytes of one file; a tail poll once a second over an hour of
// blocks; the server's start-up over 600 000 old files until it is
// registered; a `portctl ask` round trip and a `portctl read` of the last
// bytes with 10 and with 100 000 blocks in rcv, against a stand-in server
// that answers at once.
//
// rcv is filled the way the server fills it (each file whole, then its
// record in the index), but straight into place rather than through a
// temporary name, which halves the time it takes to make 600 000 files.
// Everything lies in a temporary install directory that is removed after.
//
//   spool_scale_bench [largest file count]
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/receive_index.h"
#include "spool/server_identity.h"
#include "spool/server_progress.h"
#include "tests/support/harness.h"

namespace {

namespace fs = std::filesystem;
using namespace lorvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t blockBytes = 100;

double millis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double percentile90(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() * 9 / 10];
}

std::string stamp(std::size_t n) {
  char name[40];
  std::snprintf(name, sizeof name, "2026121109%07zu%03zu.dat", n / 1000,
                n % 1000);
  return name;
}

// The stream byte at `position`: never zero, so raw output shows it all.
char streamByte(std::size_t position) {
  return static_cast<char>('!' + (position * 7 + position / 97) % 90);
}

// A child running `program` with its standard output on a pipe.
struct Spawned {
  pid_t pid = 0;
  int output = -1;  // the pipe's reading end
};

Spawned spawnWithOutput(const std::string& program,
                        const std::vector<std::string>& args) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  Spawned child;
  try {
    child.pid = lorvane::test::spawn(program, args,
                                     {.out = out[1], .searchPath = true});
  } catch (...) {
    ::close(out[0]);
    ::close(out[1]);
    throw;
  }
  ::close(out[1]);
  child.output = out[0];
  return child;
}

std::string runOnce(const std::string& program,
                    const std::vector<std::string>& args) {
  const Spawned child = spawnWithOutput(program, args);
  std::string output;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(child.output, buffer, sizeof buffer);
    if (n <= 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(child.output);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  return output;
}

// Median wall clock of `runs` runs, process start included; every run must
// print `expected`.
double measure(const std::string& program, const std::vector<std::string>& args,
               const std::string& expected, int runs) {
  for (int i = 0; i < 2; ++i) runOnce(program, args);
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto begin = Clock::now();
    const std::string out = runOnce(program, args);
    ms.push_back(millis(Clock::now() - begin));
    if (out != expected) {
      throw std::runtime_error(program + ": wrong output");
    }
  }
  return median(ms);
}

void figure(const std::string& name, double value, const char* unit,
            const std::string& floor, const std::string& goal) {
  std::printf("FIGURE\t%s\t%.3f\t%s\t%s\t%s\n", name.c_str(), value, unit,
              floor.c_str(), goal.c_str());
  std::fflush(stdout);
}

std::string fixed(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

// rcv of a temporary install directory, filled as the server fills it.
class Filler {
 public:
  explicit Filler(const std::string& rcv) : rcv_(rcv) {
    fs::create_directories(rcv_);
    platform::Status status;
    writer_ = platform::ReceiveIndexWriter::create(rcv_, status);
    if (!writer_) throw std::runtime_error("index: " + status.reason());
    directory_ = ::open(rcv_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  ~Filler() { ::close(directory_); }

  void fillTo(std::size_t files) {
    std::string block(blockBytes, '\0');
    while (count_ < files) {
      const std::string name = stamp(count_);
      for (std::size_t i = 0; i < blockBytes; ++i) {
        block[i] = streamByte(count_ * blockBytes + i);
      }
      const int fd = ::openat(directory_, name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, block.data(), block.size()) !=
                        static_cast<ssize_t>(block.size())) {
        throw std::runtime_error("cannot write " + name);
      }
      ::close(fd);
      if (!writer_->append(name, block.size()).isOk()) {
        throw std::runtime_error("cannot index " + name);
      }
      ++count_;
    }
  }
  std::size_t count() const { return count_; }
  std::string path(std::size_t n) const { return rcv_ + "/" + stamp(n); }
  // From now on readers find no index they can trust and list rcv.
  void giveUpIndex() { writer_->giveUp(); }

 private:
  std::string rcv_;
  std::unique_ptr<platform::ReceiveIndexWriter> writer_;
  int directory_ = -1;
  std::size_t count_ = 0;
};

std::string expectedAt(std::size_t position, std::size_t length) {
  std::string bytes;
  for (std::size_t i = 0; i < length; ++i) bytes += streamByte(position + i);
  return bytes;
}

void readFigures(std::size_t largest) {
  test::TempInstall install;
  const std::string portrecv = install.program("portrecv");
  Filler filler(install.path("rcv"));
  double baseline[3] = {0, 0, 0};
  for (const std::size_t files :
       {std::size_t{100}, std::size_t{10000}, std::size_t{100000}, largest}) {
    if (files > largest) continue;
    const auto begin = Clock::now();
    filler.fillTo(files);
    std::fprintf(stderr, "  %zu files made in %.1f s\n", files,
                 millis(Clock::now() - begin) / 1000);
    const std::size_t total = files * blockBytes;
    const std::size_t starts[3] = {0, total / 2 + 33, total - 10};
    const char* where[3] = {"first", "middle", "last"};
    const int runs = 30;
    for (int w = 0; w < 3; ++w) {
      const std::size_t start = starts[w];
      const double ms =
          measure(portrecv, {"-dat", std::to_string(start + 1), "10"},
                  expectedAt(start, 10), runs);
      // The floor: dd reads the same bytes from their one file.
      const std::size_t file = start / blockBytes;
      const double dd = measure("dd",
                                {"if=" + filler.path(file), "bs=1",
                                 "skip=" + std::to_string(start % blockBytes),
                                 "count=10", "status=none"},
                                expectedAt(start, 10), runs);
      if (files == 100) baseline[w] = ms;
      figure("portrecv " + std::string(where[w]) + " 10 bytes, " +
                 std::to_string(files) + " files of 100 bytes",
             ms, "ms", "dd " + fixed(dd),
             baseline[w] > 0 ? "<= " + fixed(3 * baseline[w]) : "-");
    }
  }

  // The listing, which readers fall back to, at the largest size: what
  // every read cost before the index.
  {
    const std::string rcv = install.path("rcv");
    // A file that is no part of the stream changes the directory, so the
    // index is no longer trusted.
    test::writeFile(rcv + "/.bench-touch", "");
    const std::size_t total = filler.count() * blockBytes;
    const double ms =
        measure(portrecv, {"-dat", std::to_string(total - 9), "10"},
                expectedAt(total - 10, 10), 3);
    figure("portrecv last 10 bytes, " + std::to_string(filler.count()) +
               " files, listing (index not trusted)",
           ms, "ms", "-", "-");
  }

  // The server's start-up over all these files, until it is registered.
  {
    const std::string snd = install.path("snd");
    fs::create_directories(snd);
    for (int i = 0; i < 1000; ++i) {
      test::writeFile(snd + "/" + stamp(static_cast<std::size_t>(i)),
                      "@NOP@@@@@@");
    }
    const auto begin = Clock::now();
    test::Process server(install.program("Lorvane"), {install.title()},
                         install.path("Lorvane.out"));
    while (!install.serverPid()) {
      if (Clock::now() - begin > 60s) throw std::runtime_error("no server");
      std::this_thread::sleep_for(200us);
    }
    const double registered = millis(Clock::now() - begin);
    figure("server start-up over " + std::to_string(filler.count()) +
               " + 1000 old files, until registered",
           registered, "ms", "-", "<= 100");
    // The old files go behind, without holding the server up.
    const auto freeing = Clock::now();
    auto oldLeft = [&] {
      for (const auto& entry : fs::directory_iterator(install.dir())) {
        if (entry.path().filename().string().starts_with(".rcv.old.")) {
          return true;
        }
      }
      return false;
    };
    while (oldLeft() && Clock::now() - freeing < 900s) {
      std::this_thread::sleep_for(20ms);
    }
    figure("  old files freed behind the running server after",
           millis(Clock::now() - freeing) / 1000, "s", "-", "-");
    install.stopServer();
  }
}

void tailPollFigure() {
  test::TempInstall install;
  const std::string portrecv = install.program("portrecv");
  Filler filler(install.path("rcv"));
  std::vector<double> ms;
  for (std::size_t second = 0; second < 3600; ++second) {
    filler.fillTo(second + 1);  // the block of this second
    const std::size_t position = second * blockBytes;
    const auto begin = Clock::now();
    const std::string out =
        runOnce(portrecv, {"-dat", std::to_string(position + 1), "102400"});
    ms.push_back(millis(Clock::now() - begin));
    if (out != expectedAt(position, blockBytes)) {
      throw std::runtime_error("tail poll: wrong output");
    }
  }
  figure("tail poll over an hour of blocks (3600 polls), median", median(ms),
         "ms", "-", "-");
  figure("tail poll over an hour of blocks (3600 polls), p90", percentile90(ms),
         "ms", "-", "-");
  const std::vector<double> lastMinute(ms.end() - 60, ms.end());
  figure("tail poll, last minute of the hour, median", median(lastMinute), "ms",
         "-", "-");
}

// Runs `program` and, while it runs, answers every request it leaves in
// snd at once with the next block of `filler`, as a server would; returns
// its standard output.
std::string runAnswered(const std::string& program,
                        const std::vector<std::string>& args,
                        const std::string& snd, Filler& filler) {
  const Spawned child = spawnWithOutput(program, args);
  std::string output;
  char buffer[4096];
  for (bool open = true; open;) {
    for (const auto& entry : fs::directory_iterator(snd)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".") || !name.ends_with(".dat")) continue;
      fs::remove(entry.path());
      filler.fillTo(filler.count() + 1);
    }
    pollfd ready{child.output, POLLIN, 0};
    if (::poll(&ready, 1, 0) <= 0) {
      std::this_thread::sleep_for(50us);
      continue;
    }
    const ssize_t n = ::read(child.output, buffer, sizeof buffer);
    if (n > 0) output.append(buffer, static_cast<std::size_t>(n));
    open = n > 0;
  }
  ::close(child.output);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  return output;
}

// portctl with 10 and with 100 000 blocks in rcv. This process stands in
// for the server: it holds the lock, publishes a record with an open port
// and answers each request with one block, recorded in the index as the
// server records it.
void portctlFigures(std::size_t largest) {
  const fs::path built = fs::path(test::builtBinDir()) / "portctl";
  if (!fs::exists(built)) return;
  test::TempInstall install;
  fs::copy_file(built, install.path("portctl"));
  const std::string portctl = install.program("portctl");
  const std::string snd = install.path("snd");
  fs::create_directories(snd);
  platform::InstanceLock::Outcome outcome{};
  platform::Status status;
  std::string failedPath;
  auto registration = ServerRegistration::acquire(
      install.dir(), install.title(), outcome, status, failedPath);
  if (!registration) throw std::runtime_error("cannot stand in for a server");
  ServerProgress progress;
  progress.port = "/dev/bench";
  progress.baudRate = 9600;
  progress.byteSize = 8;
  registration->setExtraFields(progressFields(progress));
  registration->publish(ServerState::running, "bench");
  Filler filler(install.path("rcv"));

  auto askMillis = [&](int runs) {
    std::vector<double> ms;
    for (int i = 0; i < runs + 2; ++i) {
      const std::size_t block = filler.count();
      const auto begin = Clock::now();
      const std::string out =
          runAnswered(portctl, {"ask", "PING"}, snd, filler);
      if (i >= 2) ms.push_back(millis(Clock::now() - begin));
      if (out != expectedAt(block * blockBytes, blockBytes)) {
        throw std::runtime_error("portctl ask: wrong reply");
      }
    }
    return median(ms);
  };
  auto readMillis = [&](int runs) {
    const std::size_t total = filler.count() * blockBytes;
    return measure(
        portctl,
        {"read", "--from", std::to_string(total - 9), "--length", "10"},
        expectedAt(total - 10, 10), runs);
  };

  const std::size_t many = std::min<std::size_t>(largest, 100000);
  filler.fillTo(10);
  const double askFew = askMillis(30);
  const double readFew = readMillis(30);
  figure("portctl ask, 10 blocks in rcv (answered at once)", askFew, "ms", "-",
         "-");
  figure("portctl read last 10 bytes, 10 blocks in rcv", readFew, "ms", "-",
         "-");
  const auto begin = Clock::now();
  filler.fillTo(many);
  std::fprintf(stderr, "  %zu files made in %.1f s\n", many,
               millis(Clock::now() - begin) / 1000);
  figure("portctl ask, " + std::to_string(many) + " blocks in rcv",
         askMillis(30), "ms", "-", "<= " + fixed(askFew + 1));
  figure(
      "portctl read last 10 bytes, " + std::to_string(many) + " blocks in rcv",
      readMillis(30), "ms", "-", "<= " + fixed(readFew + 1));
  // What every wake cost when ask listed rcv, and what it costs when the
  // index cannot be trusted.
  filler.giveUpIndex();
  figure("portctl ask, " + std::to_string(filler.count()) +
             " blocks, listing (index given up)",
         askMillis(3), "ms", "-", "-");
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t largest =
      argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 600000;
  try {
    portctlFigures(largest);
    readFigures(largest);
    tailPollFigure();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "spool_scale_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
