// The stamp of an open directory, shared by the files backend and the index
// of rcv so that both compare the same fields.
#pragma once

#include <optional>

#include "platform/files.h"

namespace lorvane::platform {

// nullopt when the descriptor cannot be queried.
std::optional<DirectoryStamp> directoryStampOf(int directoryFd);

}  // namespace lorvane::platform
