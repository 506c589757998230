// Which program of the one executable a process runs, chosen by the name it
// was started by, as a multi-call binary does.
#pragma once

#include <string_view>

namespace hestrovane {

/// The name that runs the runner; the package installs it as a link to the
/// executable.
inline constexpr std::string_view kRunnerName = "hestrovane-run";

/// The programs that the executable holds.
enum class ProgramKind { kTool, kRunner };

/// The program for argv[0]: the runner when its last path component is
/// exactly kRunnerName, the tool for every other name, so that the tool's
/// own names, a lower-case link, a renamed copy and a missing argv[0] all
/// run the tool as they always have.
constexpr ProgramKind ProgramFor(std::string_view argv0) {
  const size_t slash = argv0.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
  return base == kRunnerName ? ProgramKind::kRunner : ProgramKind::kTool;
}

}  // namespace hestrovane
