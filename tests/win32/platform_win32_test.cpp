// The Win32 backend under Wine: what the spool files rely on (share modes,
// the no-replace move, listings, renames that meet a reader), the system's
// texts, the paths, and the server's identity by its window title.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/status.h"
#include "spool/layout.h"
#include "tests/support/harness.h"

namespace lorvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets its own temporary directory, removed afterwards with any error ignored so that a
// failed removal cannot fail the test.
class Win32Files : public ::testing::Test {
 protected:
  void SetUp() override { root = makeTempDirectory("lorvane-win32"); }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  // Names are joined with a backslash, the Windows separator.
  std::string path(const std::string& name) const { return root + "\\" + name; }

  std::string root;
};

// A reader's handle: shared reading, as a second receiver holds a file.
HANDLE openShared(const std::string& path) {
  // The handle shares reading only, so any later open that asks for write or delete access fails
  // while it is held.
  return ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST_F(Win32Files, AFileItsWriterHoldsIsBusyAndSharedReadersBothRead) {
  writeFile(path("a.dat"), "abc");
  {
    // The writer is held only within this block, and the busy outcome is checked before its handle
    // closes.
    auto writer = holdExclusively(path("a.dat"));
    const auto held = platform::readSpoolFile(path("a.dat"), 100);
    EXPECT_EQ(held.outcome, platform::OpenOutcome::busy);
  }
  HANDLE other = openShared(path("a.dat"));
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  // This open succeeds while a handle that shares only reading is held. The test therefore
  // requires the reader to ask for read access alone and to share reading itself.
  const auto shared = platform::readSpoolFile(path("a.dat"), 100);
  ::CloseHandle(other);
  EXPECT_EQ(shared.outcome, platform::OpenOutcome::opened);
  EXPECT_EQ(shared.content, "abc");
}

// A directory named like a spool file counts as unusable; a name that does not exist counts as
// missing.
TEST_F(Win32Files, ReadersRefuseDirectoriesAndMissingNamesAreMissing) {
  fs::create_directory(path("d.dat"));
  EXPECT_EQ(platform::readSpoolFile(path("d.dat"), 10).outcome,
            platform::OpenOutcome::unusable);
  EXPECT_EQ(platform::readSpoolFile(path("gone.dat"), 10).outcome,
            platform::OpenOutcome::missing);
}

TEST_F(Win32Files, TheMoveNeverReplaces) {
  writeFile(path("from"), "new");
  writeFile(path("to.dat"), "old");
  const auto status = platform::moveNoReplace(path("from"), path("to.dat"));
  EXPECT_EQ(status.code(), platform::errc::alreadyExists);
  EXPECT_EQ(readFile(path("from")), "new");
  EXPECT_EQ(readFile(path("to.dat")), "old");
  // Publishing onto an existing name with Replace::never fails at its commit stage with the same
  // code. The old content stays, and only from and to.dat may remain in the directory.
  const auto published =
      platform::publishFile(path("to.dat"), "other", platform::Replace::never);
  EXPECT_EQ(published.stage, platform::PublishStage::commit);
  EXPECT_EQ(published.status.code(), platform::errc::alreadyExists);
  EXPECT_EQ(readFile(path("to.dat")), "old");
  // Nothing of the failed publication stays behind.
  EXPECT_EQ(
      std::distance(fs::directory_iterator(root), fs::directory_iterator()), 2);
}

TEST_F(Win32Files, ListingsTakeTheWholeDatEndingInNameOrder) {
  // Only regular files whose name ends in .dat, matched without case, are listed, sorted by bytes:
  // digits sort before letters, so the stamp name comes first. x.data, dat, e.dat.tmp, .hidden.dat
  // and the directory dir.dat are left out.
  for (const char* name : {"b.dat", "a.dat", "x.data", ".hidden.dat", "c.DAT",
                           "20260102030405006007.dat", "dat", "e.dat.tmp"}) {
    writeFile(path(name), "x");
  }
  fs::create_directory(path("dir.dat"));
  EXPECT_EQ(platform::listDatFiles(root),
            (std::vector<std::string>{"20260102030405006007.dat", "a.dat",
                                      "b.dat", "c.DAT"}));
  EXPECT_TRUE(platform::hasDatFile(root));
  EXPECT_FALSE(platform::hasDatFile(path("dir.dat")));
  const platform::DirectoryHandle directory(root);
  ASSERT_TRUE(directory.isOpen());
  EXPECT_EQ(directory.listDatFiles().size(), 4u);
  // A size is given only for a regular file; a directory gives none.
  EXPECT_EQ(directory.regularFileSize("a.dat"), 1u);
  EXPECT_EQ(directory.regularFileSize("dir.dat"), std::nullopt);
  EXPECT_EQ(directory.readFileRange("b.dat", 0, 10).content, "x");
}

TEST_F(Win32Files, APublicationThatMeetsAReaderWaitsForIt) {
  writeFile(path("LineStatus.dat"), "0,0,0,0");
  // The reader shares reading only, so replacing the file fails while it is open. publishFile must
  // keep trying until the reader closes after 100 ms, and then succeed.
  HANDLE reader = openShared(path("LineStatus.dat"));
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  std::thread release([reader] {
    std::this_thread::sleep_for(100ms);
    ::CloseHandle(reader);
  });
  const auto result = platform::publishFile(path("LineStatus.dat"), "1,1,0,0",
                                            platform::Replace::allowed);
  // The thread is joined first, since a joinable std::thread destroyed at the end of scope would
  // end the program.
  release.join();
  EXPECT_TRUE(result.isOk()) << result.status.reason();
  EXPECT_EQ(readFile(path("LineStatus.dat")), "1,1,0,0");
}

TEST(Win32Status, ReasonsAreTheSystemsTextsOnOneLine) {
  for (const int code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED,
                         ERROR_SHARING_VIOLATION, ERROR_ALREADY_EXISTS}) {
    // System message texts end with a line break. The reason must be non-empty and carry no CR or
    // LF, and Status::fromCode must give the same text.
    const std::string reason = platform::systemReason(code);
    SCOPED_TRACE(reason);
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(reason.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(platform::Status::fromCode(code).reason(), reason);
  }
}

TEST(Win32Paths, DrivesBackslashesAndTheExeEnding) {
  EXPECT_EQ(directoryOf("D:\\Tools\\Lorvane.exe"), "D:\\Tools");
  // A file at the root of a drive gives just the drive, D:, so spool directories join to D:\snd.
  // The server title adds Lorvane.exe after a backslash.
  EXPECT_EQ(directoryOf("D:\\Lorvane.exe"), "D:");
  EXPECT_EQ(joinPath(directoryOf("D:\\Lorvane.exe"), sndDirName), "D:\\snd");
  EXPECT_EQ(serverTitle("D:\\My Tools"), "D:\\My_Tools\\Lorvane.exe");
  EXPECT_EQ(counterField("D:\\x\\rcv\\20260102030405006001.dat"), 1);
}

TEST(Win32Identity, TheTitleIsComparedExactly) {
  const std::string title = "Q:\\Some_Dir\\Lorvane.exe";
  // Before the window exists, no process claims the title.
  EXPECT_EQ(platform::findServerWindow(title), std::nullopt);
  HWND window = ::CreateWindowExW(0, L"STATIC", L"Q:\\Some_Dir\\Lorvane.exe",
                                  WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                  ::GetModuleHandleW(nullptr), nullptr);
  // Without a display no window can be made, so the test is skipped.
  if (window == nullptr) GTEST_SKIP() << "no display for a window";
  const auto found = platform::findServerWindow(title);
  // The system's lookup ignores case; the identity does not.
  const auto otherCase =
      platform::findServerWindow("q:\\some_dir\\lorvane.exe");
  const auto longer = platform::findServerWindow(title + "x");
  ::DestroyWindow(window);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, static_cast<int>(::GetCurrentProcessId()));
  EXPECT_EQ(otherCase, std::nullopt);
  EXPECT_EQ(longer, std::nullopt);
}

// One server per install directory: a second taker of the lock finds it
// held, a probe sees it held without taking it, and it is free again once
// its holder lets go. A directory in place of the lock file is refused.
TEST_F(Win32Files, TheInstanceLockIsHeldUntilItsOwnerLetsGo) {
  const std::string lockPath = path("Lorvane.lock");
  EXPECT_EQ(platform::probeLock(lockPath), platform::LockProbe::free);
  platform::InstanceLock::Outcome outcome{};
  platform::Status status;
  // tryAcquire returns an owning pointer, or null when the lock is not taken, and reports why
  // through outcome and status.
  auto first = platform::InstanceLock::tryAcquire(lockPath, outcome, status);
  ASSERT_NE(first, nullptr) << status.reason();
  EXPECT_EQ(outcome, platform::InstanceLock::Outcome::acquired);
  EXPECT_EQ(platform::probeLock(lockPath), platform::LockProbe::held);
  auto second = platform::InstanceLock::tryAcquire(lockPath, outcome, status);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(outcome, platform::InstanceLock::Outcome::heldElsewhere);
  // Resetting the owning pointer is what releases the lock.
  first.reset();
  EXPECT_EQ(platform::probeLock(lockPath), platform::LockProbe::free);
  second = platform::InstanceLock::tryAcquire(lockPath, outcome, status);
  EXPECT_NE(second, nullptr) << status.reason();

  fs::create_directory(path("dir.lock"));
  EXPECT_EQ(
      platform::InstanceLock::tryAcquire(path("dir.lock"), outcome, status),
      nullptr);
  EXPECT_EQ(outcome, platform::InstanceLock::Outcome::failed);
  EXPECT_EQ(platform::probeLock(path("dir.lock")),
            platform::LockProbe::refused);
}

TEST(Win32Process, ThisProcessExistsAndAnEndedOneDoesNot) {
  EXPECT_TRUE(
      platform::processExists(static_cast<int>(::GetCurrentProcessId())));
  EXPECT_FALSE(platform::processExists(0));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  wchar_t line[] = L"cmd.exe /c exit 0";
  if (!::CreateProcessW(nullptr, line, nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info)) {
    GTEST_SKIP() << "no cmd.exe to start";
  }
  ::WaitForSingleObject(info.hProcess, 30000);
  const int ended = static_cast<int>(info.dwProcessId);
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  EXPECT_FALSE(platform::processExists(ended));
  EXPECT_TRUE(platform::childHasEnded(ended));
}

// The start-up's clean-up: the spool directory moves aside whole, comes
// back empty, and what is no "*.dat" file goes back home.
TEST_F(Win32Files, MoveAsideEmptiesTheDirectoryAndKeepsWhatIsNoSpoolFile) {
  const std::string snd = path("snd");
  fs::create_directories(snd + "\\sub");
  writeFile(snd + "\\1.dat", "old");
  writeFile(snd + "\\notes.txt", "kept");
  // moveAside gives the path the old directory went to and leaves an empty directory in its place;
  // leftoversAside then finds exactly that path.
  const auto aside = platform::moveAside(snd);
  ASSERT_TRUE(aside.has_value());
  EXPECT_TRUE(fs::is_directory(snd));
  EXPECT_TRUE(fs::is_empty(snd));
  EXPECT_EQ(platform::leftoversAside(snd), std::vector<std::string>{*aside});
  // Only what is no .dat file returns: notes.txt and the sub directory come back, while 1.dat
  // stays aside.
  EXPECT_TRUE(platform::bringBackKept(*aside, snd, 100));
  {
    platform::BackgroundRemoval removal({{*aside, snd}});
    // The removal is waited for inside the block, so the aside directory is gone before the checks
    // below.
    removal.wait();
  }
  EXPECT_FALSE(fs::exists(*aside));
  EXPECT_EQ(readFile(snd + "\\notes.txt"), "kept");
  EXPECT_TRUE(fs::is_directory(snd + "\\sub"));
  EXPECT_FALSE(fs::exists(snd + "\\1.dat"));
}

}  // namespace
}  // namespace lorvane::test
