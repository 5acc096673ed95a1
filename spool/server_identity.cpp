#include "spool/server_identity.h"

#include "platform/files.h"
#include "platform/process.h"
#include "spool/layout.h"

namespace lorvane {

namespace {

// A record is far smaller than this; more is no record of ours.
constexpr std::size_t recordLimit = 65536;

std::string stsDirOf(std::string_view installDir) {
  return joinPath(installDir, stsDirName);
}

}  // namespace

std::string serverLockPath(std::string_view installDir) {
  return joinPath(stsDirOf(installDir), serverLockFileName);
}

std::string serverRecordPath(std::string_view installDir) {
  return joinPath(stsDirOf(installDir), serverRecordFileName);
}

ServerPresence lookupServer(std::string_view installDir) {
  ServerPresence presence;
  switch (platform::probeLock(serverLockPath(installDir))) {
    case platform::LockProbe::free:
      return presence;
    case platform::LockProbe::refused:
      presence.state = ServerPresence::State::refused;
      return presence;
    case platform::LockProbe::held:
      break;
  }
  presence.state = ServerPresence::State::starting;
  const auto read =
      platform::readSpoolFile(serverRecordPath(installDir), recordLimit);
  if (read.outcome != platform::OpenOutcome::opened) return presence;
  auto record = parseServerRecord(read.content);
  // A record whose process is gone was left by a server that was killed;
  // the holder of the lock is a new server that has not published yet.
  if (!record || !platform::processExists(record->processId)) return presence;
  presence.state = record->state == ServerState::running
                       ? ServerPresence::State::running
                       : ServerPresence::State::ending;
  presence.record = std::move(*record);
  return presence;
}

ServerRegistration::ServerRegistration(
    std::string installDir, std::string title,
    std::unique_ptr<platform::InstanceLock> lock)
    : installDir_(std::move(installDir)),
      title_(std::move(title)),
      lock_(std::move(lock)) {}

ServerRegistration::~ServerRegistration() {
  // A server that ends leaves its last record, "ending" with what the end
  // cost, for the client that closed it: a reader that finds the lock
  // free takes no record for a server, and the next server removes it.
  // Any other record goes before the lock: a reader that still finds the
  // lock held then sees a server that is not there to take files.
  if (published_ && state_ != ServerState::ending) {
    platform::removeFile(serverRecordPath(installDir_));
  }
}

std::unique_ptr<ServerRegistration> ServerRegistration::acquire(
    std::string installDir, std::string title,
    platform::InstanceLock::Outcome& outcome, platform::Status& status,
    std::string& failedPath) {
  failedPath = stsDirOf(installDir);
  status = platform::ensureDirectory(failedPath);
  if (!status.isOk()) {
    outcome = platform::InstanceLock::Outcome::failed;
    return nullptr;
  }
  failedPath = serverLockPath(installDir);
  auto lock = platform::InstanceLock::tryAcquire(serverLockPath(installDir),
                                                 outcome, status);
  if (!lock) return nullptr;
  // A record left by a server that was killed would otherwise name a dead
  // process until this one publishes.
  platform::removeFile(serverRecordPath(installDir));
  return std::unique_ptr<ServerRegistration>(new ServerRegistration(
      std::move(installDir), std::move(title), std::move(lock)));
}

platform::Status ServerRegistration::publish(ServerState state,
                                             std::string_view tip) {
  state_ = state;
  tip_ = std::string(tip);
  ServerRecord record;
  record.title = title_;
  record.processId = platform::currentProcessId();
  record.state = state;
  record.tip = tip_;
  record.extra = extra_;
  // Readable by the owner and the group of a shared install directory only.
  const auto result = platform::publishGroupFile(serverRecordPath(installDir_),
                                                 formatServerRecord(record),
                                                 platform::Replace::allowed);
  if (result.isOk()) published_ = true;
  return result.status;
}

}  // namespace lorvane
