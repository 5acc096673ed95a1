// The server's record: what a reader makes of the text a server publishes.
#include "spool/server_record.h"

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

}  // namespace
}  // namespace lorvane
