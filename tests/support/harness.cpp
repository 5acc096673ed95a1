/*
 * Test support for POSIX hosts: temporary installs with the built programs copied in, child
 * processes started through one launcher, pseudo-terminals that stand in for serial devices,
 * exclusive file locks, and a way to rewrite the stream end recorded in the rcv index. spawn is
 * the shared launcher. run gives it pipes and gathers the child's output, while Process gives it a
 * log file and keeps the child running. runMeasuringMemory starts its child directly so that it
 * can watch its peak memory. Each exit status passes through waitStatusToCode, so a death by
 * signal reads the way a shell reports it.
 */
#include "tests/support/harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "spool/server_identity.h"

extern char** environ;

namespace lorvane::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// mkdtemp fills in the trailing XXXXXX of the pattern in place, which is why templ is a writable
// copy. The completed name is returned.
std::string makeTempDir(const std::string& pattern) {
  std::string templ = (fs::temp_directory_path() / pattern).string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  return templ;
}

// Folds a wait status into one number: exit 3 gives 3, death by SIGKILL (9) gives 137, and
// anything else gives -1.
int waitStatusToCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

TempInstall::TempInstall(bool withBlank) {
  root_ = makeTempDir("lorvane-test-XXXXXX");
  dir_ = root_ + (withBlank ? "/install dir" : "/install");
  fs::create_directories(dir_);
  // A program missing from the build directory is skipped, not treated as an error.
  for (const char* name : {"Lorvane", "portsend", "portrecv"}) {
    const fs::path from = fs::path(builtBinDir()) / name;
    if (fs::exists(from)) fs::copy_file(from, fs::path(dir_) / name);
  }
}

TempInstall::~TempInstall() {
  stopServer();
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

std::string TempInstall::path(std::string_view relative) const {
  return dir_ + "/" + std::string(relative);
}

// The install path with each space turned into an underscore: "/tmp/x/install dir" gives
// "/tmp/x/install_dir/Lorvane".
std::string TempInstall::title() const {
  std::string title = dir_ + "/Lorvane";
  std::replace(title.begin(), title.end(), ' ', '_');
  return title;
}

// A recorded process id of zero or less counts as no server running for this directory.
std::optional<int> TempInstall::serverPid() const {
  const auto presence = lookupServer(dir_);
  if (presence.record.processId <= 0) return std::nullopt;
  return presence.record.processId;
}

void TempInstall::shareWithGroup(int groupId) const {
  // The layout a shared installation has: the programs and the install
  // directory stay the owner's, the spool directories belong to the group,
  // are group-writable and pass the group on to what is created in them.
  ::chown(root_.c_str(), 0, static_cast<gid_t>(groupId));
  ::chmod(root_.c_str(), 0750);
  ::chown(dir_.c_str(), 0, static_cast<gid_t>(groupId));
  ::chmod(dir_.c_str(), 0755);
  // mkdir's mode is narrowed by the umask, hence the chmod after it. 02770 adds the set-group-id
  // bit, so what is created in each spool directory takes the group.
  for (const char* name : {"snd", "tmp", "rcv", "sts", "log"}) {
    const std::string spool = path(name);
    ::mkdir(spool.c_str(), 0770);
    ::chown(spool.c_str(), 0, static_cast<gid_t>(groupId));
    ::chmod(spool.c_str(), 02770);
  }
  // The server's output file is created empty and made group-writable, like the spool directories.
  const std::string output = path("Lorvane.out");
  writeFile(output, "");
  ::chown(output.c_str(), 0, static_cast<gid_t>(groupId));
  ::chmod(output.c_str(), 0660);
}

void TempInstall::stopServer() {
  const auto pid = serverPid();
  if (!pid) return;
  ::kill(*pid, SIGTERM);
  // kill with signal 0 fails once the process is gone. A process that outlives 5 s after SIGTERM
  // is sent SIGKILL.
  if (!waitUntil([&] { return ::kill(*pid, 0) != 0 || !serverPid(); }, 5s)) {
    ::kill(*pid, SIGKILL);
  }
  // Reap it if it happens to be our child.
  ::waitpid(*pid, nullptr, WNOHANG);
}

int spawn(const std::string& program, const std::vector<std::string>& args,
          const SpawnSetup& setup) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A negative descriptor means no change: the child keeps the parent's directory or stream for
  // that slot.
  if (setup.directory >= 0) {
    posix_spawn_file_actions_addfchdir_np(&actions, setup.directory);
  }
  const int streams[3] = {setup.in, setup.out, setup.err};
  // target 0, 1 and 2 are the child's standard input, output and error.
  for (int target = 0; target < 3; ++target) {
    if (streams[target] >= 0) {
      posix_spawn_file_actions_adddup2(&actions, streams[target], target);
    }
  }
  // argv is the program as given, then args, then the terminating null. The pointers stay valid
  // because argvStrings outlives the spawn call.
  std::vector<std::string> argvStrings{program};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // searchPath looks the program up in PATH. Otherwise the name is used as a path.
  const int rc =
      setup.searchPath
          ? posix_spawnp(&pid, program.c_str(), &actions, nullptr,
                         argv.data(), environ)
          : posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(),
                        environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number instead of setting errno, hence strerror(rc).
  if (rc != 0) {
    throw std::runtime_error("cannot start " + program + ": " +
                             std::strerror(rc));
  }
  return pid;
}

RunResult run(const std::string& program, const std::vector<std::string>& args,
              std::chrono::milliseconds timeout, const std::string& input) {
  int outPipe[2], errPipe[2], inPipe[2];
  // O_CLOEXEC keeps the pipe ends out of the child except the three that dup2 installs, because
  // dup2 clears the flag on the copy.
  if (::pipe2(outPipe, O_CLOEXEC) || ::pipe2(errPipe, O_CLOEXEC) ||
      ::pipe2(inPipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  pid_t pid = 0;
  try {
    pid = spawn(program, args,
                {.in = inPipe[0], .out = outPipe[1], .err = errPipe[1]});
  } catch (...) {
    // If the spawn fails, all six ends are closed before the exception goes on.
    for (const int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1],
                         inPipe[0], inPipe[1]}) {
      ::close(fd);
    }
    throw;
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  ::close(inPipe[0]);
  // Input goes in with a single write before any output is read. Closing the write end afterwards
  // lets the child see end of file.
  if (!input.empty()) {
    [[maybe_unused]] auto n = ::write(inPipe[1], input.data(), input.size());
  }
  ::close(inPipe[1]);

  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  // Counts the pipes not yet at end of file. The loop ends when both have closed or when the
  // deadline passes.
  int open = 2;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Past the deadline the child is killed, and the output gathered so far is kept.
    if (left.count() <= 0) {
      result.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    // A poll that times out or is interrupted goes round again to recheck the deadline.
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // Retired entries have fd -1. POLLHUP and POLLERR also lead to a read, whose result of 0 or
      // less then retires that pipe.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
        continue;
      char buffer[65536];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? result.out : result.err)
            .append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  // Pipes still open after a timeout are closed here.
  for (auto& entry : fds) {
    if (entry.fd >= 0) ::close(entry.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exitCode = waitStatusToCode(status);
  return result;
}

namespace {

// The resident set of a running process ("VmHWM", its peak so far), in
// kilobytes; 0 when it cannot be read.
long residentPeakOf(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind at position 0 is a prefix test. atol skips the spaces after "VmHWM:" and stops at "
    // kB".
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

}  // namespace

MeasuredRun runMeasuringMemory(const std::string& program,
                               const std::vector<std::string>& args,
                               long limitKilobytes,
                               std::chrono::milliseconds timeout) {
  // Output goes to files rather than pipes, so the loop below only has to watch the process.
  const std::string dir = makeTempDir("lorvane-measured-XXXXXX");
  const std::string outPath = dir + "/out";
  const std::string errPath = dir + "/err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argvStrings{program};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr,
                             argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    throw std::runtime_error("cannot start " + program + ": " +
                             std::strerror(rc));
  }
  MeasuredRun result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  rusage usage{};
  // The peak is the program's own high-water mark, read while it runs:
  // wait4's ru_maxrss would also count the memory of this process, whose
  // pages the child shared until its exec. The mark only ever rises, so
  // frequent looks miss at most the last moments before the end.
  long peak = 0;
  for (;;) {
    // With WNOHANG, wait4 returns 0 while the child still runs, so the loop looks at its memory
    // every 2 ms.
    const pid_t ended = ::wait4(pid, &status, WNOHANG, &usage);
    if (ended == pid) break;
    peak = std::max(peak, residentPeakOf(pid));
    const bool late = std::chrono::steady_clock::now() >= deadline;
    const bool over = peak > limitKilobytes;
    // The blocking wait4 after SIGKILL reaps the child, so status and usage describe its end, and
    // exitCode comes out as 137.
    if (late || over) {
      result.timedOut = late;
      result.overLimit = over;
      ::kill(pid, SIGKILL);
      ::wait4(pid, &status, 0, &usage);
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  result.exitCode = waitStatusToCode(status);
  // A run too short for a single look has at most what it shared at the
  // start: wait4's figure bounds it from above.
  result.peakKilobytes = peak > 0 ? peak : usage.ru_maxrss;
  // Both output files are read only after the child has ended, then the whole directory is
  // removed.
  result.out = readFile(outPath);
  result.err = readFile(errPath);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return result;
}

Process::Process(const std::string& program,
                 const std::vector<std::string>& args,
                 const std::string& outputFile) {
  // Standard input comes from /dev/null. Standard output and error share outputFile, opened for
  // append, so later runs add to it rather than overwrite it.
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out = ::open(outputFile.c_str(),
                         O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  try {
    if (in < 0 || out < 0) {
      throw std::runtime_error("cannot open the output " + outputFile);
    }
    pid_ = spawn(program, args, {.in = in, .out = out, .err = out});
  } catch (...) {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    throw;
  }
  ::close(in);
  ::close(out);
}

Process::~Process() {
  // status_ is set only once wait has reaped the child. A child still unreaped at destruction is
  // killed and reaped here.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Later calls return the cached code, since a reaped pid cannot be waited for again.
std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = waitStatusToCode(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
}

void Process::signal(int sig) { ::kill(pid_, sig); }

namespace {

// The master side of a new pseudo-terminal, or -1 with `why` saying which
// call refused it.
int openPseudoTerminal(std::string& why) {
  // O_NOCTTY keeps the master from becoming this process's controlling terminal.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) {
    why = std::string("posix_openpt: ") + std::strerror(errno);
    return -1;
  }
  // grantpt and unlockpt make the slave side openable, and ptsname must yield its path.
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
      ::ptsname(master) == nullptr) {
    why = std::string("grantpt/unlockpt: ") + std::strerror(errno);
    ::close(master);
    return -1;
  }
  return master;
}

// Whether pseudo-terminals can be had, asked once per process.
const std::string& ptyRefusal() {
  // The probe opens and closes one master on the first call only. An empty reason means
  // pseudo-terminals are available.
  static const std::string why = [] {
    std::string reason;
    const int master = openPseudoTerminal(reason);
    if (master >= 0) ::close(master);
    return reason;
  }();
  return why;
}

}  // namespace

bool PtyDevice::available() { return ptyRefusal().empty(); }

std::string PtyDevice::unavailableReason() { return ptyRefusal(); }

PtyDevice::PtyDevice() {
  std::string why;
  master_ = openPseudoTerminal(why);
  if (master_ < 0) return;  // absent: the test skips (see available())
  // path_ is the slave path that the code under test opens. The master is made nonblocking, so the
  // reads and writes below see EAGAIN instead of blocking.
  path_ = ::ptsname(master_);
  ::fcntl(master_, F_SETFL, O_NONBLOCK);
}

PtyDevice::~PtyDevice() { close(); }

void PtyDevice::close() {
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

// Keeps writing until all of data is taken. When the master would block or is interrupted, it
// waits up to 100 ms for room and tries again.
void PtyDevice::write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(master_, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd entry{master_, POLLOUT, 0};
      ::poll(&entry, 1, 100);
    } else {
      throw std::runtime_error("pty write failed");
    }
  }
}

// Gathers bytes until none arrive for one idle period. A read that fails other than with EAGAIN,
// or returns 0, ends the gathering after one more idle period.
std::string PtyDevice::readFor(std::chrono::milliseconds idle) {
  std::string data;
  for (;;) {
    pollfd entry{master_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(idle.count())) <= 0) break;
    char buffer[65536];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) {
      if (n < 0 && errno == EAGAIN) continue;
      // EIO: no slave open at the moment.
      std::this_thread::sleep_for(idle);
      break;
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

// Each read asks only for the bytes still missing, so bytes past count stay for the next call. For
// example, count 10 with 4 gathered reads at most 6. It returns fewer bytes if the timeout passes
// first.
std::string PtyDevice::readExactly(std::size_t count,
                                   std::chrono::milliseconds timeout) {
  std::string data;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (data.size() < count && std::chrono::steady_clock::now() < deadline) {
    pollfd entry{master_, POLLIN, 0};
    if (::poll(&entry, 1, 20) <= 0) continue;
    char buffer[65536];
    const ssize_t n =
        ::read(master_, buffer, std::min(sizeof buffer, count - data.size()));
    if (n > 0) {
      data.append(buffer, static_cast<std::size_t>(n));
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  return data;
}

FileLock::FileLock(const std::string& path) {
  // Any open descriptor will do for flock, so the file is opened read-only. LOCK_EX blocks until
  // other holders let go, and the lock lasts until the destructor closes the descriptor.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0)
    throw std::runtime_error("cannot lock " + path);
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

// Rewrites the 80-byte block at offset 64 of .rcv.index. streamEnd goes into bytes 8 to 15 in this
// host's byte order. Bytes 72 to 79 then get a fresh hash of the first 72 bytes, folded in one at
// a time with xor then multiply, so the stored hash matches the changed block.
void forgeStreamEnd(const std::string& dir, std::uint64_t streamEnd) {
  const int fd = ::open((dir + "/.rcv.index").c_str(), O_RDWR | O_CLOEXEC);
  // On failure these ASSERTs return from this void helper, not from the calling test.
  ASSERT_GE(fd, 0);
  unsigned char seal[80];
  ASSERT_EQ(::pread(fd, seal, sizeof seal, 64), 80);
  std::memcpy(seal + 8, &streamEnd, sizeof streamEnd);
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (int i = 0; i < 72; ++i) {
    hash ^= seal[i];
    hash *= 0x100000001b3ULL;
  }
  std::memcpy(seal + 72, &hash, sizeof hash);
  ASSERT_EQ(::pwrite(fd, seal, sizeof seal, 64), 80);
  ::close(fd);
}

}  // namespace lorvane::test
