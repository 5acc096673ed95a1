/*
 * Writes a server record as "key=value" lines and reads it back. Values are escaped so that a
 * newline inside one cannot split its line. The title, pid, state and tip come first, then the
 * extra fields in their given order. Parsing needs a title and a valid pid, fails on a bad pid or
 * an unknown state, and keeps every other key in extra, in order.
 */
#include "spool/server_record.h"

#include <charconv>

namespace lorvane {

namespace {

constexpr std::string_view keyTitle = "title";
constexpr std::string_view keyProcessId = "pid";
constexpr std::string_view keyState = "state";
constexpr std::string_view keyTip = "tip";
constexpr std::string_view stateRunning = "running";
constexpr std::string_view stateEnding = "ending";

std::string escape(std::string_view value) {
  std::string text;
  text.reserve(value.size());
  for (const char c : value) {
    switch (c) {
      // The backslash is doubled so that unescape can tell an escape from a literal backslash: a
      // value of a, newline, b is written as "a\nb" with a real backslash.
      case '\\':
        text += "\\\\";
        break;
      case '\n':
        text += "\\n";
        break;
      case '\r':
        text += "\\r";
        break;
      default:
        text += c;
    }
  }
  return text;
}

std::string unescape(std::string_view value) {
  std::string text;
  text.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A lone backslash at the very end of a value is kept as it is.
    if (value[i] != '\\' || i + 1 == value.size()) {
      text += value[i];
      continue;
    }
    switch (value[++i]) {
      case 'n':
        text += '\n';
        break;
      case 'r':
        text += '\r';
        break;
      default:
        // Any other escaped character stands for itself, so "\\\\" reads back as one backslash.
        text += value[i];
    }
  }
  return text;
}

void addLine(std::string& text, std::string_view key, std::string_view value) {
  text += key;
  text += '=';
  text += escape(value);
  text += '\n';
}

}  // namespace

std::string formatServerRecord(const ServerRecord& record) {
  std::string text;
  addLine(text, keyTitle, record.title);
  addLine(text, keyProcessId, std::to_string(record.processId));
  addLine(text, keyState,
          record.state == ServerState::running ? stateRunning : stateEnding);
  addLine(text, keyTip, record.tip);
  for (const auto& [key, value] : record.extra) addLine(text, key, value);
  return text;
}

std::optional<ServerRecord> parseServerRecord(std::string_view text) {
  ServerRecord record;
  bool haveTitle = false;
  bool haveProcessId = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // A last line without a newline is taken whole, so a record need not end in one.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    // The value is split at the first "=", so a value may itself contain "=".
    const std::string_view key = line.substr(0, equals);
    std::string value = unescape(line.substr(equals + 1));
    if (key == keyTitle) {
      record.title = std::move(value);
      haveTitle = true;
    } else if (key == keyProcessId) {
      int pid = 0;
      const auto [rest, error] =
          std::from_chars(value.data(), value.data() + value.size(), pid);
      // The pid must be the whole value and above zero; anything else rejects the entire record.
      if (error != std::errc() || rest != value.data() + value.size() ||
          pid <= 0) {
        return std::nullopt;
      }
      record.processId = pid;
      haveProcessId = true;
    } else if (key == keyState) {
      if (value == stateRunning) {
        record.state = ServerState::running;
      } else if (value == stateEnding) {
        record.state = ServerState::ending;
      } else {
        return std::nullopt;
      }
    } else if (key == keyTip) {
      record.tip = std::move(value);
    } else {
      // Unknown keys, among them the progress fields, go to extra in order of reading; a repeated
      // one is kept each time, whereas a repeated title or tip keeps its last value.
      record.extra.emplace_back(std::string(key), std::move(value));
    }
  }
  if (!haveTitle || !haveProcessId) return std::nullopt;
  return record;
}

}  // namespace lorvane
