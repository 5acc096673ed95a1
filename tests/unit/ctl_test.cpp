// portctl's command line and messages, as pure functions.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ctl/command_line.h"
#include "ctl/portctl.h"
#include "platform/status.h"

namespace lorvane::ctl {
namespace {

TEST(CtlCommandLine, SecondsAreStrict) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> millis;
  };
  // A value has digits, an optional point and fraction, and no sign, exponent or space. A point
  // needs digits after it. The value must be above zero and at most 86400. A fraction finer than a
  // millisecond rounds up: "1.0001" is 1000.1 ms and gives 1001.
  const Case cases[] = {
      {"2", 2000},
      {"0.5", 500},
      {".25", 250},
      {"1.0001", 1001},
      {"86400", 86400000},
      {"0", std::nullopt},
      {"0.000", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"1s", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1.", std::nullopt},
      {"86401", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseSeconds(c.text), c.millis) << c.text;
  }
}

TEST(CtlCommandLine, WholeNumbersHaveNothingAroundThem) {
  // The second argument is an inclusive upper bound: "0" is accepted with a bound of 10, and "11"
  // is refused with the same bound.
  EXPECT_EQ(parseWholeNumber("9600", 100000), 9600u);
  EXPECT_EQ(parseWholeNumber("0", 10), 0u);
  for (const char* bad : {"", "96OO", "+9600", "-1", " 1", "1 ", "0x10",
                          "99999999999999999999"}) {
    EXPECT_EQ(parseWholeNumber(bad, 1000000), std::nullopt) << bad;
  }
  EXPECT_EQ(parseWholeNumber("11", 10), std::nullopt);
}

TEST(CtlCommandLine, OpenSettingsBecomeTheClassicCodes) {
  OpenSettings s;
  s.port = "/dev/ttyUSB0";
  // The defaults are 9600 baud, 8 data bits, no parity, one stop bit and no XON/XOFF, which gives
  // all zero codes. Stop bits "2" map to 2 and "1.5" to 1; parity even maps to 2 and space to 4.
  EXPECT_EQ(openCommandText(s), "@OPEN@@@@@,/dev/ttyUSB0,9600,8,0,0,0");
  s.baudRate = 115200;
  s.dataBits = 7;
  s.parity = "even";
  s.stopBits = "2";
  s.xonXoff = true;
  EXPECT_EQ(openCommandText(s), "@OPEN@@@@@,/dev/ttyUSB0,115200,7,2,2,1");
  s.dataBits = 5;
  s.stopBits = "1.5";
  s.parity = "space";
  EXPECT_EQ(openCommandText(s), "@OPEN@@@@@,/dev/ttyUSB0,115200,5,1,4,1");
}

TEST(CtlCommandLine, ParsedOpenKeepsItsDefaults) {
  std::vector<std::string> words = {"portctl", "open", "COM1"};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  // argv starts with the program name, as it does in main.
  const auto parsed = parseCommandLine(argv);
  ASSERT_TRUE(parsed.command.has_value()) << parsed.err;
  EXPECT_EQ(parsed.command->action, Action::open);
  EXPECT_EQ(openCommandText(parsed.command->open),
            "@OPEN@@@@@,COM1,9600,8,0,0,0");
  // No time-out on the command line leaves timeoutMillis empty, not zero.
  EXPECT_EQ(parsed.command->timeoutMillis, std::nullopt);
}

ParseOutcome parseWords(std::vector<std::string> words) {
  // Adds the program name as argv[0], so callers list only the words after it.
  words.insert(words.begin(), "portctl");
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  return parseCommandLine(argv);
}

TEST(CtlCommandLine, ReplaceIsAnOptionOfOpenAlone) {
  EXPECT_FALSE(parseWords({"open", "/dev/x"}).command->replace);
  EXPECT_TRUE(parseWords({"open", "/dev/x", "--replace"}).command->replace);
  // --replace after any action other than open is a usage error.
  EXPECT_EQ(parseWords({"send", "--replace", "x"}).exitCode, exitUsage);
}

TEST(CtlCommandLine, DataThatLooksLikeAnOptionPointsToTheDoubleDash) {
  // A word starting with '-' where data is expected is refused with exitUsage and a hint to give
  // -- first. After --, the same word is taken as the request.
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"ask", "-x"}, {"send", "-x"}, {"ask", "READ?", "-x"}}) {
    const auto parsed = parseWords(words);
    EXPECT_EQ(parsed.exitCode, exitUsage) << words.back();
    EXPECT_NE(parsed.err.find("give -- before"), std::string::npos)
        << parsed.err;
  }
  const auto dashed = parseWords({"ask", "--", "-x"});
  ASSERT_TRUE(dashed.command.has_value()) << dashed.err;
  EXPECT_EQ(dashed.command->request, "-x");
}

TEST(CtlMessages, SenderReportsLoseTheirCaptions) {
  // A captioned sender report becomes "cannot open" or "cannot write", then the path, then the
  // reason from the parentheses. Without a path it becomes "cannot open: reason", and text it does
  // not recognise is returned unchanged.
  EXPECT_EQ(plainReport("ファイルオープンエラー:/i/Lorvane.out(Permission denied)"),
            "cannot open /i/Lorvane.out: Permission denied");
  EXPECT_EQ(plainReport("ファイル書き込みエラー:/i/snd(No space left on device)"),
            "cannot write /i/snd: No space left on device");
  EXPECT_EQ(plainReport("ファイルオープンエラー:No such file or directory"),
            "cannot open: No such file or directory");
  EXPECT_EQ(plainReport("something else"), "something else");
}

TEST(CtlMessages, UnknownMnemonicsGetAHint) {
  struct Case {
    const char* text;
    std::vector<std::string> hints;
  };
  const Case cases[] = {
      {"READ?<CR><LF>", {}},
      {"<0d><ff>", {}},
      {"a < b > c", {}},
      {"READ?<cr><lf>",
       {"<cr> is no mnemonic and goes out as the 4 bytes it is (mnemonics "
        "are upper case: <CR>)",
        "<lf> is no mnemonic and goes out as the 4 bytes it is (mnemonics "
        "are upper case: <LF>)"}},
      {"<WHAT>", {"<WHAT> is no mnemonic and goes out as the 6 bytes it is"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mnemonicHints(c.text), c.hints) << c.text;
  }
}

TEST(CtlMessages, OpenFailuresSayWhatWentWrong) {
  // The failure is classified by the text before the parenthesis, and the reason inside the
  // parentheses is carried over.
  EXPECT_EQ(describeOpenFailure("/dev/x",
                                "RS232C Open Error(No such file or directory)"),
            "cannot open /dev/x: No such file or directory");
  EXPECT_EQ(describeOpenFailure("/dev/x",
                                "RS232C SetCommState Error(Invalid argument)"),
            "the driver refused the settings for /dev/x: Invalid argument");
  // systemReason gives the platform's own wording, so these expectations hold whatever text the
  // system uses for the error.
  const std::string busy = platform::systemReason(platform::errc::wouldBlock);
  EXPECT_EQ(
      describeOpenFailure("/dev/x", "RS232C Open Error(" + busy + ")"),
      "cannot open /dev/x: " + busy + " (another program holds the port)");
  EXPECT_EQ(describeOpenFailure("/dev/x", "something else"),
            "cannot open /dev/x: something else");
  // A regular file or another device that is no serial port.
  const std::string notTty =
      platform::systemReason(platform::errc::notATerminal);
  EXPECT_EQ(
      describeOpenFailure("/tmp/f", "RS232C SetCommState Error(" + notTty + ")"),
      "cannot open /tmp/f: not a terminal (" + notTty + ")");
}

}  // namespace
}  // namespace lorvane::ctl
