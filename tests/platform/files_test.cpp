// The file primitives of the spool directories on a real file system:
// publishing, moving without replacing, listing and the reader's outcomes.
#include "platform/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/clock.h"
#include "platform/directory_watch.h"
#include "spool/layout.h"

namespace lorvane::platform {
namespace {

namespace fs = std::filesystem;

// A fresh directory with a blank in its path, removed with everything in it.
class TempDir {
 public:
  TempDir() : TempDir(std::string()) {}
  // Under `base`; an empty one: $TMPDIR, or /tmp.
  explicit TempDir(const std::string& base) {
    // An empty TMPDIR counts as unset, so the base falls back to /tmp rather than to a path
    // beginning with "/".
    const char* fromEnvironment = std::getenv("TMPDIR");
    // mkdtemp needs the pattern to end in six X's and replaces them in place. The blank in
    // "lorvane files" makes every path these tests hand to the code under test contain a space.
    std::string pattern =
        (!base.empty()                         ? base
         : fromEnvironment && *fromEnvironment ? std::string(fromEnvironment)
                                               : std::string("/tmp")) +
        "/lorvane files XXXXXX";
    // On failure the test is marked failed but construction goes on, and `path_` keeps the pattern
    // with its X's, so the steps that follow fail on that path.
    if (!::mkdtemp(pattern.data())) {
      ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    // Owner rights are added back to the top directory before removal, in case a test narrowed
    // them. The error_code overloads keep the destructor from throwing while a test unwinds.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add,
                    ignored);
    fs::remove_all(path_, ignored);
  }
  // Not copyable, so no two objects ever remove the same directory.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Joins with a plain "/" as a string, so `dir / "gone/x.dat"` can name a path below a directory
  // that does not exist.
  std::string operator/(const std::string& name) const {
    return path_ + "/" + name;
  }

 private:
  std::string path_;
};

// A fatal assertion here returns only from this helper, not from the calling test, which goes on
// to its own checks.
void writePlain(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(out.good()) << path;
}

// A file that cannot be opened reads as an empty string, the same as an empty file. Callers that
// must tell the two apart check existence separately.
std::string readPlain(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Every entry of `directory`, hidden ones included, in name order.
std::vector<std::string> allEntries(const std::string& directory) {
  // directory_iterator never yields "." or "..", and it throws if `directory` does not exist.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  // std::sort compares bytes, so digits sort before uppercase letters and uppercase before
  // lowercase.
  std::sort(names.begin(), names.end());
  return names;
}

// Deterministic bytes: each byte advances a 32-bit linear congruential state, which wraps modulo
// 2^32, and keeps its top eight bits. For seed 0 the state starts at 1 and becomes 1103527590,
// whose top byte is 65, so the text begins with 'A'. The output can contain zero bytes, which
// checks that content is handled as binary.
std::string pattern(std::size_t size, unsigned seed) {
  std::string text(size, '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto& c : text) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  return text;
}

TEST(PublishFile, WritesTheWholeContentAndLeavesNoTemporary) {
  // Zero, one byte, exactly one block and a size with a partial last block. `blockSize` comes from
  // the files header.
  const std::size_t sizes[] = {0, 1, 4096, blockSize, 3 * blockSize + 7};
  // Each directory is fresh, so the name is free and `Replace::never` must succeed just as
  // `Replace::allowed` does.
  for (const Replace replace : {Replace::allowed, Replace::never}) {
    for (const std::size_t size : sizes) {
      SCOPED_TRACE(size);
      TempDir dir;
      const std::string content = pattern(size, static_cast<unsigned>(size));
      const auto result = publishFile(dir / "a.dat", content, replace);
      ASSERT_TRUE(result.isOk()) << result.status.reason();
      EXPECT_EQ(result.stage, PublishStage::done);
      EXPECT_EQ(readPlain(dir / "a.dat"), content);
      // Only the published name remains, so the temporary was renamed into place or removed.
      EXPECT_EQ(allEntries(dir.path()), std::vector<std::string>{"a.dat"});
    }
  }
}

TEST(PublishFile, AllowedReplacesAnExistingFile) {
  TempDir dir;
  // The old content is longer than the new. Reading back exactly "1,1,0,0" shows that none of the
  // old trailing bytes survive, as they would after an overwrite in place without truncation.
  writePlain(dir / "LineStatus.dat", "0,0,0,0 and more than seven bytes");
  const auto result =
      publishFile(dir / "LineStatus.dat", "1,1,0,0", Replace::allowed);
  ASSERT_TRUE(result.isOk()) << result.status.reason();
  EXPECT_EQ(readPlain(dir / "LineStatus.dat"), "1,1,0,0");
  EXPECT_EQ(allEntries(dir.path()), std::vector<std::string>{"LineStatus.dat"});
}

TEST(PublishFile, NeverRefusesAnExistingNameAndKeepsIt) {
  // Whatever holds the name stays as it was, and no temporary remains.
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> occupy;
    std::function<void(const TempDir&)> check;
  };
  const Case cases[] = {
      {"regular file",
       [](const TempDir& d) { writePlain(d / "x.dat", "first"); },
       [](const TempDir& d) { EXPECT_EQ(readPlain(d / "x.dat"), "first"); }},
      {"empty file", [](const TempDir& d) { writePlain(d / "x.dat", ""); },
       [](const TempDir& d) { EXPECT_EQ(readPlain(d / "x.dat"), ""); }},
      {"directory", [](const TempDir& d) { fs::create_directory(d / "x.dat"); },
       [](const TempDir& d) { EXPECT_TRUE(fs::is_directory(d / "x.dat")); }},
      {"dangling symbolic link",
       [](const TempDir& d) { fs::create_symlink(d / "nowhere", d / "x.dat"); },
       [](const TempDir& d) {
         // The link is still there and nothing appeared at its target, so the publication wrote
         // nothing through the link.
         EXPECT_TRUE(fs::is_symlink(d / "x.dat"));
         EXPECT_FALSE(fs::exists(d / "nowhere"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    c.occupy(dir);
    const auto result = publishFile(dir / "x.dat", "second", Replace::never);
    EXPECT_FALSE(result.isOk());
    // The failure comes at the commit, after the temporary was written. The entry check below
    // shows that this temporary was discarded.
    EXPECT_EQ(result.stage, PublishStage::commit);
    EXPECT_EQ(result.status.code(), errc::alreadyExists)
        << result.status.reason();
    c.check(dir);
    EXPECT_EQ(allEntries(dir.path()), std::vector<std::string>{"x.dat"});
  }
}

TEST(PublishFile, MissingDirectoryFailsAtTheOpen) {
  TempDir dir;
  const auto result = publishFile(dir / "gone/x.dat", "data", Replace::never);
  EXPECT_FALSE(result.isOk());
  // With the directory gone, no temporary can even be created, so the failure is at the open and
  // the parent stays empty.
  EXPECT_EQ(result.stage, PublishStage::open);
  EXPECT_EQ(allEntries(dir.path()), std::vector<std::string>{});
}

// A writer killed between its temporary and the rename leaves the
// temporary behind for good; only those of writers that have ended go.
TEST(RemoveAbandonedTemporaries, RemovesOnlyWhatEndedWritersLeft) {
  TempDir dir;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child exits at once. Reaping it at the next step guarantees its PID belongs to no running
  // process at that moment.
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);  // reaped: surely ended
  const std::string dead = std::to_string(child);
  const std::string alive = std::to_string(::getpid());
  // Abandoned temporaries are hidden and take the form "." + target + "." + PID + "." + counter +
  // ".tmp", with a PID of a process that has ended.
  const std::vector<std::string> gone = {
      ".20260101000000000001.dat." + dead + ".0.tmp",
      ".LineStatus.dat." + dead + ".17.tmp"};
  // These are kept for different reasons: a live PID, a missing counter, no leading dot, a PID
  // that is not a number, or an ordinary spool file.
  const std::vector<std::string> kept = {
      ".20260101000000000002.dat." + alive + ".1.tmp",  // a live writer
      ".dat." + dead + ".tmp",                          // not its pattern
      "x.dat." + dead + ".0.tmp",                       // not hidden
      ".a.dat.12x.0.tmp", "20260101000000000003.dat"};
  for (const auto& name : gone) writePlain(dir / name, "half");
  for (const auto& name : kept) writePlain(dir / name, "keep");
  removeAbandonedTemporaries(dir.path());
  std::vector<std::string> expected = kept;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(allEntries(dir.path()), expected);
}

TEST(MoveNoReplace, RefusesAnExistingNameAndKeepsBothFiles) {
  TempDir dir;
  fs::create_directory(dir / "tmp");
  fs::create_directory(dir / "snd");
  writePlain(dir / "tmp/20260102030405006000.dat", "new");
  writePlain(dir / "snd/20260102030405006000.dat", "old");
  // Unlike a plain rename(2), which would silently replace the target, the move fails and both
  // files keep their content.
  const Status status = moveNoReplace(dir / "tmp/20260102030405006000.dat",
                                      dir / "snd/20260102030405006000.dat");
  EXPECT_FALSE(status.isOk());
  EXPECT_EQ(status.code(), errc::alreadyExists) << status.reason();
  EXPECT_EQ(readPlain(dir / "tmp/20260102030405006000.dat"), "new");
  EXPECT_EQ(readPlain(dir / "snd/20260102030405006000.dat"), "old");
  EXPECT_EQ(allEntries(dir / "tmp"),
            std::vector<std::string>{"20260102030405006000.dat"});
  EXPECT_EQ(allEntries(dir / "snd"),
            std::vector<std::string>{"20260102030405006000.dat"});
}

TEST(MoveNoReplace, MovesToAFreeName) {
  TempDir dir;
  fs::create_directory(dir / "tmp");
  fs::create_directory(dir / "snd");
  const std::string content = pattern(blockSize, 9);
  writePlain(dir / "tmp/a.dat", content);
  const Status status = moveNoReplace(dir / "tmp/a.dat", dir / "snd/a.dat");
  ASSERT_TRUE(status.isOk()) << status.reason();
  EXPECT_EQ(allEntries(dir / "tmp"), std::vector<std::string>{});
  EXPECT_EQ(readPlain(dir / "snd/a.dat"), content);
}

TEST(MoveNoReplace, MissingSourceFailsAndCreatesNothing) {
  TempDir dir;
  const Status status = moveNoReplace(dir / "none.dat", dir / "to.dat");
  EXPECT_FALSE(status.isOk());
  // The error differs from `alreadyExists`, so a caller can tell a missing source from a taken
  // target.
  EXPECT_NE(status.code(), errc::alreadyExists);
  EXPECT_EQ(allEntries(dir.path()), std::vector<std::string>{});
}

TEST(ListDatFiles, GivesNameOrderAndOnlyVisibleDatNames) {
  TempDir dir;
  // Created in an order unlike the name order.
  const std::vector<std::string> created = {
      "20260102030405006002.dat",
      "nop.dat",
      ".LineStatus.dat.4242.tmp",  // a writer's temporary
      "20260102030405006000.dat",
      ".hidden.dat",
      "20251231235959999999.dat",
      "readme.txt",
      "x.dat.tmp",
      "x.datx",
      "dat",
      ".dat",
      "B.dat",
      "20260102030405006001_SND.dat",
      "a b.dat",
      "20260102030405006001.dat",
  };
  for (const auto& name : created) writePlain(dir / name, name);
  // Byte order puts digits before "B" before lowercase. "…001.dat" sorts before "…001_SND.dat"
  // because '.' is below '_'. Dropped are hidden names (".dat", ".hidden.dat" and the temporary),
  // "dat" with no dot, and names that only contain ".dat" without ending in it.
  const std::vector<std::string> expected = {
      "20251231235959999999.dat",
      "20260102030405006000.dat",
      "20260102030405006001.dat",
      "20260102030405006001_SND.dat",
      "20260102030405006002.dat",
      "B.dat",
      "a b.dat",
      "nop.dat",
  };
  EXPECT_EQ(listDatFiles(dir.path()), expected);
  // hasDatFile must agree with the listing being non-empty.
  EXPECT_TRUE(hasDatFile(dir.path()));
}

TEST(ListDatFiles, DirectoryWithoutDatNamesOrMissingListsNothing) {
  TempDir dir;
  EXPECT_EQ(listDatFiles(dir.path()), std::vector<std::string>{});
  EXPECT_FALSE(hasDatFile(dir.path()));
  // A hidden ".dat" name and a non-".dat" name still count as nothing.
  writePlain(dir / ".x.dat", "");
  writePlain(dir / "x.tmp", "");
  EXPECT_EQ(listDatFiles(dir.path()), std::vector<std::string>{});
  EXPECT_FALSE(hasDatFile(dir.path()));
  // A missing directory lists nothing rather than failing.
  EXPECT_EQ(listDatFiles(dir / "missing"), std::vector<std::string>{});
  EXPECT_FALSE(hasDatFile(dir / "missing"));
}

// Gives readable names in failure messages instead of raw enum values. "?" covers any value
// outside the four.
const char* outcomeName(OpenOutcome outcome) {
  switch (outcome) {
    case OpenOutcome::opened:
      return "opened";
    case OpenOutcome::busy:
      return "busy";
    case OpenOutcome::missing:
      return "missing";
    case OpenOutcome::unusable:
      return "unusable";
  }
  return "?";
}

TEST(ReadSpoolFile, TellsTheOutcomesApart) {
  struct Case {
    const char* what;
    // Every case leaves whatever it made under the name "x.dat" in a fresh directory.
    std::function<void(const TempDir&)> make;  // makes "x.dat"
    OpenOutcome expected;
    std::string content;
  };
  const Case cases[] = {
      {"regular file", [](const TempDir& d) { writePlain(d / "x.dat", "abc"); },
       OpenOutcome::opened, "abc"},
      {"empty file", [](const TempDir& d) { writePlain(d / "x.dat", ""); },
       OpenOutcome::opened, ""},
      {"missing", [](const TempDir&) {}, OpenOutcome::missing, ""},
      {"directory", [](const TempDir& d) { fs::create_directory(d / "x.dat"); },
       OpenOutcome::unusable, ""},
      // Opening a FIFO without a writer must neither block nor read.
      {"FIFO",
       [](const TempDir& d) {
         // mkfifo makes the FIFO. No process ever opens its write end, so a reader that waited for
         // a writer would hang the test.
         ASSERT_EQ(::mkfifo((d / "x.dat").c_str(), 0644), 0);
       },
       OpenOutcome::unusable, ""},
      {"symbolic link to a regular file",
       [](const TempDir& d) {
         writePlain(d / "target", "secret");
         // Readers do not follow links by default, so a link to a readable regular file is still
         // unusable and its content is not returned.
         fs::create_symlink(d / "target", d / "x.dat");
       },
       OpenOutcome::unusable, ""},
      {"dangling symbolic link",
       [](const TempDir& d) { fs::create_symlink(d / "nowhere", d / "x.dat"); },
       OpenOutcome::unusable, ""},
      {"symbolic link to a directory",
       [](const TempDir& d) {
         fs::create_directory(d / "sub");
         fs::create_symlink(d / "sub", d / "x.dat");
       },
       OpenOutcome::unusable, ""},
      {"socket",
       [](const TempDir& d) {
         // bind creates a socket node at the path. Closing the socket leaves that node in place.
         const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_GE(s, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         const std::string path = d / "x.dat";
         // sun_path has a fixed size, and a long $TMPDIR could make the path too long for it.
         ASSERT_LT(path.size(), sizeof address.sun_path);
         std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
         ASSERT_EQ(
             ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address),
             0);
         ::close(s);
       },
       OpenOutcome::unusable, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    c.make(dir);
    // All three readers must classify the same entry the same way.
    for (const auto& read :
         {readSpoolFile(dir / "x.dat", blockSize), readWholeFile(dir / "x.dat"),
          readFileRange(dir / "x.dat", 0, blockSize)}) {
      EXPECT_STREQ(outcomeName(read.outcome), outcomeName(c.expected));
      // The status is OK exactly when the file opened. For every other outcome it carries a
      // reason.
      EXPECT_EQ(read.status.isOk(), c.expected == OpenOutcome::opened)
          << read.status.reason();
      EXPECT_EQ(read.content, c.content);
      // These cases fail at the open, never during the read, so `readFailed` stays false
      // throughout.
      EXPECT_FALSE(read.readFailed);
    }
  }
}

TEST(ReadWholeFile, FollowsALinkOnlyWhenAskedTo) {
  TempDir dir;
  writePlain(dir / "target", "through the link");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  EXPECT_EQ(readWholeFile(dir / "link").outcome, OpenOutcome::unusable);
  // `Links::follow` is the only way to read through a link.
  const auto followed = readWholeFile(dir / "link", Links::follow);
  EXPECT_EQ(followed.outcome, OpenOutcome::opened);
  EXPECT_EQ(followed.content, "through the link");
}

TEST(ReadSpoolFile, FileUnderAnExclusiveLockIsBusyUntilReleased) {
  TempDir dir;
  writePlain(dir / "x.dat", "held");
  // flock works on a read-only descriptor, so the holder needs no write access to take the
  // exclusive lock.
  const int holder = ::open((dir / "x.dat").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  // While the exclusive lock is held, each reader returns busy with no content.
  for (const auto& read :
       {readSpoolFile(dir / "x.dat", blockSize), readWholeFile(dir / "x.dat"),
        readFileRange(dir / "x.dat", 0, 10)}) {
    EXPECT_STREQ(outcomeName(read.outcome), "busy");
    EXPECT_FALSE(read.status.isOk());
    EXPECT_EQ(read.content, "");
  }

  // Readers share: a shared lock held elsewhere does not keep one out.
  ASSERT_EQ(::flock(holder, LOCK_SH), 0);
  const auto shared = readSpoolFile(dir / "x.dat", blockSize);
  EXPECT_STREQ(outcomeName(shared.outcome), "opened");
  EXPECT_EQ(shared.content, "held");

  ASSERT_EQ(::flock(holder, LOCK_UN), 0);
  ::close(holder);
  const auto released = readSpoolFile(dir / "x.dat", blockSize);
  EXPECT_STREQ(outcomeName(released.outcome), "opened");
  EXPECT_EQ(released.content, "held");
}

TEST(ReadSpoolFile, FileWithoutReadPermissionIsUnusable) {
  // Root bypasses file permission checks, so the unreadable case cannot be made.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TempDir dir;
  writePlain(dir / "x.dat", "private");
  ASSERT_EQ(::chmod((dir / "x.dat").c_str(), 0), 0);
  const auto read = readSpoolFile(dir / "x.dat", blockSize);
  EXPECT_STREQ(outcomeName(read.outcome), "unusable");
  EXPECT_FALSE(read.status.isOk());
}

TEST(ReadSpoolFile, ReadsAtMostMaxBytes) {
  TempDir dir;
  const std::string content = pattern(blockSize + 100, 3);
  writePlain(dir / "x.dat", content);
  // Limits span zero, both sides of a block boundary, both sides of the file's end and far past
  // it. Any limit past the end yields the whole file; for example, blockSize + 101 gives blockSize
  // + 100 bytes.
  const std::size_t limits[] = {0,
                                1,
                                100,
                                blockSize - 1,
                                blockSize,
                                blockSize + 99,
                                blockSize + 100,
                                blockSize + 101,
                                8 * blockSize,
                                std::size_t{1} << 40};
  for (const std::size_t limit : limits) {
    SCOPED_TRACE(limit);
    const auto read = readSpoolFile(dir / "x.dat", limit);
    ASSERT_EQ(read.outcome, OpenOutcome::opened);
    EXPECT_FALSE(read.readFailed);
    // EXPECT_TRUE on == keeps a failure from printing thousands of binary bytes and prints only
    // the size.
    EXPECT_TRUE(read.content == content.substr(0, limit))
        << "read " << read.content.size() << " bytes";
  }
}

TEST(ReadWholeFile, ReadsFilesOfAnySizeWhole) {
  const std::size_t sizes[] = {
      0,       1, blockSize - 1, blockSize, blockSize + 1, 3 * blockSize + 17,
      1u << 20};
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    TempDir dir;
    const std::string content = pattern(size, static_cast<unsigned>(size));
    writePlain(dir / "items.txt", content);
    const auto read = readWholeFile(dir / "items.txt");
    ASSERT_EQ(read.outcome, OpenOutcome::opened);
    EXPECT_FALSE(read.readFailed);
    EXPECT_EQ(read.content.size(), size);
    EXPECT_TRUE(read.content == content);
  }
}

TEST(ReadFileRange, ReadsFromTheOffsetAndFewerAtTheEnd) {
  TempDir dir;
  writePlain(dir / "x.dat", "0123456789");
  struct Case {
    std::uint64_t offset;
    std::size_t length;
    const char* expected;
  };
  // A range that runs past the end is cut short, so {8, 4} gives "89". An offset at or past the
  // end gives empty content and no error, even at 2^40.
  const Case cases[] = {
      {0, 4, "0123"},
      {3, 4, "3456"},
      {0, 10, "0123456789"},
      {8, 4, "89"},
      {9, 1, "9"},
      {10, 4, ""},
      {11, 4, ""},
      {0, 0, ""},
      {5, 0, ""},
      {std::uint64_t{1} << 40, 4, ""},
      {3, blockSize, "3456789"},
      {3, std::size_t{1} << 40, "3456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    const auto read = readFileRange(dir / "x.dat", c.offset, c.length);
    ASSERT_EQ(read.outcome, OpenOutcome::opened);
    EXPECT_FALSE(read.readFailed) << read.status.reason();
    EXPECT_EQ(read.content, c.expected);
  }
}

TEST(ReadFileRange, ReadsAcrossBlocksOfALargeFile) {
  TempDir dir;
  const std::string content = pattern(3 * blockSize, 5);
  writePlain(dir / "x.dat", content);
  // The range starts 10 bytes before the end of the first block and ends 10 bytes before the end
  // of the second, so the read crosses a block boundary.
  const auto read = readFileRange(dir / "x.dat", blockSize - 10, blockSize);
  ASSERT_EQ(read.outcome, OpenOutcome::opened);
  EXPECT_TRUE(read.content == content.substr(blockSize - 10, blockSize));
}

TEST(MakeDirectory, CreatesOrAcceptsAnExistingDirectory) {
  TempDir dir;
  const std::string path = dir / "My snd";
  ASSERT_TRUE(makeDirectory(path).isOk());
  EXPECT_TRUE(fs::is_directory(path));
  writePlain(path + "/keep.dat", "kept");
  // Making an existing directory again succeeds and leaves its content as it was.
  const Status again = makeDirectory(path);
  EXPECT_TRUE(again.isOk()) << again.reason();
  EXPECT_EQ(readPlain(path + "/keep.dat"), "kept");

  // Parents are not created: the call fails and "missing" does not appear.
  const Status orphan = makeDirectory(dir / "missing/snd");
  EXPECT_FALSE(orphan.isOk());
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(EnsureDirectory, CreatesOrAcceptsOnlyADirectoryOfItsOwn) {
  TempDir dir;
  fs::create_directory(dir / "elsewhere");
  fs::create_directory(dir / "existing");
  fs::create_directory_symlink(dir / "elsewhere", dir / "linked");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  writePlain(dir / "plain", "x");
  const struct {
    const char* name;
    // Compared with `Status::code()`, which holds errno values here and 0 for success.
    int code;  // 0: accepted
  } cases[] = {
      {"missing", 0},        {"existing", 0},    {"linked", ENOTDIR},
      {"dangling", ENOTDIR}, {"plain", ENOTDIR}, {"missing parent/snd", ENOENT},
  };
  for (const auto& c : cases) {
    const Status status = ensureDirectory(dir / c.name);
    EXPECT_EQ(status.code(), c.code) << c.name << ": " << status.reason();
    if (c.code == 0) {
      // symlink_status checks the entry itself, so a link to a directory does not pass as a
      // directory.
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir / c.name)));
    }
  }
  // Nothing was created through the links.
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(StageLockedFile, WritesANewFileAndNeverATakenNameOrALink) {
  TempDir dir;
  // The first staging creates the file.
  EXPECT_TRUE(stageLockedFile(dir / ".new.tmp", "content").isOk());
  EXPECT_EQ(readPlain(dir / ".new.tmp"), "content");

  writePlain(dir / "victim", "precious");
  fs::create_symlink(dir / "victim", dir / ".link.tmp");
  // Both an existing file and a link are taken names. Staging fails at the open with
  // `alreadyExists` and writes through neither.
  for (const char* name : {".new.tmp", ".link.tmp"}) {
    const auto result = stageLockedFile(dir / name, "other");
    EXPECT_EQ(result.stage, PublishStage::open) << name;
    EXPECT_EQ(result.status.code(), errc::alreadyExists) << name;
  }
  EXPECT_EQ(readPlain(dir / ".new.tmp"), "content");
  EXPECT_EQ(readPlain(dir / "victim"), "precious");
}

TEST(RemoveAbandonedFiles, TakesOnlyOldUnlockedFilesOfTheGivenPattern) {
  TempDir dir;
  // Sets access and modification times 60 seconds back. AT_SYMLINK_NOFOLLOW ages the link itself,
  // not the file it points to.
  const auto age = [&](const std::string& name) {
    const std::time_t then = std::time(nullptr) - 60;
    const timespec times[2] = {{then, 0}, {then, 0}};
    ::utimensat(AT_FDCWD, (dir / name).c_str(), times, AT_SYMLINK_NOFOLLOW);
  };
  // ".w.3.tmp" is never aged, so it stays fresh and is kept.
  for (const char* name :
       {".w.1.tmp", ".w.2.tmp", ".w.3.tmp", ".x.1.tmp", "w.1.dat"}) {
    writePlain(dir / name, "partial");
  }
  fs::create_directory(dir / ".w.dir.tmp");
  fs::create_symlink(dir / "w.1.dat", dir / ".w.link.tmp");
  for (const char* name : {".w.1.tmp", ".w.2.tmp", ".x.1.tmp", "w.1.dat",
                           ".w.dir.tmp", ".w.link.tmp"}) {
    age(name);
  }
  // The lock on ".w.2.tmp" marks a writer still at work, so that file survives although it is old.
  const int held = ::open((dir / ".w.2.tmp").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  // Only ".w.1.tmp" matches the prefix and suffix, is an old regular file and is unlocked. The
  // wrong prefix, the non-temporary, the directory and the link all stay.
  removeAbandonedFiles(dir.path(), ".w.", ".tmp", 5);
  ::close(held);
  EXPECT_EQ(allEntries(dir.path()),
            (std::vector<std::string>{".w.2.tmp", ".w.3.tmp", ".w.dir.tmp",
                                      ".w.link.tmp", ".x.1.tmp", "w.1.dat"}));
}

// A process that holds `path` open with `flags` until it is killed; the
// constructor returns once the file is open.
class OpenHolder {
 public:
  OpenHolder(const std::string& path, int flags,
             std::optional<uid_t> user = std::nullopt) {
    // The parent blocks on this pipe until the child writes one byte, so the file is open once the
    // constructor returns. If the child exits first, the read sees end of file and the test fails.
    int ready[2];
    if (::pipe(ready) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      // The group is changed first, because once the user ID has been dropped the process can no
      // longer change its groups.
      if (user && (::setresgid(*user, *user, *user) != 0 ||
                   ::setresuid(*user, *user, *user) != 0)) {
        ::_exit(1);
      }
      // A process that changed its user is kept from being looked at
      // until it says otherwise; a program started as that user is not.
      if (user) ::prctl(PR_SET_DUMPABLE, 1);
      const int fd = ::open(path.c_str(), flags);
      if (fd < 0) ::_exit(1);
      // A holder that opened for writing writes two bytes, so the file really has been written to.
      if ((flags & O_ACCMODE) != O_RDONLY) {
        [[maybe_unused]] auto n = ::write(fd, "AB", 2);
      }
      [[maybe_unused]] auto n = ::write(ready[1], "r", 1);
      // The child waits here until `stop` kills it.
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    if (::read(ready[0], &byte, 1) != 1) ADD_FAILURE() << "holder failed";
    ::close(ready[0]);
  }
  ~OpenHolder() { stop(); }
  // Kills the holder, as a writer that dies: its files are closed.
  void stop() {
    // A PID of -1 means the fork never happened or the holder was already stopped, so calling
    // `stop` twice does nothing.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// A file written in place is whole when its writer lets go of it, however
// long the writer pauses: whoever holds it open for writing is looked at,
// not how long it has been quiet.
TEST(WritersOf, TellsAFileStillOpenForWritingFromAWholeOne) {
  TempDir dir;
  writePlain(dir / "x.dat", "");
  const std::string path = dir / "x.dat";
  // With nobody holding the file open there is no writer.
  EXPECT_EQ(writersOf(dir.path(), "x.dat"), WriterPresence::none);
  {
    const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(writersOf(dir.path(), "x.dat"), WriterPresence::none)
        << "a reader is no writer";
    ::close(reader);
  }
  for (const int flags : {O_WRONLY, O_RDWR, O_WRONLY | O_APPEND}) {
    const int own = ::open(path.c_str(), flags | O_CLOEXEC);
    // A write descriptor held by this process counts as well.
    EXPECT_EQ(writersOf(dir.path(), "x.dat"), WriterPresence::present)
        << "this process, flags " << flags;
    ::close(own);
    OpenHolder other(path, flags);
    EXPECT_EQ(writersOf(dir.path(), "x.dat"), WriterPresence::present)
        << "another process, flags " << flags;
    // A writer that dies lets go of its file with its process.
    other.stop();
    EXPECT_EQ(writersOf(dir.path(), "x.dat"), WriterPresence::none)
        << "flags " << flags;
  }
  // A file linked in was written under another name and is whole at once.
  writePlain(dir / "staged", "whole");
  ASSERT_EQ(::link((dir / "staged").c_str(), (dir / "l.dat").c_str()), 0);
  // The hard link's inode was written and closed under "staged", so no writer holds it.
  EXPECT_EQ(writersOf(dir.path(), "l.dat"), WriterPresence::none);
  // Anything else is left to the read.
  fs::create_symlink(path, dir / "s.dat");
  fs::create_directory(dir / "d.dat");
  // A link, a directory and a missing name all give `none`; the later read decides about them.
  for (const char* name : {"s.dat", "d.dat", "none.dat"}) {
    EXPECT_EQ(writersOf(dir.path(), name), WriterPresence::none) << name;
  }
}

// Where no lease can be had (a file of another user), the open descriptors
// of the processes it may look at decide; a writer it may not look at that
// runs as the file's owner leaves the answer unknown.
TEST(WritersOf, WithoutALeaseLooksThroughTheProcesses) {
  // Changing users needs root, as do the holder and the lookup below.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  constexpr uid_t writer = 65534;
  TempDir dir;
  // Open permissions so that the non-root processes can enter the directory and open the file for
  // writing.
  fs::permissions(dir.path(), fs::perms::all);
  writePlain(dir / "x.dat", "");
  fs::permissions(dir / "x.dat", fs::perms::all);
  // What a process of the writer's user, not the file's owner, finds.
  const auto lookAs = [&](uid_t user) {
    // The child switches to `user` and reports the `WriterPresence` it found as its exit status.
    // -1 means it did not exit normally.
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setresgid(user, user, user) != 0 ||
          ::setresuid(user, user, user) != 0) {
        ::_exit(9);
      }
      ::_exit(static_cast<int>(writersOf(dir.path(), "x.dat")));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  {
    OpenHolder holder(dir / "x.dat", O_WRONLY, writer);
    // While the holder runs as the same user, the lookup can inspect it and finds the writer.
    EXPECT_EQ(lookAs(writer), static_cast<int>(WriterPresence::present));
  }
  // The owner (root) runs processes this user may not look at.
  EXPECT_EQ(lookAs(writer), static_cast<int>(WriterPresence::unknown));
}

// The descriptors this process holds now.
std::size_t openDescriptors() {
  // Counts the entries of /proc/self/fd, which needs Linux.
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       fs::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// A directory left behind by a killed writer (named like its temporary)
// can be a tree of any depth. Its removal walks it without recursion, so
// that the thread's stack never overflows, and with a bounded number of
// descriptors, whatever the depth.
TEST(BackgroundRemoval, RemovesATreeOfAnyDepthWithFewDescriptors) {
  // The tree is 19001 levels deep. Its full path has at least 38000 bytes of "d/" alone, beyond
  // what a single path may name on Linux, so both building and removing it must go level by level.
  constexpr int depth = 19000;
  // In memory where it can be: a disk may take milliseconds per directory.
  TempDir dir(fs::is_directory("/dev/shm") ? "/dev/shm" : "");
  fs::create_directory(dir / "rcv");
  fs::create_directory(dir / ".rcv.old.1.0");
  const std::string top = ".x.dat.999999999.1.tmp";
  // Each level is created and opened relative to the descriptor of the level above, and the old
  // descriptor is closed. This keeps only one descriptor open and never forms the long path.
  int fd = ::open((dir / ".rcv.old.1.0").c_str(),
                  O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int level = 0; level <= depth; ++level) {
    const std::string name = level == 0 ? top : "d";
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0) << level;
    const int next =
        ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0) << level;
    ::close(fd);
    fd = next;
    // Every thousandth level, 20 in all, gets a file and a link named "up" that points to "rcv".
    // Following one of these links during removal would delete "kept.dat".
    if (level % 1000 == 0) {
      // Some files and a link on the way, which is removed, not followed.
      const int file =
          ::openat(fd, "f.dat", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(file, 0);
      ::close(file);
      ASSERT_EQ(::symlinkat((dir / "rcv").c_str(), fd, "up"), 0);
    }
  }
  ::close(fd);
  writePlain(dir / "rcv/kept.dat", "kept");

  // Far fewer descriptors than levels.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  rlimit bounded = limit;
  // Only 40 more descriptors than are open now, far fewer than the 19001 levels.
  bounded.rlim_cur = openDescriptors() + 40;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &bounded), 0);
  {
    BackgroundRemoval removal({{dir / ".rcv.old.1.0", dir / "rcv"}});
    // wait blocks until the removal is done. The braces end the object before the limit is
    // restored.
    removal.wait();
  }
  // The limit is restored before the checks, so the file system calls that follow are not
  // constrained by it.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_FALSE(fs::exists(dir / ".rcv.old.1.0"));
  // Nothing was followed through the links.
  EXPECT_EQ(allEntries(dir / "rcv"), std::vector<std::string>{"kept.dat"});
  EXPECT_EQ(readPlain(dir / "rcv/kept.dat"), "kept");
}

TEST(RemoveFile, RemovesAndReportsAMissingName) {
  TempDir dir;
  writePlain(dir / "x.dat", "x");
  EXPECT_TRUE(removeFile(dir / "x.dat").isOk());
  EXPECT_FALSE(fs::exists(dir / "x.dat"));
  // A second removal of the same name reports failure.
  EXPECT_FALSE(removeFile(dir / "x.dat").isOk());
}

TEST(RegularFileSize, OnlyForRegularFilesReachedWithoutLinks) {
  TempDir dir;
  writePlain(dir / "a.dat", "12345");
  writePlain(dir / "e.dat", "");
  fs::create_directory(dir / "d.dat");
  fs::create_symlink(dir / "a.dat", dir / "l.dat");
  EXPECT_EQ(regularFileSize(dir.path(), "a.dat"), 5u);
  // An empty file gives a size of 0, which is distinct from the `nullopt` given to non-regular,
  // linked or missing entries.
  EXPECT_EQ(regularFileSize(dir.path(), "e.dat"), 0u);
  EXPECT_EQ(regularFileSize(dir.path(), "d.dat"), std::nullopt);
  EXPECT_EQ(regularFileSize(dir.path(), "l.dat"), std::nullopt);
  EXPECT_EQ(regularFileSize(dir.path(), "none.dat"), std::nullopt);
}

// The broken-down local time of a clock_gettime reading, as a comparable
// tuple.
auto localFields(const timespec& t) {
  tm local{};
  localtime_r(&t.tv_sec, &local);
  // Milliseconds are truncated, so 999999999 ns gives 999. The tuple compares lexicographically,
  // year first.
  return std::make_tuple(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                         local.tm_hour, local.tm_min, local.tm_sec,
                         static_cast<int>(t.tv_nsec / 1000000));
}

TEST(ReadWallClock, GivesSaneFieldsOfTheCurrentLocalTime) {
  timespec before{};
  timespec after{};
  clock_gettime(CLOCK_REALTIME, &before);
  const WallClock now = readWallClock();
  clock_gettime(CLOCK_REALTIME, &after);

  EXPECT_GE(now.year, 2000);
  EXPECT_LE(now.year, 9999);
  EXPECT_GE(now.month, 1);
  EXPECT_LE(now.month, 12);
  EXPECT_GE(now.day, 1);
  EXPECT_LE(now.day, 31);
  EXPECT_GE(now.hour, 0);
  EXPECT_LE(now.hour, 23);
  EXPECT_GE(now.minute, 0);
  EXPECT_LE(now.minute, 59);
  EXPECT_GE(now.second, 0);
  // Second 60 is allowed, the leap second that struct tm can hold.
  EXPECT_LE(now.second, 60);
  EXPECT_GE(now.millisecond, 0);
  EXPECT_LE(now.millisecond, 999);

  const auto reading = std::make_tuple(now.year, now.month, now.day, now.hour,
                                       now.minute, now.second, now.millisecond);
  // The reading must lie between the local times taken just before and just after it.
  EXPECT_LE(localFields(before), reading);
  EXPECT_LE(reading, localFields(after));
}

TEST(ReadWallClock, NamesOfSuccessiveReadingsAscend) {
  // With a stepping counter every name is greater than the one before.
  std::string previous;
  for (std::uint64_t counter = 0; counter < 1000; ++counter) {
    // With the counter stepping, each name is strictly greater than the one before; the first is
    // compared with an empty string.
    const std::string name = spoolFileName("/snd", counter);
    EXPECT_LT(previous, name) << "counter " << counter;
    previous = name;
  }

  // With one counter value, stamps never go back, also across the turn of a
  // second, where a reading of milliseconds apart from the seconds could.
  const std::string first = spoolStamp(readWallClock(), 0);
  std::string last = first;
  int secondTurns = 0;
  // Reads until the seconds part has changed twice, giving up after 50 million readings.
  for (long i = 0; i < 50'000'000 && secondTurns < 2; ++i) {
    const std::string stamp = spoolStamp(readWallClock(), 0);
    ASSERT_LE(last, stamp) << "after " << i << " readings";
    // The first 14 characters compared here are the part of the stamp up to the seconds; a change
    // there marks a new second.
    if (stamp.compare(0, 14, last, 0, 14) != 0) ++secondTurns;
    last = stamp;
  }
  EXPECT_EQ(secondTurns, 2) << "the clock did not advance";
}

// Content that names itself: a fixed-size header of index, generation and
// size, then bytes that follow from the three. A reader can tell whether
// what it got is a whole file.
constexpr std::size_t headerSize = 32;

std::string selfDescribing(unsigned index, unsigned generation,
                           std::size_t size) {
  // Content is never shorter than its own header.
  size = std::max(size, headerSize);
  char header[64];
  // "%08u %08u %013zu\n" is exactly 8+1+8+1+13+1 = 32 bytes, which is `headerSize`. snprintf also
  // writes a terminating zero, which is not copied. For example, (5, 1, 100) gives the header
  // "00000005 00000001 0000000000100\n" followed by 68 bytes from seed 5001.
  std::snprintf(header, sizeof header, "%08u %08u %013zu\n", index, generation,
                size);
  return std::string(header, headerSize) +
         pattern(size - headerSize, index * 1000 + generation);
}

// Empty when `content` is whole, else what is wrong with it.
std::string checkWhole(const std::string& content) {
  // Checks, in order: a header exists, the header parses, the size matches, and the bytes
  // regenerate identically. Any failure is named.
  if (content.size() < headerSize) {
    return "short: " + std::to_string(content.size()) + " bytes";
  }
  unsigned index = 0;
  unsigned generation = 0;
  std::size_t size = 0;
  if (std::sscanf(content.c_str(), "%8u %8u %13zu", &index, &generation,
                  &size) != 3) {
    return "no header";
  }
  if (size != content.size()) {
    return "size " + std::to_string(content.size()) + " instead of " +
           std::to_string(size);
  }
  // Regenerating from the header catches bytes from another file or generation, even at the right
  // size.
  if (content != selfDescribing(index, generation, size)) return "corrupt";
  return {};
}

std::size_t sizeFor(unsigned index) {
  // Sizes range from `headerSize` to `headerSize` + 2·`blockSize` − 1, so they fall below, at and
  // above one block. Index 0 gives exactly 32.
  return headerSize + (index * 7919u) % (2 * blockSize);
}

TEST(ConcurrentPublish, ReaderNeverSeesAPartialFile) {
  TempDir dir;
  constexpr unsigned fileCount = 300;
  // The writer waits for one full reader pass before it writes anything.
  std::atomic<bool> readerStarted{false};
  std::atomic<bool> writerDone{false};
  std::vector<std::string> faults;
  // `faults` and `reads` are touched only by the reader thread until join, which orders those
  // writes before the checks below.
  std::size_t reads = 0;

  std::thread reader([&] {
    auto pass = [&] {
      for (const auto& name : listDatFiles(dir.path())) {
        const auto read = readSpoolFile(dir / name, 4 * blockSize);
        ++reads;
        // A rename replaces a name atomically: a listed name is never
        // missing, and nobody here holds a lock.
        if (read.outcome != OpenOutcome::opened || read.readFailed) {
          faults.push_back(name + ": " + outcomeName(read.outcome) + " " +
                           read.status.reason());
          continue;
        }
        if (auto fault = checkWhole(read.content); !fault.empty()) {
          faults.push_back(name + ": " + fault);
        }
      }
    };
    pass();
    readerStarted = true;
    while (!writerDone) pass();
    pass();
  });

  while (!readerStarted) std::this_thread::yield();
  std::vector<std::string> writeFaults;
  auto nameOf = [](unsigned index) {
    char name[32];
    std::snprintf(name, sizeof name, "%06u.dat", index);
    return std::string(name);
  };
  // New names first, then every third name again with new content.
  for (unsigned i = 0; i < fileCount; ++i) {
    const auto result = publishFile(
        dir / nameOf(i), selfDescribing(i, 0, sizeFor(i)), Replace::never);
    if (!result.isOk()) writeFaults.push_back(result.status.reason());
  }
  for (unsigned i = 0; i < fileCount; i += 3) {
    // Each third file is replaced by generation 1 with the size of the next index, so the old and
    // new content differ in length.
    const auto result =
        publishFile(dir / nameOf(i), selfDescribing(i, 1, sizeFor(i + 1)),
                    Replace::allowed);
    if (!result.isOk()) writeFaults.push_back(result.status.reason());
  }
  writerDone = true;
  reader.join();

  EXPECT_EQ(writeFaults, std::vector<std::string>{});
  EXPECT_EQ(faults, std::vector<std::string>{});
  // The last pass alone reads all 300 files.
  EXPECT_GE(reads, std::size_t{fileCount});
  const auto names = listDatFiles(dir.path());
  ASSERT_EQ(names.size(), fileCount);
  // Listing and raw entries must match, so no temporary is left.
  EXPECT_EQ(allEntries(dir.path()), names) << "a temporary was left";
  for (unsigned i = 0; i < fileCount; ++i) {
    // For example, file 3 must hold generation 1 at size sizeFor(4), while file 4 keeps generation
    // 0 at sizeFor(4).
    EXPECT_TRUE(
        readPlain(dir / nameOf(i)) ==
        selfDescribing(i, i % 3 == 0 ? 1 : 0, sizeFor(i % 3 == 0 ? i + 1 : i)))
        << nameOf(i);
  }
}

TEST(ConcurrentPublish, TwoThreadsPublishingOneNameEachPublishWhole) {
  // Two writers of one process replace the same name over and over; every
  // publication succeeds and the name always holds one writer's whole file.
  TempDir dir;
  const std::string path = dir / "LineStatus.dat";
  constexpr int rounds = 200;
  // Each writer decrements this when done; the main thread keeps reading until both have finished.
  std::atomic<int> running{2};
  // Each writer has its own vector, so the threads never share one.
  std::vector<std::string> faults[2];
  auto writer = [&](int which) {
    for (int round = 0; round < rounds; ++round) {
      const auto result = publishFile(
          path,
          selfDescribing(
              static_cast<unsigned>(which), static_cast<unsigned>(round),
              blockSize + static_cast<std::size_t>(which * 1000 + round)),
          Replace::allowed);
      if (!result.isOk()) {
        faults[which].push_back("publish: " + result.status.reason());
      }
    }
    --running;
  };
  std::thread first(writer, 0);
  std::thread second(writer, 1);
  std::vector<std::string> readFaults;
  while (running > 0) {
    const auto read = readSpoolFile(path, 4 * blockSize);
    // The name may not exist before the first publication; any other outcome is checked for
    // wholeness.
    if (read.outcome == OpenOutcome::missing) continue;  // not yet written
    if (auto fault = checkWhole(read.content); !fault.empty()) {
      readFaults.push_back(fault);
    }
  }
  first.join();
  second.join();
  EXPECT_EQ(faults[0], std::vector<std::string>{});
  EXPECT_EQ(faults[1], std::vector<std::string>{});
  EXPECT_EQ(readFaults, std::vector<std::string>{});
  EXPECT_EQ(checkWhole(readPlain(path)), "");
  // After both writers finish, no temporary of either one remains.
  EXPECT_EQ(allEntries(dir.path()), std::vector<std::string>{"LineStatus.dat"});
}

#ifdef __linux__
TEST(DirectoryWatch, ForEntriesReportsNamesButNotWrites) {
  TempDir parent;
  // A watch also watches the directory's parent, for a new directory of
  // its name: a parent of its own keeps what other programs create in the
  // system's temporary directory from waking the waits below.
  const std::string watched = parent.path() + "/watched";
  ASSERT_TRUE(fs::create_directory(watched));
  Status status;
  // The full watch reports writes too. The entries watch below reports only changes to names,
  // including removals.
  const auto full = DirectoryWatch::create(watched, status);
  ASSERT_TRUE(full) << status.reason();
  const auto entries = DirectoryWatch::createForEntries(
      watched, status, WatchRemovals::reported);
  ASSERT_TRUE(entries) << status.reason();
  // Drains a watch's pending events into (kind, name) pairs.
  auto kinds = [](DirectoryWatch& watch) {
    std::vector<std::pair<DirectoryEventKind, std::string>> seen;
    for (auto& event : watch.takeEvents()) {
      seen.emplace_back(event.kind, std::move(event.name));
    }
    return seen;
  };
  using K = DirectoryEventKind;
  // Written in place, renamed in, removed.
  const std::string staged = watched + "/.staged";
  {
    // Each stream is a temporary that closes at the end of its statement, before the move.
    std::ofstream(watched + "/written.dat") << "bytes";
    std::ofstream(staged) << "bytes";
  }
  // A rename within the directory appears to the entries watch as a removal of the old name
  // followed by an arrival of the new one.
  ASSERT_TRUE(moveNoReplace(staged, watched + "/moved.dat").isOk());
  ASSERT_TRUE(removeFile(watched + "/written.dat").isOk());
  ASSERT_TRUE(entries->wait(1000));
  const decltype(kinds(*entries)) expected = {{K::created, "written.dat"},
                                              {K::created, ".staged"},
                                              {K::removed, ".staged"},
                                              {K::arrived, "moved.dat"},
                                              {K::removed, "written.dat"}};
  // Events arrive in the order the operations happened.
  EXPECT_EQ(kinds(*entries), expected);
  // The full watch sees the writes as well.
  const auto all = kinds(*full);
  EXPECT_NE(std::find(all.begin(), all.end(),
                      std::pair<K, std::string>{K::modified, "written.dat"}),
            all.end());
  EXPECT_NE(std::find(all.begin(), all.end(),
                      std::pair<K, std::string>{K::closed, "written.dat"}),
            all.end());
  // A write to an existing entry wakes only the full watch.
  { std::ofstream(watched + "/moved.dat", std::ios::app) << "more"; }
  // The append wakes the full watch.
  EXPECT_TRUE(full->wait(1000));
  // The entries watch stays quiet, because no name changed.
  EXPECT_FALSE(entries->wait(100));
}
#endif

}  // namespace
}  // namespace lorvane::platform
