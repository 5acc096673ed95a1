// Test harness: temporary install directories with copies of the real
// programs, pseudo-terminal devices, running programs and waiting for
// conditions. Tests may use POSIX directly; the programs may not.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lorvane::test {

// Directory of the freshly built programs (Lorvane, portsend, portrecv).
std::string builtBinDir();
// Directory of the built helper tools (lorvane-vdevice).
std::string builtToolsDir();

// A temporary install directory, by default with a blank in its path, holding
// copies of the three programs. The destructor ends any server still
// registered there and removes the tree.
class TempInstall {
 public:
  explicit TempInstall(bool withBlank = true);
  ~TempInstall();
  TempInstall(const TempInstall&) = delete;
  TempInstall& operator=(const TempInstall&) = delete;

  const std::string& dir() const { return dir_; }
  std::string path(std::string_view relative) const;
  std::string program(std::string_view name) const { return path(name); }
  // "<dir>/Lorvane" with blanks replaced by underscores.
  std::string title() const;
  // Process id of the server registered for this directory, if one runs.
  std::optional<int> serverPid() const;
  // Ends a running server with SIGTERM and waits for it to go.
  void stopServer();
  // Lays the directory out as a shared installation does, for the users of
  // group `groupId` (run as root): see the README on sharing.
  void shareWithGroup(int groupId) const;

 private:
  std::string root_;
  std::string dir_;
};

struct RunResult {
  int exitCode = -1;  // 128+signal when killed by a signal
  std::string out;
  std::string err;
  bool timedOut = false;
};

// How a program that `spawn` starts begins: each standard descriptor is a
// descriptor of the test's (-1: the test's own), and its working directory
// an open directory (-1: the test's).
struct SpawnSetup {
  int in = -1;
  int out = -1;
  int err = -1;
  int directory = -1;
  bool searchPath = false;  // `program` may be a bare name found in PATH
};

// Starts `program` with `args` after argv[0] and returns its process id,
// for the caller to wait for; throws std::runtime_error naming the program
// and the reason when it cannot start. Every start of a program in the
// tests and the benchmarks goes through here.
int spawn(const std::string& program, const std::vector<std::string>& args,
          const SpawnSetup& setup = {});

// Runs a program with the given arguments (argv[0] is added) and collects
// its output; kills it after `timeout`.
RunResult run(const std::string& program, const std::vector<std::string>& args,
              std::chrono::milliseconds timeout = std::chrono::seconds(30),
              const std::string& input = {});

// A run whose peak memory was measured.
struct MeasuredRun {
  int exitCode = -1;  // 128+signal when killed
  std::string out;
  std::string err;
  long peakKilobytes = 0;  // the largest resident set the program had
  bool overLimit = false;  // killed for passing `limitKilobytes`
  bool timedOut = false;
};

// Runs a program as `run` does, with standard input from /dev/null, and
// measures its peak resident memory (its own high-water mark, VmHWM, looked
// at every few milliseconds while it runs). A program whose
// resident set passes `limitKilobytes` is killed at once, so that a run
// that would eat the machine's memory only fails the test. Works in
// sanitizer builds, which need a large address space and so cannot run
// under an address-space limit.
MeasuredRun runMeasuringMemory(const std::string& program,
                               const std::vector<std::string>& args,
                               long limitKilobytes,
                               std::chrono::milliseconds timeout =
                                   std::chrono::seconds(300));

// A child process running in the background (for example a server started
// by hand); its output goes to files.
class Process {
 public:
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::string& outputFile);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  int pid() const { return pid_; }
  // Waits for the process to end; nullopt on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void signal(int sig);

 private:
  int pid_ = -1;
  std::optional<int> status_;
};

// The far end of a pseudo-terminal: the programs open `path()`, the test
// reads and writes here. Where the system gives no pseudo-terminal (a
// container without /dev/pts, say) the device is absent: its path is empty
// and a test skips it with LORVANE_SKIP_WITHOUT_PTY() before it begins.
class PtyDevice {
 public:
  PtyDevice();
  // Whether this system gives pseudo-terminals, found out once; when not,
  // the reason says which call refused one.
  static bool available();
  static std::string unavailableReason();
  ~PtyDevice();
  PtyDevice(const PtyDevice&) = delete;
  PtyDevice& operator=(const PtyDevice&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return master_; }
  void write(std::string_view data);
  // Everything that arrives within `timeout` after the last byte (idle gap).
  std::string readFor(std::chrono::milliseconds idle);
  // Reads until `count` bytes have arrived or `timeout` passes.
  std::string readExactly(std::size_t count, std::chrono::milliseconds timeout);
  void close();

 private:
  int master_ = -1;
  std::string path_;
};

// Skips the running test, saying why, where the system gives no
// pseudo-terminal; in a fixture's SetUp it skips every test of the fixture.
#define LORVANE_SKIP_WITHOUT_PTY()                                       \
  if (!::lorvane::test::PtyDevice::available())                          \
  GTEST_SKIP() << "no pseudo-terminal on this system ("                  \
               << ::lorvane::test::PtyDevice::unavailableReason()        \
               << "): the test needs one as its device"

// A new empty directory under the system's temporary directory, named
// "<prefix>-<random digits>".
std::string makeTempDirectory(std::string_view prefix);

bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10),
               std::chrono::milliseconds step = std::chrono::milliseconds(5));

std::string readFile(const std::string& path);
void writeFile(const std::string& path, std::string_view content);
bool exists(const std::string& path);
// Names ending in ".dat" in name order.
std::vector<std::string> listDat(const std::string& dir);
// The content of every "*.dat" file in `dir`, concatenated in name order.
std::string concatDat(const std::string& dir);
std::string randomBytes(std::size_t count, std::uint32_t seed);
// Two lower-case hexadecimal digits per byte, as portrecv prints them.
std::string hexOf(std::string_view bytes);

// Holds a file as a writer does while it writes (an exclusive flock on
// POSIX, an open with share mode 0 on Win32), until destroyed.
class FileLock {
 public:
  explicit FileLock(const std::string& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};
std::unique_ptr<FileLock> holdExclusively(const std::string& path);

// Rewrites the end of the stream in the seal of the rcv index in `dir`, with
// a checksum that fits, as someone who can write rcv could (POSIX).
void forgeStreamEnd(const std::string& dir, std::uint64_t streamEnd);

}  // namespace lorvane::test
