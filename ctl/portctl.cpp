#include "ctl/portctl.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ctl/command_line.h"
#include "platform/clock.h"
#include "platform/directory_watch.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/serial_ports.h"
#include "receiver/receiver.h"
#include "sender/sender.h"
#include "spool/commands.h"
#include "spool/layout.h"
#include "spool/line_time.h"
#include "spool/mnemonics.h"
#include "spool/server_identity.h"
#include "spool/server_progress.h"
#include "spool/status_record.h"

namespace lorvane::ctl {

namespace {

using State = ServerPresence::State;

constexpr std::int64_t defaultCommandMillis = 10000;
constexpr std::int64_t defaultAskMillis = 2000;
// Waits look again at least this often, so that a server that dies
// without a word (killed) is noticed.
constexpr int recheckMillis = 100;
constexpr int followRecheckMillis = 1000;
// Without a directory watch a waiter looks again this often.
constexpr int fallbackPauseMillis = 10;
// A server record is far smaller.
constexpr std::size_t recordBytes = 65536;

void say(const std::string& message) {
  platform::writeStandardError("portctl: " + message + "\n");
}

int fail(const std::string& message) {
  say(message);
  return exitFailure;
}

// Says which "<...>" of a text in the mnemonic notation goes out as it
// stands.
void hintUnknownMnemonics(std::string_view text) {
  for (const auto& hint : mnemonicHints(text)) say(hint);
}

// The reason inside "operation(reason)", or the whole text.
std::string reasonOf(const std::string& error) {
  const auto open = error.find('(');
  if (open == std::string::npos || error.empty() || error.back() != ')') {
    return error;
  }
  return error.substr(open + 1, error.size() - open - 2);
}

// A bare name means the device under /dev, as the server opens it.
bool samePort(const std::string& a, const std::string& b) {
  auto full = [](const std::string& name) {
    return name.starts_with('/') ? name : "/dev/" + name;
  };
  return full(a) == full(b);
}

std::string secondsText(std::int64_t millis) {
  if (millis % 1000 == 0) return std::to_string(millis / 1000) + " s";
  return std::to_string(millis / 1000) + "." +
         std::to_string(1000 + millis % 1000).substr(1) + " s";
}

const char* parityWord(std::int32_t code) {
  switch (code) {
    case 1:
      return "odd";
    case 2:
      return "even";
    case 3:
      return "mark";
    case 4:
      return "space";
    default:
      return "none";
  }
}

const char* stopWord(std::int32_t code) {
  return code == 1 ? "1.5" : code == 2 ? "2" : "1";
}

// The --hex output: two lower-case digits a byte, blank between bytes,
// sixteen bytes a line; every print ends its line.
class HexLines {
 public:
  std::string add(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 3);
    for (const char c : bytes) {
      if (column_ > 0) text += column_ == bytesPerLine ? '\n' : ' ';
      if (column_ == bytesPerLine) column_ = 0;
      const auto byte = static_cast<unsigned char>(c);
      text += digits[byte >> 4];
      text += digits[byte & 15];
      ++column_;
    }
    return text;
  }
  // The line end after the last byte printed, if a line is open.
  std::string finish() {
    if (column_ == 0) return {};
    column_ = 0;
    return "\n";
  }

 private:
  static constexpr int bytesPerLine = 16;
  int column_ = 0;
};

class Deadline {
 public:
  explicit Deadline(std::int64_t millis)
      : end_(platform::monotonicMillis() + millis) {}
  std::int64_t remaining() const {
    return std::max<std::int64_t>(0, end_ - platform::monotonicMillis());
  }
  bool passed() const { return remaining() == 0; }
  // The next wait: until the deadline, at most `cap`.
  int slice(int cap) const {
    return static_cast<int>(std::min<std::int64_t>(remaining(), cap));
  }

 private:
  std::int64_t end_;
};

// Waits for names to come or go in a directory: the server renames every
// file it publishes into place, so writes to the entries need not be
// watched, and a watch without them costs the same in a directory of any
// size. Where the system has no directory watch, a wait is a short pause
// after which the caller simply looks again.
class ChangeWait {
 public:
  explicit ChangeWait(
      const std::string& directory,
      platform::WatchRemovals removals = platform::WatchRemovals::ignored) {
    platform::Status status;
    watch_ =
        platform::DirectoryWatch::createForEntries(directory, status, removals);
  }

  // Waits until the directory changes or `timeoutMillis` pass and takes the
  // pending changes: one wake-up stands for all of them. Every change after
  // the watch was made ends a wait, also one from before the wait began.
  void wait(int timeoutMillis) {
    if (!watch_) {
      platform::sleepMillis(std::min(timeoutMillis, fallbackPauseMillis));
      return;
    }
    // A directory made anew is normally watched again as it appears; this
    // catches one whose appearance went unseen.
    if (!watch_->watching()) watch_->rewatch();
    watch_->wait(timeoutMillis);
    watch_->takeEvents();
  }

  // For a program about to end: see DirectoryWatch::abandon.
  void abandon() {
    if (watch_) watch_->abandon();
  }

 private:
  std::unique_ptr<platform::DirectoryWatch> watch_;
};

struct ServerView {
  State state = State::none;
  int processId = 0;
  ServerProgress progress;
  bool running() const { return state == State::running; }
  // Also while the device is away: the server reopens it, and what is sent
  // meanwhile waits for it.
  bool portOpen() const { return running() && !progress.port.empty(); }
  // The time `bytes` need on the line at the port's rate and framing.
  std::int64_t lineMillis(std::uint64_t bytes) const {
    return lineTimeMillis(bytes, {.baudRate = progress.baudRate,
                                  .byteSize = progress.byteSize,
                                  .parity = progress.parity,
                                  .stopBits = progress.stopBits});
  }
};

class Portctl {
 public:
  explicit Portctl(std::string installDir)
      : installDir_(std::move(installDir)),
        sndDir_(joinPath(installDir_, sndDirName)),
        rcvDir_(joinPath(installDir_, rcvDirName)),
        stsDir_(joinPath(installDir_, stsDirName)),
        sender_(sender::SenderPaths::forInstall(installDir_)) {
    sender_.setErrorSink(
        [](std::string_view line) { say(plainReport(line)); });
    sender_.setNoticeSink([](std::string_view line) { say(std::string(line)); });
  }

  int run(const Command& command) {
    switch (command.action) {
      case Action::open:
        return open(command);
      case Action::send:
        return send(command);
      case Action::ask:
        return ask(command);
      case Action::read:
        return read(command);
      case Action::lines:
        return lines();
      case Action::dtr:
        return lineCommand(command,
                           command.on ? Keyword::setDtr : Keyword::clearDtr);
      case Action::rts:
        return lineCommand(command,
                           command.on ? Keyword::setRts : Keyword::clearRts);
      case Action::log:
        return logCommand(command);
      case Action::status:
        return status(command.json);
      case Action::close:
        return close(command);
      case Action::ports:
        return ports();
    }
    return exitFailure;
  }

 private:
  ServerView view() const {
    ServerView result;
    const auto presence = lookupServer(installDir_);
    result.state = presence.state;
    result.processId = presence.record.processId;
    result.progress = progressFromFields(presence.record.extra);
    return result;
  }

  // Why no running server could be found: none runs, or one runs that
  // this user cannot see.
  int noServer(const ServerView& server) const {
    const std::string record = serverRecordPath(installDir_);
    const std::string lock = serverLockPath(installDir_);
    switch (server.state) {
      case State::refused:
        return fail("cannot use the server lock " + lock + ": " +
                    unusableReason(lock));
      case State::starting: {
        // A server holds the lock; its record tells whether it is ready.
        const auto file = platform::readSpoolFile(record, 0);
        if (file.outcome == platform::OpenOutcome::unusable) {
          return fail("a server runs for " + installDir_ +
                      ", but its record " + record +
                      " cannot be read: " + file.status.reason());
        }
        return fail("the server for " + installDir_ +
                    " is still starting; try again");
      }
      case State::ending:
        return fail("the server for " + installDir_ +
                    " is ending; try again once it has ended");
      default:
        return fail("no server runs for " + installDir_ +
                    " (start one with: portctl open PORT)");
    }
  }

  static std::string unusableReason(const std::string& path) {
    const auto file = platform::readSpoolFile(path, 0);
    if (file.outcome == platform::OpenOutcome::unusable &&
        !file.status.reason().empty()) {
      return file.status.reason();
    }
    return "not a regular file this user can open";
  }

  // Checks `done` at once and after every change in sts (where the server
  // record lives, and goes away when the server ends) until the deadline;
  // true once it holds.
  template <typename Condition>
  bool waitOnRecord(const Deadline& deadline, Condition done) {
    ChangeWait watch(stsDir_, platform::WatchRemovals::reported);
    for (;;) {
      if (done()) return true;
      if (deadline.passed()) return false;
      watch.wait(deadline.slice(recheckMillis));
    }
  }

  bool stillInSnd(const std::string& name) const {
    return platform::regularFileSize(sndDir_, name).has_value();
  }

  // Follows one delivered spool file until the server has carried it out.
  // The server deletes a file as it takes it, and counts the passes that
  // take files, publishing a pass's number before its first take: once the
  // file is gone, the record read after that names its pass or a later
  // one, and the file is carried out when the record says that pass is
  // done. Nothing here compares names or times, so the clocks and time
  // zones of the writers and the server do not matter.
  class Delivered {
   public:
    // `before`: the record as it was before the file was delivered.
    Delivered(const Portctl& portctl, std::string name,
              const ServerView& before)
        : portctl_(portctl),
          name_(std::move(name)),
          processId_(before.processId),
          passBefore_(before.progress.pass) {}

    // Reads the record into `server`; true once the file is carried out.
    bool carriedOut(ServerView& server) {
      server = portctl_.view();
      if (!samePid(server)) return false;
      if (!takenBy_ && !portctl_.stillInSnd(name_)) {
        server = portctl_.view();
        if (!samePid(server)) return false;
        // The pass that took the file listed snd after the file came, so
        // it is later than every pass known before: a record that could
        // not be written since (a full disk) never counts as the news.
        takenBy_ = std::max(server.progress.pass, passBefore_ + 1);
      }
      return takenBy_ && server.progress.passDone >= *takenBy_;
    }
    // Another server took the directory over: this one ended.
    bool serverChanged(const ServerView& server) const {
      return server.running() && !samePid(server);
    }
    const std::string& name() const { return name_; }

   private:
    bool samePid(const ServerView& server) const {
      return processId_ == 0 || server.processId == processId_;
    }
    const Portctl& portctl_;
    std::string name_;
    int processId_;
    std::uint64_t passBefore_;
    std::optional<std::uint64_t> takenBy_;
  };

  bool deliver(std::string_view content) {
    return sender_.deliverSpoolFile(content);
  }

  // Data is never taken for a command: data that begins with a keyword
  // goes out as its first byte alone and the rest behind it (no keyword
  // has "@" as its second byte), and the sender's cut keeps every later
  // piece from beginning with one.
  bool deliverData(std::string_view bytes) {
    if (isControlCommand(bytes)) {
      if (!deliver(bytes.substr(0, 1))) return false;
      bytes.remove_prefix(1);
    }
    for (const auto piece : sender::splitIntoBlocks(bytes, blockSize)) {
      if (!deliver(piece)) return false;
    }
    return true;
  }

  // Delivers a command and waits until the server has carried it out;
  // `server` is the record that said so, `name` the command's spool file.
  int commandAndWait(std::string_view command, std::int64_t timeoutMillis,
                     const char* what, ServerView& server, std::string& name) {
    const ServerView before = view();
    sender_.createDirectories();
    if (!deliver(command)) return exitFailure;
    name = sender_.lastSpoolName();
    Delivered file(*this, name, before);
    bool ended = false;
    const bool done = waitOnRecord(Deadline(timeoutMillis), [&] {
      const bool carried = file.carriedOut(server);
      ended = !server.running() || file.serverChanged(server);
      return ended || carried;
    });
    if (ended)
      return fail("the server ended before it carried out " +
                  std::string(what));
    if (!done) {
      return fail("the server did not carry out " + std::string(what) +
                  " within " + secondsText(timeoutMillis));
    }
    return exitOk;
  }

  int open(const Command& command) {
    const std::int64_t timeout =
        command.timeoutMillis.value_or(defaultCommandMillis);
    // Another script's port is not taken from it by mistake.
    if (const auto before = view();
        before.running() && !before.progress.port.empty() &&
        !samePort(before.progress.port, command.open.port) &&
        !command.replace) {
      return fail(before.progress.port + " is open (another script may be " +
                  "using it); to close it and open " + command.open.port +
                  " instead, give --replace");
    }
    const std::int64_t openStarted = platform::monotonicMillis();
    sender_.createDirectories();
    // An ending server is waited for as long as its output keeps leaving;
    // the sender has said why when it gives up.
    if (!sender_.prepareServer()) return exitFailure;
    // That wait does not count against the time-out; the rest does.
    const Deadline deadline(
        timeout - (platform::monotonicMillis() - openStarted -
                   sender_.endingWaitMillis()));
    if (const auto started = view(); !started.running()) {
      if (started.state != State::none) return noServer(started);
      const std::string output = joinPath(installDir_, serverOutputFileName);
      const auto file = platform::readSpoolFile(output, 0);
      if (file.outcome == platform::OpenOutcome::unusable) {
        return fail("no server could be started for " + installDir_ +
                    "; its output " + output +
                    " cannot be read by this user: " + file.status.reason());
      }
      return fail("no server could be started for " + installDir_ + " (see " +
                  output + ")");
    }
    const ServerView before = view();
    if (!deliver(openCommandText(command.open))) return exitFailure;
    const std::string name = sender_.lastSpoolName();
    Delivered file(*this, name, before);
    ServerView server;
    std::optional<OpenVerdict> verdict;
    bool carried = false;
    // The record keeps the verdicts of the last few opens, so that an open
    // that another one followed at once is still told its own.
    const bool done = waitOnRecord(deadline, [&] {
      carried = file.carriedOut(server);
      verdict = openVerdictFor(server.progress, name);
      return !server.running() || file.serverChanged(server) || verdict ||
             carried;
    });
    if (!verdict && (!server.running() || file.serverChanged(server))) {
      return fail("the server ended before it opened " + command.open.port);
    }
    if (!done) {
      return fail("the server did not carry out the open within " +
                  secondsText(timeout));
    }
    if (!verdict) {
      return fail(
          "the server carried out the open, but so many later opens "
          "followed that its verdict is no longer in the record");
    }
    if (!verdict->succeeded) {
      return fail(describeOpenFailure(command.open.port, verdict->error));
    }
    return exitOk;
  }

  int send(const Command& command) {
    std::string bytes;
    platform::OpenedInput input;
    if (command.file) {
      // The file is streamed into the spool files a block at a time, so
      // that its size costs no memory.
      input = sender::Sender::openItemInput(*command.file);
      if (!input.file) {
        return fail("cannot read " + *command.file + ": " +
                    input.status.reason());
      }
      if (input.file->size() && *input.file->size() > sender::itemLimit) {
        return fail(sender::Sender::tooLongText(*command.file) +
                    "; nothing of it was sent");
      }
    } else {
      for (const auto& item : command.data) {
        if (command.text) hintUnknownMnemonics(item);
        bytes += command.text ? textToBinary(item) : item;
      }
    }
    const auto server = view();
    if (!server.running()) return noServer(server);
    // The server drops data while no port is open: say so instead.
    if (!server.portOpen()) return fail("no port is open");
    sender_.createDirectories();
    std::uint64_t sent = bytes.size();
    if (command.file) {
      sender::ItemStaging staging(sender_, sender::ItemStaging::Shape::data,
                                  sender::KeywordData::firstByteApart);
      sender::ItemReader reader(*input.file);
      platform::Status status;
      switch (sender::Sender::stageInput({}, reader, staging, status)) {
        case sender::Sender::InputFailure::none:
          break;
        case sender::Sender::InputFailure::read:
          return fail("cannot read " + *command.file + ": " +
                      status.reason() + "; nothing of it was sent");
        case sender::Sender::InputFailure::tooLong:
          return fail(sender::Sender::tooLongText(*command.file) +
                      "; nothing of it was sent");
        case sender::Sender::InputFailure::staging:
          return exitFailure;  // reported through the error sink
      }
      sent = staging.size();
      if (sent == 0) return exitOk;
      if (!staging.deliver()) return exitFailure;
    } else {
      if (bytes.empty()) return exitOk;
      if (!deliverData(bytes)) return exitFailure;
    }
    if (!command.wait) return exitOk;

    // Ten seconds, and the time the bytes need on the line.
    const std::int64_t timeout = command.timeoutMillis.value_or(
        defaultCommandMillis + server.lineMillis(sent));
    Delivered file(*this, sender_.lastSpoolName(), server);
    ServerView now;
    bool changed = false;
    const bool done = waitOnRecord(Deadline(timeout), [&] {
      const bool carried = file.carriedOut(now);
      changed = file.serverChanged(now);
      return !now.portOpen() || changed ||
             (carried && now.progress.queued == 0);
    });
    if (!now.running() || changed)
      return fail("the server ended before every byte had left the port");
    if (!now.portOpen()) {
      return fail("the port was closed before every byte had left it");
    }
    if (!done) {
      return fail("the bytes did not leave the port within " +
                  secondsText(timeout) + " (" +
                  std::to_string(now.progress.queued) + " still queued)");
    }
    return exitOk;
  }

  int ask(const Command& command) {
    const std::int64_t timeout =
        command.timeoutMillis.value_or(defaultAskMillis);
    const auto server = view();
    if (!server.running()) return noServer(server);
    if (!server.portOpen()) return fail("no port is open");
    hintUnknownMnemonics(command.request);
    if (command.until) hintUnknownMnemonics(*command.until);
    const std::string request = textToBinary(command.request);
    const std::optional<std::string> until =
        command.until ? std::optional(textToBinary(*command.until))
                      : std::nullopt;
    // The watch comes first, so that no reply can land unseen; everything
    // received before the request is no answer to it.
    // The server's index of rcv names the blocks without a listing, so
    // that a wake costs the same whatever rcv holds.
    ChangeWait watch(rcvDir_);
    std::string last = receiver::lastReceivedFile(rcvDir_);
    sender_.createDirectories();
    if (!deliverData(request)) return exitFailure;

    const Deadline deadline(timeout);
    std::string reply;
    bool complete = false;
    for (;;) {
      for (const auto& name : receiver::receivedFilesAfter(rcvDir_, last)) {
        auto block =
            platform::readSpoolFile(joinPath(rcvDir_, name), blockSize);
        if (block.outcome == platform::OpenOutcome::busy) break;
        last = name;
        if (block.outcome != platform::OpenOutcome::opened ||
            block.readFailed) {
          continue;
        }
        reply += block.content;
        if (!until) {
          complete = true;
          break;
        }
        if (const auto at = reply.find(*until); at != std::string::npos) {
          reply.resize(at + until->size());
          complete = true;
          break;
        }
      }
      if (complete || deadline.passed()) break;
      watch.wait(deadline.slice(recheckMillis));
    }
    if (command.hex) {
      HexLines hex;
      std::string text = hex.add(reply);
      text += hex.finish();
      platform::writeStandardOutput(text);
    } else {
      platform::writeStandardOutput(reply);
    }
    // A script asks again right away: it need not wait for the kernel to
    // tear the watch down.
    watch.abandon();
    if (complete) return exitOk;
    if (reply.empty()) return fail("no reply within " + secondsText(timeout));
    return fail("the reply did not end with " + *command.until + " within " +
                secondsText(timeout) + " (" + std::to_string(reply.size()) +
                " bytes arrived)");
  }

  // Prints the received stream from `position` (counted from 0) up to
  // `end`, only bytes that are really there; returns the position reached.
  // Stops early at the real end of the stream, whatever the index says,
  // and at a file that cannot be read, which `unreadable` then describes.
  std::uint64_t printReceived(std::uint64_t position, std::uint64_t end,
                              HexLines* hex, bool& outputFailed,
                              std::string& unreadable) {
    while (position < end && !outputFailed) {
      const auto length = static_cast<std::size_t>(
          std::min<std::uint64_t>(end - position, blockSize));
      const auto selection = receiver::readReceived(rcvDir_, position, length);
      const std::string& bytes = selection.bytes;
      if (!bytes.empty()) {
        outputFailed =
            !platform::writeStandardOutput(
                 hex ? hex->add(bytes) : bytes)
                 .isOk();
      }
      position += bytes.size();
      if (selection.failed()) {
        unreadable = "cannot read the received file " +
                     joinPath(rcvDir_, selection.unreadable) + " (" +
                     selection.reason + "); the output stops before byte " +
                     std::to_string(position + 1);
        break;
      }
      if (bytes.size() < length) break;  // the real end of the stream
    }
    if (hex && !outputFailed) {
      outputFailed = !platform::writeStandardOutput(hex->finish()).isOk();
    }
    return position;
  }

  int read(const Command& command) {
    std::optional<ChangeWait> watch;
    if (command.follow) {
      platform::makeDirectory(rcvDir_);
      watch.emplace(rcvDir_);
    }
    std::uint64_t received = receiver::receivedLength(rcvDir_);
    std::uint64_t position = command.from     ? *command.from - 1
                             : command.follow ? received
                                              : 0;
    const std::uint64_t end =
        command.length ? position + *command.length : UINT64_MAX;
    bool outputFailed = false;
    std::string unreadable;
    HexLines hexLines;
    HexLines* hex = command.hex ? &hexLines : nullptr;
    for (;;) {
      if (received < position && command.follow && !command.from) {
        // A new server started: its stream begins again at the first byte.
        say("the received data starts again (a new server)");
        position = 0;
      }
      position = printReceived(position, std::min(end, received), hex,
                               outputFailed, unreadable);
      if (!unreadable.empty()) return fail(unreadable);
      if (outputFailed || !command.follow || position >= end) break;
      // Looked at once a second as well. A new server replaces rcv; the
      // watch follows the new directory as it appears.
      watch->wait(followRecheckMillis);
      received = receiver::receivedLength(rcvDir_);
    }
    return exitOk;
  }

  std::optional<LineStates> lineStates() const {
    auto file = platform::readSpoolFile(joinPath(stsDir_, lineStatusFileName),
                                        blockSize);
    if (file.outcome != platform::OpenOutcome::opened || file.readFailed) {
      return std::nullopt;
    }
    return parseStatusRecord(file.content);
  }

  int lines() {
    const auto states = lineStates();
    if (!states) {
      return fail(
          "no line state yet: no port has been opened since the "
          "server started");
    }
    platform::writeStandardOutput("CTS=" + std::to_string(states->cts) +
                                  "\nDSR=" + std::to_string(states->dsr) +
                                  "\nRING=" + std::to_string(states->ring) +
                                  "\nRLSD=" + std::to_string(states->rlsd) +
                                  "\n");
    return exitOk;
  }

  int lineCommand(const Command& command, Keyword keyword) {
    const auto server = view();
    if (!server.running()) return noServer(server);
    // The server ignores a line command while no port is open.
    if (!server.portOpen()) return fail("no port is open");
    ServerView done;
    std::string name;
    const int result = commandAndWait(
        keywordText(keyword),
        command.timeoutMillis.value_or(defaultCommandMillis),
        "the line command", done, name);
    if (result != exitOk) return result;
    // The record tells the outcome of the last line command.
    const ServerProgress& p = done.progress;
    if (p.lineFile != name || p.lineError.empty()) return exitOk;
    const std::string line = command.action == Action::dtr ? "DTR" : "RTS";
    return fail("cannot " + std::string(command.on ? "raise " : "drop ") +
                line + " on " + server.progress.port + ": " +
                reasonOf(p.lineError) + " (the driver did not change the line)");
  }

  int logCommand(const Command& command) {
    if (const auto server = view(); !server.running()) return noServer(server);
    ServerView done;
    std::string name;
    return commandAndWait(
        keywordText(command.on ? Keyword::logStart : Keyword::logEnd),
        command.timeoutMillis.value_or(defaultCommandMillis),
        "the log command", done, name);
  }

  int close(const Command& command) {
    const auto server = view();
    // The server lets the queued bytes leave before it closes the port:
    // ten seconds, and the time they need on the line.
    const std::int64_t timeout = command.timeoutMillis.value_or(
        defaultCommandMillis + server.lineMillis(server.progress.queued));
    if (server.state == State::none) return exitOk;  // nothing to close
    if (server.state == State::refused) return noServer(server);
    sender_.createDirectories();
    if (server.state == State::running &&
        !deliver(keywordText(Keyword::close))) {
      return exitFailure;
    }
    const bool ended = waitOnRecord(Deadline(timeout), [&] {
      return lookupServer(installDir_).state == State::none;
    });
    if (!ended) {
      return fail("the server did not end within " + secondsText(timeout));
    }
    return endOutcome(server.processId);
  }

  // The server leaves its last record behind as it ends: what the end cost
  // is a failure of the close, not a line in the server's output alone.
  int endOutcome(int processId) const {
    const auto file =
        platform::readSpoolFile(serverRecordPath(installDir_), recordBytes);
    if (file.outcome != platform::OpenOutcome::opened || file.readFailed) {
      return exitOk;
    }
    const auto record = parseServerRecord(file.content);
    if (!record || record->processId != processId) return exitOk;
    const ServerProgress last = progressFromFields(record->extra);
    if (!last.ended) return exitOk;
    std::string lost;
    if (last.endDropped > 0) {
      lost = std::to_string(last.endDropped) +
             " queued bytes the device did not take were dropped";
    }
    if (last.endUnwritten > 0) {
      if (!lost.empty()) lost += ", and ";
      lost += std::to_string(last.endUnwritten) +
              " received bytes could not be written to " + rcvDir_;
    }
    if (lost.empty()) return exitOk;
    return fail("the server ended, but " + lost);
  }

  int status(bool json) {
    const auto server = view();
    const auto states = lineStates();
    const ServerProgress& p = server.progress;
    const char* stateWord = "none";
    switch (server.state) {
      case State::none:
        stateWord = "none";
        break;
      case State::starting:
        stateWord = "starting";
        break;
      case State::running:
        stateWord = "running";
        break;
      case State::ending:
        stateWord = "ending";
        break;
      case State::refused:
        stateWord = "refused";
        break;
    }
    const bool hasServer =
        server.state == State::running || server.state == State::ending;
    // Why the server cannot be looked at, where it is this user's problem.
    std::string refusal;
    if (server.state == State::refused) {
      refusal = "the lock " + serverLockPath(installDir_) +
                " cannot be used: " +
                unusableReason(serverLockPath(installDir_));
    } else if (server.state == State::starting) {
      const auto file = platform::readSpoolFile(serverRecordPath(installDir_), 0);
      if (file.outcome == platform::OpenOutcome::unusable) {
        refusal = "the record " + serverRecordPath(installDir_) +
                  " cannot be read: " + file.status.reason();
      }
    }
    const bool away = hasServer && !p.awaySince.empty();
    const bool held = hasServer && (p.heldBytes > 0 || p.receivedDropped > 0);
    if (json) {
      nlohmann::json object;
      object["installDirectory"] = installDir_;
      object["server"] = stateWord;
      object["running"] = server.running();
      object["pid"] = hasServer ? nlohmann::json(server.processId) : nullptr;
      if (hasServer && !p.port.empty()) {
        object["port"] = {{"name", p.port},
                          {"baud", p.baudRate},
                          {"data", p.byteSize},
                          {"parity", parityWord(p.parity)},
                          {"stop", stopWord(p.stopBits)},
                          {"xonxoff", p.xonXoff}};
      } else {
        object["port"] = nullptr;
      }
      if (states) {
        object["lines"] = {{"CTS", states->cts != 0},
                           {"DSR", states->dsr != 0},
                           {"RING", states->ring != 0},
                           {"RLSD", states->rlsd != 0}};
      } else {
        object["lines"] = nullptr;
      }
      object["reason"] = refusal.empty() ? nlohmann::json(nullptr)
                                         : nlohmann::json(refusal);
      object["away"] = away ? nlohmann::json{{"since", p.awaySince},
                                             {"retrying", true}}
                            : nlohmann::json(nullptr);
      object["rcvHeld"] = held ? nlohmann::json{{"bytes", p.heldBytes},
                                                {"since", p.heldSince},
                                                {"dropped", p.receivedDropped}}
                               : nlohmann::json(nullptr);
      object["log"] = hasServer && p.logOn;
      object["queued"] = hasServer ? p.queued : 0;
      if (hasServer && p.reportSequence > 0) {
        object["lastReport"] = {{"sequence", p.reportSequence},
                                {"time", p.lastReportTime},
                                {"text", p.lastReport}};
      } else {
        object["lastReport"] = nullptr;
      }
      platform::writeStandardOutput(
          object.dump(-1, ' ', false,
                      nlohmann::json::error_handler_t::replace) +
          "\n");
      return exitOk;
    }
    std::string text = "server: " + std::string(stateWord);
    if (hasServer) text += " (pid " + std::to_string(server.processId) + ")";
    if (!refusal.empty()) text += " (" + refusal + ")";
    text += "\n";
    if (hasServer) {
      if (p.port.empty()) {
        text += away ? "port: away\n" : "port: closed\n";
      } else {
        text += "port: " + p.port + " " + std::to_string(p.baudRate) + " " +
                std::to_string(p.byteSize) + " " + parityWord(p.parity) + " " +
                stopWord(p.stopBits) + (p.xonXoff ? " xonxoff" : "") + "\n";
      }
      if (away) {
        text += "device: away since " + p.awaySince +
                ", reopening it once a second\n";
      }
      if (held) {
        text += "rcv: " + std::to_string(p.heldBytes) +
                " received bytes held in memory" +
                (p.heldSince.empty() ? "" : " since " + p.heldSince) +
                " (rcv cannot take them), " +
                std::to_string(p.receivedDropped) + " dropped\n";
      }
    }
    if (states) {
      text += "lines: CTS=" + std::to_string(states->cts) +
              " DSR=" + std::to_string(states->dsr) +
              " RING=" + std::to_string(states->ring) +
              " RLSD=" + std::to_string(states->rlsd) + "\n";
    }
    if (hasServer) {
      text += std::string("log: ") + (p.logOn ? "on" : "off") + "\n";
      text += "queued: " + std::to_string(p.queued) + " bytes\n";
      if (p.reportSequence > 0) {
        text += "last report (#" + std::to_string(p.reportSequence) + ", " +
                p.lastReportTime + "): " + p.lastReport + "\n";
      }
    }
    platform::writeStandardOutput(text);
    return exitOk;
  }

  int ports() {
    const auto list = platform::listSerialPorts();
    if (list.empty()) return fail("no serial ports found");
    std::string text;
    for (const auto& port : list) {
      text += port.device + "\t" +
              (port.stableName.empty() ? "-" : port.stableName) + "\t" +
              (port.driver.empty() ? "-" : port.driver) + "\t" +
              (port.description.empty() ? "-" : port.description) + "\n";
    }
    platform::writeStandardOutput(text);
    return exitOk;
  }

  std::string installDir_;
  std::string sndDir_;
  std::string rcvDir_;
  std::string stsDir_;
  sender::Sender sender_;
};

}  // namespace

std::string plainReport(std::string_view line) {
  const std::pair<std::string_view, const char*> captions[] = {
      {sender::fileOpenErrorCaption, "cannot open"},
      {sender::fileReadErrorCaption, "cannot read"},
      {sender::fileWriteErrorCaption, "cannot write"},
  };
  for (const auto& [caption, words] : captions) {
    if (!line.starts_with(caption) || line.size() <= caption.size() ||
        line[caption.size()] != ':') {
      continue;
    }
    const std::string rest(line.substr(caption.size() + 1));
    const auto open = rest.rfind('(');
    if (open != std::string::npos && open > 0 && rest.back() == ')') {
      return std::string(words) + " " + rest.substr(0, open) + ": " +
             rest.substr(open + 1, rest.size() - open - 2);
    }
    return std::string(words) + ": " + rest;
  }
  return std::string(line);
}

std::vector<std::string> mnemonicHints(std::string_view text) {
  std::vector<std::string> hints;
  std::size_t at = 0;
  while ((at = text.find('<', at)) != std::string_view::npos) {
    const auto close = text.find('>', at + 1);
    if (close == std::string_view::npos) break;
    const std::string_view word = text.substr(at, close - at + 1);
    const bool letters =
        word.size() >= 3 && word.size() <= 8 &&
        std::all_of(word.begin() + 1, word.end() - 1, [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 (c >= '0' && c <= '9');
        });
    if (letters && textToBinary(word) == word) {
      std::string upper(word);
      for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      std::string hint = std::string(word) + " is no mnemonic and goes out " +
                         "as the " + std::to_string(word.size()) +
                         " bytes it is";
      if (textToBinary(upper) != upper) {
        hint += " (mnemonics are upper case: " + upper + ")";
      }
      hints.push_back(std::move(hint));
      at = close + 1;
    } else {
      at = at + 1;
    }
  }
  return hints;
}

std::string describeOpenFailure(const std::string& port,
                                const std::string& error) {
  const auto open = error.find('(');
  const std::string operation = error.substr(0, open);
  std::string reason = error;
  if (open != std::string::npos && !error.empty() && error.back() == ')') {
    reason = error.substr(open + 1, error.size() - open - 2);
  }
  // A device that is no serial port (a regular file, a directory's
  // neighbour) refuses the first terminal call.
  if (reason == platform::systemReason(platform::errc::notATerminal)) {
    return "cannot open " + port + ": not a terminal (" + reason + ")";
  }
  if (operation.find("SetCommState") != std::string::npos ||
      operation.find("SetupComm") != std::string::npos) {
    return "the driver refused the settings for " + port + ": " + reason;
  }
  // The port's locks (flock, TIOCEXCL, the UUCP lock file) refuse with
  // these when another program holds it.
  if (reason == platform::systemReason(platform::errc::wouldBlock) ||
      reason == platform::systemReason(platform::errc::busy)) {
    return "cannot open " + port + ": " + reason +
           " (another program holds the port)";
  }
  return "cannot open " + port + ": " + reason;
}

int runPortctl(std::span<char* const> arguments) {
  // A reader that goes away (a pipe into head) ends the output, not the
  // program with a signal.
  platform::ignoreBrokenPipe();
  const ParseOutcome parsed = parseCommandLine(arguments);
  if (!parsed.out.empty()) platform::writeStandardOutput(parsed.out);
  if (!parsed.err.empty()) platform::writeStandardError(parsed.err);
  if (!parsed.command) return parsed.exitCode;
  auto installDir = installDirectory();
  if (!installDir) return fail("cannot find the install directory");
  Portctl portctl(std::move(*installDir));
  return portctl.run(*parsed.command);
}

}  // namespace lorvane::ctl
