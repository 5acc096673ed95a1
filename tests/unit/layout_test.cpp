// Names of spool and log files, the install directory and the server title.
#include "spool/layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "platform/paths.h"

namespace lorvane {
namespace {

using platform::WallClock;

constexpr WallClock someTime{2026, 1, 2, 3, 4, 5, 6};

struct StampCase {
  WallClock clock;
  std::uint64_t counter;
  const char* expected;
};

TEST(SpoolStamp, FieldsAreZeroPaddedToTwentyDigits) {
  const StampCase cases[] = {
      {someTime, 0, "20260102030405006000"},
      {someTime, 1, "20260102030405006001"},
      {someTime, 7, "20260102030405006007"},
      {someTime, 999, "20260102030405006999"},
      // The counter field wraps at 1000: the 1001st name has 000 again.
      {someTime, 1000, "20260102030405006000"},
      {someTime, 1001, "20260102030405006001"},
      {someTime, std::numeric_limits<std::uint64_t>::max(),
       "20260102030405006615"},
      {{2026, 12, 31, 23, 59, 59, 999}, 42, "20261231235959999042"},
      {{999, 1, 1, 0, 0, 0, 0}, 0, "09990101000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    const std::string stamp = spoolStamp(c.clock, c.counter);
    EXPECT_EQ(stamp, c.expected);
    EXPECT_EQ(stamp.size(), 20u);
  }
}

TEST(SpoolStamp, LaterTimeSortsLaterForTheSameCounter) {
  // The stamp is compared as a string by the readers; every field carries
  // more weight than the one after it.
  const WallClock earlier[] = {
      {2026, 1, 2, 3, 4, 5, 6},  {2026, 1, 2, 3, 4, 5, 999},
      {2026, 1, 2, 3, 4, 59, 0}, {2026, 1, 2, 3, 59, 0, 0},
      {2026, 1, 2, 23, 0, 0, 0}, {2026, 1, 31, 0, 0, 0, 0},
      {2026, 12, 1, 0, 0, 0, 0}, {2027, 1, 1, 0, 0, 0, 0},
  };
  for (std::size_t i = 1; i < std::size(earlier); ++i) {
    EXPECT_LT(spoolStamp(earlier[i - 1], 999), spoolStamp(earlier[i], 0))
        << "row " << i;
  }
}

bool allDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

TEST(SpoolFileName, IsDirectoryStampSuffixDat) {
  struct Case {
    const char* directory;
    std::uint64_t counter;
    const char* suffix;
    const char* counterDigits;
  };
  const Case cases[] = {
      {"/opt/My Tools/snd", 0, "", "000"}, {"/opt/My Tools/rcv", 1, "", "001"},
      {"/x/log", 1, "_SND", "001"},        {"/x/log", 1000, "_RCV", "000"},
      {"/x/log", 1999, "_RST", "999"},     {"", 5, "", "005"},
  };
  for (const auto& c : cases) {
    const std::string name = spoolFileName(c.directory, c.counter, c.suffix);
    SCOPED_TRACE(name);
    const std::string head = std::string(c.directory) + platform::pathSeparator;
    const std::string tail = std::string(c.counterDigits) + c.suffix + ".dat";
    ASSERT_EQ(name.size(), head.size() + 17 + tail.size());
    EXPECT_EQ(name.substr(0, head.size()), head);
    EXPECT_TRUE(allDigits(std::string_view(name).substr(head.size(), 17)));
    EXPECT_EQ(name.substr(head.size() + 17), tail);
  }
}

TEST(SpoolFileName, StampIsTheClockAtTheCall) {
  // With one counter value, the stamp of the name lies between the stamps
  // of readings taken just before and just after.
  const std::string before = spoolStamp(platform::readWallClock(), 3);
  const std::string name = spoolFileName("/d", 3);
  const std::string after = spoolStamp(platform::readWallClock(), 3);
  ASSERT_EQ(name.size(), 3u + 20u + 4u);
  const std::string stamp = name.substr(3, 20);
  EXPECT_LE(before, stamp);
  EXPECT_LE(stamp, after);
}

TEST(DirectoryOf, CutsTheLastComponentAndTheSlash) {
  struct Case {
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {"/usr/local/bin/Lorvane", "/usr/local/bin"},
      {"/opt/My Tools/Lorvane", "/opt/My Tools"},  // blanks stay
      {"/opt/ My  Tools /portsend", "/opt/ My  Tools "},
      {"/Lorvane", ""},  // at the root: spool paths become "/snd"...
      {"/a/b.c/portrecv", "/a/b.c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(directoryOf(c.path), c.expected);
  }
}

TEST(JoinPath, RootInstallGivesTopLevelDirectories) {
  const char sep = platform::pathSeparator;
  EXPECT_EQ(joinPath(directoryOf("/Lorvane"), sndDirName),
            std::string(1, sep) + "snd");
  EXPECT_EQ(joinPath("/opt/My Tools", rcvDirName),
            std::string("/opt/My Tools") + sep + "rcv");
  EXPECT_EQ(joinPath("/opt/My Tools/sts", lineStatusFileName),
            std::string("/opt/My Tools/sts") + sep + "LineStatus.dat");
}

TEST(ServerTitle, ReplacesBlanksAndNothingElse) {
  // The expected directory part; the server's file name follows it.
  struct Case {
    const char* installDir;
    const char* expectedDir;
  };
  const Case cases[] = {
      {"/opt/My Tools", "/opt/My_Tools"},
      {"/usr/local/bin", "/usr/local/bin"},
      {"", ""},
      {" a  b ", "_a__b_"},
      // Tabs, line ends and other bytes are no blanks.
      {"/a\tb/c\nd", "/a\tb/c\nd"},
      {"/データ 置き場", "/データ_置き場"},
      {"/a_b", "/a_b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installDir);
    EXPECT_EQ(serverTitle(c.installDir), std::string(c.expectedDir) +
                                             platform::pathSeparator +
                                             serverFileName());
  }
}

TEST(ServerTitle, DiffersFromTheServerPathOnlyInTheUnderscores) {
  const std::string install = "/tmp/lorvane test dir";
  const std::string path = joinPath(install, serverFileName());
  const std::string title = serverTitle(install);
  ASSERT_EQ(title.size(), path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    EXPECT_EQ(title[i], path[i] == ' ' ? '_' : path[i]) << "at " << i;
  }
}

TEST(CounterField, ReadsTheLastThreeStampDigits) {
  struct Case {
    const char* name;
    std::optional<int> expected;
  };
  const Case cases[] = {
      {"20260102030405006007.dat", 7},
      {"/opt/My Tools/rcv/20260102030405006001.dat", 1},
      {"/x/log/20260102030405006999_SND.dat", 999},
      {"20260102030405006000_RST.dat", 0},
      {"nop.dat", std::nullopt},
      {"LineStatus.dat", std::nullopt},
      {"2026010203040500600.dat", std::nullopt},  // nineteen digits
      {"2026010203040500600x.dat", std::nullopt},
      {"/20260102030405006007/nop.dat", std::nullopt},
      {"20260102030405006007.tmp", std::nullopt},
      {"20260102030405006007", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(counterField(c.name), c.expected);
  }
}

TEST(CounterField, RoundTripsSpoolFileName) {
  for (const std::uint64_t counter :
       {0u, 1u, 2u, 998u, 999u, 1000u, 1001u, 123456u}) {
    for (const char* suffix : {"", "_SND", "_SOP", "_RCV"}) {
      const std::string name =
          spoolFileName("/opt/My Tools/log", counter, suffix);
      EXPECT_EQ(counterField(name), static_cast<int>(counter % 1000)) << name;
    }
  }
}

TEST(StampTime, OnlyRealDatesAndTimesOfDay) {
  struct Case {
    const char* name;
    bool valid;
  };
  const Case cases[] = {
      {"20261025025959999123.dat", true},
      {"20240229000000000000_SND.dat", true},  // a leap day
      {"20230229000000000000.dat", false},
      {"21000229000000000000.dat", false},  // no leap day in 2100
      {"20001231235960999000.dat", true},   // a leap second
      {"20261301000000000000.dat", false},
      {"20261200000000000000.dat", false},
      {"20261231240000000000.dat", false},
      {"20261231236000000000.dat", false},
      {"99999999999999999999.dat", false},
      {"nop.dat", false},
      {"2026123123595999900", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stampTime(c.name).has_value(), c.valid) << c.name;
  }
}

TEST(NextMillisecond, CarriesThroughTheCalendar) {
  struct Case {
    WallClock time;
    const char* expected;  // the stamp of the next millisecond, counter 0
  };
  const Case cases[] = {
      {{2026, 1, 2, 3, 4, 5, 6}, "20260102030405007000"},
      {{2026, 1, 2, 3, 4, 5, 999}, "20260102030406000000"},
      {{2026, 1, 2, 3, 4, 59, 999}, "20260102030500000000"},
      {{2026, 1, 2, 3, 59, 59, 999}, "20260102040000000000"},
      {{2026, 1, 2, 23, 59, 59, 999}, "20260103000000000000"},
      {{2026, 2, 28, 23, 59, 59, 999}, "20260301000000000000"},
      {{2024, 2, 28, 23, 59, 59, 999}, "20240229000000000000"},
      {{2026, 4, 30, 23, 59, 59, 999}, "20260501000000000000"},
      {{2026, 12, 31, 23, 59, 59, 999}, "20270101000000000000"},
      {{2026, 12, 31, 23, 59, 60, 999}, "20270101000000000000"},
  };
  for (const auto& c : cases) {
    const auto next = nextMillisecond(c.time);
    ASSERT_TRUE(next.has_value()) << c.expected;
    EXPECT_EQ(spoolStamp(*next, 0), c.expected);
  }
  EXPECT_FALSE(nextMillisecond({9999, 12, 31, 23, 59, 59, 999}).has_value());
}

// A clock the test sets; every pause moves it on by a millisecond, as the
// real pause lets the real clock move on.
struct ScriptedClock {
  WallClock now;
  int pauses = 0;
  StampSequence sequence() {
    return StampSequence([this] { return now; },
                         [this] {
                           ++pauses;
                           now = *nextMillisecond(now);
                         });
  }
};

TEST(StampSequence, NamesOfOneWriterAlwaysAscend) {
  struct Step {
    WallClock clock;  // what the clock reads for this name
    std::uint64_t counter;
    const char* expected;
    int pauses;  // how many pauses the name waited for
  };
  constexpr WallClock t0{2026, 10, 25, 2, 59, 59, 998};
  constexpr WallClock t1{2026, 10, 25, 2, 59, 59, 999};
  constexpr WallClock back{2026, 10, 25, 2, 0, 0, 5};  // an hour back
  const Step steps[] = {
      {t0, 998, "20261025025959998998", 0},
      {t0, 999, "20261025025959998999", 0},
      // The counter wraps within the millisecond: wait for the next one.
      {t0, 1000, "20261025025959999000", 1},
      {t1, 1001, "20261025025959999001", 0},
      // Local time goes back an hour: go on from the last name.
      {back, 1002, "20261025025959999002", 0},
      {back, 1999, "20261025025959999999", 0},
      // A wrap while the clock is behind takes the next millisecond of
      // the names, not of the clock.
      {back, 2000, "20261025030000000000", 0},
      {back, 2001, "20261025030000000001", 0},
      // Once the clock has caught up, it names again.
      {{2026, 10, 25, 3, 0, 0, 500}, 2002, "20261025030000500002", 0},
  };
  ScriptedClock clock;
  auto sequence = clock.sequence();
  std::string previous;
  for (const auto& step : steps) {
    clock.now = step.clock;
    clock.pauses = 0;
    const std::string stamp = sequence.next(step.counter);
    EXPECT_EQ(stamp, step.expected);
    EXPECT_EQ(clock.pauses, step.pauses) << step.expected;
    EXPECT_GT(stamp, previous);
    EXPECT_EQ(std::stoi(stamp.substr(17)),
              static_cast<int>(step.counter % 1000));
    previous = stamp;
  }
}

TEST(StampSequence, StartsAboveWhatStillWaits) {
  ScriptedClock clock{{2026, 3, 1, 12, 0, 0, 0}};
  auto sequence = clock.sequence();
  sequence.keepAbove("20260301130000000007.dat");  // named an hour ahead
  sequence.keepAbove("20260301120000000000.dat");  // lower: no effect
  sequence.keepAbove("99999999999999999999.dat");  // no real date
  sequence.keepAbove("nop.dat");
  EXPECT_EQ(sequence.next(0), "20260301130000001000");
  EXPECT_EQ(sequence.next(8), "20260301130000001008");
  // A wrap in the same millisecond as a name kept above waits as well.
  ScriptedClock same{{2026, 3, 1, 12, 0, 0, 0}};
  auto other = same.sequence();
  other.keepAbove("20260301120000000005.dat");
  EXPECT_EQ(other.next(0), "20260301120000001000");
  EXPECT_EQ(same.pauses, 1);
  // Nothing sorts above the end of year 9999; the counter still steps.
  ScriptedClock end{{2026, 3, 1, 12, 0, 0, 0}};
  auto last = end.sequence();
  last.keepAbove("99991231235959999999.dat");
  EXPECT_EQ(last.next(3), "99991231235959999003");
}

TEST(StampSequence, TheRealClockNamesThousandsInOrder) {
  StampSequence sequence;
  std::string previous;
  for (std::uint64_t counter = 0; counter < 5000; ++counter) {
    const std::string stamp = sequence.next(counter);
    ASSERT_GT(stamp, previous) << counter;
    previous = stamp;
  }
}

}  // namespace
}  // namespace lorvane
