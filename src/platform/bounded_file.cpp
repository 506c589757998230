// Reads a /proc or /sys file whole, up to a bound.
#include "platform/bounded_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace hestrovane::platform {

std::optional<std::string> ReadBoundedFile(const std::string& path, size_t bound) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buffer[16384];
  // A /proc file may come in short reads, so it is read until the end, or
  // until it proves longer than the bound.
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 || content.size() + static_cast<size_t>(got) > bound) {
      close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    content.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return content;
}

}  // namespace hestrovane::platform
