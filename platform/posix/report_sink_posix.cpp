// Report lines on POSIX. Standard output may lead to a terminal someone has
// stopped or a pipe nobody reads; the system log daemon may be absent or
// stuck. Neither may hold up the server, so standard output is only written
// when poll says it can take the line, and the system log gets one
// non-blocking datagram.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>

#include "platform/posix/eintr.h"
#include "platform/report_sink.h"

namespace lorvane::platform {

namespace {

// Flags that not every POSIX system has: without SOCK_CLOEXEC the
// descriptor is marked right after it is made; without MSG_NOSIGNAL none is
// needed, as a datagram to an unconnected socket raises no SIGPIPE.
#ifdef SOCK_CLOEXEC
constexpr int socketCloseOnExec = SOCK_CLOEXEC;
#else
constexpr int socketCloseOnExec = 0;
#endif
#ifdef MSG_NOSIGNAL
constexpr int sendNoSignal = MSG_NOSIGNAL;
#else
constexpr int sendNoSignal = 0;
#endif

constexpr std::size_t pendingLimit = 256;
std::deque<std::string> pending;

bool standardOutputReady() {
  pollfd entry{1, POLLOUT, 0};
  return retryOnInterrupt([&] { return ::poll(&entry, 1, 0); }) > 0 &&
         (entry.revents & POLLOUT);
}

// How much of the oldest pending line has gone out already: a line that
// standard output took only in part (a full disk, a full pipe) is finished
// before any other line, so that lines never run into one another.
std::size_t frontWritten = 0;

enum class Written { whole, later, never };

Written writeFrom(const std::string& line, std::size_t& done) {
  while (done < line.size()) {
    if (!standardOutputReady()) return Written::later;
    const ssize_t n = retryOnInterrupt(
        [&] { return ::write(1, line.data() + done, line.size() - done); });
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    // No room yet: the rest goes out when there is.
    if (n < 0 && (errno == EAGAIN || errno == ENOSPC || errno == EDQUOT ||
                  errno == EFBIG)) {
      return Written::later;
    }
    return Written::never;  // a closed or broken output: nothing to keep
  }
  return Written::whole;
}

void sendToSystemLog(std::string_view text) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | socketCloseOnExec, 0);
  if (fd < 0) return;
  if (socketCloseOnExec == 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, "/dev/log", sizeof address.sun_path - 1);
  // Priority 11: facility user (8), severity error (3).
  std::string message = "<11>Lorvane[" + std::to_string(::getpid()) + "]: ";
  message.append(text);
  // MSG_DONTWAIT: a stuck log daemon never holds up the server.
  ::sendto(fd, message.data(), message.size(), MSG_DONTWAIT | sendNoSignal,
           reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::close(fd);
}

}  // namespace

bool reportLinesPending() { return !pending.empty(); }

void flushReportLines() {
  while (!pending.empty()) {
    if (writeFrom(pending.front(), frontWritten) == Written::later) return;
    pending.pop_front();
    frontWritten = 0;
  }
}

namespace {

void queueLine(std::string text) {
  flushReportLines();
  if (pending.empty()) {
    std::size_t done = 0;
    if (writeFrom(text, done) != Written::later) return;
    frontWritten = done;
    pending.push_back(std::move(text));
    return;
  }
  // A full queue loses its oldest line that has not begun to go out.
  if (pending.size() == pendingLimit) {
    pending.erase(frontWritten > 0 ? pending.begin() + 1 : pending.begin());
    if (pending.empty()) frontWritten = 0;
  }
  pending.push_back(std::move(text));
}

std::string asLine(std::string_view line) {
  std::string text(line);
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  return text;
}

}  // namespace

void emitReportLine(std::string_view line) {
  std::string text = asLine(line);
  sendToSystemLog(std::string_view(text).substr(0, text.size() - 1));
  queueLine(std::move(text));
}

void emitInformationLine(std::string_view line) { queueLine(asLine(line)); }

}  // namespace lorvane::platform
