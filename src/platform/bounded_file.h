// The whole text of a small file that the kernel writes, in /proc or /sys,
// read up to a bound that the caller sets for that file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace hestrovane::platform {

/// The whole content of `path`, of at most `bound` bytes; nullopt when it
/// cannot be opened or read, or proves longer than `bound`, so that a device
/// in the place of the file cannot make the tool allocate without end.
/// Neither the open nor the reads wait, so a FIFO in its place reads as
/// empty or unreadable instead of hanging the tool.
std::optional<std::string> ReadBoundedFile(const std::string& path, size_t bound);

}  // namespace hestrovane::platform
