#include "sender/sender.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "spool/commands.h"
#include "spool/layout.h"
#include "spool/mnemonics.h"
#include "spool/server_identity.h"
#include "spool/server_progress.h"

namespace lorvane::sender {

namespace {

// What the sender does with an item, from its first ten bytes. The probe's
// keyword is no command to the sender: an item that begins with it is data
// and is encoded like any other.
enum class ItemKind { data, openCommand, otherCommand };

ItemKind classify(std::string_view item) {
  const auto keyword = isControlCommand(item);
  if (!keyword || *keyword == Keyword::nop) return ItemKind::data;
  return *keyword == Keyword::open ? ItemKind::openCommand
                                   : ItemKind::otherCommand;
}

}  // namespace

SenderPaths SenderPaths::forInstall(std::string installDir) {
  SenderPaths paths;
  paths.serverPath = joinPath(installDir, serverFileName());
  paths.serverOutput = joinPath(installDir, serverOutputFileName);
  paths.sndDir = joinPath(installDir, sndDirName);
  paths.tmpDir = joinPath(installDir, tmpDirName);
  paths.installDir = std::move(installDir);
  return paths;
}

std::vector<std::string_view> splitIntoBlocks(std::string_view item,
                                              std::size_t limit) {
  std::vector<std::string_view> pieces;
  if (item.size() <= limit || limit < 2) {
    pieces.push_back(item);
    return pieces;
  }
  while (item.size() > limit) {
    std::size_t cut = limit;
    if (isControlCommand(item.substr(cut))) --cut;
    pieces.push_back(item.substr(0, cut));
    item.remove_prefix(cut);
  }
  pieces.push_back(item);
  return pieces;
}

Sender::Sender(SenderPaths paths) : paths_(std::move(paths)) {}

void Sender::createDirectories() {
  // Before anything is created: in a shared install directory the server,
  // which may run as another user of the group, must read every spool file.
  if (platform::isGroupShared(paths_.sndDir)) {
    platform::shareCreatedFilesWithGroup();
  }
  sndStatus_ = platform::ensureDirectory(paths_.sndDir);
  tmpStatus_ = platform::ensureDirectory(paths_.tmpDir);
  if (tmpStatus_.isOk()) {
    platform::removeAbandonedFiles(paths_.tmpDir, stagePrefix, stageSuffix,
                                   abandonedAfterSeconds);
  }
}

void Sender::handleArgument(std::string_view argument) {
  if (argument == textToBinarySwitch) {
    encode_ = true;
    return;
  }
  if (argument == fileSwitch) {
    fileItems_ = true;
    return;
  }
  std::string item = takeItem(argument);
  switch (classify(item)) {
    case ItemKind::openCommand:
      if (sndStatus_.isOk() && tmpStatus_.isOk() && !prepareServer()) {
        // Not delivered: the ending server would never take it, and the
        // next server's start-up would delete it unseen.
        openFailed_ = true;
        return;
      }
      [[fallthrough]];
    case ItemKind::otherCommand:
      // The server reads a command from the first block of one file, so a
      // command is never cut.
      deliverSpoolFile(item);
      return;
    case ItemKind::data:
      // Encoding comes before the cut, so no mnemonic is ever cut in two.
      if (encode_) item = textToBinary(item);
      // The server decides by the first ten bytes of a file and ignores one
      // that begins with the probe's keyword. Cut into blocks, such an item
      // would lose its first block and send the rest: it stays one file,
      // which the server ignores whole.
      if (isControlCommand(item) == Keyword::nop) {
        deliverSpoolFile(item);
        return;
      }
      for (const auto piece : splitIntoBlocks(item, blockSize)) {
        if (!deliverSpoolFile(piece)) return;
      }
      return;
  }
}

std::string Sender::takeItem(std::string_view argument) const {
  if (!fileItems_) return std::string(argument);
  // The user names the file: a symbolic link to it is as good as the file,
  // and so is a pipe or a FIFO, read until its writer ends.
  auto read = platform::readInput(std::string(argument), fifoWriterWaitMillis);
  if (read.outcome == platform::OpenOutcome::unusable && !read.status.isOk()) {
    // Input that can never end (a directory, a FIFO nobody writes): say
    // which argument it was.
    report(fileOpenErrorCaption, argument, read.status);
    return {};
  }
  if (read.outcome != platform::OpenOutcome::opened) {
    report(fileOpenErrorCaption, read.status);
    return {};
  }
  if (read.readFailed) {
    // Bytes that were read before the failure are not trusted: the item
    // goes on empty, as for a file that cannot be opened.
    report(fileReadErrorCaption, read.status);
    return {};
  }
  return std::move(read.content);
}

bool Sender::startServer(const std::string& title) {
  const auto spawned =
      platform::spawnDetached({.path = paths_.serverPath,
                               .arguments = {paths_.serverPath, title},
                               .outputFile = paths_.serverOutput});
  if (!spawned.outputStatus.isOk()) {
    report(fileOpenErrorCaption, paths_.serverOutput, spawned.outputStatus);
  }
  if (!spawned.status.isOk()) {
    report(fileOpenErrorCaption, paths_.serverPath, spawned.status);
    return false;
  }
  childProcess_ = spawned.processId;
  return true;
}

namespace {

using State = ServerPresence::State;

// Looks every 10 ms, at most `rounds` times, until `done` holds; false when
// it never did.
template <typename Condition>
bool waitFor(int rounds, Condition done) {
  for (int round = 0; round < rounds; ++round) {
    if (done()) return true;
    platform::sleepMillis(waitStepMillis);
  }
  return done();
}

}  // namespace

bool Sender::prepareServer() {
  if (!findOrStartServer()) return false;
  // A server this run started that lost the race to another sender's is
  // still trying the lock; were the winner to end soon, it would take over
  // as a server nobody asked for.
  if (childProcess_ > 0 && !platform::childHasEnded(childProcess_)) {
    const auto presence = lookupServer(paths_.installDir);
    if ((presence.state == State::running || presence.state == State::ending) &&
        presence.record.processId != childProcess_) {
      platform::stopChild(childProcess_);
    }
  }
  return true;
}

bool Sender::findOrStartServer() {
  const std::string title = serverTitle(paths_.installDir);
  for (int attempt = 0; attempt < serverAttempts; ++attempt) {
    ServerPresence presence = lookupServer(paths_.installDir);
    switch (presence.state) {
      case State::refused:
        // The server cannot take the lock either; deliver all the same.
        return true;
      case State::none: {
        if (!startServer(title)) return true;
        bool childEnded = false;
        const bool settled = waitFor(waitRounds, [&] {
          presence = lookupServer(paths_.installDir);
          if (presence.state != State::none &&
              presence.state != State::starting)
            return true;
          // A server that ended without registering never will; one that
          // lost the race to another sender's server ends the same way.
          childEnded = platform::childHasEnded(childProcess_);
          return childEnded && presence.state == State::none;
        });
        // A server that neither registers nor ends within the wait is
        // given up on, as one that ended.
        if (!settled || (childEnded && presence.state == State::none)) {
          return true;
        }
        continue;
      }
      case State::starting:
        if (!waitFor(waitRounds, [&] {
              return lookupServer(paths_.installDir).state != State::starting;
            })) {
          return true;
        }
        continue;
      case State::ending:
        // Its port is still open: a new server could not open it. Wait for
        // the old one to let go, then start the next.
        if (!waitForEnding(presence.record.processId)) return false;
        continue;
      case State::running:
        if (drainFor(presence.record.processId)) return true;
        continue;
    }
  }
  return true;
}

void Sender::notice(const std::string& line) const {
  if (noticeSink_) {
    noticeSink_(line);
  } else {
    platform::writeStandardError("portsend: " + line + "\n");
  }
}

bool Sender::waitForEnding(int processId) {
  const std::int64_t started = platform::monotonicMillis();
  std::int64_t lastMove = started;
  std::optional<std::uint64_t> lastQueued;
  bool told = false;
  for (;;) {
    const auto presence = lookupServer(paths_.installDir);
    if (presence.state != State::ending ||
        presence.record.processId != processId) {
      return true;
    }
    const auto progress = progressFromFields(presence.record.extra);
    const std::int64_t now = platform::monotonicMillis();
    // Only the server's count is compared, never its clock: a byte that
    // left is a byte that left, whatever either side's time says.
    if (lastQueued && progress.queued < *lastQueued) lastMove = now;
    lastQueued = progress.queued;
    const std::int64_t bound = (progress.stallMillis > 0
                                    ? progress.stallMillis
                                    : endingStallFallbackMillis) +
                               endingMarginMillis;
    if (now - lastMove > bound) {
      notice("the open was not carried out: the server is ending and still "
             "holds the port with " +
             std::to_string(progress.queued) +
             " queued bytes, none of which left for " +
             std::to_string((now - lastMove) / 1000) + " s");
      return false;
    }
    if (!told && now - started >= endingNoticeMillis) {
      told = true;
      notice("waiting for the ending server to send its " +
             std::to_string(progress.queued) +
             " queued bytes and let go of the port; the open follows");
    }
    platform::sleepMillis(waitStepMillis);
  }
}

bool Sender::drainFor(int processId) {
  // The probe gives a server that is just starting something to take, so
  // that the drain wait below ends only after it has really been working.
  const std::string probe = stage(keywordText(Keyword::nop));
  if (!probe.empty() &&
      !platform::moveReplacing(probe, joinPath(paths_.sndDir, probeFileName))
           .isOk()) {
    platform::removeFile(probe);
  }

  // What was queued before the probe, the probe included: the open goes in
  // behind it. Entries the server can never take (a directory or a FIFO
  // named like a spool file) do not count.
  std::vector<std::string> waiting;
  for (auto& name : platform::listDatFiles(paths_.sndDir)) {
    if (platform::regularFileSize(paths_.sndDir, name)) {
      waiting.push_back(std::move(name));
    }
  }
  bool serverGone = false;
  waitFor(waitRounds, [&] {
    const auto present = platform::listDatFiles(paths_.sndDir);
    std::erase_if(waiting, [&](const std::string& name) {
      return !std::binary_search(present.begin(), present.end(), name);
    });
    if (waiting.empty()) return true;
    // A server that ends, or was killed, takes nothing more.
    const auto presence = lookupServer(paths_.installDir);
    serverGone = presence.state != State::running ||
                 presence.record.processId != processId;
    return serverGone;
  });
  return !serverGone;
}

std::string Sender::stage(std::string_view data) {
  for (int attempt = 0; attempt < nameAttempts; ++attempt) {
    const std::string path =
        joinPath(paths_.tmpDir,
                 std::string(stagePrefix) +
                     std::to_string(platform::currentProcessId()) + "." +
                     std::to_string(stageSerial_++) + std::string(stageSuffix));
    const auto written = platform::stageLockedFile(path, data);
    if (written.isOk()) return path;
    // A name left by an earlier process of the same id: take the next.
    if (written.stage == platform::PublishStage::open &&
        written.status.code() == platform::errc::alreadyExists) {
      continue;
    }
    report(written.stage == platform::PublishStage::open
               ? fileOpenErrorCaption
               : fileWriteErrorCaption,
           written.status);
    return {};
  }
  report(fileOpenErrorCaption,
         platform::Status::fromCode(platform::errc::alreadyExists));
  return {};
}

std::string Sender::nextSpoolName() {
  if (counter_ == 0) {
    // Items still waiting in snd were queued before this run, so this run's
    // names sort above them, also when this machine's clock is behind the
    // clock that named them.
    const auto waiting = platform::listDatFiles(paths_.sndDir);
    for (auto name = waiting.rbegin(); name != waiting.rend(); ++name) {
      if (stampTime(*name)) {
        stamps_.keepAbove(*name);
        break;
      }
    }
  }
  std::string name = stamps_.next(counter_) + ".dat";
  ++counter_;
  return name;
}

bool Sender::deliverSpoolFile(std::string_view data) {
  if (!tmpStatus_.isOk()) {
    report(fileOpenErrorCaption, paths_.tmpDir, tmpStatus_);
    ++counter_;
    return false;
  }
  // The item is written completely under a name of this process in tmp,
  // then moved into snd under a spool name. Another sender that forms a
  // name in the same millisecond forms the same one; the move never
  // replaces a name in snd, and a taken name is answered with the next
  // counter value.
  std::string name = nextSpoolName();
  const std::string staged = stage(data);
  if (staged.empty()) return false;
  for (int attempts = 0;; ++attempts) {
    // Never through a snd that is a link to somewhere else.
    const auto moved =
        sndStatus_.isOk()
            ? platform::moveNoReplace(staged, joinPath(paths_.sndDir, name))
            : sndStatus_;
    if (moved.isOk()) {
      lastSpoolName_ = name;
      return true;
    }
    if (moved.code() != platform::errc::alreadyExists ||
        attempts == nameAttempts) {
      // Keep the reported item in tmp under its spool name, where a user
      // can find it; the staging name would be cleared away later.
      if (sndStatus_.isOk()) {
        report(fileWriteErrorCaption, moved);
      } else {
        report(fileWriteErrorCaption, paths_.sndDir, moved);
      }
      if (!platform::moveNoReplace(staged, joinPath(paths_.tmpDir, name))
               .isOk()) {
        platform::removeFile(staged);
      }
      return false;
    }
    name = nextSpoolName();
  }
}

namespace {

std::string errorLine(std::string_view message, std::string_view name,
                      const platform::Status& status) {
  std::string line(message);
  line += ':';
  line += name;
  line += '(';
  line += status.reason();
  line += ')';
  return line;
}

std::string errorLine(std::string_view message,
                      const platform::Status& status) {
  std::string line(message);
  line += ':';
  line += status.reason();
  return line;
}

}  // namespace

void Sender::printError(std::string_view message, std::string_view name,
                        const platform::Status& status) {
  platform::writeStandardOutput(errorLine(message, name, status) + "\n");
}

void Sender::printError(std::string_view message,
                        const platform::Status& status) {
  platform::writeStandardOutput(errorLine(message, status) + "\n");
}

void Sender::report(std::string_view message,
                    const platform::Status& status) const {
  if (errorSink_) {
    errorSink_(errorLine(message, status));
  } else {
    printError(message, status);
  }
}

void Sender::report(std::string_view message, std::string_view name,
                    const platform::Status& status) const {
  if (errorSink_) {
    errorSink_(errorLine(message, name, status));
  } else {
    printError(message, name, status);
  }
}

int runSender(std::span<char* const> arguments) {
  auto installDir = installDirectory();
  if (!installDir) {
    platform::writeStandardError(fatalLine);
    return 1;
  }
  // A reader that has gone away must not end the run: the items after a
  // report line still have to be delivered.
  platform::ignoreBrokenPipe();

  Sender sender(SenderPaths::forInstall(std::move(*installDir)));
  sender.createDirectories();
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    sender.handleArgument(arguments[i]);
  }
  // Every other item keeps the classic exit code; an open that no server
  // will carry out does not.
  return sender.openFailed() ? 1 : 0;
}

}  // namespace lorvane::sender
