/*
 * Converts a server's progress to and from the extra key/value fields of its record, and keeps a
 * newest-first list of open verdicts. noteOpenVerdict puts the current open in front of that list,
 * capped at recentOpensKept. openVerdictFor searches the list and falls back to the single open
 * fields. progressFields writes the fixed keys, the end keys only for an ended server, and then
 * numbered "open.N" keys. progressFromFields reads them back in any order: unknown keys are
 * ignored and unreadable numbers become 0.
 */
#include "spool/server_progress.h"

#include <charconv>
#include <string_view>

namespace lorvane {

namespace {

// Gives 0 unless the whole text is a number that fits: an empty text, "12x" and an out-of-range
// value all give 0.
template <typename Number>
Number numberOf(std::string_view text) {
  Number value{};
  const auto [rest, error] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || rest != text.data() + text.size()) return {};
  return value;
}

const char* onOff(bool on) { return on ? "on" : "off"; }

}  // namespace

void noteOpenVerdict(ServerProgress& progress) {
  std::vector<OpenVerdict> recent;
  recent.reserve(recentOpensKept);
  // The new verdict goes first and the old ones follow until the cap, so with eight already kept
  // the oldest is dropped.
  recent.push_back(OpenVerdict{progress.openFile, progress.openSucceeded,
                               progress.openError});
  for (auto& verdict : progress.recentOpens) {
    if (recent.size() == recentOpensKept) break;
    recent.push_back(std::move(verdict));
  }
  progress.recentOpens = std::move(recent);
}

std::optional<OpenVerdict> openVerdictFor(const ServerProgress& progress,
                                          std::string_view file) {
  // The list is newest first, so when one file name was opened twice the later verdict is
  // returned.
  for (const auto& verdict : progress.recentOpens) {
    if (verdict.file == file) return verdict;
  }
  // A record of a server that keeps only the last verdict.
  if (progress.recentOpens.empty() && !file.empty() &&
      progress.openFile == file) {
    return OpenVerdict{progress.openFile, progress.openSucceeded,
                       progress.openError};
  }
  return std::nullopt;
}

namespace {

const char* resultWord(const OpenVerdict& verdict) {
  // Matches the word that progressFields writes for "open.result", so both kinds of keys read back
  // alike.
  if (verdict.file.empty()) return "";
  return verdict.succeeded ? "open" : "failed";
}

// "open.N.file", "open.N.result" and "open.N.error" for the Nth recent
// verdict, counted from 1 (the newest).
std::string recentKey(std::size_t n, std::string_view field) {
  return "open." + std::to_string(n) + "." + std::string(field);
}

// The N and the field of a recent verdict's key; nullopt for other keys.
std::optional<std::pair<std::size_t, std::string_view>> recentKeyParts(
    std::string_view key) {
  if (!key.starts_with("open.")) return std::nullopt;
  key.remove_prefix(5);
  const auto dot = key.find('.');
  // The fixed keys "open.file", "open.result" and "open.error" hold no second dot, so they end
  // here and are not taken as numbered ones.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const auto n = numberOf<std::size_t>(key.substr(0, dot));
  // A number that cannot be read gives 0, so this single test rejects it together with any N
  // outside 1 to recentOpensKept.
  if (n < 1 || n > recentOpensKept) return std::nullopt;
  return std::pair{n, key.substr(dot + 1)};
}

}  // namespace

RecordFields progressFields(const ServerProgress& p) {
  RecordFields fields = {
      {"port", p.port},
      {"baud", std::to_string(p.baudRate)},
      {"data", std::to_string(p.byteSize)},
      {"stop", std::to_string(p.stopBits)},
      {"parity", std::to_string(p.parity)},
      {"xonxoff", onOff(p.xonXoff)},
      {"log", onOff(p.logOn)},
      {"carried", p.carriedOut},
      {"open.file", p.openFile},
      {"open.result", p.openFile.empty() ? ""
                      : p.openSucceeded  ? "open"
                                         : "failed"},
      {"open.error", p.openError},
      {"report.sequence", std::to_string(p.reportSequence)},
      {"report.time", p.lastReportTime},
      {"report", p.lastReport},
      {"queued", std::to_string(p.queued)},
      {"stall", std::to_string(p.stallMillis)},
      {"pass", std::to_string(p.pass)},
      {"pass.done", std::to_string(p.passDone)},
      {"line.file", p.lineFile},
      {"line.error", p.lineError},
      {"away.since", p.awaySince},
      {"rcv.held", std::to_string(p.heldBytes)},
      {"rcv.held.since", p.heldSince},
      {"rcv.dropped", std::to_string(p.receivedDropped)},
  };
  // A running server's record carries no "end" key, so a reader's `ended` stays false.
  if (p.ended) {
    fields.emplace_back("end", "done");
    fields.emplace_back("end.dropped", std::to_string(p.endDropped));
    fields.emplace_back("end.unwritten", std::to_string(p.endUnwritten));
  }
  for (std::size_t i = 0; i < p.recentOpens.size(); ++i) {
    const OpenVerdict& verdict = p.recentOpens[i];
    fields.emplace_back(recentKey(i + 1, "file"), verdict.file);
    fields.emplace_back(recentKey(i + 1, "result"), resultWord(verdict));
    fields.emplace_back(recentKey(i + 1, "error"), verdict.error);
  }
  return fields;
}

ServerProgress progressFromFields(const RecordFields& fields) {
  ServerProgress p;
  // Every key is tested against every name, and a key that appears twice ends with its later
  // value.
  for (const auto& [key, value] : fields) {
    if (key == "port") p.port = value;
    if (key == "baud") p.baudRate = numberOf<std::int32_t>(value);
    if (key == "data") p.byteSize = numberOf<std::int32_t>(value);
    if (key == "stop") p.stopBits = numberOf<std::int32_t>(value);
    if (key == "parity") p.parity = numberOf<std::int32_t>(value);
    if (key == "xonxoff") p.xonXoff = value == "on";
    if (key == "log") p.logOn = value == "on";
    if (key == "carried") p.carriedOut = value;
    if (key == "open.file") p.openFile = value;
    if (key == "open.result") p.openSucceeded = value == "open";
    if (key == "open.error") p.openError = value;
    if (key == "report.sequence")
      p.reportSequence = numberOf<std::uint64_t>(value);
    if (key == "report.time") p.lastReportTime = value;
    if (key == "stall") p.stallMillis = numberOf<std::int64_t>(value);
    if (key == "report") p.lastReport = value;
    if (key == "queued") p.queued = numberOf<std::uint64_t>(value);
    if (key == "pass") p.pass = numberOf<std::uint64_t>(value);
    if (key == "pass.done") p.passDone = numberOf<std::uint64_t>(value);
    if (key == "line.file") p.lineFile = value;
    if (key == "line.error") p.lineError = value;
    if (key == "away.since") p.awaySince = value;
    if (key == "rcv.held") p.heldBytes = numberOf<std::uint64_t>(value);
    if (key == "rcv.held.since") p.heldSince = value;
    if (key == "rcv.dropped")
      p.receivedDropped = numberOf<std::uint64_t>(value);
    if (key == "end") p.ended = value == "done";
    if (key == "end.dropped") p.endDropped = numberOf<std::uint64_t>(value);
    if (key == "end.unwritten")
      p.endUnwritten = numberOf<std::uint64_t>(value);
    if (const auto parts = recentKeyParts(key)) {
      const auto& [n, field] = *parts;
      // Numbered keys may come in any order and with gaps. A record holding only "open.2" fields
      // grows the list to two and leaves the first slot empty for the erase below to remove.
      if (p.recentOpens.size() < n) p.recentOpens.resize(n);
      OpenVerdict& verdict = p.recentOpens[n - 1];
      if (field == "file") verdict.file = value;
      if (field == "result") verdict.succeeded = value == "open";
      if (field == "error") verdict.error = value;
    }
  }
  // Verdicts without a file name say nothing.
  std::erase_if(p.recentOpens, [](const OpenVerdict& verdict) {
    return verdict.file.empty();
  });
  return p;
}

}  // namespace lorvane
