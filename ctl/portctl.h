// portctl: one command for scripts. It speaks to the server of its install
// directory only through the spool directories and the server's record in
// sts, like any other client could, and turns what it learns there into
// exit codes and English messages.
#pragma once

#include <span>

namespace lorvane::ctl {

// The whole program: 0 success, 1 failure (a message on standard error),
// 2 usage error.
int runPortctl(std::span<char* const> arguments);

}  // namespace lorvane::ctl
