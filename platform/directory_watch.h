// Waiting for a directory to change, without polling where the system can
// tell (inotify on Linux). A client that waits for the server's answer
// watches the directory the answer lands in: a reply in rcv, a new server
// record in sts, a spool file taken from snd.
#pragma once

#include <memory>
#include <string>

namespace lorvane::platform {

class DirectoryWatch {
 public:
  // Watches `path` for names that appear (created, moved in, closed after
  // writing) or go away. A watch that cannot be set up still works: its
  // waits then return after a short pause, so callers simply look again.
  explicit DirectoryWatch(const std::string& path);
  ~DirectoryWatch();
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;

  // True when changes are reported as they happen.
  bool isNotified() const;
  // Waits until the directory changes or `timeoutMillis` pass (-1: no
  // limit) and consumes the pending changes. True on a change, or when no
  // notification exists and the fallback pause ended (look again). Every
  // change after the watch was made ends a wait, also one that happened
  // before the wait began.
  bool wait(int timeoutMillis);

  // Ends the watch without waiting for the system to tear it down. On Linux
  // the last close of a watch waits for a kernel grace period (10 to 15 ms),
  // which a short-lived client would spend on every run; the descriptor is
  // therefore handed to a short-lived background process that closes it
  // and holds nothing else. For a program that is about to end.
  void abandon();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lorvane::platform
