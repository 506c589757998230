#pragma once

// The processor count that the tool itself finds, seen from outside: the
// warning line of `count 100000` names it.

#include <optional>

#include "support/child_process.h"

namespace hestrovane::support {

/// The processor count that the tool finds when started as `spawn` describes
/// (with its arguments replaced). Checks the line's exact form; nullopt (with
/// a test failure) if the line does not come.
std::optional<int> ObservedProcessorCount(Spawn spawn);

/// The processor count of the tool started plainly from this process
/// (measured once per test process; 0 when it could not be observed).
int BaselineProcessorCount();

}  // namespace hestrovane::support
