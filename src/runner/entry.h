// hestrovane-run's entry: its options, then one supervised run of the tool.
#pragma once

#include <string>
#include <vector>

namespace hestrovane::runner {

/// The runner's whole work for the arguments after its name: the usage
/// error (2), the usage on --help (0), or the verdict of one supervised run
/// of the tool; 125 when the tool cannot be run at all.
int RunnerMain(const std::vector<std::string>& args);

}  // namespace hestrovane::runner
