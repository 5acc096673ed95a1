// What the dispatcher may carry out: listings, watch events and writers.
#include "server/spool_view.h"

#include <gtest/gtest.h>

#include <optional>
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
    view.noteEvents(steps[i].events);
    EXPECT_EQ(shown(view.combine(steps[i].listing, steps[i].trusted)),
              steps[i].expected)
        << "step " << i;
  }
}

TEST(SpoolView, LostTrackCountsAsADisruption) {
  SpoolView view;
  view.noteEvents({{Kind::arrived, "a.dat"}, {Kind::created, "b.dat"}});
  EXPECT_EQ(view.disruptions(), 0u);
  view.noteEvents({{Kind::overflowed, ""}, {Kind::gone, ""}});
  view.noteEvents({{Kind::rewatched, ""}});
  EXPECT_EQ(view.disruptions(), 3u);
}

// Whether a name is still its writer's depends on its events and on who
// holds it open for writing, never on how long it has been quiet: a writer
// may pause for as long as it likes, and a file linked in is whole at once.
TEST(SpoolView, ANameIsItsWritersUntilNobodyHoldsItForWriting) {
  using platform::WriterPresence;
  struct Case {
    const char* what;
    std::vector<DirectoryEvent> events;
    std::optional<WriterPresence> writers;  // nullopt: must not be asked
    bool held;
  };
  const Case cases[] = {
      {"created, its writer pausing",
       {{Kind::created, "x.dat"}, {Kind::modified, "x.dat"}},
       WriterPresence::present,
       true},
      {"created, then closed",
       {{Kind::created, "x.dat"}, {Kind::closed, "x.dat"}},
       std::nullopt,
       false},
      {"moved in", {{Kind::arrived, "x.dat"}}, std::nullopt, false},
      {"linked in: created, and nobody writes it",
       {{Kind::created, "x.dat"}},
       WriterPresence::none,
       false},
      {"created, writers of another user out of sight",
       {{Kind::created, "x.dat"}},
       WriterPresence::unknown,
       true},
      {"seen by a listing alone, its writer still at work",
       {},
       WriterPresence::present,
       true},
      {"seen by a listing alone, nobody writes it",
       {},
       WriterPresence::none,
       false},
      {"seen by a listing alone, nothing known",
       {},
       WriterPresence::unknown,
       false},
      {"written again after its close",
       {{Kind::created, "x.dat"},
        {Kind::closed, "x.dat"},
        {Kind::modified, "x.dat"}},
       WriterPresence::present,
       true},
      {"written again after its close, nobody writing it now",
       {{Kind::created, "x.dat"},
        {Kind::closed, "x.dat"},
        {Kind::modified, "x.dat"}},
       WriterPresence::none,
       false},
  };
  for (const auto& c : cases) {
    SpoolView view;
    view.noteEvents(c.events);
    view.combine({"x.dat"}, true);
    bool asked = false;
    const auto writers = [&] {
      asked = true;
      return c.writers.value_or(WriterPresence::present);
    };
    EXPECT_EQ(view.heldByWriter("x.dat", writers), c.held) << c.what;
    EXPECT_EQ(asked, c.writers.has_value()) << c.what;
    if (!c.held) {
      // Whole once: not looked at again.
      asked = false;
      EXPECT_FALSE(view.heldByWriter("x.dat", writers)) << c.what;
      EXPECT_FALSE(asked) << c.what;
    }
  }

  // A writer that pauses keeps its file for as long as it holds it open,
  // and lets go of it at its close (also the close of a writer that died).
  SpoolView view;
  view.noteEvents({{Kind::created, "p.dat"}, {Kind::modified, "p.dat"}});
  view.combine({"p.dat"}, true);
  for (int pass = 0; pass < 1000; ++pass) {
    ASSERT_TRUE(
        view.heldByWriter("p.dat", [] { return WriterPresence::present; }));
  }
  view.noteEvents({{Kind::closed, "p.dat"}});
  EXPECT_FALSE(
      view.heldByWriter("p.dat", [] { return WriterPresence::present; }));
}

}  // namespace
}  // namespace lorvane
