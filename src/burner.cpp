// The core burner: the pinning of the main thread to the CPU of its index,
// and the busy loop that keeps that CPU loaded.
#include "burner.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "platform/affinity.h"
#include "platform/failure.h"
#include "platform/random_source.h"
#include "program.h"

namespace hestrovane {

constexpr double kTwoToThe63 = 0x1p63;

std::array<uint64_t, 4> WordsFromBytes(const std::array<unsigned char, 32>& bytes) {
  // Each word is put together in a register; the compiler turns the eight
  // shifts into one little-endian load.
  std::array<uint64_t, 4> words{};
  for (size_t w = 0; w < words.size(); ++w) {
    uint64_t word = 0;
    for (size_t b = 0; b < 8; ++b) word |= static_cast<uint64_t>(bytes[w * 8 + b]) << (8 * b);
    words[w] = word;
  }
  return words;
}

platform::CpuSet CpuSetForIndex(int32_t index) {
  // The 64-bit mask names CPUs 0 to 63 only and would put every index from
  // 63 up on CPU 63; from 64 up the index names its own CPU, in a set as
  // large as that CPU needs.
  if (index >= 64) {
    platform::CpuSet set(static_cast<size_t>(index) + 1);
    set.Add(static_cast<size_t>(index));
    return set;
  }
  platform::CpuSet set;  // the standard 1024-CPU set
  const auto mask = static_cast<uint64_t>(Program::CalculateProcessAffinity(index));
  for (size_t cpu = 0; cpu < 64; ++cpu) {
    if ((mask >> cpu) & 1U) set.Add(cpu);
  }
  return set;
}

}  // namespace hestrovane

int64_t Program::CalculateProcessAffinity(int32_t index) {
  const double power = std::pow(2.0, static_cast<double>(index));
  // 2^63 does not fit in int64; its bit pattern, the sign bit alone, is the
  // mask for CPU 63. Larger powers name no CPU beyond it.
  if (power >= hestrovane::kTwoToThe63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(power);
}

void Program::RunCore(int32_t index) {
  hestrovane::platform::CallScope scope(__PRETTY_FUNCTION__);
  hestrovane::platform::SetMainThreadAffinity(hestrovane::CpuSetForIndex(index));
  // The worker's own parts of the loop: seeds from /dev/urandom, and a
  // volatile sink that keeps every operation's result alive.
  volatile double written = 1.0;
  hestrovane::BusyLoop(
      [](std::array<unsigned char, 32>& bytes) { hestrovane::platform::FillSeed(bytes); }, written,
      [] { return true; });
}
