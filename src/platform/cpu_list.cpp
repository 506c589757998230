// CPU lists: ranges of CPU numbers joined by commas.
#include "platform/cpu_list.h"

#include <algorithm>
#include <charconv>

namespace hestrovane::platform {
namespace {

// The kernel numbers CPUs below its NR_CPUS, at most 8192 today; a larger
// number is no CPU, and bounding it keeps a hostile range from filling memory.
constexpr int kCpuBound = 1 << 16;

std::optional<int> ParseCpu(std::string_view text) {
  int cpu = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), cpu);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return {};
  if (cpu < 0 || cpu >= kCpuBound) return {};
  return cpu;
}

}  // namespace

std::optional<std::vector<int>> ParseCpuList(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::vector<int> cpus;
  if (text.empty()) return cpus;
  for (size_t start = 0; start <= text.size();) {
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view piece = text.substr(start, comma - start);
    const size_t dash = piece.find('-');
    const std::optional<int> first = ParseCpu(piece.substr(0, dash));
    const std::optional<int> last =
        dash == std::string_view::npos ? first : ParseCpu(piece.substr(dash + 1));
    if (!first || !last || *last < *first) return std::nullopt;
    for (int cpu = *first; cpu <= *last; ++cpu) cpus.push_back(cpu);
    start = comma + 1;
  }
  std::sort(cpus.begin(), cpus.end());
  cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
  return cpus;
}

std::string FormatCpuList(std::vector<int> cpus) {
  if (cpus.empty()) return "none";
  std::sort(cpus.begin(), cpus.end());
  cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
  std::string text;
  for (size_t i = 0; i < cpus.size();) {
    size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
    if (!text.empty()) text += ',';
    text += std::to_string(cpus[i]);
    if (j > i) text += '-' + std::to_string(cpus[j]);
    i = j + 1;
  }
  return text;
}

}  // namespace hestrovane::platform
