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
// A name that was created in snd and not yet closed after writing (a
// program writing straight into snd, `tool > snd/x.dat`) belongs to its
// writer until it is closed, or has not changed for a second.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/directory_watch.h"

namespace lorvane {

class SpoolView {
 public:
  struct Entry {
    std::string name;
    bool confirmed = false;  // no older name can be missing before it
  };

  // How long a created file must stay unchanged before it counts as
  // written when its writer never closes it.
  static constexpr std::int64_t writerQuietMillis = 1000;

  // Takes the watch's events in the order they happened; `now` on the
  // monotonic clock.
  void noteEvents(const std::vector<platform::DirectoryEvent>& events,
                  std::int64_t now);
  // Counts the times the watch lost track: overflows, snd gone or back.
  std::uint64_t disruptions() const { return disruptions_; }

  // The names of a listing (sorted) together with those that events
  // announced since the last call, in name order. `trusted`: the watch was
  // in place before the listing began, every waiting event was taken after
  // it ended, and nothing was lost meanwhile.
  std::vector<Entry> combine(std::vector<std::string> listing, bool trusted);

  // True while the writer of `name` may still be writing it. `size` gives
  // the file's size now (nullopt when it is no regular file any more); it is
  // asked only for names created and not yet closed.
  bool heldByWriter(const std::string& name, std::int64_t now,
                    const std::function<std::optional<std::uint64_t>()>& size);

  // The name was taken or has gone.
  void forget(const std::string& name);

  // Names of snd that the dispatcher looks at: "*.dat", not hidden.
  static bool isSpoolName(const std::string& name);

 private:
  struct Writing {
    std::int64_t changed = 0;
    std::optional<std::uint64_t> size;
  };
  std::vector<std::string> announced_;
  std::vector<std::string> previousListing_;
  std::map<std::string, Writing> writing_;
  std::uint64_t disruptions_ = 0;
};

}  // namespace lorvane
