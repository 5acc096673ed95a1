// A watch on one directory that reports, in the order they happened, the
// names that land in it, are created, written and closed there, and the
// directory itself going away and coming back. The server watches snd with
// it: the order of the events is the order of arrival, which a directory
// listing taken while names are added cannot promise. Clients that wait for
// the server's answer (a reply in rcv, a new record in sts, a spool file
// taken from snd) watch with it too, and may also ask for removals.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/native_handle.h"
#include "platform/status.h"

namespace lorvane::platform {

enum class DirectoryEventKind {
  arrived,     // moved or linked in under this name: complete
  created,     // created here; its writer may still be writing
  modified,    // written to
  closed,      // closed after writing
  overflowed,  // the system dropped events: any name may have been missed
  gone,        // the directory was removed or moved away
  rewatched,   // the directory exists again and is watched again
  removed,     // deleted or moved away (only where removals were asked for)
};

enum class WatchRemovals { ignored, reported };

struct DirectoryEvent {
  DirectoryEventKind kind;
  std::string name;  // empty for overflowed, gone and rewatched
};

class DirectoryWatch {
 public:
  // Watches `directory`, and the directory above it so that a directory
  // made again under the same name is watched again at once. nullptr with
  // a reason where the system has no such watch (the caller then relies on
  // listings alone). Removals are reported only where asked for: the
  // server removes what it carries out of snd and need not hear of it.
  static std::unique_ptr<DirectoryWatch> create(
      const std::string& directory, Status& status,
      WatchRemovals removals = WatchRemovals::ignored);
  // As create, for a client that waits only for names to come and go and
  // need not hear of writes to the entries (a reply renamed into rcv, a
  // record into sts). On Linux a watch that reports writes makes the kernel
  // mark every cached entry of the directory as it is made, which costs
  // about 10 ms in a directory of 100 000 files; one without them costs the
  // same whatever the directory holds. Where the system's watch cannot leave
  // writes out, this is create.
  static std::unique_ptr<DirectoryWatch> createForEntries(
      const std::string& directory, Status& status,
      WatchRemovals removals = WatchRemovals::ignored);
  ~DirectoryWatch();
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;

  // Readable while events wait to be taken.
  NativeHandle handle() const;
  // The directory itself is being watched (it has not gone since).
  bool watching() const;
  // Tries to watch the directory again after it has gone; true when it is
  // watched again (a rewatched event is not added for this).
  bool rewatch();
  // Every event that waits, in order; never blocks.
  std::vector<DirectoryEvent> takeEvents();
  // Waits until events wait to be taken or `timeoutMillis` pass (-1: no
  // limit); true when they wait. Takes none of them.
  bool wait(int timeoutMillis) const;

  // Ends the watch without waiting for the system to tear it down. On Linux
  // the last close of a watch waits for a kernel grace period (10 to 15 ms),
  // which a short-lived client would spend on every run; the descriptor is
  // therefore handed to a short-lived background process that closes it
  // and holds nothing else. For a program that is about to end: the watch
  // reports nothing afterwards.
  void abandon();

 private:
  struct Impl;
  explicit DirectoryWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lorvane::platform
