// portctl: one command for scripts. It speaks to the server of its install
// directory only through the spool directories and the server's record in
// sts, like any other client could, and turns what it learns there into
// exit codes and English messages.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lorvane::ctl {

// The whole program: 0 success, 1 failure (a message on standard error),
// 2 usage error.
int runPortctl(std::span<char* const> arguments);

// The message for a failed open from the server's "operation(reason)":
// "cannot open PORT: reason", or "the driver refused the settings for
// PORT: reason" when the port opened but would not take the settings.
std::string describeOpenFailure(const std::string& port,
                                const std::string& error);

// A report line of the sender ("caption:PATH(reason)", with the classic
// Japanese captions of the programs it serves) in portctl's words:
// "cannot open PATH: reason". Other lines stay as they are.
std::string plainReport(std::string_view line);

// One hint for every "<word>" of a text in the mnemonic notation that is no
// mnemonic and goes out as it stands ("<lf>" meant as "<LF>").
std::vector<std::string> mnemonicHints(std::string_view text);

}  // namespace lorvane::ctl
