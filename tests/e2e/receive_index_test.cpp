// The index of rcv against the listing it stands in for: over the same
// directories both must select the same bytes, and wherever the index does
// not describe the directory as it is, it must not be used at all. The
// listing path is the reference; it is what portrecv has always done.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/receive_index.h"
#include "receiver/receiver.h"
#include "tests/support/harness.h"

namespace lorvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string stamp(std::size_t n) {
  char name[40];
  std::snprintf(name, sizeof name, "2025031409%04zu%03zu%03zu.dat",
                n / 1000000 % 10000, n / 1000 % 1000, n % 1000);
  return name;
}

// Bytes that are never zero, so that a zero byte in a selection can only
// mean "not there".
std::string streamBytes(std::size_t count, std::uint32_t seed) {
  std::string bytes = randomBytes(count, seed);
  for (char& c : bytes) {
    if (c == '\0') c = 'z';
  }
  return bytes;
}

// A temporary rcv written the way the server writes it: each file
// published whole, then recorded in the index.
class IndexedRcv {
 public:
  IndexedRcv() {
    std::string templ =
        (fs::temp_directory_path() / "lorvane-index-XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
    dir_ = templ;
    platform::Status status;
    writer_ = platform::ReceiveIndexWriter::create(dir_, status);
    if (!writer_) throw std::runtime_error("index: " + status.reason());
  }
  ~IndexedRcv() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  void add(std::string_view bytes) {
    const std::string name = stamp(++count_);
    EXPECT_TRUE(writer_->directoryUntouched());
    const auto published = platform::publishFile(dir_ + "/" + name, bytes,
                                                 platform::Replace::never);
    ASSERT_TRUE(published.isOk()) << published.status.reason();
    ASSERT_TRUE(writer_->append(name, bytes.size()).isOk());
    stream_.append(bytes);
  }
  // `stream` cut into files of the given sizes, in turn.
  void fill(std::string_view stream, const std::vector<std::size_t>& sizes) {
    for (std::size_t offset = 0, i = 0; offset < stream.size(); ++i) {
      const std::size_t size =
          std::min(sizes[i % sizes.size()], stream.size() - offset);
      add(stream.substr(offset, size));
      offset += size;
    }
  }

  const std::string& dir() const { return dir_; }
  std::string path(std::size_t n) const { return dir_ + "/" + stamp(n); }
  const std::string& stream() const { return stream_; }
  platform::ReceiveIndexWriter& writer() { return *writer_; }

 private:
  std::string dir_;
  std::unique_ptr<platform::ReceiveIndexWriter> writer_;
  std::size_t count_ = 0;
  std::string stream_;
};

std::string expectedSelection(const std::string& stream, std::uint64_t start,
                              std::size_t length) {
  std::string selection(length, '\0');
  if (start < stream.size()) {
    const std::string part = stream.substr(start, length);
    selection.replace(0, part.size(), part);
  }
  return selection;
}

struct Range {
  std::uint64_t start;
  std::size_t length;
};

std::vector<Range> rangesOver(std::size_t streamSize, std::uint32_t seed) {
  std::vector<Range> ranges = {{0, 1},
                               {0, 102400},
                               {streamSize - 1, 1},
                               {streamSize - 10, 10},
                               {streamSize - 3, 20},
                               {streamSize, 5},
                               {streamSize + 1000, 5},
                               {~std::uint64_t{0} - 3, 10}};
  std::mt19937 random(seed);
  for (int i = 0; i < 40; ++i) {
    ranges.push_back({random() % (streamSize + 50), 1 + random() % 3000});
  }
  return ranges;
}

// Both paths, and the choice between them, over the same directory.
// `indexUsable` nullopt: either way, as long as the bytes are the same.
void expectSameAsListing(const std::string& dir,
                         const std::vector<Range>& ranges,
                         std::optional<bool> indexUsable) {
  for (const Range& r : ranges) {
    SCOPED_TRACE(testing::Message()
                 << "start " << r.start << " length " << r.length);
    const std::string reference =
        receiver::selectReceivedByListing(dir, r.start, r.length);
    const auto indexed =
        receiver::selectReceivedByIndex(dir, r.start, r.length);
    if (indexUsable) {
      EXPECT_EQ(indexed.has_value(), *indexUsable);
    }
    if (indexed) {
      EXPECT_EQ(*indexed, reference);
    }
    EXPECT_EQ(receiver::selectReceived(dir, r.start, r.length), reference);
  }
}

TEST(ReceiveIndex, SelectsWhatTheListingSelectsOverFilesTheServerWrote) {
  struct Case {
    const char* what;
    std::size_t total;
    std::vector<std::size_t> sizes;
  };
  const std::vector<Case> cases = {
      {"one byte per file", 300, {1}},
      {"blocks of 100 bytes", 200000, {100}},
      {"mixed sizes", 400000, {102400, 1, 37, 5000, 102400, 999}},
      {"whole blocks", 350000, {102400}},
  };
  std::uint32_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IndexedRcv rcv;
    rcv.fill(streamBytes(c.total, seed), c.sizes);
    const auto ranges = rangesOver(c.total, seed++);
    expectSameAsListing(rcv.dir(), ranges, true);
    for (const Range& r : ranges) {
      ASSERT_EQ(receiver::selectReceived(rcv.dir(), r.start, r.length),
                expectedSelection(rcv.stream(), r.start, r.length));
    }
  }
}

TEST(ReceiveIndex, AnEmptyIndexSelectsNothing) {
  IndexedRcv rcv;
  expectSameAsListing(rcv.dir(), {{0, 5}, {100, 1}}, true);
  EXPECT_EQ(receiver::selectReceived(rcv.dir(), 0, 3), std::string(3, '\0'));
}

// Whatever makes the index disagree with the directory sends the reader to
// the listing; the bytes stay those of the listing.
TEST(ReceiveIndex, IsNotTrustedWhereItDoesNotDescribeTheDirectory) {
  struct Case {
    const char* what;
    void (*change)(IndexedRcv&);
    std::optional<bool> indexUsable;  // nullopt: not behind the stream's end
  };
  const std::vector<Case> cases = {
      {"a file removed from the middle",
       [](IndexedRcv& rcv) { fs::remove(rcv.path(5)); }, false},
      {"a foreign file among the others",
       [](IndexedRcv& rcv) {
         writeFile(rcv.dir() + "/" + stamp(3) + "x.dat", "XY");
       },
       false},
      {"a foreign file in front",
       [](IndexedRcv& rcv) { writeFile(rcv.dir() + "/0.dat", "0123"); }, false},
      {"a file the server is still writing",
       [](IndexedRcv& rcv) {
         writeFile(rcv.dir() + "/." + stamp(99) + ".1.0.tmp", "partial");
       },
       false},
      {"a file renamed",
       [](IndexedRcv& rcv) { fs::rename(rcv.path(2), rcv.path(2) + ".old"); },
       false},
      {"a file replaced by one of another size",
       [](IndexedRcv& rcv) {
         writeFile(rcv.dir() + "/.replacement", "short");
         fs::rename(rcv.dir() + "/.replacement", rcv.path(7));
       },
       false},
      {"a half-written record behind the seal",
       [](IndexedRcv& rcv) {
         const int fd = ::open((rcv.dir() + "/.rcv.index").c_str(),
                               O_WRONLY | O_APPEND | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, "2025031409", 10), 10);
         ::close(fd);
       },
       true},
      {"a torn seal",
       [](IndexedRcv& rcv) {
         const int fd =
             ::open((rcv.dir() + "/.rcv.index").c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "\x07", 1, 64), 1);
         ::close(fd);
       },
       false},
      {"a damaged record",
       [](IndexedRcv& rcv) {
         const int fd =
             ::open((rcv.dir() + "/.rcv.index").c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         for (off_t record = 0; record < 12; ++record) {
           ASSERT_EQ(::pwrite(fd, "9", 1, 256 + record * 64 + 3), 1);
         }
         ::close(fd);
       },
       std::nullopt},
      {"no index",
       [](IndexedRcv& rcv) { fs::remove(rcv.dir() + "/.rcv.index"); }, false},
      {"an index the server gave up",
       [](IndexedRcv& rcv) { rcv.writer().giveUp(); }, false},
  };
  std::uint32_t seed = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IndexedRcv rcv;
    rcv.fill(streamBytes(3000, seed), {100, 250, 60});
    c.change(rcv);
    expectSameAsListing(rcv.dir(), rangesOver(3000, seed++), c.indexUsable);
  }
}

// A file rewritten in place leaves the directory as it was; a selection
// that touches it finds the size changed and goes to the listing.
TEST(ReceiveIndex, AFileRewrittenInPlaceIsNotReadThroughTheIndex) {
  IndexedRcv rcv;
  rcv.fill(streamBytes(1000, 4), {100});
  writeFile(rcv.path(3), "shorter");  // bytes 200 to 299 before
  expectSameAsListing(rcv.dir(), {{150, 100}, {200, 7}, {290, 5}}, false);
  expectSameAsListing(rcv.dir(), {{0, 150}}, true);
}

// A file of the index that another program holds is never read as zero
// bytes: after a short wait the selection ends where it begins, and names
// it, through the index as through the listing.
TEST(ReceiveIndex, AFileHeldByAWriterEndsTheSelectionInBothPaths) {
  IndexedRcv rcv;
  rcv.fill(streamBytes(1000, 3), {100});
  const auto lock = holdExclusively(rcv.path(4));
  receiver::Selection expected;
  expected.bytes = rcv.stream().substr(250, 50);
  expected.unreadable = stamp(4);
  expected.reason = "held by another program";
  EXPECT_EQ(receiver::readReceivedByIndex(rcv.dir(), 250, 200), expected);
  EXPECT_EQ(receiver::readReceivedByListing(rcv.dir(), 250, 200), expected);
  EXPECT_EQ(receiver::readReceived(rcv.dir(), 250, 200), expected);
  // A selection in front of it is whole.
  EXPECT_EQ(receiver::readReceived(rcv.dir(), 0, 300).bytes,
            rcv.stream().substr(0, 300));
}

// Nothing in the index is believed beyond what the files it names hold: a
// forged end of the stream gives no byte that never arrived, and the length
// received stays that of the files.
TEST(ReceiveIndex, AForgedEndOfTheStreamAddsNothing) {
  const std::uint64_t forged[] = {~std::uint64_t{0}, 1000 + 100000, 999, 0};
  for (const std::uint64_t end : forged) {
    SCOPED_TRACE(end);
    IndexedRcv rcv;
    rcv.fill(streamBytes(1000, 8), {100, 30});
    forgeStreamEnd(rcv.dir(), end);
    EXPECT_EQ(receiver::receivedLength(rcv.dir()), 1000u);
    for (const Range& r : std::vector<Range>{
             {0, 1000}, {900, 5000}, {1000, 10}, {50000, 100}}) {
      SCOPED_TRACE(r.start);
      const auto selection = receiver::readReceived(rcv.dir(), r.start, r.length);
      EXPECT_FALSE(selection.failed());
      EXPECT_EQ(selection.bytes,
                r.start < 1000 ? rcv.stream().substr(r.start, r.length) : "");
    }
  }
}

// portrecv itself over an indexed rcv: raw and hex as ever.
TEST(ReceiveIndex, PortrecvPrintsTheSameThroughTheIndex) {
  TempInstall install;
  fs::create_directories(install.path("rcv"));
  platform::Status status;
  auto writer =
      platform::ReceiveIndexWriter::create(install.path("rcv"), status);
  ASSERT_TRUE(writer);
  const std::string stream = std::string("AB\0CD", 5) + streamBytes(500, 9);
  for (std::size_t offset = 0, n = 1; offset < stream.size();
       offset += 7, ++n) {
    const std::string part = stream.substr(offset, 7);
    ASSERT_TRUE(platform::publishFile(install.path("rcv/" + stamp(n)), part,
                                      platform::Replace::never)
                    .isOk());
    ASSERT_TRUE(writer->append(stamp(n), part.size()).isOk());
  }
  ASSERT_TRUE(receiver::selectReceivedByIndex(install.path("rcv"), 0, 1));
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"-dat", "1", "5"}, "AB"},
      {{"-dat", "1", "5", "hex"}, "4142004344"},
      {{"-dat", "4", "9"}, stream.substr(3, 9)},
      {{"-dat", "500", "20", "HEX"}, hexOf(expectedSelection(stream, 499, 20))},
      {{"-dat", "506", "3"}, ""},
      {{"-dat", "3", "0", "hex"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const RunResult result = run(install.program("portrecv"), c.args);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, c.expected);
  }
}

// A selection is right when every byte is the stream's byte at that place,
// or zero for what had not arrived yet, and nothing arrived behind a gap.
void expectNeverFromElsewhere(const std::string& selection,
                              const std::string& stream, std::uint64_t start) {
  bool gap = false;
  for (std::size_t i = 0; i < selection.size(); ++i) {
    if (selection[i] == '\0') {
      gap = true;
      continue;
    }
    ASSERT_FALSE(gap) << "bytes behind a gap at " << start + i;
    ASSERT_LT(start + i, stream.size());
    ASSERT_EQ(selection[i], stream[start + i]) << "at " << start + i;
  }
}

// Readers racing the writer over a large rcv, through the index and through
// the listing (the index given up): no byte ever comes from another place.
// A directory that changes without pause, here through entries that are
// no part of the stream, still gives the bytes it holds through the listing.
TEST(ReceiveIndexRace, AListingUnderChangeWithoutPauseStillSelects) {
  IndexedRcv rcv;
  // Enough files that one listing outlasts the clock's step of the
  // directory's time stamps.
  const std::string stream = streamBytes(20000 * 5, 22);
  rcv.fill(stream, {5});
  rcv.writer().giveUp();
  std::atomic<bool> done{false};
  std::thread churn([&] {
    const std::string other = rcv.dir() + "/notes.txt";
    while (!done) {
      writeFile(other, "x");
      fs::remove(other);
    }
  });
  const auto selection = receiver::selectReceived(rcv.dir(), 1000, 5000);
  const auto length = receiver::receivedLength(rcv.dir());
  done = true;
  churn.join();
  EXPECT_TRUE(selection == stream.substr(1000, 5000));
  EXPECT_EQ(length, stream.size());
}

TEST(ReceiveIndexRace, ReadsWhileFilesArriveNeverComeFromElsewhere) {
  for (const bool giveUp : {false, true}) {
    SCOPED_TRACE(giveUp ? "listing" : "index");
    IndexedRcv rcv;
    const std::string stream = streamBytes(20000 * 100 + 150000, 21);
    rcv.fill(std::string_view(stream).substr(0, 20000 * 100), {100});
    if (giveUp) rcv.writer().giveUp();

    std::atomic<std::size_t> written{20000 * 100};
    std::atomic<bool> done{false};
    std::thread writer([&] {
      std::mt19937 random(5);
      while (written < stream.size()) {
        const std::size_t size =
            std::min<std::size_t>(1 + random() % 300, stream.size() - written);
        const std::string name = stamp(100000 + written);
        ASSERT_TRUE(platform::publishFile(
                        rcv.dir() + "/" + name,
                        std::string_view(stream).substr(written, size),
                        platform::Replace::never)
                        .isOk());
        rcv.writer().append(name, size);
        written += size;
        // Faster than any port delivers blocks, slow enough to let a
        // listing through now and then.
        std::this_thread::sleep_for(1ms);
      }
      done = true;
    });
    std::mt19937 random(6);
    int reads = 0;
    while (!done || reads < 20) {
      // Mostly near the end, where new files land.
      const std::size_t end = written;
      const std::uint64_t start =
          random() % 4 == 0 ? random() % end
                            : end - std::min<std::size_t>(end, random() % 3000);
      const std::size_t length = 1 + random() % 5000;
      const std::string selection =
          receiver::selectReceived(rcv.dir(), start, length);
      expectNeverFromElsewhere(selection, stream, start);
      // Through the index, everything written before the read began is
      // there; the listing may have found no quiet moment and read nothing.
      if (!giveUp) {
        const std::size_t known = std::min<std::size_t>(
            length, end > start ? static_cast<std::size_t>(end - start) : 0);
        EXPECT_EQ(selection.substr(0, known), stream.substr(start, known));
      }
      ++reads;
      if (HasFatalFailure()) break;
    }
    writer.join();
    EXPECT_GE(reads, 20);
  }
}

}  // namespace
}  // namespace lorvane::test
