// The read-call count of /proc/PID/io.
#include "platform/process_io.h"

#include <algorithm>
#include <charconv>

#include "platform/bounded_file.h"

namespace hestrovane::platform {
namespace {

// Seven short lines.
constexpr size_t kIoBound = 4096;

}  // namespace

// rchar: 323934931
// wchar: 323929600
// syscr: 632687
// syscw: 632675
// read_bytes: 0
// write_bytes: 323932160
// cancelled_write_bytes: 0
std::optional<uint64_t> ParseReadCalls(std::string_view io) {
  // The blank belongs to the key, so that what remains of the line is digits alone.
  constexpr std::string_view kKey = "syscr: ";
  while (!io.empty()) {
    const size_t end = std::min(io.find('\n'), io.size());
    const std::string_view line = io.substr(0, end);
    // Drops the line with its line feed before the line is examined, so `continue` always moves
    // on; the minimum covers a last line without one.
    io.remove_prefix(std::min(end + 1, io.size()));
    if (!line.starts_with(kKey)) continue;
    const std::string_view digits = line.substr(kKey.size());
    uint64_t calls = 0;
    const auto [stop, error] = std::from_chars(digits.data(), digits.data() + digits.size(), calls);
    // from_chars stops quietly at the first character that is no digit, so "42x" is caught only by
    // comparing `stop` with the end. A malformed count ends the search with nullopt.
    if (digits.empty() || error != std::errc() || stop != digits.data() + digits.size()) break;
    return calls;
  }
  return std::nullopt;
}

std::optional<uint64_t> ReadReadCalls(const std::string& proc, pid_t pid) {
  const std::optional<std::string> text =
      ReadBoundedFile(proc + "/" + std::to_string(pid) + "/io", kIoBound);
  if (!text) return std::nullopt;
  return ParseReadCalls(*text);
}

}  // namespace hestrovane::platform
