// How a running server is found: by the install directory alone.
//
// The server holds the lock "sts/Lorvane.lock" for its whole life and
// publishes its record "sts/Lorvane.state" (see server_record.h) beside it.
// The lock file stays in place for good; the record is replaced whole by
// rename, so a reader never sees half of one. A lock that is held with no
// record of a live holder belongs to a server that is still starting.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/registry.h"
#include "platform/status.h"
#include "spool/server_record.h"

namespace lorvane {

inline constexpr std::string_view serverLockFileName = "Lorvane.lock";
inline constexpr std::string_view serverRecordFileName = "Lorvane.state";

std::string serverLockPath(std::string_view installDir);
std::string serverRecordPath(std::string_view installDir);

struct ServerPresence {
  enum class State {
    none,      // no server holds the directory
    starting,  // a server holds it and has not published yet
    running,   // a server takes spool files
    ending,    // a server is shutting down and takes no more files
    refused,   // the lock file cannot be used (a symbolic link, say)
  };
  State state = State::none;
  ServerRecord record;  // for running and ending
};

ServerPresence lookupServer(std::string_view installDir);

// The server's side: the lock, taken before start-up touches anything, and
// the record, published once start-up is done. Destroying it gives up the
// lock; a record last published as "ending" stays behind (the server's
// last words for the client that closed it), any other is removed first.
class ServerRegistration {
 public:
  ~ServerRegistration();
  ServerRegistration(const ServerRegistration&) = delete;
  ServerRegistration& operator=(const ServerRegistration&) = delete;

  // Makes sure sts is a real directory (created when missing) and takes the
  // lock. nullptr when `outcome` is not acquired; `status` says why and
  // `failedPath` what it is about.
  static std::unique_ptr<ServerRegistration> acquire(
      std::string installDir, std::string title,
      platform::InstanceLock::Outcome& outcome, platform::Status& status,
      std::string& failedPath);

  // Replaces the record: a reader sees the old one or the new one whole.
  platform::Status publish(ServerState state, std::string_view tip);
  // Fields published behind the fixed ones from the next publish on (the
  // server's progress for its clients).
  void setExtraFields(std::vector<std::pair<std::string, std::string>> fields) {
    extra_ = std::move(fields);
  }
  const std::string& tip() const { return tip_; }
  ServerState state() const { return state_; }

 private:
  ServerRegistration(std::string installDir, std::string title,
                     std::unique_ptr<platform::InstanceLock> lock);
  std::string installDir_;
  std::string title_;
  std::unique_ptr<platform::InstanceLock> lock_;
  std::string tip_;
  std::vector<std::pair<std::string, std::string>> extra_;
  ServerState state_ = ServerState::running;
  bool published_ = false;
};

}  // namespace lorvane
