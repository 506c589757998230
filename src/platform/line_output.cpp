// Lines written whole to standard output: retried after an interruption or
// a full non-blocking pipe, dropped when the reader has gone away.
#include "platform/line_output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "platform/failure.h"

namespace hestrovane::platform {
namespace {

// A non-blocking descriptor that is full: wait until it takes data again.
void WaitUntilWritable(int fd) {
  pollfd entry{fd, POLLOUT, 0};
  while (poll(&entry, 1, -1) < 0) {
    if (errno != EINTR) ThrowSystemError(errno, "poll:");
  }
}

}  // namespace

void WriteLineTo(int fd, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');

  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t written = write(fd, rest.data(), rest.size());
    if (written >= 0) {
      rest.remove_prefix(static_cast<size_t>(written));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      WaitUntilWritable(fd);
      continue;
    }
    // The reader has gone away: the line is dropped without a word.
    if (errno == EPIPE) return;
    ThrowSystemError(errno, "write:");
  }
}

void WriteLine(std::string_view text) {
  CallScope scope(__PRETTY_FUNCTION__);
  WriteLineTo(STDOUT_FILENO, text);
}

void IgnoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace hestrovane::platform
