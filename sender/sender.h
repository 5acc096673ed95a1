// portsend: turns each command-line argument, or the file it names, into
// spool files in snd, and makes sure a server runs for an open command.
//
// Arguments are handled strictly from left to right. "-t2b" and "-f" are
// switches that stay set for the rest of the run; every other argument is
// one item. The sender never stops on a failed item: it reports the failure
// on standard output and goes on with the next argument.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"
#include "spool/layout.h"

namespace lorvane::sender {

inline constexpr std::string_view textToBinarySwitch = "-t2b";
inline constexpr std::string_view fileSwitch = "-f";

inline constexpr std::string_view fileOpenErrorCaption =
    "ファイルオープンエラー";
inline constexpr std::string_view fileReadErrorCaption =
    "ファイル読み込みエラー";
inline constexpr std::string_view fileWriteErrorCaption =
    "ファイル書き込みエラー";
inline constexpr std::string_view fatalLine =
    "Fatal Error: MFC initialization failed\n";

// Rounds of 10 ms that the sender waits for a server it started to register,
// and for snd to drain before an open command.
inline constexpr int waitRounds = 1000;
inline constexpr int waitStepMillis = 10;
// An ending server may let queued output leave for as long as the device
// takes it. The sender waits for it as long as bytes leave: it gives up
// only when none has left for the server's own stall bound (the record's
// `stall`, or this when an older server does not say) plus a margin.
inline constexpr std::int64_t endingStallFallbackMillis = 30000;
inline constexpr std::int64_t endingMarginMillis = 5000;
// The sender says that it waits once the wait has lasted this long.
inline constexpr std::int64_t endingNoticeMillis = 1000;
// How often one open command may find its server gone and start anew.
inline constexpr int serverAttempts = 5;
// How long a FIFO named with -f may stay without a writer before it is
// refused as input that never ends.
inline constexpr int fifoWriterWaitMillis = 1000;
// Files a sender stages in tmp: ".portsend.<pid>.<serial>.tmp". A later
// run removes those whose writer is gone and that are older than this.
inline constexpr std::string_view stagePrefix = ".portsend.";
inline constexpr std::string_view stageSuffix = ".tmp";
inline constexpr int abandonedAfterSeconds = 5;

// How many spool names one item may try when its name is taken in snd or
// tmp (another sender formed the same name in the same millisecond).
inline constexpr int nameAttempts = 1000;

// Every location of a run, formed once from the install directory.
struct SenderPaths {
  std::string installDir;
  std::string serverPath;    // <install>/Lorvane
  std::string serverOutput;  // <install>/Lorvane.out
  std::string sndDir;
  std::string tmpDir;

  static SenderPaths forInstall(std::string installDir);
};

// Cuts an item into the pieces that become its spool files: at most
// `limit` bytes each, in order, and one empty piece for an empty item. A
// cut never lets a piece after the first begin with a keyword, since the
// server would then carry out as a command what the user sent as data; such
// a cut moves one byte earlier (no keyword has "@" as its second byte).
std::vector<std::string_view> splitIntoBlocks(std::string_view item,
                                              std::size_t limit);

class Sender {
 public:
  explicit Sender(SenderPaths paths);

  // Creates snd and tmp and removes what killed senders left in tmp. A
  // failure shows later as the failure of each item; a snd or tmp that is
  // a symbolic link or no directory is never written through.
  void createDirectories();

  // One argument: a switch or an item.
  void handleArgument(std::string_view argument);

  // For an open command: starts the server when none holds the title,
  // drops the probe "nop.dat" into snd and waits until snd has drained.
  // Every wait is bounded; a server that does not come up or a snd that
  // does not drain only delays the delivery. A server that is ending is
  // waited for as long as its queued output keeps leaving (said once on
  // the notice sink); false, after a report, when it stopped moving and
  // the server still holds the port: an open delivered now would never be
  // carried out.
  bool prepareServer();

  // Writes one spool file into tmp and moves it into snd under a name that
  // is not taken. False, after a report line, when the item could not be
  // delivered.
  bool deliverSpoolFile(std::string_view data);

  // Prints "<message>:<reason>" and a line end on standard output.
  static void printError(std::string_view message,
                         const platform::Status& status);
  // Prints "<message>:<name>(<reason>)" and a line end.
  static void printError(std::string_view message, std::string_view name,
                         const platform::Status& status);

  // Where the report lines of this sender go instead of standard output
  // (a client with messages of its own): each line without its line end.
  using ErrorSink = std::function<void(std::string_view line)>;
  void setErrorSink(ErrorSink sink) { errorSink_ = std::move(sink); }
  // Where the sender says what it is waiting for (standard error by
  // default), each line without its program name or line end.
  void setNoticeSink(ErrorSink sink) { noticeSink_ = std::move(sink); }
  // True once an open command could not be handed to a server that would
  // carry it out.
  bool openFailed() const { return openFailed_; }

  std::uint64_t counter() const { return counter_; }
  // The name (without directory) under which the last spool file landed
  // in snd; empty before the first delivery.
  const std::string& lastSpoolName() const { return lastSpoolName_; }

 private:
  void report(std::string_view message, const platform::Status& status) const;
  void report(std::string_view message, std::string_view name,
              const platform::Status& status) const;
  std::string takeItem(std::string_view argument) const;
  // The next spool file name (without directory); steps the counter.
  std::string nextSpoolName();
  // Writes `data` into a new locked file in tmp; its path, or empty after
  // a report.
  std::string stage(std::string_view data);
  bool findOrStartServer();
  // Waits while the ending server `processId` lets its queued output leave;
  // true once it has ended (or another server took over).
  bool waitForEnding(int processId);
  void notice(const std::string& line) const;
  // Starts the server; false when it cannot be started.
  bool startServer(const std::string& title);
  // Probe and drain wait for the running server `processId`: true once
  // what was in snd has been taken, false when the server went away first.
  bool drainFor(int processId);

  SenderPaths paths_;
  ErrorSink errorSink_;
  ErrorSink noticeSink_;
  bool openFailed_ = false;
  std::string lastSpoolName_;
  bool encode_ = false;
  bool fileItems_ = false;
  std::uint64_t counter_ = 0;
  std::uint64_t stageSerial_ = 0;
  // Why snd or tmp must not be used.
  platform::Status sndStatus_;
  platform::Status tmpStatus_;
  int childProcess_ = 0;  // the server this run started, until it ends
  // Names of one run ascend with the order of writing, whatever the clock
  // does.
  StampSequence stamps_;
};

// The whole program: exit code 0 once every argument has been handled, 1
// when the program cannot find its own install directory.
int runSender(std::span<char* const> arguments);

}  // namespace lorvane::sender
