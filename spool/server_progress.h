// What a running server tells its clients about its work, as extra fields
// of its record in sts (server_record.h): the port and its settings, the
// log switch, the spool file it carried out last, the outcome of the last
// open, the last report with its sequence number and time, and the bytes
// still queued for the port. A client that delivered a spool file learns
// from these fields when the server has carried it out and with what
// result, without reading the server's output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lorvane {

// The outcome of one "@OPEN@@@@@".
struct OpenVerdict {
  std::string file;  // its spool file name
  bool succeeded = false;
  std::string error;  // "operation(reason)" when it failed
  bool operator==(const OpenVerdict&) const = default;
};

// How many verdicts the record keeps: a client whose open was followed by
// later ones before it looked finds its own among them.
inline constexpr std::size_t recentOpensKept = 8;

struct ServerProgress {
  // The open port; empty while none is open.
  std::string port;
  std::int32_t baudRate = 0;
  std::int32_t byteSize = 0;
  std::int32_t stopBits = 0;  // the command language's codes
  std::int32_t parity = 0;
  bool xonXoff = false;
  bool logOn = false;
  // The time-stamp name (in snd) of the spool file carried out last;
  // files under other names ("nop.dat") leave it as it is. Names come from
  // the writers' clocks and time zones, so a client must not compare its
  // own name with it: `pass` and `passDone` below tell what is done.
  std::string carriedOut;
  // The last "@OPEN@@@@@": its spool file name, whether the port opened,
  // and why not ("operation(reason)").
  std::string openFile;
  bool openSucceeded = false;
  std::string openError;
  // The verdicts of the last opens, newest first (the first is the one
  // above), at most recentOpensKept.
  std::vector<OpenVerdict> recentOpens;
  // The last report line and when it was made (local time,
  // "2026-12-11 14:25:02.123"); the sequence counts reports since start.
  std::uint64_t reportSequence = 0;
  std::string lastReport;
  std::string lastReportTime;
  // Bytes handed to the server that have not left the port yet: its own
  // queue and what the driver still holds.
  std::uint64_t queued = 0;
  // How long the queued bytes may stand still before the server gives them
  // up, in milliseconds: a close, an open or a line command waits for them
  // no longer without a byte leaving. A sender that waits for an ending
  // server waits as long, measured on its own clock; 0 when unknown.
  std::int64_t stallMillis = 0;
  // Dispatcher passes that took spool files, counted by the server: `pass`
  // is the number of the last one, published before it takes its first
  // file; `passDone` the last one whose files are all carried out (an open
  // or line command that waits for the output counts once it is done). A
  // client whose file is gone from snd reads `pass` and knows its file is
  // carried out once `passDone` reaches it, whatever the names and clocks.
  std::uint64_t pass = 0;
  std::uint64_t passDone = 0;
  // The last line command: its spool file name and, when it failed, why
  // ("operation(reason)"); empty when it was carried out.
  std::string lineFile;
  std::string lineError;
  // While the device is away and the server reopens it: when it went away
  // (local time, as lastReportTime); empty otherwise.
  std::string awaySince;
  // Received bytes rcv could not take (a full disk), kept in memory, and
  // since when; and those dropped beyond the bound since the server started.
  std::uint64_t heldBytes = 0;
  std::string heldSince;
  std::uint64_t receivedDropped = 0;
  // Set in the last record the server leaves behind as it ends: output the
  // device did not take, dropped at the close, and received bytes that
  // could not be written.
  bool ended = false;
  std::uint64_t endDropped = 0;
  std::uint64_t endUnwritten = 0;
  bool operator==(const ServerProgress&) const = default;
};

// Adds the verdict of an open just carried out (openFile, openSucceeded,
// openError) in front of the recent ones.
void noteOpenVerdict(ServerProgress& progress);

// The verdict of the open delivered as `file`, when the progress still
// holds it.
std::optional<OpenVerdict> openVerdictFor(const ServerProgress& progress,
                                          std::string_view file);

using RecordFields = std::vector<std::pair<std::string, std::string>>;

RecordFields progressFields(const ServerProgress& progress);
// Fields that are missing or unreadable keep their defaults.
ServerProgress progressFromFields(const RecordFields& fields);

}  // namespace lorvane
