// What the dispatcher may carry out: listings, watch events and writers.
#include "server/spool_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lorvane {
namespace {

using platform::DirectoryEvent;
using platform::DirectoryEventKind;
using Kind = DirectoryEventKind;

// "name" for a confirmed entry, "name?" for one that must wait.
std::vector<std::string> shown(const std::vector<SpoolView::Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) {
    out.push_back(entry.name + (entry.confirmed ? "" : "?"));
  }
  return out;
}

TEST(SpoolView, ListingsAndEventsMakeOneViewInNameOrder) {
  struct Step {
    std::vector<DirectoryEvent> events;  // taken after the listing
    std::vector<std::string> listing;
    bool trusted;
    std::vector<std::string> expected;
  };
  const Step steps[] = {
      // A listing taken while a.dat landed shows the later b.dat and
      // misses a.dat; the event of a.dat puts it back in front.
      {{{Kind::arrived, "a.dat"}, {Kind::arrived, "b.dat"}},
       {"b.dat"},
       true,
       {"a.dat", "b.dat"}},
      // Hidden and foreign names never count.
      {{{Kind::arrived, ".x.dat.tmp"}, {Kind::arrived, "x.txt"}},
       {"c.dat"},
       true,
       {"c.dat"}},
      // Events were lost: what this listing shows first must wait for the
      // next listing, which shows every name older than it.
      {{{Kind::overflowed, ""}},
       {"c.dat", "e.dat"},
       false,
       {"c.dat", "e.dat?"}},
      {{}, {"c.dat", "d.dat", "e.dat"}, false, {"c.dat", "d.dat?", "e.dat"}},
      {{}, {"d.dat", "e.dat"}, false, {"d.dat", "e.dat"}},
      // Names that events announced join an unconfirmed view unconfirmed.
      {{{Kind::arrived, "f.dat"}}, {"e.dat"}, false, {"e.dat", "f.dat?"}},
  };
  SpoolView view;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    view.noteEvents(steps[i].events, 0);
    EXPECT_EQ(shown(view.combine(steps[i].listing, steps[i].trusted)),
              steps[i].expected)
        << "step " << i;
  }
}

TEST(SpoolView, LostTrackCountsAsADisruption) {
  SpoolView view;
  view.noteEvents({{Kind::arrived, "a.dat"}, {Kind::created, "b.dat"}}, 0);
  EXPECT_EQ(view.disruptions(), 0u);
  view.noteEvents({{Kind::overflowed, ""}, {Kind::gone, ""}}, 0);
  view.noteEvents({{Kind::rewatched, ""}}, 0);
  EXPECT_EQ(view.disruptions(), 3u);
}

TEST(SpoolView, ACreatedFileBelongsToItsWriterUntilClosedOrQuiet) {
  struct Step {
    std::int64_t at;
    std::vector<DirectoryEvent> events;
    std::uint64_t size;
    bool held;
  };
  const Step steps[] = {
      {0, {{Kind::created, "x.dat"}, {Kind::modified, "x.dat"}}, 5, true},
      {900, {}, 5, true},
      // Written again half a second later: another second from now.
      {500 + 900, {{Kind::modified, "x.dat"}}, 9, true},
      {1400 + 999, {}, 9, true},
      {1400 + 1000, {}, 9, false},  // a second without change
  };
  SpoolView view;
  for (const auto& step : steps) {
    view.noteEvents(step.events, step.at);
    EXPECT_EQ(view.heldByWriter("x.dat", step.at, [&] { return step.size; }),
              step.held)
        << step.at;
  }

  // Closing after writing ends the hold at once; a name moved in never had
  // one; a growing file is held even without events.
  view.noteEvents({{Kind::created, "y.dat"}}, 0);
  view.noteEvents({{Kind::closed, "y.dat"}}, 10);
  EXPECT_FALSE(view.heldByWriter("y.dat", 10, [] { return 1u; }));
  view.noteEvents({{Kind::arrived, "z.dat"}}, 0);
  EXPECT_FALSE(view.heldByWriter("z.dat", 0, [] { return 1u; }));
  view.noteEvents({{Kind::created, "g.dat"}}, 0);
  EXPECT_TRUE(view.heldByWriter("g.dat", 800, [] { return 1u; }));
  EXPECT_TRUE(view.heldByWriter("g.dat", 1500, [] { return 2u; }));
  EXPECT_FALSE(view.heldByWriter("g.dat", 2500, [] { return 2u; }));
  // A file that is gone or no longer regular is left to the read.
  view.noteEvents({{Kind::created, "f.dat"}}, 0);
  EXPECT_FALSE(view.heldByWriter(
      "f.dat", 1, [] { return std::optional<std::uint64_t>(); }));
}

}  // namespace
}  // namespace lorvane
