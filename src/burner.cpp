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

namespace {

// The smallest positive subnormal, so that a fourth draw of 0 still divides.
constexpr double kEpsilon = std::numeric_limits<double>::denorm_min();

[[noreturn]] void BusyLoop() {
  double x = 1.0;
  volatile double written = x;
  for (;;) {
    try {
      x = ResetIfNotNormal(x);
      written = x;
      Xoshiro256StarStar generator = SeededGenerator();
      x = Iterate(x, generator, written);
    } catch (...) {
      // A failed iteration goes unreported; the next one starts from the
      // value that the last completed operation wrote.
      x = written;
    }
  }
}

}  // namespace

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

Xoshiro256StarStar SeededGenerator() {
  std::array<unsigned char, 32> bytes;
  std::array<uint64_t, 4> words;
  do {
    platform::FillSeed(bytes);
    words = WordsFromBytes(bytes);
  } while ((words[0] | words[1] | words[2] | words[3]) == 0);  // xoshiro's one bad state
  return Xoshiro256StarStar(words);
}

double ResetIfNotNormal(double x) { return std::isnormal(x) ? x : 1.0; }

double ApplyDraws(double x, const std::array<double, 4>& draws, volatile double& written) {
  written = x = x + draws[0];
  written = x = x * draws[1];
  written = x = x - draws[2];
  written = x = x / (draws[3] + kEpsilon);
  return x;
}

double Iterate(double x, Xoshiro256StarStar& generator, volatile double& written) {
  const double d1 = generator.NextDouble();
  const double d2 = generator.NextDouble();
  const double d3 = generator.NextDouble();
  const double d4 = generator.NextDouble();
  return ApplyDraws(x, {d1, d2, d3, d4}, written);
}

cpu_set_t CpuSetForIndex(int32_t index) {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The 64-bit mask would put every index from 63 up on CPU 63; past it,
  // the index names its own CPU.
  if (index >= 64 && index < CPU_SETSIZE) {
    CPU_SET(static_cast<size_t>(index), &set);
    return set;
  }
  const auto mask = static_cast<uint64_t>(Program::CalculateProcessAffinity(index));
  for (size_t cpu = 0; cpu < 64; ++cpu) {
    if ((mask >> cpu) & 1U) CPU_SET(cpu, &set);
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
  hestrovane::platform::CallScope scope;
  hestrovane::platform::SetMainThreadAffinity(hestrovane::CpuSetForIndex(index));
  hestrovane::BusyLoop();
}
