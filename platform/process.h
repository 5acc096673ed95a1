// The running process and the starting of others.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/status.h"

namespace lorvane::platform {

// Full path of the running executable as the kernel reports it; nullopt when
// it cannot be found.
std::optional<std::string> executablePath();

int currentProcessId();

// Lowers the calling thread's scheduling priority a little, where the
// system lets an ordinary user do so for one thread (Linux: the nice value
// of the thread). Best effort: without it nothing changes.
void lowerThreadPriority();

struct DetachedProcess {
  std::string path;                    // executable to run
  std::vector<std::string> arguments;  // argv, the path included as argv[0]
  std::string outputFile;  // standard output and error are appended here
};

struct SpawnResult {
  Status status;  // the child could not be started
  // outputFile could not be used (a symbolic link, not a regular file, no
  // permission); the child's output then goes to the null device.
  Status outputStatus;
  int processId = 0;
};

// Starts a process that outlives the caller: a new session, standard input
// from the null device, standard output and error appended to outputFile
// (created when missing, never through a symbolic link), and no other
// descriptor of the caller. No shell is involved. A hang-up signal that the
// caller ignores (nohup) stays ignored in the child.
SpawnResult spawnDetached(const DetachedProcess& process);

// True once a child started by spawnDetached has ended; collects its exit
// status so that it leaves no zombie. A child that outlives the caller is
// collected by the system instead.
bool childHasEnded(int processId);

// Asks a child started by spawnDetached to end (SIGTERM): a server that
// lost the race to another one must not take over later.
void stopChild(int processId);

// Writes all of `data` to standard output or standard error, retrying short
// writes; no translation of line ends.
Status writeStandardOutput(std::string_view data);
Status writeStandardError(std::string_view data);

// Makes a write to a pipe or socket whose reader has gone fail with an error
// instead of ending the process. Children started by spawnDetached get the
// default action back.
void ignoreBrokenPipe();

}  // namespace lorvane::platform
