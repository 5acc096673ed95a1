// Peak memory of the two programs that take a file of any size, with a
// 1 GiB file: `portsend -f` and `portctl send --file` stream it into the
// spool a block at a time, so their peak resident set must stay under
// 16 MB however large the file is.
//
//   input_memory_bench [megabytes]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace {

namespace fs = std::filesystem;
using lorvane::test::runMeasuringMemory;

constexpr double floorMegabytes = 16.0;

void figure(const std::string& name, double megabytes) {
  std::printf("FIGURE\t%s\t%.1f\tMB\t%.0f MB\t%s\n", name.c_str(), megabytes,
              floorMegabytes, "under the floor");
}

// Peak of one run in megabytes; exits when the run failed.
double peakOf(const std::string& program, const std::vector<std::string>& args) {
  // Killed at 4 GB: a program that reads the file whole would only fail.
  const auto run = runMeasuringMemory(program, args, 4L << 20,
                                      std::chrono::minutes(20));
  if (run.exitCode != 0 || run.overLimit) {
    std::fprintf(stderr, "%s failed (exit %d%s): %s\n", program.c_str(),
                 run.exitCode, run.overLimit ? ", over 4 GB" : "",
                 run.err.c_str());
    std::exit(1);
  }
  return static_cast<double>(run.peakKilobytes) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t megabytes =
      argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  lorvane::test::TempInstall install;
  const std::string large = install.path("large input");
  {
    std::string chunk(1 << 20, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      chunk[i] = static_cast<char>('a' + i * 7 % 26);
    }
    std::ofstream out(large, std::ios::binary);
    for (std::uint64_t i = 0; i < megabytes; ++i) out << chunk;
  }
  const std::string size = std::to_string(megabytes) + " MB file";

  const double portsendLarge =
      peakOf(install.program("portsend"), {"-f", large});
  std::printf("portsend -f, %s: peak %.1f MB\n", size.c_str(),
              portsendLarge);
  figure("portsend -f, " + size + ", peak memory", portsendLarge);
  // Nothing the server would take: no server runs for this part.
  fs::remove_all(install.path("snd"));

  const fs::path portctl = fs::path(lorvane::test::builtBinDir()) / "portctl";
  if (!fs::exists(portctl)) return 0;
  fs::copy_file(portctl, install.path("portctl"));
  lorvane::test::PtyDevice device;
  if (lorvane::test::run(install.program("portctl"), {"open", device.path()})
          .exitCode != 0) {
    std::fprintf(stderr, "portctl open failed\n");
    return 1;
  }
  const double portctlLarge =
      peakOf(install.program("portctl"), {"send", "--file", large});
  std::printf("portctl send --file, %s: peak %.1f MB\n", size.c_str(),
              portctlLarge);
  figure("portctl send --file, " + size + ", peak memory", portctlLarge);
  // The install directory's end stops the server; a close would wait for
  // the queued bytes to leave a device nobody reads.
  return 0;
}
