// The record a running server keeps beside its lock in sts: who it is and
// what it is doing, for senders and, later, for script tools.
//
// The record is text, one "key=value" line per field, so that a shell can
// read it with grep and cut. A value never holds a line end or a backslash
// as such: they are written as "\n", "\r" and "\\". Readers ignore keys
// they do not know, so a newer server can add fields (the open port and
// its settings, the result of the last open, the last report with its
// sequence number, the spool file carried out last, the bytes still
// queued, the log switch) without breaking an older reader.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lorvane {

// Where a server is in its life. A server publishes "running" once its
// start-up has emptied snd and rcv, and "ending" as the first step of its
// shutdown, before it closes the port.
enum class ServerState { running, ending };

struct ServerRecord {
  std::string title;
  int processId = 0;
  ServerState state = ServerState::running;
  std::string tip;
  // Fields this version does not know, kept in their order.
  std::vector<std::pair<std::string, std::string>> extra;
};

std::string formatServerRecord(const ServerRecord& record);

// nullopt when the title or a valid process id is missing, or the state is
// one this version does not know.
std::optional<ServerRecord> parseServerRecord(std::string_view text);

}  // namespace lorvane
