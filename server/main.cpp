// Lorvane, the port server: started with its title, it serves the spool
// directories of its install directory until it is told to end.
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/event_loop.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/report_sink.h"
#include "platform/serial.h"
#include "server/error_report.h"
#include "server/server_window.h"
#include "spool/layout.h"
#include "spool/server_identity.h"

namespace {

// The tick while something waits to be retried.
constexpr int shortTickMillis = 10;

class ServerLoop final : public lorvane::platform::EventHandler {
 public:
  ServerLoop(lorvane::ServerWindow& window, lorvane::platform::EventLoop& loop)
      : window_(window), loop_(loop) {}

  void onTick() override {
    window_.onTick();
    lorvane::platform::flushReportLines();
    stopWhenEnded();
  }
  void onDirectoryChanged() override {
    window_.onSpoolChanged();
    stopWhenEnded();
  }
  int tickMillis() override {
    if (lorvane::platform::reportLinesPending()) return shortTickMillis;
    return window_.tickMillis();
  }
  void onWakeup() override {
    window_.onNotices();
    stopWhenEnded();
  }
  void onSignal(lorvane::platform::ControlSignal signal) override {
    using lorvane::platform::ControlSignal;
    switch (signal) {
      case ControlSignal::cancel:
        window_.shutdown();
        break;
      case ControlSignal::menuExit:
        window_.onMenuCommand(lorvane::menuExitCommand);
        break;
      case ControlSignal::menuAbout:
        window_.onMenuCommand(lorvane::menuAboutCommand);
        break;
    }
    stopWhenEnded();
  }

 private:
  void stopWhenEnded() {
    if (window_.ended()) loop_.stop();
  }
  lorvane::ServerWindow& window_;
  lorvane::platform::EventLoop& loop_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace lorvane;
  const auto installDir = installDirectory();
  if (!installDir) return 1;
  // The server answers only to the title of its own install directory: a
  // mistyped option or another directory's title ends it before it
  // touches anything.
  const std::string title = serverTitle(*installDir);
  if (argc < 2 || argv[1] != title) {
    platform::writeStandardError(
        "usage: " + joinPath(*installDir, serverProgramName) + " " + title +
        "\n");
    return 1;
  }

  // In a shared install directory the other users of the group must open
  // the lock, read the record and read what the server receives.
  if (platform::isGroupShared(joinPath(*installDir, stsDirName))) {
    platform::shareCreatedFilesWithGroup();
  }

  // The lock comes first: while another server holds this directory,
  // nothing in it may be created or deleted.
  platform::InstanceLock::Outcome outcome{};
  platform::Status status;
  std::string failedPath;
  auto registration = ServerRegistration::acquire(*installDir, title, outcome,
                                                  status, failedPath);
  if (!registration) {
    if (outcome == platform::InstanceLock::Outcome::heldElsewhere) {
      const auto other = lookupServer(*installDir);
      std::string line = "Lorvane: a server already runs for " + *installDir;
      if (other.record.processId > 0) {
        line += " (process " + std::to_string(other.record.processId) + ")";
      }
      platform::writeStandardError(line + "\n");
    } else {
      platform::writeStandardError(
          "Lorvane: " + composeErrorText(failedPath, status.reason()) + "\n");
    }
    return 1;
  }

  // Until here a signal ends the server at once: it holds nothing yet that
  // needs a shutdown.
  if (const auto signals = platform::EventLoop::captureSignals();
      !signals.isOk()) {
    // A server that no signal could end would hold the port for ever.
    platform::writeStandardError(
        "Lorvane: " + composeErrorText("signal pipe", signals.reason()) + "\n");
    return 1;
  }
  platform::EventLoop loop(shortTickMillis);
  if (const auto loopStatus = loop.status(); !loopStatus.isOk()) {
    // Without its window the server could neither be found nor ended.
    platform::writeStandardError(
        "Lorvane: " + composeErrorText(title, loopStatus.reason()) + "\n");
    return 1;
  }
  bool published = false;
  DesktopTray tray([&](const std::string& tip) {
    if (published) registration->publish(registration->state(), tip);
  });
  ServerServices services{
      platform::systemPortDriver(),
      tray,
      loop.wakeup(),
      [](std::string_view line) {
        platform::emitReportLine(line);
        // "caption:text"; no caption holds a colon.
        const auto colon = line.find(':');
        const auto box = platform::showErrorBox(
            line.substr(0, colon), boxText(line.substr(colon + 1)));
        // The line above stands; nobody is left waiting for a box that
        // never showed, and the reason is on record beside it.
        if (!box.isOk()) {
          platform::emitInformationLine(
              "Lorvane: " + composeErrorText("message box", box.reason()));
        }
      },
      [](std::string_view line) {
        platform::emitInformationLine(line);
        platform::showVersionBox();
      },
      platform::publishGroupFile,
      {},  // the real clock
  };
  ServerWindow window(*installDir, services);
  if (!window.startUp()) {
    platform::flushReportLines();
    return 1;
  }

  // Only now, with snd emptied, may a sender find this server and hand it
  // commands.
  registration->setExtraFields(progressFields(window.progress()));
  status = registration->publish(ServerState::running, tray.tip());
  if (!status.isOk()) {
    // No sender could tell this server from one still starting, and its
    // lock would keep every other server out: say why and end.
    window.reportError(
        captionFileOpen,
        composeErrorText(serverRecordPath(*installDir), status.reason()));
    window.shutdown();
    platform::flushReportLines();
    return 1;
  }
  published = true;
  // Clients learn from the record what the server has carried out. A
  // rewrite that fails leaves the previous record whole; the next one
  // tries again.
  window.setProgressListener([&](const ServerProgress& progress) {
    registration->setExtraFields(progressFields(progress));
    registration->publish(registration->state(), registration->tip());
  });
  // On a desktop the title of the main window names the server as well.
  platform::setServerTitle(title);
  // Shutdown gives up the title before it closes the port: a sender that
  // looks now waits for this server to go instead of queueing commands for
  // it, and starts the next one once the port is free.
  window.setEndingListener(
      [&] { registration->publish(ServerState::ending, tray.tip()); });

  // Without a watch (a system that has none) the tick's listings alone
  // drive the dispatcher.
  platform::Status watchStatus;
  const auto watch =
      platform::DirectoryWatch::create(window.sndDir(), watchStatus);
  if (watch) loop.watchDirectory(*watch);
  window.setSpoolWatch(watch.get());
  window.setSpoolWatched(watch != nullptr);
  ServerLoop handler(window, loop);
  window.onTimer();
  loop.run(handler);

  // A loop that stopped for another reason (a quit message of the system)
  // still ends the server as a cancel does: the queued output gets its
  // bounded drain, then the port closes and the tray icon goes.
  window.shutdown();
  while (!window.ended()) {
    platform::sleepMillis(shortTickMillis);
    window.onTick();
  }
  platform::flushReportLines();
  registration.reset();
  // The window's title goes last: a desktop that no longer finds it may
  // start the next server at once, and the lock is free by then.
  platform::setServerTitle("");
  return 0;
}
