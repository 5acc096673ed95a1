/*
 * Runs the built Lorvane against a temporary install and a pseudo-terminal. startServer launches
 * it with the install's title, its output going to Lorvane.out, and waits for it to register. drop
 * publishes spool files into snd, and openPort drops an open command and then waits for the line
 * status. TearDown stops a server that is still running, fails the test on any sanitizer report in
 * that output, and frees the device before the install.
 */
#include "tests/e2e/server_fixture.h"

#include <cstdio>
#include <filesystem>

namespace lorvane::test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

void RealServer::SetUp() {
  LORVANE_SKIP_WITHOUT_PTY();
  install = std::make_unique<TempInstall>();
  device = std::make_unique<PtyDevice>();
  outputFile = install->path("Lorvane.out");
}

void RealServer::TearDown() {
  if (server && !server->wait(0ms)) {
    server->signal(SIGTERM);
    server->wait(5s);
  }
  server.reset();
  // A sanitizer build of the server reports its findings on its output.
  const std::string out = output();
  EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
  EXPECT_EQ(out.find("runtime error:"), std::string::npos) << out;
  device.reset();
  install.reset();
}

void RealServer::startServer() {
  server = std::make_unique<Process>(install->program("Lorvane"),
                                     std::vector<std::string>{install->title()},
                                     outputFile);
  ASSERT_TRUE(waitUntil([&] { return install->serverPid().has_value(); }))
      << "the server did not register";
}

void RealServer::drop(std::string_view content) {
  char name[32];
  // Twenty zero-padded digits keep name order equal to drop order: the seventh drop is
  // 00000000000000000007.dat.
  std::snprintf(name, sizeof name, "%020d.dat", ++sequence);
  fs::create_directories(install->path("tmp"));
  const std::string temporary = install->path("tmp/") + name;
  writeFile(temporary, content);
  // The file is written whole in tmp first, so it appears in snd only when it is complete.
  fs::rename(temporary, install->path("snd/") + name);
}

void RealServer::openPort(const std::string& port, std::string_view settings) {
  const std::string status = install->path("sts/LineStatus.dat");
  // Removing the old status means the wait below sees only the status that this open publishes.
  std::remove(status.c_str());
  drop("@OPEN@@@@@," + (port.empty() ? device->path() : port) + "," +
       std::string(settings));
  ASSERT_TRUE(waitUntil([&] { return exists(status); })) << output();
}

std::string RealServer::output() const { return readFile(outputFile); }

bool RealServer::waitForOutput(std::string_view text,
                               std::chrono::milliseconds timeout) {
  return waitUntil([&] { return output().find(text) != std::string::npos; },
                   timeout);
}

std::vector<std::string> RealServer::logSuffixes() const {
  std::vector<std::string> suffixes;
  for (const auto& name : listDat(install->path("log"))) {
    // A log name such as 20260101000000000001_SND.dat yields the four characters after the
    // twenty-digit stamp: _SND.
    suffixes.push_back(name.substr(20, name.size() - 24));
  }
  return suffixes;
}

}  // namespace lorvane::test
