// The texts of the server's reports.
#include <gtest/gtest.h>

#include "server/error_report.h"

namespace lorvane {
namespace {

TEST(ErrorText, OperationAndReasonInParenthesesCutAtACharacter) {
  EXPECT_EQ(composeErrorText("RS232C Open Error", "No such file or directory"),
            "RS232C Open Error(No such file or directory)");
  EXPECT_EQ(reportLine("ポートオープンエラー", "x(y)"),
            "ポートオープンエラー:x(y)");
  EXPECT_EQ(reportLine("データ受信エラー", ""), "データ受信エラー:");

  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const std::string kana = "データ";  // three bytes a character
  const Case cases[] = {
      {"short", 255, "short"},
      {std::string(300, 'a'), 255, std::string(255, 'a')},
      {"ab" + kana, 4, "ab"},  // the cut would split the first character
      {"ab" + kana, 5, "ab" + kana.substr(0, 3)},
      {"ab" + kana, 8, "ab" + kana.substr(0, 6)},
      {kana, 2, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cutAtCharacter(c.text, c.limit), c.expected)
        << c.text << " " << c.limit;
  }
  const std::string longReason(400, 'r');
  const auto text = composeErrorText("RS232C Write Error", longReason);
  EXPECT_EQ(text.size(), 255u);
  EXPECT_TRUE(text.starts_with("RS232C Write Error(rrr"));
  // A cut inside a multi-byte character never leaves half of it.
  std::string reason(85, 'x');
  for (int i = 0; i < 60; ++i) reason += "デ";
  EXPECT_EQ(composeErrorText("op", reason).size(), 253u);
}

TEST(ErrorText, ALongPathGivesWayInItsMiddleAndTheReasonStaysWhole) {
  const std::string reason = "Operation not permitted";
  const std::string path = "/srv/" + std::string(300, 'p') + "/snd/x.dat";
  const auto text = composeErrorText(path, reason);
  EXPECT_EQ(text.size(), 255u);
  EXPECT_TRUE(text.starts_with("/srv/ppp")) << text;
  EXPECT_TRUE(text.ends_with("ppp/snd/x.dat(Operation not permitted)")) << text;
  EXPECT_NE(text.find("p...p"), std::string::npos) << text;

  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const std::string kana = "データ";  // three bytes a character
  const Case cases[] = {
      {"abcdef", 6, "abcdef"},
      {"abcdefgh", 7, "ab...gh"},
      {"abcdefghi", 8, "abc...hi"},
      // Neither end keeps half a character.
      {kana + "xx" + kana, 10, "デ...タ"},
      {kana + kana, 11, "デ...タ"},
      {"abcdef", 4, "abcd"},  // no room for the marker: cut at the end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shortenInTheMiddle(c.text, c.limit), c.expected)
        << c.text << " " << c.limit;
  }
  // A reason that cannot fit by itself is cut at its end as before.
  const auto hopeless = composeErrorText("/a/b", std::string(300, 'r'));
  EXPECT_EQ(hopeless, "/a/b(" + std::string(250, 'r'));
}

TEST(ReportLine, ControlCharactersFromOutsideAreWrittenOut) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"a\\nb", "a\\\\nb"},  // a backslash stays tellable from an escape
      {"x\ny", "x\\ny"},
      {"x\r\ny", "x\\r\\ny"},
      {"tab\there", "tab\\there"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string("nul\0!", 5), "nul\\x00!"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b"
       "2J",
       "csi\\xc2\\x9b2J"},                 // the C1 control U+009B
      {"\xff\xfe", "\\xff\\xfe"},          // no UTF-8 at all
      {"\xe3\x83", "\\xe3\\x83"},          // a character cut short
      {"\xc0\xaf", "\\xc0\\xaf"},          // an overlong "/"
      {"データ\u00a0é", "データ\u00a0é"},  // characters stay as they are
      // Characters that print nothing but reorder or join what does.
      {"evil\u202etxt.exe", "evil\\xe2\\x80\\xaetxt.exe"},  // RLO
      {"a\u2066b\u2069", "a\\xe2\\x81\\xa6b\\xe2\\x81\\xa9"},
      {"co\u200bm1", "co\\xe2\\x80\\x8bm1"},  // zero width space
      {"\ufeffx\u061c", "\\xef\\xbb\\xbfx\\xd8\\x9c"},
      {"\u200a\u2010\u2065", "\u200a\u2010\u2065"},  // neighbours stay
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeControls(c.text), c.expected) << c.text;
  }
  const std::string line =
      reportLine("ファイルオープンエラー",
                 "/i/snd/evil\n; rm -rf ~ #.dat(Is a directory)");
  EXPECT_EQ(line,
            "ファイルオープンエラー:/i/snd/evil\\n; rm -rf ~ #.dat(Is a "
            "directory)");
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST(BoxText, ABackslashIsOneAgainAndOtherEscapesStayWrittenOut) {
  struct Case {
    std::string_view text;
    std::string_view shown;
  };
  const Case cases[] = {
      {"C:\\Lorvane\\rcv(x)", "C:\\Lorvane\\rcv(x)"},
      {"a\nb\tc\x1b[2J", R"(a\nb\tc\x1b[2J)"},
      {"\\n is no line break", "\\n is no line break"},
      {"ends in \\", "ends in \\"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(boxText(escapeControls(c.text)), c.shown) << c.text;
  }
}

}  // namespace
}  // namespace lorvane
