// The texts of the server's reports: "operation(reason)" for a failure of
// the port, "caption:text" for the line that reports it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lorvane {

inline constexpr std::string_view captionPortOpen = "ポートオープンエラー";
inline constexpr std::string_view captionSend = "データ送信エラー";
inline constexpr std::string_view captionReceive = "データ受信エラー";
inline constexpr std::string_view captionFileOpen = "ファイルオープンエラー";
inline constexpr std::string_view captionFileWrite = "ファイル書き込みエラー";

inline constexpr std::string_view opOpen = "RS232C Open Error";
inline constexpr std::string_view opSetupComm = "RS232C SetupComm Error";
inline constexpr std::string_view opSetCommState = "RS232C SetCommState Error";
inline constexpr std::string_view opWrite = "RS232C Write Error";
inline constexpr std::string_view opEscapeCommFunction =
    "RS232C EscapeCommFunction Error";
inline constexpr std::string_view opCreateEvent = "RS232C CreateEvent Error";
inline constexpr std::string_view opSetCommMask = "RS232C SetCommMask Error";
inline constexpr std::string_view opRead = "RS232C Read Error";
inline constexpr std::string_view opReadFile = "RS232C ReadFile Error";

inline constexpr std::size_t errorTextLimit = 255;

// The first bytes of `text`, at most `limit`, never cutting a UTF-8
// character in two.
std::string cutAtCharacter(std::string_view text, std::size_t limit);

// What stands for the bytes left out of a shortened text.
inline constexpr std::string_view elision = "...";

// `text` itself when it fits in `limit` bytes; otherwise its first and last
// bytes around "...", `limit` bytes at most, never cutting a UTF-8
// character in two.
std::string shortenInTheMiddle(std::string_view text, std::size_t limit);

// "operation(reason)", at most 255 bytes. When it does not fit, the
// operation (often a path) is shortened in its middle so that the reason
// stays whole; only a reason that cannot fit by itself is cut at its end.
std::string composeErrorText(std::string_view operation,
                             std::string_view reason);

// `text` with every control character written out: "\n", "\r", "\t",
// "\\" for the backslash itself, "\xhh" for any other control byte (C0,
// DEL, and the two bytes of a C1 control) and for every byte that is not
// part of a well-formed UTF-8 character; the bytes of the bidirectional
// controls and of the zero-width characters are written out as "\xhh" too.
// Names and reasons from outside can thus never split a report line, steer
// a terminal, or show as another name.
std::string escapeControls(std::string_view text);

// "caption:text", the text escaped as escapeControls does: always one line.
std::string reportLine(std::string_view caption, std::string_view text);

// The text of a report line as a message box shows it: a doubled backslash
// is one again, so that a Windows path reads as itself; every other escape
// stays written out, so a control character still shows as text.
std::string boxText(std::string_view escaped);

}  // namespace lorvane
