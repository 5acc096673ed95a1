// The parts of the harness that every platform shares: files, waiting,
// test data.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/harness.h"

namespace lorvane::test {

namespace fs = std::filesystem;

// LORVANE_BIN_DIR is a macro the build must define, and both functions return it, so the helper
// tools are looked for in the same directory as the programs.
std::string builtBinDir() { return LORVANE_BIN_DIR; }
std::string builtToolsDir() { return LORVANE_BIN_DIR; }

std::string makeTempDirectory(std::string_view prefix) {
  std::random_device seed;
  std::mt19937 generator(seed());
  // Each attempt draws a suffix below 1000000; create_directory reports an existing name or an
  // error through `error` instead of throwing, so a clash just tries another number, and only 100
  // failures in a row throw.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate =
        fs::temp_directory_path() /
        (std::string(prefix) + "-" + std::to_string(generator() % 1000000));
    std::error_code error;
    if (fs::create_directory(candidate, error)) return candidate.string();
  }
  throw std::runtime_error("cannot make a temporary directory");
}

bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout,
               std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The condition is tested before the deadline, so it runs at least once even with a zero
    // timeout, and the wait can overrun `timeout` by up to one `step`.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  // A file that cannot be opened gives an empty string, not an exception.
  content << in.rdbuf();
  return content.str();
}

void writeFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

bool exists(const std::string& path) {
  std::error_code error;
  // symlink_status looks at the link itself, so a dangling symbolic link still counts as existing;
  // any error makes the answer false.
  return fs::exists(fs::symlink_status(path, error));
}

std::vector<std::string> listDat(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    // The length check and the dot check leave out a bare ".dat" and hidden names such as
    // ".x.dat".
    if (name.size() > 4 && name[0] != '.' && name.ends_with(".dat"))
      names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string concatDat(const std::string& dir) {
  std::string all;
  for (const auto& name : listDat(dir)) all += readFile(dir + "/" + name);
  return all;
}

std::string randomBytes(std::size_t count, std::uint32_t seed) {
  // mt19937 is fully specified by the standard, so the same seed gives the same bytes on every
  // platform and run.
  std::mt19937 generator(seed);
  std::string data(count, '\0');
  for (auto& c : data) c = static_cast<char>(generator() & 0xFF);
  return data;
}

std::string hexOf(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // Each byte becomes a high and a low nibble digit: 0xA5 gives "a5".
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0F]);
  }
  return text;
}

std::unique_ptr<FileLock> holdExclusively(const std::string& path) {
  return std::make_unique<FileLock>(path);
}

}  // namespace lorvane::test
