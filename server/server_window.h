// The server's main object: start-up, the spool dispatcher, the handlers of
// the reader's notices, the file writers, the reports and the shutdown. All
// of it runs on the main thread, one handler at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/directory_watch.h"
#include "platform/files.h"
#include "platform/receive_index.h"
#include "platform/serial.h"
#include "platform/wakeup.h"
#include "server/port_channel.h"
#include "server/spool_view.h"
#include "server/tray.h"
#include "spool/layout.h"
#include "spool/server_progress.h"

namespace lorvane {

using Publisher = std::function<platform::PublishResult(
    const std::string& path, std::string_view content,
    platform::Replace replace)>;
using LineSink = std::function<void(std::string_view line)>;

// What the server needs from its surroundings; tests put fakes here.
struct ServerServices {
  platform::PortDriver& driver;
  TrayIcon& tray;
  platform::Wakeup& noticeWakeup;  // signalled when a notice waits
  LineSink report;                 // one report line, "caption:text"
  LineSink inform;                 // the version line
  // Empty: platform::publishGroupFile, so that what the server writes is
  // readable by the owner and the group only.
  Publisher publish;
  // Empty: the real clock. The stamps of rcv and log files come from here.
  StampSequence::Clock clock;
};

// Received blocks that rcv cannot take (a full disk, say) wait in memory up
// to this many bytes and are written in order when it takes them again;
// what comes beyond is dropped and counted.
inline constexpr std::size_t unwrittenLimit = 32 * 1024 * 1024;

class ServerWindow {
 public:
  ServerWindow(std::string installDir, ServerServices services);
  ~ServerWindow();
  ServerWindow(const ServerWindow&) = delete;
  ServerWindow& operator=(const ServerWindow&) = delete;

  // Shows the tray icon, creates the spool directories and removes what an
  // earlier run left in snd and rcv and the old line status. False, after a
  // report, when a spool directory is a symbolic link or no directory: the
  // server then touches nothing and must not run.
  bool startUp();
  // Called once, as the first step of the shutdown, before the port is
  // closed: from then on the server takes no more spool files.
  void setEndingListener(std::function<void()> listener) {
    endingListener_ = std::move(listener);
  }
  // Called with the server's progress whenever a client could learn
  // something from it: after a pass that carried out spool files, after an
  // open or line command that waited for the output to leave, after a
  // report, and when the bytes queued for the port change (at most every
  // 100 ms while they drain, and at once when the last byte has left).
  void setProgressListener(
      std::function<void(const ServerProgress&)> listener) {
    progressListener_ = std::move(listener);
  }
  const ServerProgress& progress() const { return progress_; }
  // The clean-up of start-up: snd and rcv are empty at once, whatever they
  // held, and the old files are removed behind (see platform::moveAside).
  void cleanUpSpool();
  // Waits until the old files of the clean-up are gone (tests).
  void waitForCleanUp();
  // One dispatcher pass over snd, after sending what is still queued for
  // the port.
  void onTimer();
  // The periodic tick. Without a directory watch every tick makes a pass.
  // While a watch reports every file that lands in snd, a tick makes a
  // pass only when the last pass stopped at a file still held by its
  // writer, and otherwise once a second as a safety net.
  void onTick();
  // How long the next tick may wait: the short tick while something waits
  // to be retried (a held file, output the port has not taken yet), the
  // safety interval otherwise.
  int tickMillis() const;
  // A name appeared in snd without a completed write: its writer may still
  // be at work, so look again at every short tick for a while.
  void expectArrivals();
  void setSpoolWatched(bool watched) { spoolWatched_ = watched; }
  // The watch on snd whose events tell the order of arrival and which
  // names are still being written (nullptr: listings alone). It must
  // outlive the window.
  void setSpoolWatch(platform::DirectoryWatch* watch) { watch_ = watch; }
  // The watch has events: takes them, and makes a pass when something
  // landed in snd or the watch lost track.
  void onSpoolChanged();
  // Handles every notice the reader has queued.
  void onNotices();
  void onMenuCommand(int command);
  // The cancel command: lets queued output leave for at most 1000 ms more
  // (the event loop keeps running meanwhile), then closes the port and
  // removes the tray icon; the server then ends (ended() turns true, at
  // once when nothing is queued).
  void shutdown();
  bool ended() const { return ended_; }
  // A close, an open or a line command waits for queued output to leave.
  bool departing() const { return departure_.has_value(); }

  void sendData(std::string_view data);
  // Writes a received block into rcv, or keeps it in memory while rcv
  // cannot take it (up to unwrittenLimit), behind any block kept earlier.
  void writeRcvFile(std::string_view bytes);
  // Writes what rcv could not take earlier, in order.
  void writeUnwritten();
  std::size_t unwrittenBytes() const { return unwrittenBytes_; }
  void writeLineStatus(std::string_view record);
  void writeLog(std::string_view bytes, std::string_view suffix);
  void reportError(std::string_view caption, std::string_view text);

  PortChannel& channel() { return channel_; }
  const std::string& sndDir() const { return sndDir_; }
  const std::string& rcvDir() const { return rcvDir_; }
  const std::string& logDir() const { return logDir_; }
  const std::string& lineStatusPath() const { return lineStatusPath_; }
  bool loggingOn() const { return loggingOn_; }

 private:
  // What waits for the queued output to leave the port.
  struct Departure {
    enum class Then { shutdown, open, line } then = Then::shutdown;
    std::string openContent;
    platform::ControlLine line = platform::ControlLine::setRts;
    // The snd name of the command that waits: carried out once it is done.
    std::string spoolFile;
  };
  void depart(Departure departure, int cutMillis = 0);
  // Moves a departure on; true when none is waiting any more.
  bool progressDeparture();
  void reportDropped(std::size_t bytes);
  // Reports what went with a port that failed under its output.
  void reportLostOutput();
  // Stops the reader, writes what it handed over, and closes the port.
  void closeChannel();
  void finishShutdown();
  void openPort(std::string_view content, const std::string& spoolFile);
  void dispatchPass();
  bool heldByWriter(const std::string& name);
  // True when a command waits in `entries` from `from` on behind files that
  // are complete: the files up to it are then taken past the bound.
  bool commandWaitsFrom(const std::vector<SpoolView::Entry>& entries,
                        std::size_t from);
  void announceEnding();
  void publishProgress();
  // Marks `name` as carried out in the progress (time-stamp names only).
  void noteCarriedOut(const std::string& name);
  // Bytes not yet out of the port: the channel's queue and the driver's.
  std::uint64_t bytesQueued();
  void watchQueue();
  // A listing of snd combined with the watch's events (see SpoolView).
  std::vector<SpoolView::Entry> takeView();
  void noteSpoolEvents(const std::vector<platform::DirectoryEvent>& events);
  void flushOutput();
  // Reports the channel's error text under `caption` and clears it.
  void reportChannelError(std::string_view caption);
  // Deletes a spool file that has been read; false when it must not be
  // carried out (it cannot be deleted, or it has gone).
  bool takeFile(const std::string& name);
  void carryOut(std::string_view content);
  void openCommand(std::string_view content);
  void lineCommand(std::string_view content, platform::ControlLine line);
  // Sets the line and records the outcome for the command's client.
  void setLine(platform::ControlLine line, const std::string& spoolFile);
  // Whether the device is away, and since when, in the progress.
  void noteAway();
  void handleNotice(const Notice& notice);
  bool publishRcvBlock(std::string_view bytes);
  void keepUnwritten(std::string_view bytes);
  void writeStamped(const std::string& directory, std::uint64_t& counter,
                    StampSequence& stamps, std::string_view suffix,
                    std::string_view bytes);
  void writeFile(const std::string& path, std::string_view bytes,
                 platform::Replace replace);

  ServerServices services_;
  std::function<void()> endingListener_;
  std::function<void(const ServerProgress&)> progressListener_;
  ServerProgress progress_;
  // The snd name of the spool file being carried out.
  std::string currentFile_;
  std::int64_t lastProgressPublish_ = 0;
  std::string installDir_;
  std::string sndDir_;
  std::string rcvDir_;
  std::string stsDir_;
  std::string logDir_;
  std::string lineStatusPath_;
  std::uint64_t rcvCounter_ = 0;
  std::uint64_t logCounter_ = 0;
  // Names in rcv and in log each ascend with the order of writing, whatever
  // the clock does.
  StampSequence rcvStamps_;
  StampSequence logStamps_;
  bool loggingOn_ = false;
  bool ended_ = false;
  bool spoolWatched_ = false;
  platform::DirectoryWatch* watch_ = nullptr;
  SpoolView view_;
  bool passIncomplete_ = false;
  std::int64_t lastPass_ = 0;
  std::int64_t shortTicksUntil_ = 0;
  // Entries of snd that can never be read, each reported once.
  std::set<std::string> reportedUnusable_;
  // Entries of snd that were read but cannot be deleted: never carried out,
  // reported once, passed over while they stay.
  std::set<std::string> undeletable_;
  // Complete entries of snd whose first bytes were read ahead: true for a
  // command, false for data.
  std::map<std::string, bool> commandFiles_;
  std::optional<Departure> departure_;
  // Where every file of rcv stands in the stream, for the readers; null
  // when it could not be made.
  std::unique_ptr<platform::ReceiveIndexWriter> rcvIndex_;
  std::unique_ptr<platform::BackgroundRemoval> cleanUp_;
  // Blocks rcv could not take yet, oldest first.
  std::deque<std::string> unwritten_;
  std::size_t unwrittenBytes_ = 0;
  std::uint64_t droppedBytes_ = 0;
  bool rcvFailing_ = false;  // the failure has been reported
  PortChannel channel_;
};

}  // namespace lorvane
