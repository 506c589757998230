#pragma once

// Whole-file reads and writes for /proc, /sys and control files.

#include <string>

namespace hestrovane::support {

/// The whole content of `path`; empty when it cannot be read.
std::string ReadFile(const std::string& path);
/// Writes `text` to an existing file (a control file) in one write; 0 or the
/// errno value.
int WriteFile(const std::string& path, const std::string& text);
/// Copies `from` to `to` with the permission bits `mode`; fails the test on error.
void CopyFile(const std::string& from, const std::string& to, unsigned mode);

}  // namespace hestrovane::support
