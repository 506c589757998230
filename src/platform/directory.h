// The names in a directory, read with opendir(3) rather than
// std::filesystem, whose paths bring the streams' locale machinery into the
// executable and their start-up into every process of it.
#pragma once

#include <string>
#include <vector>

namespace hestrovane::platform {

/// The names of the entries of `dir`, "." and ".." left out, sorted; none
/// where it cannot be read.
std::vector<std::string> EntryNames(const std::string& dir);

}  // namespace hestrovane::platform
