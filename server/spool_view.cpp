/*
 * Keeps the dispatcher's picture of the spool directory between listings. noteEvents records what
 * the watch reported, combine merges the announced names with a fresh sorted listing, and
 * heldByWriter decides for each name whether it may still be written. All three share the map
 * known_: events set or clear a name's state, combine drops the states of names no longer present,
 * heldByWriter records whole after looking at writers, and forget removes a name once it is taken.
 * combine gives a complete result only after noteEvents has taken every waiting event.
 */
#include "server/spool_view.h"

#include <algorithm>
#include <iterator>

namespace lorvane {

using platform::DirectoryEventKind;

bool SpoolView::isSpoolName(const std::string& name) {
  // At least one byte must stand before the suffix, so ".dat" alone is refused; "x.dat" passes. A
  // leading dot marks a hidden name.
  return name.size() > 4 && name[0] != '.' && name.ends_with(".dat");
}

void SpoolView::noteEvents(
    const std::vector<platform::DirectoryEvent>& events) {
  for (const auto& event : events) {
    switch (event.kind) {
      case DirectoryEventKind::overflowed:
      case DirectoryEventKind::gone:
      case DirectoryEventKind::rewatched:
        // These events concern the watch itself, not a spool name, so they are counted before the
        // name filter, and continue skips the second switch.
        ++disruptions_;
        continue;
      default:
        break;
    }
    if (!isSpoolName(event.name)) continue;
    switch (event.kind) {
      case DirectoryEventKind::arrived:
      case DirectoryEventKind::closed:
        // Moved in or closed after writing: whole, so heldByWriter will not ask for writers.
        known_[event.name] = Known::whole;
        announced_.push_back(event.name);
        break;
      case DirectoryEventKind::created:
        // Also a hard link made into snd, which no close will follow: the
        // look at its writers tells the two apart.
        known_[event.name] = Known::created;
        announced_.push_back(event.name);
        break;
      case DirectoryEventKind::modified:
        // Written again after its close: looked at anew.
        if (auto found = known_.find(event.name);
            found != known_.end() && found->second == Known::whole) {
          // Only a whole state is dropped; a created state stays, so heldByWriter's stricter rule
          // for created names still applies.
          known_.erase(found);
        }
        break;
      default:
        break;
    }
  }
}

std::vector<SpoolView::Entry> SpoolView::combine(
    std::vector<std::string> listing, bool trusted) {
  // set_union needs both ranges sorted, and the listing must already be. Removing duplicates makes
  // a name that was both created and closed appear once.
  std::sort(announced_.begin(), announced_.end());
  announced_.erase(std::unique(announced_.begin(), announced_.end()),
                   announced_.end());
  std::vector<std::string> names;
  names.reserve(listing.size() + announced_.size());
  std::set_union(listing.begin(), listing.end(), announced_.begin(),
                 announced_.end(), std::back_inserter(names));
  announced_.clear();

  // A file created and then removed or moved away leaves its hold behind;
  // a name that is neither listed nor announced is gone.
  std::erase_if(known_, [&](const auto& held) {
    return !std::binary_search(names.begin(), names.end(), held.first);
  });

  std::vector<Entry> entries;
  entries.reserve(names.size());
  for (auto& name : names) {
    // When trusted, every entry is confirmed. Otherwise a name is confirmed only if the previous
    // listing held it too. On the first untrusted call previousListing_ is empty, so nothing is
    // confirmed, and an announced name that was not listed before is never confirmed.
    const bool confirmed =
        trusted || std::binary_search(previousListing_.begin(),
                                      previousListing_.end(), name);
    entries.push_back(Entry{std::move(name), confirmed});
  }
  // Keeps the listing alone, without the announced names, for the next call's confirmation check.
  previousListing_ = std::move(listing);
  return entries;
}

bool SpoolView::heldByWriter(
    const std::string& name,
    const std::function<platform::WriterPresence()>& writers) {
  const auto found = known_.find(name);
  // An event already showed this name whole, so no look at its writers is needed.
  if (found != known_.end() && found->second == Known::whole) return false;
  const bool created = found != known_.end();
  switch (writers()) {
    case platform::WriterPresence::present:
      return true;
    case platform::WriterPresence::unknown:
      // When the answer is unknown, a name created and not yet closed stays held. A name with no
      // recorded state is taken as whole.
      if (created) return true;
      break;
    case platform::WriterPresence::none:
      break;
  }
  // Recorded as whole so that later calls skip the writers look until a modified event clears this
  // state.
  known_[name] = Known::whole;
  return false;
}

void SpoolView::forget(const std::string& name) { known_.erase(name); }

}  // namespace lorvane
