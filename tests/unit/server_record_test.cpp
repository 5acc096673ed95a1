// The server's record: what a reader makes of the text a server publishes.
#include "spool/server_record.h"

#include "spool/server_progress.h"

#include <gtest/gtest.h>

namespace lorvane {
namespace {

TEST(ServerRecord, WhatIsWrittenIsReadBackFieldForField) {
  ServerRecord record;
  record.title = "/opt/my_tools/Lorvane";
  record.processId = 4242;
  record.state = ServerState::ending;
  record.tip = "/dev/ttyUSB0 - コマンドライン通信(RS232C)\nsecond\\line\r";
  record.extra = {{"port", "/dev/ttyUSB0"}, {"queued", "17"}};
  const std::string text = formatServerRecord(record);
  EXPECT_EQ(
      text,
      "title=/opt/my_tools/Lorvane\npid=4242\nstate=ending\n"
      "tip=/dev/ttyUSB0 - コマンドライン通信(RS232C)\\nsecond\\\\line\\r\n"
      "port=/dev/ttyUSB0\nqueued=17\n");
  const auto parsed = parseServerRecord(text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->title, record.title);
  EXPECT_EQ(parsed->processId, record.processId);
  EXPECT_EQ(parsed->state, record.state);
  EXPECT_EQ(parsed->tip, record.tip);
  EXPECT_EQ(parsed->extra, record.extra);
}

struct Case {
  const char* text;
  bool valid;
  int processId;
  ServerState state;
  const char* tip;
};

class ParseServerRecord : public testing::TestWithParam<Case> {};

TEST_P(ParseServerRecord, TakesOnlyWholeRecords) {
  const Case& c = GetParam();
  const auto parsed = parseServerRecord(c.text);
  ASSERT_EQ(parsed.has_value(), c.valid) << c.text;
  if (!parsed) return;
  EXPECT_EQ(parsed->processId, c.processId);
  EXPECT_EQ(parsed->state, c.state);
  EXPECT_EQ(parsed->tip, c.tip);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseServerRecord,
    testing::Values(
        // Fields in any order; state defaults to running, tip to empty.
        Case{"pid=7\ntitle=/a/Lorvane\n", true, 7, ServerState::running, ""},
        Case{"title=/a/Lorvane\npid=7\nstate=running\ntip=t=u\n", true, 7,
             ServerState::running, "t=u"},
        // No line end after the last line: still whole fields.
        Case{"title=/a/Lorvane\npid=7\nstate=ending", true, 7,
             ServerState::ending, ""},
        // Keys a newer server adds are passed over.
        Case{"title=/a\npid=9\nlast_report=3 ポートオープンエラー:x\n", true, 9,
             ServerState::running, ""},
        // A lone backslash at the end stays a backslash.
        Case{"title=/a\npid=9\ntip=a\\\n", true, 9, ServerState::running,
             "a\\"},
        // What is not a whole record of a live server.
        Case{"", false, 0, ServerState::running, ""},
        Case{"title=/a/Lorvane\n", false, 0, ServerState::running, ""},
        Case{"pid=7\n", false, 0, ServerState::running, ""},
        Case{"title=/a\npid=\n", false, 0, ServerState::running, ""},
        Case{"title=/a\npid=12x\n", false, 0, ServerState::running, ""},
        Case{"title=/a\npid=0\n", false, 0, ServerState::running, ""},
        Case{"title=/a\npid=-3\n", false, 0, ServerState::running, ""},
        Case{"title=/a\npid=99999999999999\n", false, 0, ServerState::running,
             ""},
        Case{"title=/a\npid=7\nstate=sleeping\n", false, 0,
             ServerState::running, ""}));

TEST(OpenVerdicts, EachOpenFindsItsOwnInTheRecord) {
  ServerProgress p;
  p.openFile = "20261211142502123001.dat";
  p.openError = "RS232C Open Error(No such file or directory)";
  noteOpenVerdict(p);
  p.openFile = "20261211142502123002.dat";
  p.openSucceeded = true;
  p.openError.clear();
  noteOpenVerdict(p);
  const ServerProgress read = progressFromFields(progressFields(p));
  EXPECT_EQ(read, p);
  const auto first = openVerdictFor(read, "20261211142502123001.dat");
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->succeeded);
  EXPECT_EQ(first->error, "RS232C Open Error(No such file or directory)");
  EXPECT_TRUE(openVerdictFor(read, "20261211142502123002.dat")->succeeded);
  EXPECT_FALSE(openVerdictFor(read, "20261211142502123003.dat"));
  EXPECT_FALSE(openVerdictFor(read, ""));

  // A record with only the last verdict (an older server) still answers
  // for that one; keys out of range or malformed are ignored.
  const RecordFields older = {{"open.file", "20261211142502123009.dat"},
                              {"open.result", "open"},
                              {"open.0.file", "a.dat"},
                              {"open.9.file", "b.dat"},
                              {"open.x.file", "c.dat"},
                              {"open..file", "d.dat"}};
  const ServerProgress old = progressFromFields(older);
  EXPECT_TRUE(old.recentOpens.empty());
  ASSERT_TRUE(openVerdictFor(old, "20261211142502123009.dat"));
  EXPECT_TRUE(openVerdictFor(old, "20261211142502123009.dat")->succeeded);
  EXPECT_FALSE(openVerdictFor(old, "a.dat"));
}

TEST(ServerProgressFields, EveryFieldComesBackAsItWent) {
  ServerProgress p;
  p.port = "/dev/ttyUSB0";
  p.pass = 41;
  p.passDone = 40;
  p.lineFile = "20261211142502123003.dat";
  p.lineError = "RS232C EscapeCommFunction Error(Inappropriate ioctl)";
  p.awaySince = "2026-12-11 14:25:02.123";
  p.heldBytes = 4096;
  p.heldSince = "2026-12-11 14:25:03.000";
  p.receivedDropped = 7;
  RecordFields fields = progressFields(p);
  // The end figures are only in the last record of a server.
  for (const auto& [key, value] : fields) {
    EXPECT_FALSE(key.starts_with("end")) << key;
  }
  EXPECT_EQ(progressFromFields(fields), p);
  p.ended = true;
  p.endDropped = 186176;
  p.endUnwritten = 12;
  EXPECT_EQ(progressFromFields(progressFields(p)), p);
  // A record without the pass counters (an older server) reads as zero.
  EXPECT_EQ(progressFromFields({{"pass", "x"}}).pass, 0u);
}

}  // namespace
}  // namespace lorvane
