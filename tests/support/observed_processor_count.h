#pragma once

// The processor count that the tool itself finds, seen from outside: the
// warning line of `count 100000` names it, and `core` refuses the index
// equal to it.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace hestrovane::support {

/// The processor count that the tool finds when started as `spawn` describes
/// (with its arguments replaced). Checks the line's exact form; nullopt (with
/// a test failure) if the line does not come.
std::optional<int> ObservedProcessorCount(Spawn spawn);

/// The processor count of the tool started plainly from this process
/// (measured once per test process; 0 when it could not be observed).
int BaselineProcessorCount();

/// The core indices that a worker can be given here and then run with: below
/// the tool's processor count (else the tool refuses them) and CPUs that this
/// process may use (else the kernel refuses the worker its CPU). The two need
/// not meet: under `taskset -c 8-14` the count is 7 and no index is usable.
/// Ascending.
std::vector<int> UsableIndices();

/// An index for a launcher whose worker need not run: the first usable one,
/// else 0, which is valid on any machine (its worker may then be refused its
/// CPU).
int AnyValidIndex();

/// Why fewer than `count` usable indices are to be had; nullopt when enough are.
std::optional<std::string> WhyFewerUsable(size_t count);

/// Why some of `indices` are not usable; nullopt when all are.
std::optional<std::string> WhyUnusable(const std::vector<int>& indices);

/// Why the indices 0 .. count-1, which `count {count}` loads, are not all
/// usable; nullopt when they are.
std::optional<std::string> WhyNotFirstUsable(int count);

/// Skips the case, with the reason, unless `count` usable indices are to be
/// had.
#define SKIP_UNLESS_USABLE_INDICES(count)                                     \
  if (const auto why_unusable = ::hestrovane::support::WhyFewerUsable(count)) \
  GTEST_SKIP() << *why_unusable

/// Skips the case, with the reason, unless `count {count}` loads usable CPUs.
#define SKIP_UNLESS_FIRST_USABLE(count)                                          \
  if (const auto why_unusable = ::hestrovane::support::WhyNotFirstUsable(count)) \
  GTEST_SKIP() << *why_unusable

/// Checks that `core {count}`, started as `spawn` describes, is refused:
/// where the processor count is `count`, that index is the first invalid one.
void ExpectCoreBound(Spawn spawn, int count);

}  // namespace hestrovane::support
