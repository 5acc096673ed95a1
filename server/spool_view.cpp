#include "server/spool_view.h"

#include <algorithm>
#include <iterator>

namespace lorvane {

using platform::DirectoryEventKind;

bool SpoolView::isSpoolName(const std::string& name) {
  return name.size() > 4 && name[0] != '.' && name.ends_with(".dat");
}

void SpoolView::noteEvents(const std::vector<platform::DirectoryEvent>& events,
                           std::int64_t now) {
  for (const auto& event : events) {
    switch (event.kind) {
      case DirectoryEventKind::overflowed:
      case DirectoryEventKind::gone:
      case DirectoryEventKind::rewatched:
        ++disruptions_;
        continue;
      default:
        break;
    }
    if (!isSpoolName(event.name)) continue;
    switch (event.kind) {
      case DirectoryEventKind::arrived:
      case DirectoryEventKind::closed:
        writing_.erase(event.name);
        announced_.push_back(event.name);
        break;
      case DirectoryEventKind::created:
        writing_[event.name] = Writing{now, std::nullopt};
        announced_.push_back(event.name);
        break;
      case DirectoryEventKind::modified:
        if (auto found = writing_.find(event.name); found != writing_.end()) {
          found->second.changed = now;
        }
        break;
      default:
        break;
    }
  }
}

std::vector<SpoolView::Entry> SpoolView::combine(
    std::vector<std::string> listing, bool trusted) {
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
  std::erase_if(writing_, [&](const auto& held) {
    return !std::binary_search(names.begin(), names.end(), held.first);
  });

  std::vector<Entry> entries;
  entries.reserve(names.size());
  for (auto& name : names) {
    const bool confirmed =
        trusted || std::binary_search(previousListing_.begin(),
                                      previousListing_.end(), name);
    entries.push_back(Entry{std::move(name), confirmed});
  }
  previousListing_ = std::move(listing);
  return entries;
}

bool SpoolView::heldByWriter(
    const std::string& name, std::int64_t now,
    const std::function<std::optional<std::uint64_t>()>& size) {
  const auto found = writing_.find(name);
  if (found == writing_.end()) return false;
  const auto current = size();
  if (!current) {  // gone, or no regular file: the read decides
    writing_.erase(found);
    return false;
  }
  Writing& writing = found->second;
  if (writing.size && *writing.size != *current) writing.changed = now;
  writing.size = current;
  if (now - writing.changed < writerQuietMillis) return true;
  writing_.erase(found);
  return false;
}

void SpoolView::forget(const std::string& name) { writing_.erase(name); }

}  // namespace lorvane
