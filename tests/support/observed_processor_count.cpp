// The processor count that the tool itself finds, seen from outside.

#include "support/observed_processor_count.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "support/expected_texts.h"
#include "support/proc_reader.h"

namespace hestrovane::support {

// Starts the tool with `count 100000` and takes the processor count out of its warning line; the
// other functions set that count against the CPUs this process may use. The count of a plain start
// is measured once and shared, UsableIndices filters the allowed CPUs by it, and the Why functions
// turn a shortfall into a reason, with nullopt meaning there is none. ExpectCoreBound checks a
// count from the other side, through `core`.
std::optional<int> ObservedProcessorCount(Spawn spawn) {
  spawn.args = {"count", "100000"};
  ChildProcess child(spawn);
  if (!child.started()) return std::nullopt;
  const bool line =
      child.WaitForOut([](const std::string& out) { return out.find('\n') != std::string::npos; });
  child.KillGroup();
  const std::string& out = child.out();
  // The line with a marker for the limit, cut at the marker.
  const std::string shape = CoreLimitLine("\x01", "100000");
  const std::string head = shape.substr(0, shape.find('\x01'));
  const std::string tail = shape.substr(shape.find('\x01') + 1);
  // The strict size comparison leaves at least one character between head and tail, so the two
  // cannot overlap in a short output.
  const bool shaped = line && out.size() > head.size() + tail.size() &&
                      out.compare(0, head.size(), head) == 0 &&
                      out.compare(out.size() - tail.size(), tail.size(), tail) == 0;
  const std::string digits =
      shaped ? out.substr(head.size(), out.size() - head.size() - tail.size()) : "";
  // Nine digits at most keep the value within a 32-bit int, so stoi cannot throw; refusing a
  // leading zero also refuses 0, which BaselineProcessorCount uses for "not observed".
  if (digits.empty() || digits.size() > 9 || digits[0] == '0' ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    ADD_FAILURE() << "expected the warning line of `count 100000`, got stdout \"" << out
                  << "\" stderr \"" << child.err() << "\"";
    return std::nullopt;
  }
  return std::stoi(digits);
}

int BaselineProcessorCount() {
  // A failed measurement is kept as 0 too and not retried; UsableIndices is then empty.
  static const int count = ObservedProcessorCount(Spawn{}).value_or(0);
  return count;
}

namespace {

// A list of ascending numbers as Cpus_allowed_list writes it: "0-3,8".
std::string ListOf(const std::vector<int>& numbers) {
  std::ostringstream text;
  for (size_t at = 0; at < numbers.size();) {
    // For {0,1,2,3,8} the first run ends at position 3 and gives "0-3", the next starts at
    // position 4 and adds ",8".
    size_t last = at;
    while (last + 1 < numbers.size() && numbers[last + 1] == numbers[last] + 1) ++last;
    text << (at == 0 ? "" : ",") << numbers[at];
    if (last > at) text << '-' << numbers[last];
    at = last + 1;
  }
  return text.str();
}

std::string Where() {
  return "the processor count is " + std::to_string(BaselineProcessorCount()) +
         " and this process may use the CPUs " + ListOf(AllowedCpus());
}

}  // namespace

std::vector<int> UsableIndices() {
  std::vector<int> usable;
  const int count = BaselineProcessorCount();
  for (const int cpu : AllowedCpus()) {
    if (cpu < count) usable.push_back(cpu);
  }
  return usable;
}

int AnyValidIndex() {
  const std::vector<int> usable = UsableIndices();
  return usable.empty() ? 0 : usable.front();
}

std::optional<std::string> WhyFewerUsable(size_t count) {
  const size_t usable = UsableIndices().size();
  if (usable >= count) return std::nullopt;
  return "needs " + std::to_string(count) +
         " core index(es) below the processor count on CPUs this process may use, has " +
         std::to_string(usable) + ": " + Where();
}

std::optional<std::string> WhyUnusable(const std::vector<int>& indices) {
  const std::vector<int> usable = UsableIndices();
  bool all = true;
  for (const int index : indices) {
    // The binary search relies on the ascending order of UsableIndices.
    all = all && std::binary_search(usable.begin(), usable.end(), index);
  }
  if (all) return std::nullopt;
  std::vector<int> wanted = indices;
  // ListOf needs ascending numbers without repeats: {3,1,2,3} becomes "1-3".
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  return "needs the core indices " + ListOf(wanted) +
         " below the processor count on CPUs this process may use: " + Where();
}

std::optional<std::string> WhyNotFirstUsable(int count) {
  std::vector<int> first;
  // A count of 0 or less leaves the list empty, which WhyUnusable accepts.
  for (int index = 0; index < count; ++index) first.push_back(index);
  return WhyUnusable(first);
}

void ExpectCoreBound(Spawn spawn, int count) {
  spawn.args = {"core", std::to_string(count)};
  const Finished refused = RunToEnd(spawn);
  // Ends this function before an empty status is dereferenced; the caller still goes on.
  ASSERT_TRUE(refused.status);
  EXPECT_TRUE(ExitedWith(*refused.status, kNoCoreStatus)) << DescribeStatus(*refused.status);
  EXPECT_EQ(refused.out, kNoCore);
}

}  // namespace hestrovane::support
