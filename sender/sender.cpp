#include "sender/sender.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/registry.h"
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

namespace {

// A long item is staged in many files, each closed (and so unlocked) as it
// is full, and moved into snd only when the whole item is staged: its
// files belong to the process named in them as long as that one lives.
// A process id that another live process has taken since keeps a file
// too: kept longer, never lost.
bool stagedByLiveProcess(std::string_view name) {
  if (!name.starts_with(stagePrefix)) return false;
  name.remove_prefix(stagePrefix.size());
  int processId = 0;
  const auto [end, error] =
      std::from_chars(name.data(), name.data() + name.size(), processId);
  if (error != std::errc() || end == name.data() ||
      end == name.data() + name.size() || *end != '.') {
    return false;
  }
  return processId > 0 && platform::processExists(processId);
}

}  // namespace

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
                                   abandonedAfterSeconds, stagedByLiveProcess);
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
  if (!fileItems_) {
    ItemReader reader(argument);
    handleItem(reader, {});
    return;
  }
  // The user names the file: a symbolic link to it is as good as the file,
  // and so is a pipe or a FIFO, read until its writer ends.
  const auto input = openItemInput(std::string(argument));
  if (!input.file) {
    // The item goes on empty, as a file that cannot be opened always has.
    report(fileOpenErrorCaption, input.status);
    deliverSpoolFile({});
    return;
  }
  if (input.file->size() && *input.file->size() > itemLimit) {
    // Known too long before a byte is read.
    report(fileReadErrorCaption,
           platform::Status::withReason(platform::errc::invalidArgument,
                                        tooLongText(argument)));
    deliverSpoolFile({});
    return;
  }
  ItemReader reader(*input.file);
  handleItem(reader, argument);
}

platform::OpenedInput Sender::openItemInput(const std::string& path) {
  return platform::openInput(path, fifoWriterWaitMillis);
}

std::optional<std::string_view> ItemReader::next(platform::Status& status) {
  if (!file_) {
    if (textTaken_) return std::string_view{};
    textTaken_ = true;
    return text_;
  }
  buffer_.resize(inputChunk);
  const auto got = file_->read(buffer_.data(), buffer_.size(), status);
  if (!got) return std::nullopt;
  return std::string_view(buffer_.data(), *got);
}

namespace {

using InputFailure = Sender::InputFailure;

// Hands `first`, then what `reader` gives until its end, to `add`; stops at
// the first failure or once more than itemLimit bytes have come. `ended`:
// the reader is known to be at its end already.
template <typename Add>
InputFailure pumpInput(std::string_view first, bool ended, ItemReader& reader,
                       platform::Status& status, Add add) {
  std::uint64_t total = first.size();
  if (total > itemLimit) return InputFailure::tooLong;
  if (!add(first)) return InputFailure::staging;
  while (!ended) {
    const auto bytes = reader.next(status);
    if (!bytes) return InputFailure::read;
    if (bytes->empty()) break;
    total += bytes->size();
    if (total > itemLimit) return InputFailure::tooLong;
    if (!add(*bytes)) return InputFailure::staging;
  }
  return InputFailure::none;
}

// A staging that encodes the text on its way in when asked to.
class EncodingStaging {
 public:
  EncodingStaging(ItemStaging& staging, bool encode)
      : staging_(staging), encode_(encode) {}
  bool add(std::string_view bytes) {
    if (!encode_) return staging_.add(bytes);
    encoded_.clear();
    encoder_.encode(bytes, encoded_);
    return staging_.add(encoded_);
  }
  bool finish() {
    if (!encode_) return true;
    encoded_.clear();
    encoder_.finish(encoded_);
    return staging_.add(encoded_);
  }

 private:
  ItemStaging& staging_;
  bool encode_;
  TextToBinaryStream encoder_;
  std::string encoded_;
};

}  // namespace

Sender::InputFailure Sender::stageInput(std::string_view first,
                                        ItemReader& reader,
                                        ItemStaging& staging,
                                        platform::Status& status) {
  return pumpInput(first, false, reader, status,
                   [&](std::string_view bytes) { return staging.add(bytes); });
}

std::string Sender::tooLongText(std::string_view name) {
  return std::string(name) + " is longer than " + std::to_string(itemLimit) +
         " bytes, the most one item may hold";
}

void Sender::handleItem(ItemReader& reader, std::string_view name) {
  platform::Status status;
  // The first ten bytes tell what the item is.
  std::string head;
  bool ended = false;
  bool readFailed = false;
  while (head.size() < keywordLength) {
    const auto bytes = reader.next(status);
    if (!bytes) {
      readFailed = true;
      break;
    }
    if (bytes->empty()) {
      ended = true;
      break;
    }
    head.append(*bytes);
  }
  const ItemKind kind = classify(head);
  InputFailure failure = InputFailure::read;
  {
    // The server reads a command from the first block of one file, so a
    // command is never cut, and never encoded. Encoding comes before the
    // cut, so no mnemonic is ever cut in two.
    ItemStaging staging(*this,
                        kind == ItemKind::data ? ItemStaging::Shape::data
                                               : ItemStaging::Shape::whole,
                        KeywordData::probeStaysWhole);
    EncodingStaging encoding(staging, encode_ && kind == ItemKind::data);
    if (!readFailed) {
      failure = pumpInput(
          head, ended, reader, status,
          [&](std::string_view bytes) { return encoding.add(bytes); });
    }
    if (failure == InputFailure::none && !encoding.finish()) {
      failure = InputFailure::staging;
    }
    if (failure == InputFailure::none) {
      if (kind == ItemKind::openCommand && sndStatus_.isOk() &&
          tmpStatus_.isOk() && !prepareServer()) {
        // Not delivered: the ending server would never take it, and the
        // next server's start-up would delete it unseen.
        openFailed_ = true;
        return;
      }
      staging.deliver();
      return;
    }
  }
  // What was staged is gone again: nothing of the item reaches snd.
  switch (failure) {
    case InputFailure::read:
      // Bytes that were read before the failure are not trusted: the item
      // goes on empty, as for a file that cannot be opened.
      report(fileReadErrorCaption, status);
      break;
    case InputFailure::tooLong:
      // An endless input (/dev/zero) would fill the disk: it goes on empty
      // as well, with the reason.
      report(fileReadErrorCaption,
             platform::Status::withReason(platform::errc::invalidArgument,
                                          tooLongText(name)));
      break;
    case InputFailure::staging:
    case InputFailure::none:
      return;  // reported; the item is lost, as a failed write always was
  }
  deliverSpoolFile({});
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
  struct Account {
    std::int64_t& total;
    std::int64_t started;
    ~Account() { total += platform::monotonicMillis() - started; }
  } account{endingWaitMillis_, started};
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

std::unique_ptr<platform::StagingFile> Sender::createStaged(
    std::string& path) {
  for (int attempt = 0; attempt < nameAttempts; ++attempt) {
    path = joinPath(paths_.tmpDir,
                    std::string(stagePrefix) +
                        std::to_string(platform::currentProcessId()) + "." +
                        std::to_string(stageSerial_++) +
                        std::string(stageSuffix));
    platform::PublishResult created;
    auto file = platform::StagingFile::create(path, created);
    if (file) return file;
    // A name left by an earlier process of the same id: take the next.
    if (created.status.code() == platform::errc::alreadyExists) continue;
    report(fileOpenErrorCaption, created.status);
    return nullptr;
  }
  report(fileOpenErrorCaption,
         platform::Status::fromCode(platform::errc::alreadyExists));
  return nullptr;
}

void Sender::reportStageWrite(const platform::Status& status) const {
  report(fileWriteErrorCaption, status);
}

std::string Sender::stage(std::string_view data) {
  std::string path;
  auto file = createStaged(path);
  if (!file) return {};
  platform::Status status = file->append(data);
  if (status.isOk()) status = file->finish().status;
  if (!status.isOk()) {
    reportStageWrite(status);
    return {};
  }
  return path;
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

bool Sender::tmpUsable() {
  if (tmpStatus_.isOk()) return true;
  report(fileOpenErrorCaption, paths_.tmpDir, tmpStatus_);
  ++counter_;
  return false;
}

bool Sender::deliverSpoolFile(std::string_view data) {
  if (!tmpUsable()) return false;
  const std::string staged = stage(data);
  if (staged.empty()) {
    // The name it would have had is used up, as ever.
    nextSpoolName();
    return false;
  }
  return publishStaged(staged);
}

bool Sender::publishStaged(const std::string& staged) {
  // The item is written completely under a name of this process in tmp,
  // then moved into snd under a spool name. Another sender that forms a
  // name in the same millisecond forms the same one; the move never
  // replaces a name in snd, and a taken name is answered with the next
  // counter value.
  std::string name = nextSpoolName();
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
      if (moved.code() == platform::errc::crossDevice) {
        // An item moves from tmp into snd by a rename, which never crosses
        // file systems: the fault is in the layout, not in the item.
        report(fileWriteErrorCaption,
               platform::Status::withReason(
                   moved.code(), moved.reason() +
                                     "; tmp and snd must be on one file "
                                     "system"));
      } else if (sndStatus_.isOk()) {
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

ItemStaging::ItemStaging(Sender& sender, Shape shape, KeywordData keywordData)
    : sender_(sender), shape_(shape), keywordData_(keywordData) {
  pending_.reserve(blockSize + keywordLength + inputChunk);
}

ItemStaging::~ItemStaging() {
  whole_.reset();
  for (const auto& path : staged_) platform::removeFile(path);
}

bool ItemStaging::add(std::string_view bytes) {
  if (failed_) return false;
  size_ += bytes.size();
  if (whole_) {
    const auto written = whole_->append(bytes);
    if (!written.isOk()) {
      sender_.reportStageWrite(written);
      failed_ = true;
      whole_.reset();
    }
    return !failed_;
  }
  pending_.append(bytes);
  return cut(false);
}

bool ItemStaging::openWhole() {
  if (!sender_.tmpUsable()) {
    failed_ = true;
    return false;
  }
  std::string path;
  whole_ = sender_.createStaged(path);
  if (!whole_) {
    // The name it would have had is used up, as ever.
    sender_.nextSpoolName();
    failed_ = true;
    return false;
  }
  staged_.push_back(std::move(path));
  const auto written = whole_->append(pending_);
  pending_.clear();
  if (!written.isOk()) {
    sender_.reportStageWrite(written);
    failed_ = true;
    whole_.reset();
    return false;
  }
  return true;
}

bool ItemStaging::stagePiece(std::string_view piece) {
  if (staged_.empty() && !sender_.tmpUsable()) {
    failed_ = true;
    return false;
  }
  std::string path = sender_.stage(piece);
  if (path.empty()) {
    sender_.nextSpoolName();
    failed_ = true;
    return false;
  }
  staged_.push_back(std::move(path));
  return true;
}

bool ItemStaging::cut(bool final) {
  if (!decided_) {
    if (pending_.size() < keywordLength && !final) return true;
    decided_ = true;
    if (shape_ == Shape::whole) return openWhole();
    const auto keyword = isControlCommand(pending_);
    if (keyword && keywordData_ == KeywordData::probeStaysWhole &&
        *keyword == Keyword::nop) {
      return openWhole();
    }
    if (keyword && keywordData_ == KeywordData::firstByteApart) {
      if (!stagePiece(std::string_view(pending_).substr(0, 1))) return false;
      pending_.erase(0, 1);
    }
  }
  if (whole_) return true;
  // A cut is made once the bytes behind it show whether a keyword would
  // begin there; a cut that would let one begin a piece moves one byte
  // earlier, as splitIntoBlocks does.
  const std::string_view bytes(pending_);
  std::size_t at = 0;
  while (bytes.size() - at > blockSize &&
         (final || bytes.size() - at >= blockSize + keywordLength)) {
    std::size_t cutAt = blockSize;
    if (isControlCommand(bytes.substr(at + cutAt))) --cutAt;
    if (!stagePiece(bytes.substr(at, cutAt))) return false;
    at += cutAt;
  }
  pending_.erase(0, at);
  if (final && (!pending_.empty() || staged_.empty())) {
    if (!stagePiece(pending_)) return false;
    pending_.clear();
  }
  return true;
}

bool ItemStaging::deliver() {
  if (failed_) return false;
  if (!cut(true)) return false;
  if (whole_) {
    const auto finished = whole_->finish();
    whole_.reset();
    if (!finished.isOk()) {
      // Closing removed it.
      staged_.clear();
      sender_.reportStageWrite(finished.status);
      failed_ = true;
      return false;
    }
  }
  std::size_t moved = 0;
  bool delivered = true;
  for (; moved < staged_.size(); ++moved) {
    if (!sender_.publishStaged(staged_[moved])) {
      // publishStaged kept this one in tmp under its spool name; the
      // rest of the item goes.
      ++moved;
      delivered = false;
      break;
    }
  }
  staged_.erase(staged_.begin(),
                staged_.begin() + static_cast<std::ptrdiff_t>(moved));
  return delivered;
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
