#pragma once

// How long the support code waits for anything that should happen promptly,
// and the one polling loop that every bounded wait uses.

#include <chrono>
#include <functional>

namespace hestrovane::support {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

/// Generous bound for anything that should happen promptly; reaching it is a
/// failure, never a measurement.
inline constexpr Millis kPatience = 20s;

/// Polls `condition` every few milliseconds until it holds or `bound` passes.
bool WaitUntil(const std::function<bool()>& condition, Millis bound = kPatience);

}  // namespace hestrovane::support
