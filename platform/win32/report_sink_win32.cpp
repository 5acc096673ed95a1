// Report lines on Win32. The server is a windowed program: its standard
// output leads wherever its starter pointed it, or nowhere. A server that
// portsend started has none and names its output file in the environment
// (LORVANE_OUTPUT_FILE); the lines are appended there. A pipe that nobody
// reads must not hold up the server, so a thread of its own writes the
// lines from a bounded queue, and the main thread only queues them.
#include <windows.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/report_sink.h"
#include "platform/win32/wide.h"

namespace lorvane::platform {

namespace {

constexpr std::size_t pendingLimit = 256;

HANDLE outputHandle(bool& owned) {
  owned = false;
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out != nullptr && out != INVALID_HANDLE_VALUE) return out;
  const wchar_t* file = _wgetenv(L"LORVANE_OUTPUT_FILE");
  if (file == nullptr || *file == L'\0') return nullptr;
  HANDLE opened =
      ::CreateFileW(file, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return nullptr;
  owned = true;
  return opened;
}

class LineWriter {
 public:
  ~LineWriter() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) {
      // Lines still queued get a moment; a write stuck on a full pipe is
      // cancelled so the process can end.
      if (!waitDrained(1000)) {
        std::lock_guard lock(mutex_);
        if (self_) ::CancelSynchronousIo(self_.get());
      }
      thread_.join();
    }
    if (ownsOutput_) ::CloseHandle(output_);
  }

  void queue(std::string line) {
    std::lock_guard lock(mutex_);
    if (!started_) {
      started_ = true;
      output_ = outputHandle(ownsOutput_);
      if (output_ != nullptr) {
        try {
          thread_ = std::thread([this] { run(); });
        } catch (const std::system_error& error) {
          // Without a writer of its own every line is written at once by
          // its caller: an output nobody reads may then hold the server
          // up, but no line is lost, and the first says why.
          direct_ = true;
          writeLine("Lorvane: report writer thread(" + error.code().message() +
                    ")\n");
        }
      }
    }
    if (output_ == nullptr) return;
    if (direct_) {
      writeLine(line);
      return;
    }
    if (lines_.size() == pendingLimit) lines_.pop_front();
    lines_.push_back(std::move(line));
    changed_.notify_all();
  }

  bool pending() {
    std::lock_guard lock(mutex_);
    return !lines_.empty() || writing_;
  }

 private:
  bool waitDrained(int millis) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(millis),
                             [&] { return lines_.empty() && !writing_; });
  }

  void run() {
    std::unique_lock lock(mutex_);
    HANDLE self = nullptr;
    ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(),
                      ::GetCurrentProcess(), &self, 0, FALSE,
                      DUPLICATE_SAME_ACCESS);
    self_.reset(self);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || !lines_.empty(); });
      if (lines_.empty()) return;
      std::string line = std::move(lines_.front());
      lines_.pop_front();
      writing_ = true;
      lock.unlock();
      writeLine(line);
      lock.lock();
      writing_ = false;
      changed_.notify_all();
    }
  }

  void writeLine(const std::string& line) {
    DWORD written = 0;
    ::WriteFile(output_, line.data(), static_cast<DWORD>(line.size()), &written,
                nullptr);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  bool started_ = false;
  bool stopping_ = false;
  bool writing_ = false;
  HANDLE output_ = nullptr;
  bool ownsOutput_ = false;
  bool direct_ = false;  // no writer thread: lines are written by callers
  UniqueHandle self_;    // the writer thread, to cancel a stuck write
  std::thread thread_;
};

LineWriter& writer() {
  static LineWriter instance;
  return instance;
}

std::string asLine(std::string_view line) {
  std::string text(line);
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  return text;
}

}  // namespace

void emitReportLine(std::string_view line) { writer().queue(asLine(line)); }

void emitInformationLine(std::string_view line) {
  writer().queue(asLine(line));
}

// The writer thread flushes on its own.
void flushReportLines() {}

bool reportLinesPending() { return false; }

}  // namespace lorvane::platform
