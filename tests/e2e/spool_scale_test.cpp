// The real server over spool directories of any size: a restart over a
// large rcv and snd, and rcv on a file system that fills up and frees
// space again.
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/server_fixture.h"

namespace lorvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string stamp(int n) {
  char name[32];
  std::snprintf(name, sizeof name, "2025031409%010d.dat", n);
  return name;
}

bool oldSpoolLeft(const std::string& installDir) {
  for (const auto& entry : fs::directory_iterator(installDir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".rcv.old.") || name.starts_with(".snd.old.")) {
      return true;
    }
  }
  return false;
}

using SpoolScale = RealServer;

TEST_F(SpoolScale, ARestartOverLargeSpoolsRegistersAtOnceAndCarriesNothingOut) {
  // What a long run left: tens of thousands of files in rcv, and commands
  // in snd that must never be carried out (a close would end the server).
  fs::create_directories(install->path("rcv"));
  fs::create_directories(install->path("snd"));
  for (int i = 0; i < 30000; ++i) {
    writeFile(install->path("rcv/") + stamp(i), "old data ");
  }
  for (int i = 0; i < 10000; ++i) {
    writeFile(install->path("snd/") + stamp(i), "@CLOSE@@@@");
  }
  writeFile(install->path("rcv/keep.txt"), "not a spool file");
  startServer();
  EXPECT_TRUE(listDat(install->path("rcv")).empty());
  EXPECT_TRUE(listDat(install->path("snd")).empty());
  EXPECT_EQ(run(install->program("portrecv"), {"-dat", "1", "4", "hex"}).out,
            "00000000");

  openPort();
  const std::string sent = randomBytes(5000, 3);
  device->write(sent);
  ASSERT_TRUE(waitUntil(
      [&] { return concatDat(install->path("rcv")).size() >= sent.size(); }));
  // The old files go behind; the new ones stay.
  ASSERT_TRUE(waitUntil([&] { return !oldSpoolLeft(install->dir()); }, 60s));
  EXPECT_FALSE(server->wait(0ms)) << "the server ended: " << output();
  EXPECT_EQ(readFile(install->path("rcv/keep.txt")), "not a spool file");
  EXPECT_EQ(concatDat(install->path("rcv")), sent);
  EXPECT_EQ(
      run(install->program("portrecv"), {"-dat", "4001", "1000", "hex"}).out,
      hexOf(sent.substr(4000, 1000)));
}

// rcv on a small file system of its own. Needs root for the mount.
class FullDisk : public RealServer {
 protected:
  void SetUp() override {
    RealServer::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    fs::create_directories(install->path("rcv"));
    if (::mount("lorvane-test", install->path("rcv").c_str(), "tmpfs", 0,
                "size=1m") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (server && !server->wait(0ms)) {
      server->signal(SIGTERM);
      server->wait(5s);
    }
    if (mounted_) ::umount2(install->path("rcv").c_str(), MNT_DETACH);
    RealServer::TearDown();
  }
  bool mounted_ = false;
};

TEST_F(FullDisk, BlocksKeptWhileRcvIsFullArriveInOrderWhenSpaceReturns) {
  startServer();
  openPort();
  const std::string first = randomBytes(3000, 1);
  device->write(first);
  ASSERT_TRUE(waitUntil(
      [&] { return concatDat(install->path("rcv")).size() == first.size(); }));

  // Fill the file system to the last byte with a file that is no part of
  // the stream.
  {
    const std::string filler = install->path("rcv/.filler");
    FILE* file = std::fopen(filler.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    const std::string chunk(4096, 'f');
    while (std::fwrite(chunk.data(), 1, chunk.size(), file) == chunk.size()) {
    }
    std::fclose(file);
  }
  std::string later;
  for (int i = 0; i < 20; ++i) {
    const std::string block =
        randomBytes(20000, static_cast<std::uint32_t>(10 + i));
    later += block;
    device->write(block);
    std::this_thread::sleep_for(80ms);  // one block each
  }
  ASSERT_TRUE(waitForOutput("ファイル"));
  std::this_thread::sleep_for(500ms);
  fs::remove(install->path("rcv/.filler"));
  ASSERT_TRUE(waitUntil(
      [&] {
        return concatDat(install->path("rcv")).size() ==
               first.size() + later.size();
      },
      15s))
      << output();
  EXPECT_EQ(concatDat(install->path("rcv")), first + later);
  EXPECT_EQ(
      run(install->program("portrecv"), {"-dat", "3001", "20000", "hex"}).out,
      hexOf(later.substr(0, 20000)));
  // One report for the whole episode, whole lines only.
  const std::string out = output();
  EXPECT_EQ(out.find("ファイル"), out.rfind("ファイル")) << out;
  EXPECT_TRUE(out.ends_with("\n")) << out;
}

}  // namespace
}  // namespace lorvane::test
