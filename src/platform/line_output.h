// The program's one way of writing a line to standard output.
#pragma once

#include <string_view>

namespace hestrovane::platform {

/// Writes `text` and a line feed to standard output as one buffer, in one
/// write(2) unless the descriptor takes less, so the line has left the
/// process when this returns. A reader that has gone away (EPIPE) is
/// ignored; a full non-blocking pipe is waited for; any other error raises
/// SystemError.
void WriteLine(std::string_view text);

/// The same for any descriptor.
void WriteLineTo(int fd, std::string_view text);

/// Ignores SIGPIPE, so that a closed reader shows as EPIPE.
void IgnoreBrokenPipe();

}  // namespace hestrovane::platform
