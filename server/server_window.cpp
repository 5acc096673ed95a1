#include "server/server_window.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "platform/clock.h"
#include "server/error_report.h"
#include "spool/commands.h"
#include "spool/layout.h"
#include "spool/status_record.h"

namespace lorvane {

namespace {

// Names of one writer collide only when its counter wraps within one
// millisecond or the clock goes back; the next counter value then gives a
// new name. A thousand tries cover every counter value.
constexpr int nameAttempts = 1000;

const std::string& nameOf(const SpoolView::Entry& entry) { return entry.name; }
const std::string& nameOf(const std::string& name) { return name; }

// A dispatcher pass waits at most this long in all for the port to take
// its data; with the pass's own work it stays within the 1000 ms that a
// transmission may hold the main thread.
constexpr int passWriteMillis = 900;
// The cancel command lets queued output leave for at most this long.
constexpr int cancelDrainMillis = 1000;
// While rcv cannot take received blocks, the record shows the bytes held
// in memory at most this often.
constexpr std::int64_t heldPublishMillis = 1000;

// The local time as the record shows it, "2026-12-11 14:25:02.123".
std::string localTimeText() {
  const auto clock = platform::readWallClock();
  char time[40];
  std::snprintf(time, sizeof time, "%04d-%02d-%02d %02d:%02d:%02d.%03d",
                clock.year, clock.month, clock.day, clock.hour, clock.minute,
                clock.second, clock.millisecond);
  return time;
}

}  // namespace

ServerWindow::ServerWindow(std::string installDir, ServerServices services)
    : services_(std::move(services)),
      installDir_(std::move(installDir)),
      sndDir_(joinPath(installDir_, sndDirName)),
      rcvDir_(joinPath(installDir_, rcvDirName)),
      stsDir_(joinPath(installDir_, stsDirName)),
      logDir_(joinPath(installDir_, logDirName)),
      lineStatusPath_(joinPath(stsDir_, lineStatusFileName)),
      channel_(services_.driver, services_.noticeWakeup) {
  if (!services_.publish) services_.publish = platform::publishGroupFile;
  if (services_.clock) {
    const auto pause = [] { platform::sleepMillis(1); };
    rcvStamps_ = StampSequence(services_.clock, pause);
    logStamps_ = StampSequence(services_.clock, pause);
  }
}

ServerWindow::~ServerWindow() { channel_.closePort(); }

namespace {

// Results are not looked at: a file that cannot be deleted stays.
void makeEmptied(const std::string& directory) {
  platform::makeDirectory(directory);
  for (const auto& name : platform::listDatFiles(directory)) {
    platform::removeFile(joinPath(directory, name));
  }
  platform::removeAbandonedTemporaries(directory);
}

}  // namespace

bool ServerWindow::startUp() {
  // Every spool directory must be a directory of this install directory:
  // through a symbolic link the clean-up below would delete, and the
  // writers write, files somewhere else.
  for (const std::string* directory :
       {&sndDir_, &rcvDir_, &stsDir_, &logDir_}) {
    const auto status = platform::ensureDirectory(*directory);
    if (!status.isOk()) {
      reportError(captionFileOpen,
                  composeErrorText(*directory, status.reason()));
      return false;
    }
  }
  services_.tray.add(standingTip);
  cleanUpSpool();
  platform::makeDirectory(stsDir_);
  platform::removeFile(lineStatusPath_);
  // Half-published files of a server that was killed.
  platform::removeAbandonedTemporaries(stsDir_);
  platform::makeDirectory(logDir_);
  // The log keeps its copies across servers, but not the half-written ones.
  platform::removeAbandonedTemporaries(logDir_);
  return true;
}

namespace {

// How many entries of a directory moved aside the start-up itself looks
// through for what it keeps; a larger one is left to the removal behind,
// which brings those entries back before it removes anything.
constexpr std::size_t keptScanLimit = 20000;

}  // namespace

void ServerWindow::cleanUpSpool() {
  std::vector<platform::AsideTree> old;
  for (const std::string* directory : {&sndDir_, &rcvDir_}) {
    // What an earlier clean-up moved aside and could not finish.
    for (auto& leftover : platform::leftoversAside(*directory)) {
      old.push_back({std::move(leftover), *directory});
    }
    if (auto aside = platform::moveAside(*directory)) {
      platform::bringBackKept(*aside, *directory, keptScanLimit);
      old.push_back({std::move(*aside), *directory});
    } else {
      // Missing, or a mount point that cannot be moved: empty it in place.
      makeEmptied(*directory);
    }
  }
  cleanUp_ = std::make_unique<platform::BackgroundRemoval>(std::move(old));
  // Without an index the readers list rcv, which is slower but as right.
  platform::Status status;
  rcvIndex_ = platform::ReceiveIndexWriter::create(rcvDir_, status);
}

void ServerWindow::waitForCleanUp() {
  if (cleanUp_) cleanUp_->wait();
}

void ServerWindow::onTimer() {
  if (ended_) return;
  if (!progressDeparture()) return;
  flushOutput();
  dispatchPass();
}

void ServerWindow::flushOutput() {
  if (!channel_.flushOutput()) reportChannelError(captionSend);
  reportLostOutput();
}

void ServerWindow::reportLostOutput() {
  const std::size_t lost = channel_.takeLostOutput();
  if (lost == 0) return;
  reportError(captionSend,
              composeErrorText(opWrite, std::to_string(lost) +
                                            " bytes the port had taken were "
                                            "dropped when it failed"));
}

void ServerWindow::reportChannelError(std::string_view caption) {
  reportError(caption, channel_.errorText);
  channel_.errorText.clear();
}

namespace {

constexpr int shortTickMillis = 10;
constexpr int safetyPassMillis = 1000;

}  // namespace

int ServerWindow::tickMillis() const {
  if (!spoolWatched_ || passIncomplete_ || departure_ ||
      channel_.queuedOutput() > 0 || progress_.queued > 0 ||
      (watch_ && !watch_->watching()) ||
      platform::monotonicMillis() < shortTicksUntil_) {
    return shortTickMillis;
  }
  return safetyPassMillis;
}

void ServerWindow::expectArrivals() {
  shortTicksUntil_ = platform::monotonicMillis() + safetyPassMillis;
}

void ServerWindow::onTick() {
  // A snd that was removed is watched again as soon as it is back, should
  // the watch on the install directory have missed its return.
  if (watch_ && !watch_->watching() && watch_->rewatch()) {
    noteSpoolEvents({{platform::DirectoryEventKind::rewatched, {}}});
    onTimer();
    watchQueue();
    return;
  }
  if (!unwritten_.empty() && !ended_) writeUnwritten();
  const std::int64_t now = platform::monotonicMillis();
  if (spoolWatched_ && !passIncomplete_ && !departure_ &&
      now >= shortTicksUntil_ && now - lastPass_ < safetyPassMillis) {
    if (!ended_) flushOutput();
  } else {
    onTimer();
  }
  // After the flush, so that a queue that has just drained is told at once.
  watchQueue();
}

void ServerWindow::onSpoolChanged() {
  if (!watch_) return;
  const auto events = watch_->takeEvents();
  bool landed = false;
  bool arriving = false;
  for (const auto& event : events) {
    using platform::DirectoryEventKind;
    if (event.kind == DirectoryEventKind::created ||
        event.kind == DirectoryEventKind::modified) {
      arriving = true;
    } else {
      landed = true;
    }
  }
  noteSpoolEvents(events);
  if (landed) {
    onTimer();
  } else if (arriving) {
    expectArrivals();
  }
}

void ServerWindow::noteSpoolEvents(
    const std::vector<platform::DirectoryEvent>& events) {
  for (const auto& event : events) {
    using platform::DirectoryEventKind;
    if (event.kind == DirectoryEventKind::arrived ||
        event.kind == DirectoryEventKind::created) {
      // A new entry under a name that was passed over.
      undeletable_.erase(event.name);
      reportedUnusable_.erase(event.name);
      commandFiles_.erase(event.name);
    }
  }
  view_.noteEvents(events, platform::monotonicMillis());
}

namespace {

// Listings of snd that lost track of events are taken again at once, up
// to this many times, before the pass makes do with an unconfirmed view.
constexpr int viewAttempts = 3;

}  // namespace

std::vector<SpoolView::Entry> ServerWindow::takeView() {
  std::vector<std::string> listing;
  bool trusted = false;
  for (int attempt = 0; attempt < viewAttempts; ++attempt) {
    const bool watchedBefore = watch_ && watch_->watching();
    const auto disruptions = view_.disruptions();
    listing = platform::listDatFiles(sndDir_);
    if (!watchedBefore) break;
    noteSpoolEvents(watch_->takeEvents());
    trusted = watch_->watching() && view_.disruptions() == disruptions;
    if (trusted) break;
  }
  return view_.combine(std::move(listing), trusted);
}

void ServerWindow::dispatchPass() {
  passIncomplete_ = false;
  lastPass_ = platform::monotonicMillis();
  const auto entries = takeView();
  // Forget entries that are gone, so that a new one of the same name is
  // reported again.
  auto gone = [&](const std::string& name) {
    return !std::binary_search(
        entries.begin(), entries.end(), name,
        [](const auto& a, const auto& b) { return nameOf(a) < nameOf(b); });
  };
  std::erase_if(reportedUnusable_, gone);
  std::erase_if(undeletable_, gone);
  std::erase_if(commandFiles_, [&](const auto& known) {
    return gone(known.first);
  });
  // However many files this pass sends, it waits at most once for the port.
  channel_.beginTransmitWindow(passWriteMillis);
  bool carried = false;
  bool counted = false;
  for (std::size_t index = 0; index < entries.size(); ++index) {
    if (ended_ || departure_) break;
    const auto& entry = entries[index];
    const std::string& name = entry.name;
    if (undeletable_.contains(name)) continue;
    // An older name of the same writer may still be missing from this
    // view, or the writer may still be writing: the next pass comes soon.
    // A device that holds output back must not make the server take
    // without end either: past the bound the files wait in snd, in order,
    // and everything else goes on. Commands are never stuck behind them: a
    // command further on is reached by taking the files before it, so that
    // it is carried out in its place (a close then drops, counted, what
    // cannot leave).
    if (!entry.confirmed || heldByWriter(name) ||
        (channel_.transmitFull() && !commandWaitsFrom(entries, index))) {
      passIncomplete_ = true;
      break;
    }
    services_.tray.step();
    const std::string path = joinPath(sndDir_, name);
    auto file = platform::readSpoolFile(path, blockSize);
    if (file.outcome == platform::OpenOutcome::busy) {  // a writer holds it
      passIncomplete_ = true;
      break;
    }
    if (file.outcome == platform::OpenOutcome::missing) {
      view_.forget(name);
      continue;
    }
    if (file.outcome == platform::OpenOutcome::unusable || file.readFailed) {
      // Never readable: skip it, say so once, and go on with the rest.
      if (reportedUnusable_.insert(name).second) {
        reportError(captionFileOpen,
                    composeErrorText(path, file.status.reason()));
      }
      continue;
    }
    view_.forget(name);
    if (!counted) {
      // Before the first file leaves snd, so that a client that finds its
      // file gone also finds the pass that took it in the record.
      counted = true;
      ++progress_.pass;
      publishProgress();
    }
    if (!takeFile(name)) continue;
    currentFile_ = name;
    carryOut(file.content);
    if (ended_) break;
    // A command that waits for the output to leave counts as carried out
    // once it is done (see progressDeparture).
    if (departure_) continue;
    noteCarriedOut(name);
    carried = true;
  }
  channel_.endTransmitWindow();
  if (ended_) return;
  // A command that waits for the output finishes the pass when it is done.
  if (counted && !departure_) progress_.passDone = progress_.pass;
  if (carried || (counted && !departure_)) publishProgress();
}

bool ServerWindow::heldByWriter(const std::string& name) {
  return view_.heldByWriter(name, platform::monotonicMillis(), [&] {
    return platform::regularFileSize(sndDir_, name);
  });
}

bool ServerWindow::commandWaitsFrom(const std::vector<SpoolView::Entry>& entries,
                                    std::size_t from) {
  for (std::size_t index = from; index < entries.size(); ++index) {
    const auto& entry = entries[index];
    if (undeletable_.contains(entry.name)) continue;
    // What comes after a file that is not complete yet is not its turn.
    if (!entry.confirmed || heldByWriter(entry.name)) return false;
    auto known = commandFiles_.find(entry.name);
    if (known == commandFiles_.end()) {
      // A complete spool file does not change: its first bytes are read
      // once, not at every pass while the queue stays full.
      auto file = platform::readSpoolFile(joinPath(sndDir_, entry.name),
                                          keywordLength);
      if (file.outcome == platform::OpenOutcome::busy) return false;
      if (file.outcome != platform::OpenOutcome::opened || file.readFailed) {
        continue;
      }
      const auto keyword = isControlCommand(file.content);
      known = commandFiles_
                  .emplace(entry.name, keyword && *keyword != Keyword::nop)
                  .first;
    }
    if (known->second) return true;
  }
  return false;
}

void ServerWindow::noteCarriedOut(const std::string& name) {
  // Only time-stamp names say where the server stands in the order of
  // writing; the probe "nop.dat" and names of other writers do not.
  if (counterField(name)) progress_.carriedOut = name;
}

std::uint64_t ServerWindow::bytesQueued() { return channel_.outputPending(); }

void ServerWindow::watchQueue() {
  if (ended_) return;
  const std::uint64_t queued = bytesQueued();
  if (queued == progress_.queued) return;
  constexpr std::int64_t drainingPublishMillis = 100;
  if (queued == 0 || platform::monotonicMillis() - lastProgressPublish_ >=
                         drainingPublishMillis) {
    publishProgress();
  }
}

void ServerWindow::noteAway() {
  const bool away = !channel_.running && channel_.autoReopen;
  if (!away) {
    progress_.awaySince.clear();
  } else if (progress_.awaySince.empty()) {
    progress_.awaySince = localTimeText();
  }
}

void ServerWindow::publishProgress() {
  progress_.queued = bytesQueued();
  progress_.stallMillis = channel_.stallMillis();
  progress_.logOn = loggingOn_;
  // A port that is away keeps its name: the server reopens it.
  if (!channel_.running && !channel_.autoReopen) progress_.port.clear();
  noteAway();
  progress_.heldBytes = unwrittenBytes_;
  if (unwritten_.empty()) progress_.heldSince.clear();
  lastProgressPublish_ = platform::monotonicMillis();
  if (progressListener_) progressListener_(progress_);
}

bool ServerWindow::takeFile(const std::string& name) {
  // Every spool file is deleted before it is acted on. One that cannot be
  // deleted (a file of another user in a shared sticky snd, say) would
  // otherwise be carried out again at every pass, forever: it is never
  // carried out, and said so once.
  const std::string path = joinPath(sndDir_, name);
  const auto removed = platform::removeFile(path);
  if (removed.isOk()) return true;
  // Gone already: whoever took it, it is not ours to carry out.
  if (removed.code() == platform::errc::notFound) return false;
  undeletable_.insert(name);
  reportError(captionFileOpen, composeErrorText(path, removed.reason()));
  return false;
}

void ServerWindow::carryOut(std::string_view content) {
  const auto keyword = isControlCommand(content);
  if (!keyword) {
    writeLog(content, logSuffixSend);
    sendData(content);
    return;
  }
  switch (*keyword) {
    case Keyword::nop:
      break;
    case Keyword::open:
      openCommand(content);
      break;
    case Keyword::close:
      writeLog(content, logSuffixClose);
      noteCarriedOut(currentFile_);
      progress_.passDone = progress_.pass;
      publishProgress();
      // The title goes first, so that no sender waits on a server that is
      // ending; the queued output then leaves before the port closes.
      announceEnding();
      depart({Departure::Then::shutdown, {}, {}, {}});
      break;
    case Keyword::logStart:
      loggingOn_ = true;
      break;
    case Keyword::logEnd:
      loggingOn_ = false;
      break;
    case Keyword::setRts:
      lineCommand(content, platform::ControlLine::setRts);
      break;
    case Keyword::clearRts:
      lineCommand(content, platform::ControlLine::clearRts);
      break;
    case Keyword::setDtr:
      lineCommand(content, platform::ControlLine::setDtr);
      break;
    case Keyword::clearDtr:
      lineCommand(content, platform::ControlLine::clearDtr);
      break;
  }
}

void ServerWindow::lineCommand(std::string_view content,
                               platform::ControlLine line) {
  writeLog(content, logSuffixLine);
  // While the port is away the command is remembered for the reconnection.
  if (!channel_.running && !channel_.autoReopen) {
    progress_.lineFile = currentFile_;
    progress_.lineError = composeErrorText(opEscapeCommFunction, "no port");
    return;
  }
  if (channel_.running && channel_.outputPending() > 0) {
    // A line switched while bytes are still on their way would cut them
    // (an RS-485 driver dropping RTS under the last characters).
    depart({Departure::Then::line, {}, line, currentFile_});
    return;
  }
  setLine(line, currentFile_);
}

void ServerWindow::setLine(platform::ControlLine line,
                           const std::string& spoolFile) {
  progress_.lineFile = spoolFile;
  progress_.lineError = channel_.controlLine(line);
  if (!progress_.lineError.empty()) {
    reportError(captionSend, progress_.lineError);
  }
}

void ServerWindow::openCommand(std::string_view content) {
  writeLog(content, logSuffixOpen);
  depart({Departure::Then::open, std::string(content), {}, currentFile_});
}

void ServerWindow::depart(Departure departure, int cutMillis) {
  departure_ = std::move(departure);
  if (!channel_.draining()) channel_.beginDrain();
  if (cutMillis > 0) channel_.cutDrain(cutMillis);
  progressDeparture();
}

bool ServerWindow::progressDeparture() {
  if (!departure_) return true;
  if (!channel_.drainStep()) return false;
  if (!channel_.errorText.empty()) reportChannelError(captionSend);
  Departure departure = std::move(*departure_);
  departure_.reset();
  switch (departure.then) {
    case Departure::Then::shutdown:
      finishShutdown();
      break;
    case Departure::Then::open:
      openPort(departure.openContent, departure.spoolFile);
      // Another open in the same pass must not take this verdict out of
      // the record before its client has read it.
      noteOpenVerdict(progress_);
      break;
    case Departure::Then::line:
      // Bytes the device did not take within the bound stay queued.
      setLine(departure.line, departure.spoolFile);
      break;
  }
  if (ended_) return false;
  if (departure.then != Departure::Then::shutdown) {
    noteCarriedOut(departure.spoolFile);
    progress_.passDone = progress_.pass;
    publishProgress();
  }
  return true;
}

void ServerWindow::reportDropped(std::size_t bytes) {
  // What went with a failed port first, so that no byte is counted twice.
  reportLostOutput();
  if (bytes == 0) return;
  reportError(captionSend,
              composeErrorText(opWrite, std::to_string(bytes) +
                                            " bytes the device did not take "
                                            "were dropped at the close"));
}

void ServerWindow::openPort(std::string_view content,
                            const std::string& spoolFile) {
  // Close first, also a port that is being reconnected, so that no reader
  // looks at the settings while they change.
  reportDropped(channel_.outputPending());
  closeChannel();
  const auto parsed = parseOpenParameters(content, channel_.parameters);
  progress_.openFile = spoolFile;
  progress_.openSucceeded = false;
  progress_.openError.clear();
  progress_.port.clear();
  if (parsed.portNameTooLong) {
    progress_.openError =
        composeErrorText(opOpen, "port name longer than 63 bytes");
    reportError(captionPortOpen, progress_.openError);
    services_.tray.setTip(standingTip);
    return;
  }
  channel_.parameters = parsed.parameters;
  channel_.errorChar = '?';
  if (!channel_.openPort()) {
    progress_.openError = channel_.errorText;
    reportChannelError(captionPortOpen);
    services_.tray.setTip(standingTip);
    return;
  }
  progress_.openSucceeded = true;
  progress_.port = channel_.parameters.portName;
  progress_.baudRate = channel_.parameters.baudRate;
  progress_.byteSize = channel_.parameters.byteSize;
  progress_.stopBits = channel_.parameters.stopBits;
  progress_.parity = channel_.parameters.parity;
  progress_.xonXoff = (channel_.parameters.xonXoffOut & 1) != 0;
  // An open that worked with a reservation (no UUCP lock file could be
  // taken) says so, without a caption: it is no failure.
  if (const auto port = channel_.currentPort();
      port && services_.inform && !port->openNote().empty()) {
    services_.inform(channel_.parameters.portName + ": " + port->openNote());
  }
  // A driver that cannot report lines shows them all off.
  writeLineStatus(formatStatusRecord(channel_.modemStatus().value_or(0)));
  services_.tray.setTip(channel_.parameters.portName + " - " +
                        std::string(standingTip));
}

void ServerWindow::closeChannel() {
  // Blocks the reader has handed over, the one it was gathering included,
  // are written before the close makes them notices of an old port.
  channel_.stopReader();
  Notice notice;
  while (channel_.handOver.takeNext(notice)) {
    handleNotice(notice);
    channel_.handOver.acknowledge(notice.sequence);
  }
  channel_.closePort(0);
}

void ServerWindow::sendData(std::string_view data) {
  // While the port is away (being reconnected) the data waits for it.
  if (data.empty() || (!channel_.running && !channel_.autoReopen)) return;
  if (!channel_.writePort(data)) {
    reportChannelError(captionSend);
  }
  reportLostOutput();
}

void ServerWindow::onNotices() {
  Notice notice;
  while (!ended_ && channel_.handOver.takeNext(notice)) {
    handleNotice(notice);
    channel_.handOver.acknowledge(notice.sequence);
  }
  // The device went away or came back: clients see it in the record.
  const bool away = !channel_.running && channel_.autoReopen;
  if (!ended_ && away == progress_.awaySince.empty()) publishProgress();
}

void ServerWindow::handleNotice(const Notice& notice) {
  services_.tray.step();
  switch (notice.kind) {
    case NoticeKind::failure:
      reportError(captionReceive, notice.errorText);
      break;
    case NoticeKind::received:
      // A block of this open counts also while the port is reconnected.
      if (notice.epoch == channel_.epoch() && !notice.block.empty()) {
        writeLog(notice.block, logSuffixReceive);
        writeRcvFile(notice.block);
      }
      break;
    case NoticeKind::lineStatus:
      if (notice.epoch == channel_.epoch() && channel_.running) {
        const std::string record =
            formatStatusRecord(channel_.modemStatus().value_or(0));
        writeLog(record, logSuffixStatus);
        writeLineStatus(record);
      }
      break;
  }
}

void ServerWindow::onMenuCommand(int command) {
  if (command == menuExitCommand) {
    shutdown();
  } else if (command == menuAboutCommand) {
    if (services_.inform) services_.inform(versionLine);
  }
}

void ServerWindow::announceEnding() {
  if (!endingListener_) return;
  auto listener = std::move(endingListener_);
  endingListener_ = nullptr;
  listener();
}

void ServerWindow::shutdown() {
  if (ended_) return;
  announceEnding();
  // Whatever waited for the output (an open, a line), the server now ends.
  depart({Departure::Then::shutdown, {}, {}, {}}, cancelDrainMillis);
}

void ServerWindow::finishShutdown() {
  if (ended_) return;
  const std::size_t dropped = channel_.outputPending();
  progress_.endDropped += dropped;
  reportDropped(dropped);
  closeChannel();
  services_.tray.setTip(standingTip);
  if (!unwritten_.empty()) writeUnwritten();
  if (!unwritten_.empty() || droppedBytes_ > 0) {
    progress_.endUnwritten = unwrittenBytes_ + droppedBytes_;
    reportError(captionFileWrite,
                composeErrorText(
                    rcvDir_, std::to_string(unwrittenBytes_ + droppedBytes_) +
                                 " received bytes not written"));
  }
  services_.tray.remove();
  // The last record, left behind for the client that closed the server:
  // what the end cost is no longer only in the reports.
  progress_.ended = true;
  publishProgress();
  ended_ = true;
}

void ServerWindow::reportError(std::string_view caption,
                               std::string_view text) {
  const std::string line = reportLine(caption, text);
  if (services_.report) services_.report(line);
  ++progress_.reportSequence;
  progress_.lastReport = line;
  progress_.lastReportTime = localTimeText();
  if (!ended_) publishProgress();
}

void ServerWindow::writeFile(const std::string& path, std::string_view bytes,
                             platform::Replace replace) {
  const auto result = services_.publish(path, bytes, replace);
  if (result.isOk()) return;
  reportError(result.stage == platform::PublishStage::open ? captionFileOpen
                                                           : captionFileWrite,
              result.status.reason());
}

void ServerWindow::writeStamped(const std::string& directory,
                                std::uint64_t& counter, StampSequence& stamps,
                                std::string_view suffix,
                                std::string_view bytes) {
  for (int attempt = 0; attempt < nameAttempts; ++attempt) {
    ++counter;
    std::string name = stamps.next(counter);
    name.append(suffix);
    name.append(".dat");
    const std::string path = joinPath(directory, name);
    const auto result =
        services_.publish(path, bytes, platform::Replace::never);
    if (result.isOk()) return;
    if (result.stage == platform::PublishStage::commit &&
        result.status.code() == platform::errc::alreadyExists) {
      continue;
    }
    reportError(result.stage == platform::PublishStage::open ? captionFileOpen
                                                             : captionFileWrite,
                result.status.reason());
    return;
  }
  reportError(captionFileWrite,
              platform::systemReason(platform::errc::alreadyExists));
}

namespace {

std::string_view entryName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool ServerWindow::publishRcvBlock(std::string_view bytes) {
  // Another program changed rcv: unless its files are still those of the
  // index (only another entry came or went), the index no longer says what
  // is there.
  if (rcvIndex_ && !rcvIndex_->givenUp() && !rcvIndex_->directoryUntouched() &&
      !rcvIndex_->confirmByListing()) {
    rcvIndex_->giveUp();
  }
  platform::PublishResult failure{
      platform::Status::fromCode(platform::errc::alreadyExists),
      platform::PublishStage::commit};
  for (int attempt = 0; attempt < nameAttempts; ++attempt) {
    ++rcvCounter_;
    const std::string path =
        joinPath(rcvDir_, rcvStamps_.next(rcvCounter_) + ".dat");
    const auto result =
        services_.publish(path, bytes, platform::Replace::never);
    if (result.isOk()) {
      if (!rcvIndex_ || rcvIndex_->givenUp()) return true;
      // The index records the file next to its publication.
      const platform::Status indexed =
          rcvIndex_->append(entryName(path), bytes.size());
      if (indexed.isOk()) return true;
      // No room for the record: withdraw the file, so that the index stays
      // whole, and keep the block for later like any block not written.
      platform::removeFile(path);
      failure = {indexed, platform::PublishStage::write};
      break;
    }
    failure = result;
    if (result.stage != platform::PublishStage::commit ||
        result.status.code() != platform::errc::alreadyExists) {
      break;
    }
  }
  // The failed attempt left rcv as it was.
  if (rcvIndex_) rcvIndex_->reseal();
  if (!rcvFailing_) {
    rcvFailing_ = true;
    reportError(failure.stage == platform::PublishStage::open
                    ? captionFileOpen
                    : captionFileWrite,
                failure.status.reason());
  }
  return false;
}

void ServerWindow::keepUnwritten(std::string_view bytes) {
  if (unwrittenBytes_ + bytes.size() > unwrittenLimit) {
    if (droppedBytes_ == 0) {
      reportError(captionFileWrite,
                  composeErrorText(rcvDir_, "no room: received bytes beyond " +
                                                std::to_string(unwrittenLimit) +
                                                " kept in memory are dropped"));
    }
    droppedBytes_ += bytes.size();
    progress_.receivedDropped += bytes.size();
    return;
  }
  if (unwritten_.empty()) progress_.heldSince = localTimeText();
  unwritten_.emplace_back(bytes);
  unwrittenBytes_ += bytes.size();
  if (unwritten_.size() == 1 ||
      platform::monotonicMillis() - lastProgressPublish_ >= heldPublishMillis) {
    publishProgress();
  }
}

void ServerWindow::writeUnwritten() {
  while (!unwritten_.empty()) {
    if (!publishRcvBlock(unwritten_.front())) return;
    unwrittenBytes_ -= unwritten_.front().size();
    unwritten_.pop_front();
  }
  if (droppedBytes_ > 0) {
    reportError(captionFileWrite,
                composeErrorText(rcvDir_, std::to_string(droppedBytes_) +
                                              " received bytes dropped"));
  }
  droppedBytes_ = 0;
  rcvFailing_ = false;
  // Nothing is held any more.
  if (!ended_) publishProgress();
}

void ServerWindow::writeRcvFile(std::string_view bytes) {
  if (!unwritten_.empty()) {
    // Behind what waits already, so that the order stays.
    keepUnwritten(bytes);
    writeUnwritten();
    return;
  }
  if (publishRcvBlock(bytes)) {
    rcvFailing_ = false;
    return;
  }
  keepUnwritten(bytes);
}

void ServerWindow::writeLineStatus(std::string_view record) {
  writeFile(lineStatusPath_, record, platform::Replace::allowed);
}

void ServerWindow::writeLog(std::string_view bytes, std::string_view suffix) {
  if (!loggingOn_) return;
  writeStamped(logDir_, logCounter_, logStamps_, suffix, bytes);
}

}  // namespace lorvane
