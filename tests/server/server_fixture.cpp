/*
 * Gives each server test a fresh temporary root holding a server window built over the fake port
 * driver, the headless tray and the fixture's clock, with report and inform lines collected into
 * vectors. Tests stand in for the event loop: drop publishes a spool file into snd, pass runs one
 * timer tick, and pumpUntil handles notices until a condition holds.
 */
#include "tests/server/server_fixture.h"

#include <filesystem>
#include <thread>

#include "tests/support/harness.h"

namespace lorvane::test {

namespace fs = std::filesystem;

void ServerFixture::SetUp() {
  root = makeTempDirectory("lorvane-server");
  makeServer();
}

void ServerFixture::TearDown() {
  window.reset();
  watch.reset();
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

void ServerFixture::makeServer(Publisher publish) {
  // The window is reset before the watch, in the same order as TearDown, because it was handed
  // watch.get().
  window.reset();
  watch.reset();
  ServerServices services{
      driver,
      tray,
      wakeup,
      [this](std::string_view line) { reports.emplace_back(line); },
      [this](std::string_view line) { informs.emplace_back(line); },
      std::move(publish),
      clock,
  };
  window = std::make_unique<ServerWindow>(root, services);
  window->startUp();
  // The watch the real server keeps on snd: passes trust their listings
  // only with it.
  platform::Status status;
  watch = platform::DirectoryWatch::create(dir("snd"), status);
#ifndef _WIN32
  // Win32 has no ordered watch: there every listing is confirmed instead.
  ASSERT_NE(watch, nullptr) << status.reason();
#endif
  window->setSpoolWatch(watch.get());
}

void ServerFixture::drop(const std::string& name, std::string_view content) {
  // The dotted temporary name lies in root, not in snd, so the rename makes the finished file
  // appear in snd all at once.
  const std::string temporary = root + "/." + name + ".tmp";
  writeFile(temporary, content);
  fs::rename(temporary, dir("snd") + "/" + name);
}

bool ServerFixture::pumpUntil(const std::function<bool()>& condition,
                              std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Notices are handled before each check, so even a condition that already holds costs one
    // round. The 1 ms sleep keeps the loop from spinning.
    window->onNotices();
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void ServerFixture::open(const std::string& name, std::string_view settings) {
  drop("00000000000000000000.dat",
       "@OPEN@@@@@," + name + "," + std::string(settings));
  pass();
}

std::string ServerFixture::dir(std::string_view name) const {
  return root + "/" + std::string(name);
}

std::vector<std::string> ServerFixture::files(std::string_view name) const {
  return listDat(dir(name));
}

std::string ServerFixture::lineStatus() const {
  return readFile(dir("sts") + "/LineStatus.dat");
}

}  // namespace lorvane::test
