// The running process and detached children on POSIX. A server started for
// a script must not hold the script's terminal or pipes, so the child gets a
// session of its own and only the descriptors it is given.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/posix/eintr.h"
#include "platform/posix/unique_fd.h"
#include "platform/process.h"

extern char** environ;

namespace lorvane::platform {

int currentProcessId() { return static_cast<int>(::getpid()); }

namespace {

// The output file, opened by the caller so that a refusal can be told:
// never through a symbolic link (another user of a shared directory could
// otherwise have the server append to any file of the caller's), and only
// a regular file.
UniqueFd openOutputFile(const std::string& path, Status& status) {
  UniqueFd fd(retryOnInterrupt([&] {
    return ::open(
        path.c_str(),
        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
        0660);
  }));
  if (!fd) {
    status = Status::fromLastError();
    return fd;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    status = Status::fromCode(EINVAL);
    fd.reset();
  }
  return fd;
}

bool hangUpIgnored() {
  struct sigaction current {};
  return ::sigaction(SIGHUP, nullptr, &current) == 0 &&
         current.sa_handler == SIG_IGN;
}

}  // namespace

SpawnResult spawnDetached(const DetachedProcess& process) {
  SpawnResult result;
  const UniqueFd output =
      openOutputFile(process.outputFile, result.outputStatus);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
    result.status = Status::fromCode(rc);
    return result;
  }
  posix_spawnattr_init(&attributes);
  short flags =
      POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGTERM, SIGINT, SIGPIPE, SIGUSR1, SIGUSR2}) {
    sigaddset(&defaults, s);
  }
  if (!hangUpIgnored()) sigaddset(&defaults, SIGHUP);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, flags);

  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output) {
    posix_spawn_file_actions_adddup2(&actions, output.get(), 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
  // Descriptors the caller inherited without close-on-exec (a script's
  // extra pipes, say) must not reach the server either.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif

  std::vector<char*> argv;
  for (const auto& argument : process.arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, process.path.c_str(), &actions, &attributes,
                             argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    result.status = Status::fromCode(rc);
  } else {
    result.processId = static_cast<int>(pid);
  }
  return result;
}

bool childHasEnded(int processId) {
  if (processId <= 0) return true;
  const pid_t r = retryOnInterrupt([&] {
    return ::waitpid(static_cast<pid_t>(processId), nullptr, WNOHANG);
  });
  return r == static_cast<pid_t>(processId) || (r < 0 && errno == ECHILD);
}

void stopChild(int processId) {
  if (processId > 0) ::kill(static_cast<pid_t>(processId), SIGTERM);
}

namespace {

Status writeAllTo(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n =
        retryOnInterrupt([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) return Status::fromLastError();
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Status::ok();
}

}  // namespace

Status writeStandardOutput(std::string_view data) {
  return writeAllTo(1, data);
}
Status writeStandardError(std::string_view data) { return writeAllTo(2, data); }

void ignoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace lorvane::platform
