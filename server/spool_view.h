// What the dispatcher knows about the names in snd: a listing, the events
// of the directory watch, and which names a writer may still be writing.
//
// A listing alone cannot be trusted while names are being added: a
// directory that is changed during a listing may show a name added late
// and miss one added early (ext4's hashed directories do exactly that), so
// carrying out the listing in name order could put a writer's newer item
// before its older one. The watch's events come in the order of arrival,
// and the system queues a name's event before any listing can show that
// name. Hence:
// - a listing taken while the watch was in place, followed by taking every
//   event that waits, is complete: every name that was there before the
//   listing began is in the listing, every name added since has its event;
//   if no event was lost meanwhile, the union of the two misses nothing;
// - without a watch, or when events were lost (the queue overflowed, snd
//   went away), a name is confirmed only by a second listing: every name
//   that existed when the first listing ended, among them every older name
//   of the same writer, is in the second one.
// The dispatcher never carries out a name that is not confirmed, nor any
// name after it.
//
// A name in snd may still be written in place (a program writing straight
// into snd, `tool > snd/x.dat`). Its writer's close is what makes it whole,
// however long the writer pauses; never a quiet time. A name that was moved
// in, or closed after writing, is whole. Any other name (one created and not
// yet closed, one that was linked in, one seen only by a listing because it
// was there before the watch or its events were lost, one written again
// after its close) is looked at: it is whole once no process holds it open
// for writing. A writer that dies lets go of it with its process.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/directory_watch.h"
#include "platform/files.h"

namespace lorvane {

class SpoolView {
 public:
  struct Entry {
    std::string name;
    bool confirmed = false;  // no older name can be missing before it
  };

  // Takes the watch's events in the order they happened.
  void noteEvents(const std::vector<platform::DirectoryEvent>& events);
  // Counts the times the watch lost track: overflows, snd gone or back.
  std::uint64_t disruptions() const { return disruptions_; }

  // The names of a listing (sorted) together with those that events
  // announced since the last call, in name order. `trusted`: the watch was
  // in place before the listing began, every waiting event was taken after
  // it ended, and nothing was lost meanwhile.
  std::vector<Entry> combine(std::vector<std::string> listing, bool trusted);

  // True while a writer may still be writing `name`. `writers` looks who
  // holds the file open for writing; it is asked only for names that no
  // event has shown whole. A name created here and not closed yet stays
  // its writer's while nobody can tell (a file of another user); one that
  // no event announced is then taken, as nothing better is known.
  bool heldByWriter(const std::string& name,
                    const std::function<platform::WriterPresence()>& writers);

  // The name was taken or has gone.
  void forget(const std::string& name);

  // Names of snd that the dispatcher looks at: "*.dat", not hidden.
  static bool isSpoolName(const std::string& name);

 private:
  enum class Known {
    whole,    // moved in, closed after writing, or found without a writer
    created,  // created here and not yet closed
  };
  std::vector<std::string> announced_;
  std::vector<std::string> previousListing_;
  // What the events said of names still in snd; a name missing here was
  // seen by a listing alone, or written again after its close.
  std::map<std::string, Known> known_;
  std::uint64_t disruptions_ = 0;
};

}  // namespace lorvane
