#include "spool/server_progress.h"

#include <charconv>
#include <string_view>

namespace lorvane {

namespace {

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

RecordFields progressFields(const ServerProgress& p) {
  return {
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
  };
}

ServerProgress progressFromFields(const RecordFields& fields) {
  ServerProgress p;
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
    if (key == "report") p.lastReport = value;
    if (key == "queued") p.queued = numberOf<std::uint64_t>(value);
  }
  return p;
}

}  // namespace lorvane
