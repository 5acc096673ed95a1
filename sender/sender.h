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
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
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

// The most bytes one item read with -f may hold: 1 GiB. The input is
// streamed into its spool files a block at a time, so memory stays small
// whatever the size; an input that passes the bound (an endless one such as
// /dev/zero) is refused before any of it reaches snd.
inline constexpr std::uint64_t itemLimit = std::uint64_t{1} << 30;
// How much of an input one read takes.
inline constexpr std::size_t inputChunk = 65536;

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

class Sender;

// What becomes of data that begins with a keyword.
enum class KeywordData {
  // portsend: one that begins with the probe's keyword stays one file,
  // which the server ignores whole (cut into blocks, it would lose its
  // first block and send the rest).
  probeStaysWhole,
  // portctl: data never goes out as a command: its first byte goes alone
  // and the rest behind it (no keyword has "@" as its second byte).
  firstByteApart,
};

// The spool files of one item, staged in tmp as its bytes arrive and moved
// into snd together once the item is complete: an item of any size costs a
// few blocks of memory and reaches snd whole or not at all. Data is cut as
// splitIntoBlocks cuts it; a command (or data that must stay whole) is one
// file. What is staged and not delivered is removed by the destructor.
class ItemStaging {
 public:
  enum class Shape { data, whole };
  ItemStaging(Sender& sender, Shape shape, KeywordData keywordData);
  ~ItemStaging();
  ItemStaging(const ItemStaging&) = delete;
  ItemStaging& operator=(const ItemStaging&) = delete;

  // Takes the next bytes of the item; false once staging has failed (after
  // a report line), and every later call is then false too.
  bool add(std::string_view bytes);
  // Stages the rest and moves every file into snd in order; false after a
  // report line.
  bool deliver();
  std::uint64_t size() const { return size_; }

 private:
  // Cuts the blocks that the bytes seen so far decide; all when `final`.
  bool cut(bool final);
  bool stagePiece(std::string_view piece);
  bool openWhole();

  Sender& sender_;
  Shape shape_;
  KeywordData keywordData_;
  bool decided_ = false;  // the item's first bytes have been looked at
  bool failed_ = false;
  std::uint64_t size_ = 0;
  std::string pending_;              // bytes not yet in a staged file
  std::vector<std::string> staged_;  // paths in tmp, in order
  std::unique_ptr<platform::StagingFile> whole_;
};

// An item's bytes as they arrive: an argument's at once, an input file's a
// chunk at a time.
class ItemReader {
 public:
  explicit ItemReader(std::string_view text) : text_(text) {}
  explicit ItemReader(platform::InputFile& file) : file_(&file) {}
  // The next bytes, empty at the end; nullopt when reading failed, with the
  // reason in `status`. The view lasts until the next call.
  std::optional<std::string_view> next(platform::Status& status);

 private:
  std::string_view text_;
  bool textTaken_ = false;
  platform::InputFile* file_ = nullptr;
  std::string buffer_;
};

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

  // Opens the input `path` names for an item (see platform::openInput).
  static platform::OpenedInput openItemInput(const std::string& path);

  // Why an input could not be staged whole.
  enum class InputFailure { none, read, tooLong, staging };
  // Reads `reader` to its end into `staging`, no more than itemLimit bytes.
  // `first` are bytes taken from the reader already. The caller reports a
  // read failure or a too long input (with `status`); a staging failure has
  // been reported.
  static InputFailure stageInput(std::string_view first, ItemReader& reader,
                                 ItemStaging& staging,
                                 platform::Status& status);
  // "<name> is longer than ... bytes, the most one item may hold".
  static std::string tooLongText(std::string_view name);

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
  // How long this run has waited for ending servers, in milliseconds.
  std::int64_t endingWaitMillis() const { return endingWaitMillis_; }

  std::uint64_t counter() const { return counter_; }
  // The name (without directory) under which the last spool file landed
  // in snd; empty before the first delivery.
  const std::string& lastSpoolName() const { return lastSpoolName_; }

 private:
  friend class ItemStaging;

  void report(std::string_view message, const platform::Status& status) const;
  void report(std::string_view message, std::string_view name,
              const platform::Status& status) const;
  // One item from its reader; `name` is the file it comes from (empty for
  // an argument).
  void handleItem(ItemReader& reader, std::string_view name);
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
  // A new locked file in tmp to be written in pieces; nullptr after a
  // report.
  std::unique_ptr<platform::StagingFile> createStaged(std::string& path);
  // Reports a failed write of a staged file.
  void reportStageWrite(const platform::Status& status) const;
  // The tmp directory can take files; otherwise reports it and steps the
  // counter, as for a file that could not be written there.
  bool tmpUsable();
  // Moves a staged file into snd under the next free name; false after a
  // report (the file then stays in tmp under its spool name).
  bool publishStaged(const std::string& staged);
  // Starts the server; false when it cannot be started.
  bool startServer(const std::string& title);
  // Probe and drain wait for the running server `processId`: true once
  // what was in snd has been taken, false when the server went away first.
  bool drainFor(int processId);

  SenderPaths paths_;
  ErrorSink errorSink_;
  ErrorSink noticeSink_;
  bool openFailed_ = false;
  std::int64_t endingWaitMillis_ = 0;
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
