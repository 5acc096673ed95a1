// The dispatcher, the port channel and the writers over a fake port.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/clock.h"
#include "receiver/receiver.h"
#include "server/error_report.h"
#include "spool/layout.h"
#include "tests/server/server_fixture.h"
#include "tests/support/harness.h"

namespace lorvane::test {
namespace {

namespace fs = std::filesystem;

using platform::ControlLine;
using platform::Status;

// The system's own text for a code, as the server reports it.
std::string reason(int code) { return platform::systemReason(code); }

class Dispatcher : public ServerFixture {};

TEST_F(Dispatcher, OpenConfiguresThePortAndPublishesTheLineState) {
  driver.setModem(platform::modemCts | platform::modemDsr);
  open("COM3", "19200,7,2,2,1");
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(driver.openedNames(), std::vector<std::string>{"COM3"});
  const auto s = driver.lastSettings();
  EXPECT_EQ(s.baudRate, 19200);
  EXPECT_EQ(s.dataBits, platform::DataBits::seven);
  EXPECT_EQ(s.stopBits, platform::StopBits::two);
  EXPECT_EQ(s.parity, platform::Parity::even);
  EXPECT_TRUE(s.xonXoffOut);
  EXPECT_TRUE(s.xonXoffIn);
  EXPECT_EQ(s.errorChar, '?');
  EXPECT_EQ(lineStatus(), "1,1,0,0");
  EXPECT_EQ(tray.tip(), "COM3 - コマンドライン通信(RS232C)");
  EXPECT_TRUE(window->channel().running);
}

TEST_F(Dispatcher, ModemStatusBitsMapToTheRecord) {
  struct Case {
    unsigned word;
    const char* record;
  };
  const Case cases[] = {{0x00, "0,0,0,0"}, {0x10, "1,0,0,0"}, {0x20, "0,1,0,0"},
                        {0x40, "0,0,1,0"}, {0x80, "0,0,0,1"}, {0xF0, "1,1,1,1"},
                        {0x0F, "0,0,0,0"}};
  for (const auto& c : cases) {
    driver.setModem(c.word);
    open();
    EXPECT_EQ(lineStatus(), c.record) << c.word;
  }
  driver.reportsLines = false;
  open();
  EXPECT_EQ(lineStatus(), "0,0,0,0");
}

TEST_F(Dispatcher, LineCommandsReachThePortOnlyWhileOpen) {
  drop("1.dat", "@LOG_ST@@@");
  drop("2.dat", "@SETRTS@@@");
  pass();
  EXPECT_TRUE(driver.controlLines().empty());
  open();
  drop("3.dat", "@SETRTS@@@");
  drop("4.dat", "@CLRRTS@@@");
  drop("5.dat", "@SETDTR@@@");
  drop("6.dat", "@CLRDTR@@@trailing bytes");
  pass();
  EXPECT_EQ(
      driver.controlLines(),
      (std::vector<ControlLine>{ControlLine::setRts, ControlLine::clearRts,
                                ControlLine::setDtr, ControlLine::clearDtr}));
  EXPECT_EQ(static_cast<int>(ControlLine::setRts), 3);
  EXPECT_EQ(static_cast<int>(ControlLine::clearDtr), 6);
  // Every line command is logged, also the one while the port was closed.
  int sst = 0;
  for (const auto& name : files("log"))
    sst += name.find("_SST") != std::string::npos;
  EXPECT_EQ(sst, 5);
  EXPECT_TRUE(reports.empty());
}

// A client learns the outcome of its line command from the record.
TEST_F(Dispatcher, ALineTheDriverCannotChangeIsReportedAndRecorded) {
  open();
  driver.failLines(Status::fromCode(ENOTTY));
  drop("7.dat", "@SETDTR@@@");
  pass();
  const std::string error =
      "RS232C EscapeCommFunction Error(" + reason(ENOTTY) + ")";
  EXPECT_EQ(reports, std::vector<std::string>{"データ送信エラー:" + error});
  EXPECT_EQ(window->progress().lineFile, "7.dat");
  EXPECT_EQ(window->progress().lineError, error);
  driver.failLines(Status::ok());
  drop("8.dat", "@CLRDTR@@@");
  pass();
  EXPECT_EQ(window->progress().lineFile, "8.dat");
  EXPECT_EQ(window->progress().lineError, "");
  EXPECT_EQ(driver.controlLines(),
            std::vector<ControlLine>{ControlLine::clearDtr});
}

// The passes that take files are counted: a pass is done once every file
// it took is carried out, also a line command that waits for the output.
TEST_F(Dispatcher, APassIsDoneOnceEveryFileItTookIsCarriedOut) {
  open();
  const auto before = window->progress();
  EXPECT_EQ(before.pass, before.passDone);
  drop("1.dat", "data");
  pass();
  EXPECT_EQ(window->progress().pass, before.pass + 1);
  EXPECT_EQ(window->progress().passDone, before.pass + 1);
  // A pass with nothing to take counts nothing.
  pass();
  EXPECT_EQ(window->progress().pass, before.pass + 1);
  // Output the device holds keeps a line command waiting.
  driver.holdOutput(true);
  drop("2.dat", "more");
  drop("3.dat", "@SETRTS@@@");
  pass();
  EXPECT_TRUE(window->departing());
  EXPECT_EQ(window->progress().pass, before.pass + 2);
  EXPECT_EQ(window->progress().passDone, before.pass + 1);
  driver.holdOutput(false);
  ASSERT_TRUE(pumpUntil([&] {
    window->onTick();
    return !window->departing();
  }));
  EXPECT_EQ(window->progress().passDone, before.pass + 2);
}

TEST_F(Dispatcher, RefusedConfigurationIsReportedAndLeavesThePortClosed) {
  driver.configureResult = Status::fromCode(EINVAL);
  open();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "ポートオープンエラー:RS232C SetCommState Error(" +
                            reason(EINVAL) + ")");
  EXPECT_FALSE(window->channel().running);
  EXPECT_EQ(driver.portsAlive(), 0);
  EXPECT_EQ(tray.tip(), "コマンドライン通信(RS232C)");
  EXPECT_FALSE(exists(dir("sts") + "/LineStatus.dat"));
  EXPECT_TRUE(window->channel().errorText.empty());
}

TEST_F(Dispatcher, FailedOpenAfterAnOpenPortLeavesNothingOpen) {
  open();
  ASSERT_EQ(driver.portsAlive(), 1);
  driver.onOpen = [](const std::string&) { return Status::fromCode(ENOENT); };
  open("COM9");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0],
            "ポートオープンエラー:RS232C Open Error(" + reason(ENOENT) + ")");
  EXPECT_EQ(driver.portsAlive(), 0);
  EXPECT_EQ(PortChannel::liveReaders(), 0);
  // Data is now dropped without a word.
  drop("9.dat", "lost");
  pass();
  EXPECT_EQ(driver.written(), "");
  EXPECT_EQ(reports.size(), 1u);
}

TEST_F(Dispatcher, TooLongPortNameIsRefusedNotCut) {
  open(std::string(64, 'x'));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(
      reports[0],
      "ポートオープンエラー:RS232C Open Error(port name longer than 63 bytes)");
  EXPECT_TRUE(driver.openedNames().empty());
  open(std::string(63, 'y'));
  EXPECT_EQ(driver.openedNames(),
            std::vector<std::string>{std::string(63, 'y')});
}

TEST_F(Dispatcher, OpenGuardRefusesASecondOpenOfTheSameChannel) {
  bool inner = true;
  driver.onOpen = [&](const std::string&) {
    window->channel().errorText = "untouched";
    inner = window->channel().openPort();
    return Status::ok();
  };
  open();
  EXPECT_FALSE(inner);
  EXPECT_TRUE(window->channel().running);
  EXPECT_EQ(driver.opens(), 1);
}

TEST_F(Dispatcher, DataGoesOutInOrderAndIsLoggedBeforeItIsSent) {
  open();
  drop("a.dat", "@LOG_ST@@@");
  drop("b.dat", std::string("one\r\n\0\xff", 7));
  drop("c.dat", "two");
  drop("d.dat", "");
  drop("e.dat", "@LOG_ED@@@");
  drop("f.dat", "three");
  pass();
  EXPECT_EQ(driver.written(), std::string("one\r\n\0\xfftwothree", 15));
  const auto logs = files("log");
  ASSERT_EQ(logs.size(), 3u);  // the log commands themselves are never logged
  EXPECT_EQ(readFile(dir("log") + "/" + logs[0]),
            std::string("one\r\n\0\xff", 7));
  EXPECT_EQ(readFile(dir("log") + "/" + logs[2]), "");
  EXPECT_EQ(counterField(logs[0]), 1);
  EXPECT_NE(logs[0].find("_SND.dat"), std::string::npos);
  EXPECT_TRUE(files("snd").empty());
}

TEST_F(Dispatcher, ACommandLoggedBeforeItTakesEffect) {
  drop("1.dat", "@LOG_ST@@@");
  drop("2.dat", "@OPEN@@@@@,COM1,9600,8,0,0,0");
  drop("3.dat", "@CLOSE@@@@");
  drop("4.dat", "never handled");
  pass();
  const auto logs = files("log");
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_NE(logs[0].find("_SOP"), std::string::npos);
  EXPECT_EQ(readFile(dir("log") + "/" + logs[0]),
            "@OPEN@@@@@,COM1,9600,8,0,0,0");
  EXPECT_NE(logs[1].find("_SCL"), std::string::npos);
  EXPECT_TRUE(window->ended());
  EXPECT_FALSE(tray.shown());
  EXPECT_EQ(files("snd"), std::vector<std::string>{"4.dat"});
  EXPECT_EQ(driver.portsAlive(), 0);
}

TEST_F(Dispatcher, WriteTheDeviceHoldsUpReturnsAfterTheBoundAndKeepsTheRest) {
  open();
  driver.limitWrites(3);
  const auto started = platform::monotonicMillis();
  window->sendData("abcdef");
  const auto took = platform::monotonicMillis() - started;
  EXPECT_GE(took, 900);
  EXPECT_LT(took, 5000);
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(driver.written(), "abc");
  EXPECT_EQ(window->channel().queuedOutput(), 3u);
  // Later data queues behind; nothing is dropped or reordered.
  driver.limitWrites(0);
  window->sendData("gh");
  driver.limitWrites(std::nullopt);
  pass();
  EXPECT_EQ(driver.written(), "abcdefgh");
  EXPECT_EQ(window->channel().queuedOutput(), 0u);
}

TEST_F(Dispatcher, WriteFailureIsReportedOnceAndThePortStaysOpen) {
  open();
  driver.failWrites(Status::fromCode(EIO));
  drop("1.dat", "x");
  pass();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0],
            "データ送信エラー:RS232C Write Error(" + reason(EIO) + ")");
  EXPECT_TRUE(window->channel().running);
  // Retries while the writes still fail are not reported again.
  pass();
  EXPECT_EQ(reports.size(), 1u);
  // What the failed write did not deliver goes out first once the port
  // takes writes again.
  driver.failWrites(Status::ok());
  drop("2.dat", "y");
  pass();
  EXPECT_EQ(driver.written(), "xy");
  EXPECT_EQ(reports.size(), 1u);
}

TEST_F(Dispatcher, TrayStepsOncePerEntryAndTipFollowsThePort) {
  EXPECT_EQ(tray.frame(), 0);
  EXPECT_EQ(tray.tip(), "コマンドライン通信(RS232C)");
  drop("1.dat", "@NOP@@@@@@");
  pass();
  EXPECT_EQ(tray.frame() % 2, 1);
  drop("2.dat", "@NOP@@@@@@");
  drop("3.dat", "@NOP@@@@@");  // nine bytes: data, dropped while closed
  pass();
  EXPECT_EQ(tray.frame(), 3);
}

TEST_F(Dispatcher, MenuCommands) {
  window->onMenuCommand(menuAboutCommand);
  EXPECT_EQ(informs, std::vector<std::string>{"Lorvane Version 1.0.0.0"});
  EXPECT_FALSE(window->ended());
  window->onMenuCommand(menuExitCommand);
  EXPECT_TRUE(window->ended());
}

// Writers ------------------------------------------------------------------

TEST_F(Dispatcher, WriterCountersStartAtOneAndWrapAtAThousand) {
  for (int i = 0; i < 1000; ++i) window->writeRcvFile("x");
  const auto names = files("rcv");
  ASSERT_EQ(names.size(), 1000u);
  int zeros = 0;
  int ones = 0;
  for (const auto& name : names) {
    zeros += counterField(name) == 0;
    ones += counterField(name) == 1;
  }
  EXPECT_EQ(zeros, 1);
  EXPECT_EQ(ones, 1);
  // The log counter does not move while the log is off.
  window->writeLog("a", logSuffixSend);
  EXPECT_TRUE(files("log").empty());
  drop("1.dat", "@LOG_ST@@@");
  pass();
  window->writeLog("b", logSuffixReceive);
  ASSERT_EQ(files("log").size(), 1u);
  EXPECT_EQ(counterField(files("log")[0]), 1);
}

TEST_F(Dispatcher, WriterFailuresAreReportedWithTheSystemsReason) {
  using platform::PublishResult;
  using platform::PublishStage;
  PublishStage failAt = PublishStage::open;
  makeServer([&](const std::string&, std::string_view, platform::Replace) {
    return PublishResult{
        Status::fromCode(failAt == PublishStage::open ? EACCES : ENOSPC),
        failAt};
  });
  window->writeRcvFile("x");
  failAt = PublishStage::write;
  window->writeLineStatus("1,1,0,0");
  // A block rcv does not take waits in memory and is reported once; the
  // next failure after it was written is reported again.
  makeServer();
  window->writeRcvFile("x");
  makeServer([&](const std::string&, std::string_view, platform::Replace) {
    return PublishResult{Status::fromCode(ENOSPC), PublishStage::commit};
  });
  window->writeRcvFile("y");
  EXPECT_EQ(reports, (std::vector<std::string>{
                         "ファイルオープンエラー:" + reason(EACCES),
                         "ファイル書き込みエラー:" + reason(ENOSPC),
                         "ファイル書き込みエラー:" + reason(ENOSPC)}));
}

// A publisher that fails with "no space" while `full` is set.
Publisher fullWhile(const bool& full) {
  return [&full](const std::string& path, std::string_view content,
                 platform::Replace replace) {
    if (full) {
      return platform::PublishResult{Status::fromCode(ENOSPC),
                                     platform::PublishStage::write};
    }
    return platform::publishFile(path, content, replace);
  };
}

TEST_F(Dispatcher, BlocksRcvCannotTakeAreWrittenInOrderWhenItCanAgain) {
  bool full = true;
  makeServer(fullWhile(full));
  for (const char* block : {"one", "two", "three"}) window->writeRcvFile(block);
  EXPECT_TRUE(files("rcv").empty());
  EXPECT_EQ(window->unwrittenBytes(), 11u);
  window->onTick();
  EXPECT_EQ(reports, std::vector<std::string>{"ファイル書き込みエラー:" +
                                              reason(ENOSPC)});
  // Clients see what is held (the record follows at most once a second),
  // and since when.
  EXPECT_GT(window->progress().heldBytes, 0u);
  EXPECT_LE(window->progress().heldBytes, 11u);
  EXPECT_FALSE(window->progress().heldSince.empty());
  full = false;
  window->onTick();
  EXPECT_EQ(window->unwrittenBytes(), 0u);
  EXPECT_EQ(window->progress().heldBytes, 0u);
  EXPECT_TRUE(window->progress().heldSince.empty());
  window->writeRcvFile("four");
  EXPECT_EQ(concatDat(dir("rcv")), "onetwothreefour");
  EXPECT_EQ(files("rcv").size(), 4u);
  EXPECT_EQ(reports.size(), 1u);
  // Through the index as through the listing, where there is one.
  if (hasReceiveIndex) {
    EXPECT_EQ(receiver::selectReceivedByIndex(dir("rcv"), 3, 8),
              std::string("twothree"));
  }
}

TEST_F(Dispatcher, WhatGoesBeyondTheBoundIsDroppedAndCounted) {
  bool full = true;
  makeServer(fullWhile(full));
  const std::size_t blocks = unwrittenLimit / blockSize;
  for (std::size_t i = 0; i < blocks + 3; ++i) {
    window->writeRcvFile(
        std::string(blockSize, static_cast<char>('A' + i % 26)));
  }
  EXPECT_EQ(window->unwrittenBytes(), blocks * blockSize);
  full = false;
  window->onTick();
  EXPECT_EQ(window->unwrittenBytes(), 0u);
  EXPECT_EQ(window->progress().receivedDropped, 3 * blockSize);
  const auto names = files("rcv");
  ASSERT_EQ(names.size(), blocks);
  // The blocks kept are the first ones, in order.
  for (const std::size_t i : {std::size_t{0}, std::size_t{1}, blocks - 1}) {
    EXPECT_EQ(readFile(dir("rcv") + "/" + names[i]),
              std::string(blockSize, static_cast<char>('A' + i % 26)));
  }
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0], "ファイル書き込みエラー:" + reason(ENOSPC));
  EXPECT_NE(reports[1].find("dropped"), std::string::npos) << reports[1];
  EXPECT_EQ(
      reports[2],
      "ファイル書き込みエラー:" + escapeControls(joinPath(root, rcvDirName)) +
          "(" + std::to_string(3 * blockSize) + " received bytes dropped)");
}

TEST_F(Dispatcher, StartUpEmptiesSndAndRcvAtOnceAndFreesThemBehind) {
  window.reset();
  bool linked = false;
  // Old files, a directory inside and a link to something that must stay.
  const std::string outside = root + "/outside";
  fs::create_directories(outside);
  writeFile(outside + "/keep.dat", "keep");
  for (const char* spool : {"snd", "rcv"}) {
    fs::create_directories(dir(spool) + "/sub");
    for (int i = 0; i < 3000; ++i) {
      writeFile(dir(spool) + "/" + std::to_string(10000 + i) + ".dat",
                "@CLOSE@@@@");
    }
    writeFile(dir(spool) + "/sub/deep.dat", "deep");
    // Wine makes no symbolic links; the rest holds all the same.
    std::error_code noLinks;
    fs::create_directory_symlink(outside, dir(spool) + "/link", noLinks);
    linked = !noLinks;
  }
  // snd opened to a group of users stays so.
  if (hasPosixModes) {
    fs::permissions(dir("snd"), static_cast<fs::perms>(02775));
  }
  // What an earlier clean-up left when its server ended.
  fs::create_directories(root + "/.rcv.old.1.0/sub");
  writeFile(root + "/.rcv.old.1.0/sub/old.dat", "old");
  // Half-written copies of a killed server (no process has such a number);
  // the finished copies of the log stay.
  fs::create_directories(dir("log"));
  writeFile(dir("log") + "/20260101000000000001S.dat", "kept");
  for (const char* spool : {"log", "sts"}) {
    writeFile(dir(spool) + "/.20260101000000000002S.dat.999999999.0.tmp", "");
  }

  makeServer();
  EXPECT_EQ(readFile(dir("log") + "/20260101000000000001S.dat"), "kept");
  for (const char* spool : {"log", "sts"}) {
    EXPECT_FALSE(
        fs::exists(dir(spool) + "/.20260101000000000002S.dat.999999999.0.tmp"))
        << spool;
  }
  EXPECT_TRUE(files("snd").empty());
  EXPECT_TRUE(files("rcv").empty());
  if (hasPosixModes) {
    EXPECT_EQ(fs::status(dir("snd")).permissions(),
              static_cast<fs::perms>(02775));
  }
  EXPECT_EQ(receiver::selectReceived(dir("rcv"), 0, 4), std::string(4, '\0'));
  window->writeRcvFile("new");
  pass();
  EXPECT_FALSE(window->ended());  // nothing old was carried out
  window->waitForCleanUp();
  for (const auto& entry : fs::directory_iterator(root)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("."))
        << entry.path();
  }
  EXPECT_EQ(readFile(outside + "/keep.dat"), "keep");
  // What is no "*.dat" file stays where it was, as it always did.
  EXPECT_EQ(readFile(dir("rcv") + "/sub/deep.dat"), "deep");
  if (linked) {
    EXPECT_TRUE(fs::is_symlink(dir("snd") + "/link"));
  }
  EXPECT_EQ(concatDat(dir("rcv")), "new");
  if (hasReceiveIndex) {
    EXPECT_EQ(receiver::selectReceivedByIndex(dir("rcv"), 0, 3),
              std::string("new"));
  }
}

// The server keeps its index while the files of rcv are still those it
// wrote, and gives it up as soon as they are not.
TEST_F(Dispatcher, TheIndexSurvivesOtherEntriesButNotOtherFiles) {
  if (!hasReceiveIndex) GTEST_SKIP() << "no index of rcv on this system";
  window->writeRcvFile("abc");
  writeFile(dir("rcv") + "/notes.txt", "someone else's");
  window->writeRcvFile("def");
  EXPECT_EQ(receiver::selectReceivedByIndex(dir("rcv"), 0, 6),
            std::string("abcdef"));
  writeFile(dir("rcv") + "/0.dat", "XY");  // sorts in front of everything
  window->writeRcvFile("ghi");
  EXPECT_EQ(receiver::selectReceivedByIndex(dir("rcv"), 0, 6), std::nullopt);
  EXPECT_EQ(receiver::selectReceived(dir("rcv"), 0, 11),
            std::string("XYabcdefghi"));
}

TEST_F(Dispatcher, ATakenNameMovesToTheNextCounterInsteadOfOverwriting) {
  int calls = 0;
  makeServer([&](const std::string& path, std::string_view content,
                 platform::Replace r) {
    if (++calls == 1) {
      return platform::PublishResult{
          Status::fromCode(platform::errc::alreadyExists),
          platform::PublishStage::commit};
    }
    return platform::publishFile(path, content, r);
  });
  window->writeRcvFile("kept");
  EXPECT_TRUE(reports.empty());
  ASSERT_EQ(files("rcv").size(), 1u);
  EXPECT_EQ(counterField(files("rcv")[0]), 2);
}

TEST_F(Dispatcher, AFileStillHeldByItsWriterEndsThePass) {
  open();
  drop("1.dat", "first");
  drop("2.dat", "held");
  drop("3.dat", "third");
  {
    auto holder = holdExclusively(dir("snd") + "/2.dat");
    pass();
    EXPECT_EQ(driver.written(), "first");
    EXPECT_EQ(files("snd"), (std::vector<std::string>{"2.dat", "3.dat"}));
  }
  pass();
  EXPECT_EQ(driver.written(), "firstheldthird");
  EXPECT_TRUE(reports.empty());
}

TEST_F(Dispatcher, WatchedTicksRetryHeldFilesAtOnceAndOtherwiseOnceASecond) {
  window->setSpoolWatched(true);
  open();
  EXPECT_EQ(window->tickMillis(), 1000);
  drop("1.dat", "held");
  {
    auto holder = holdExclusively(dir("snd") + "/1.dat");
    pass();  // the pass a directory event starts meets the held file
  }
  EXPECT_EQ(window->tickMillis(), 10);
  window->onTick();  // the pass stopped at a held file: the next tick retries
  EXPECT_EQ(driver.written(), "held");
  EXPECT_EQ(window->tickMillis(), 1000);
  // A file the watch did not announce waits for the safety pass.
  drop("2.dat", "unannounced");
  window->onTick();
  EXPECT_EQ(driver.written(), "held");
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  window->onTick();
  EXPECT_EQ(driver.written(), "heldunannounced");
  // Output the port has not taken yet keeps the short tick.
  driver.limitWrites(0);
  window->sendData("later");
  EXPECT_EQ(window->tickMillis(), 10);
  driver.limitWrites(std::nullopt);
  window->onTick();
  EXPECT_EQ(driver.written(), "heldunannouncedlater");
  EXPECT_EQ(window->tickMillis(), 1000);
  // A name that appeared without a completed write is looked for at every
  // short tick for a while.
  window->expectArrivals();
  EXPECT_EQ(window->tickMillis(), 10);
  drop("2b.dat", "+");
  window->onTick();
  EXPECT_EQ(driver.written(), "heldunannouncedlater+");
  // Without a watch every tick is a pass.
  window->setSpoolWatched(false);
  EXPECT_EQ(window->tickMillis(), 10);
  drop("3.dat", "!");
  window->onTick();
  EXPECT_EQ(driver.written(), "heldunannouncedlater+!");
}

// What the device sent is nobody else's business: the server's files are
// readable by the owner and the group only, whatever the umask says.
#ifndef _WIN32
// Modes and descriptors: POSIX only.
TEST_F(Dispatcher, FilesTheServerWritesAreForOwnerAndGroupOnly) {
  struct Umask {
    mode_t saved = ::umask(0);
    ~Umask() { ::umask(saved); }
  } permissive;
  open();
  drop("1.dat", "@LOG_ST@@@");
  drop("2.dat", "sent");
  pass();
  window->writeRcvFile("received");
  std::vector<std::string> paths = {dir("sts") + "/LineStatus.dat"};
  for (const char* directory : {"rcv", "log"}) {
    const auto names = files(directory);
    ASSERT_FALSE(names.empty()) << directory;
    paths.push_back(dir(directory) + "/" + names[0]);
  }
  for (const auto& path : paths) {
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
    EXPECT_EQ(info.st_mode & 07777, 0640u) << path;
  }
}

// Received blocks and log copies keep the order of arrival in name order
// when local time goes back an hour, and across counter wraps.
#endif

TEST_F(Dispatcher, RcvAndLogNamesAscendWhenTheClockGoesBack) {
  platform::WallClock now{2026, 10, 25, 2, 59, 59, 990};
  clock = [&] { return now; };
  makeServer();
  drop("1.dat", "@LOG_ST@@@");
  pass();
  std::string expected;
  for (int i = 0; i < 2500; ++i) {
    if (i == 1200) now.hour = 2, now.minute = 0;  // the hour goes back
    const std::string block = std::to_string(i) + ";";
    window->writeRcvFile(block);
    window->writeLog(block, logSuffixReceive);
    expected += block;
  }
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(concatDat(dir("rcv")), expected);
  EXPECT_EQ(concatDat(dir("log")), expected);
  EXPECT_EQ(files("rcv").size(), 2500u);
}

// A program that writes straight into snd (`tool > snd/x.dat`) owns the
// file until it closes it: nothing of it is taken half-written.
#ifndef _WIN32
// Files written in place, told apart by the watch's events: POSIX only.
TEST_F(Dispatcher, AFileWrittenInPlaceIsTakenWholeOnceClosed) {
  open();
  const std::string path = dir("snd") + "/20260101000000000001.dat";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "first,", 6), 6);
  window->onSpoolChanged();  // what the watch reports: created, written
  pass();
  window->onTick();
  EXPECT_EQ(driver.written(), "");
  EXPECT_EQ(window->tickMillis(), 10);  // it is looked at again soon
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  pass();
  EXPECT_EQ(driver.written(), "");
  ASSERT_EQ(::write(fd, "second", 6), 6);
  ::close(fd);
  window->onSpoolChanged();  // closed after writing: taken at once
  EXPECT_EQ(driver.written(), "first,second");
  pass();
  EXPECT_EQ(driver.written(), "first,second");
  EXPECT_TRUE(files("snd").empty());
  EXPECT_TRUE(reports.empty());
}

// A writer that never closes its file lets it go after a second without
// change.
TEST_F(Dispatcher, AFileLeftOpenIsTakenAfterASecondWithoutChange) {
  open();
  drop("20260101000000000009.dat", "later");
  const std::string path = dir("snd") + "/20260101000000000001.dat";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "kept open", 9), 9);
  window->onSpoolChanged();
  EXPECT_EQ(driver.written(), "");  // the later name waits behind it
  ASSERT_TRUE(waitUntil(
      [&] {
        window->onTick();
        return !driver.written().empty();
      },
      std::chrono::seconds(5), std::chrono::milliseconds(10)));
  EXPECT_EQ(driver.written(), "kept openlater");
  ::close(fd);
}

// The watch follows snd when it is removed and made again: what lands in
// the new snd is taken at once, without waiting for a tick.
TEST_F(Dispatcher, ASndMadeAgainIsStillWatched) {
  open();
  for (int round = 0; round < 2; ++round) {
    std::filesystem::remove_all(dir("snd"));
    window->onSpoolChanged();
    std::filesystem::create_directories(dir("snd"));
    const std::string data = "after " + std::to_string(round) + ";";
    drop("20260101000000000001.dat", data);
    window->onSpoolChanged();
    EXPECT_NE(driver.written().find(data), std::string::npos) << round;
    EXPECT_TRUE(files("snd").empty());
  }
  EXPECT_TRUE(watch->watching());
  EXPECT_TRUE(reports.empty());
}

#endif

}  // namespace
}  // namespace lorvane::test

namespace lorvane::test {
namespace {

TEST_F(Dispatcher, ProgressTellsClientsWhatWasCarriedOutAndHow) {
  std::vector<ServerProgress> published;
  window->setProgressListener(
      [&](const ServerProgress& progress) { published.push_back(progress); });

  // A setting the driver refuses: the verdict names the file and why.
  driver.configureResult = Status::fromCode(EINVAL);
  drop("20261211142502123001.dat", "@OPEN@@@@@,COM7,9600,8,0,0,0");
  pass();
  ServerProgress p = window->progress();
  EXPECT_EQ(p.openFile, "20261211142502123001.dat");
  EXPECT_FALSE(p.openSucceeded);
  EXPECT_EQ(p.openError, "RS232C SetCommState Error(" +
                             platform::systemReason(EINVAL) + ")");
  EXPECT_EQ(p.carriedOut, "20261211142502123001.dat");
  EXPECT_EQ(p.port, "");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(p.reportSequence, 1u);
  EXPECT_EQ(p.lastReport, reports.back());
  EXPECT_EQ(p.lastReportTime.size(), 23u) << p.lastReportTime;
  EXPECT_EQ(published.back(), p);

  // A good open and the log switch; the probe, which is no stamp name,
  // leaves the place in snd as it is.
  driver.configureResult = Status::ok();
  drop("20261211142502123002.dat", "@OPEN@@@@@,COM7,19200,7,2,1,1");
  drop("20261211142502123003.dat", "@LOG_ST@@@");
  drop("nop.dat", "@NOP@@@@@@");
  pass();
  p = window->progress();
  EXPECT_EQ(p.openFile, "20261211142502123002.dat");
  EXPECT_TRUE(p.openSucceeded);
  EXPECT_EQ(p.openError, "");
  EXPECT_EQ(p.port, "COM7");
  EXPECT_EQ(p.baudRate, 19200);
  EXPECT_EQ(p.byteSize, 7);
  EXPECT_EQ(p.stopBits, 2);
  EXPECT_EQ(p.parity, 1);
  EXPECT_TRUE(p.xonXoff);
  EXPECT_TRUE(p.logOn);
  EXPECT_EQ(p.carriedOut, "20261211142502123003.dat");
  EXPECT_EQ(p.reportSequence, 1u);

  // Bytes the port has not taken yet are queued until they are out, and
  // the moment they are is published.
  driver.limitWrites(0);
  drop("20261211142502123004.dat", "hello");
  pass();
  EXPECT_EQ(window->progress().queued, 5u);
  EXPECT_EQ(published.back().queued, 5u);
  driver.limitWrites(std::nullopt);
  window->onTick();
  EXPECT_EQ(window->progress().queued, 0u);
  EXPECT_EQ(published.back().queued, 0u);

  // What the record carries reads back the same.
  p = window->progress();
  EXPECT_EQ(progressFromFields(progressFields(p)), p);
}

// Two opens carried out in one pass: the record after the pass still holds
// the verdict of the first, for a client that looks only then.
TEST_F(Dispatcher, ProgressKeepsTheVerdictsOfEarlierOpens) {
  std::vector<ServerProgress> published;
  window->setProgressListener(
      [&](const ServerProgress& progress) { published.push_back(progress); });
  const std::string tooLong(64, 'x');
  drop("20261211142502123001.dat", "@OPEN@@@@@," + tooLong + ",9600,8,0,0,0");
  drop("20261211142502123002.dat", "@OPEN@@@@@,COM7,9600,8,0,0,0");
  pass();
  ASSERT_FALSE(published.empty());
  const ServerProgress& p = published.back();
  EXPECT_EQ(p.openFile, "20261211142502123002.dat");
  const auto first = openVerdictFor(p, "20261211142502123001.dat");
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->succeeded);
  EXPECT_EQ(first->error, "RS232C Open Error(port name longer than 63 bytes)");
  const auto second = openVerdictFor(p, "20261211142502123002.dat");
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->succeeded);
  EXPECT_EQ(progressFromFields(progressFields(p)), p);

  // Only the last few are kept, newest first.
  for (int i = 3; i < 3 + static_cast<int>(recentOpensKept); ++i) {
    drop("20261211142502123" + std::to_string(100 + i) + ".dat",
         "@OPEN@@@@@,COM7,9600,8,0,0,0");
  }
  pass();
  const ServerProgress& later = window->progress();
  EXPECT_EQ(later.recentOpens.size(), recentOpensKept);
  EXPECT_EQ(later.recentOpens.front().file, later.openFile);
  EXPECT_FALSE(openVerdictFor(later, "20261211142502123001.dat"));
}

// An open or a line command behind bytes the port has not taken waits for
// them; clients must not see it carried out (and, for an open, without its
// verdict) before it is done.
TEST_F(Dispatcher, ProgressCountsACommandThatWaitsForTheOutputOnceItIsDone) {
  struct Case {
    const char* command;
    bool open;
  };
  const Case cases[] = {{"@OPEN@@@@@,COM7,19200,8,0,0,0", true},
                        {"@SETRTS@@@", false}};
  std::vector<ServerProgress> published;
  window->setProgressListener(
      [&](const ServerProgress& progress) { published.push_back(progress); });
  int counter = 0;
  const auto name = [&] {
    return "20261211142502123" + std::to_string(100 + ++counter) + ".dat";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string opening = name();
    drop(opening, "@OPEN@@@@@,COM7,9600,8,0,0,0");
    pass();
    ASSERT_TRUE(window->progress().openSucceeded);
    published.clear();
    driver.limitWrites(0);
    const std::string data = name();
    const std::string command = name();
    drop(data, "hello");
    drop(command, c.command);
    pass();
    ServerProgress p = window->progress();
    EXPECT_EQ(p.carriedOut, data);
    EXPECT_EQ(p.openFile, opening);
    EXPECT_EQ(p.baudRate, 9600);
    for (const auto& seen : published) EXPECT_NE(seen.carriedOut, command);

    driver.limitWrites(std::nullopt);
    window->onTick();
    p = window->progress();
    EXPECT_EQ(p.carriedOut, command);
    EXPECT_EQ(p.queued, 0u);
    EXPECT_EQ(p.openFile, c.open ? command : opening);
    EXPECT_TRUE(p.openSucceeded);
    EXPECT_EQ(p.baudRate, c.open ? 19200 : 9600);
    ASSERT_FALSE(published.empty());
    EXPECT_EQ(published.back(), p);
  }
  EXPECT_EQ(driver.controlLines(),
            std::vector<ControlLine>{ControlLine::setRts});
  EXPECT_TRUE(reports.empty());
}

}  // namespace
}  // namespace lorvane::test
