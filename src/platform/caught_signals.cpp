// Which signals this process has a handler for.

#include "platform/caught_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <string>

namespace hestrovane::platform {
namespace {

// The C library keeps its internal signals, between the classic ones and
// SIGRTMIN, to itself: it refuses even a query of them.
bool IsOpenToQuery(int signal) { return signal < 32 || signal >= SIGRTMIN; }

// The signals that have a handler, asked one by one.
std::vector<int> QueriedCaughtSignals() {
  std::vector<int> caught;
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction action;
    if (!IsOpenToQuery(signal) || sigaction(signal, nullptr, &action) != 0) continue;
    if (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN) caught.push_back(signal);
  }
  return caught;
}

// The status text up to the buffer's size, read without waiting: a file
// that is no process's status (a FIFO, a device) gives what it has at once.
// A text that fills the buffer is kept up to its last whole line, so that a
// value cut at the end is never read as a shorter one.
std::string_view ReadBounded(const char* file, std::array<char, 8192>& buffer) {
  const int fd = open(file, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t got = read(fd, buffer.data() + filled, buffer.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    filled += static_cast<size_t>(got);
  }
  close(fd);
  const std::string_view text(buffer.data(), filled);
  if (filled < buffer.size()) return text;
  const size_t last_line_end = text.rfind('\n');
  return last_line_end == std::string_view::npos ? std::string_view()
                                                 : text.substr(0, last_line_end);
}

}  // namespace

std::optional<std::vector<int>> CaughtSignalsInStatus(std::string_view status) {
  constexpr std::string_view kField = "\nSigCgt:";
  const size_t field = status.find(kField);
  if (field == std::string_view::npos) return std::nullopt;
  std::string_view value = status.substr(field + kField.size());
  value = value.substr(0, value.find('\n'));
  while (!value.empty() && (value.front() == '\t' || value.front() == ' ')) value.remove_prefix(1);
  uint64_t bits = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), bits, 16);
  if (error != std::errc() || end != value.data() + value.size() || value.empty()) {
    return std::nullopt;
  }
  std::vector<int> caught;
  for (int signal = 1; signal < NSIG && signal <= 64; ++signal) {
    if ((bits >> (signal - 1) & 1) != 0 && IsOpenToQuery(signal)) caught.push_back(signal);
  }
  return caught;
}

// The tool installs no handler of its own and changes no disposition while it
// starts workers, so one look per launch stands for every start. The kernel
// lists them all in one line of the process's status, which costs one read
// instead of a query per signal; a status that does not show the line within
// the bound (a process with thousands of supplementary groups pushes it
// further down) is asked signal by signal.
std::vector<int> CaughtSignals(const char* status_file) {
  std::array<char, 8192> buffer;
  if (std::optional<std::vector<int>> caught =
          CaughtSignalsInStatus(ReadBounded(status_file, buffer))) {
    return *caught;
  }
  return QueriedCaughtSignals();
}

}  // namespace hestrovane::platform
