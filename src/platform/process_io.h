// How many read(2) calls a process has made, from /proc/PID/io. A worker
// reads /dev/urandom once per iteration, so the count is its iterations.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hestrovane::platform {

/// The syscr line of a /proc/PID/io text (every read-like call of all the
/// process's threads); nullopt when the text has no such line.
std::optional<uint64_t> ParseReadCalls(std::string_view io);

/// ParseReadCalls of `proc`/PID/io ("/proc"). nullopt when it cannot be
/// read: the process is gone, the kernel keeps no I/O accounting, or the
/// process is another user's (the file needs ptrace access to it).
std::optional<uint64_t> ReadReadCalls(const std::string& proc, pid_t pid);

}  // namespace hestrovane::platform
