// The core burner's pieces, open to tests that drive them one by one: the
// xoshiro256** generator and its seeding, the four operations of an
// iteration, the busy loop, and the CPU set of an index.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "platform/affinity.h"

namespace hestrovane {

/// The published xoshiro256** generator.
class Xoshiro256StarStar {
 public:
  explicit Xoshiro256StarStar(const std::array<uint64_t, 4>& state) : s_(state) {}

  uint64_t Next() {
    const uint64_t result = RotateLeft(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = RotateLeft(s_[3], 45);
    return result;
  }

  /// A double in [0, 1), a whole multiple of 2^-53.
  double NextDouble() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }

 private:
  static uint64_t RotateLeft(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::array<uint64_t, 4> s_;
};

/// The smallest positive subnormal, so that a fourth draw of 0 still divides.
inline constexpr double kEpsilon = std::numeric_limits<double>::denorm_min();

/// Four little-endian words from 32 bytes, in byte order.
std::array<uint64_t, 4> WordsFromBytes(const std::array<unsigned char, 32>& bytes);

/// A fresh generator seeded from `fill`, which puts 32 bytes of the random
/// source into its argument; drawn again while the state would be all zero.
template <typename Fill>
Xoshiro256StarStar SeededGenerator(Fill&& fill) {
  std::array<unsigned char, 32> bytes;
  std::array<uint64_t, 4> words;
  do {
    fill(bytes);
    words = WordsFromBytes(bytes);
  } while ((words[0] | words[1] | words[2] | words[3]) == 0);  // xoshiro's one bad state
  return Xoshiro256StarStar(words);
}

/// A running value that is not a normal number starts again from 1.0.
inline double ResetIfNotNormal(double x) { return std::isnormal(x) ? x : 1.0; }

/// The four operations of an iteration with the draws d1 to d4:
/// x + d1, then * d2, then - d3, then / (d4 + the smallest subnormal).
/// `written` (a volatile double in the worker) receives the value after each
/// operation, so that none of them can be dropped as unused.
template <typename Written>
double ApplyDraws(double x, const std::array<double, 4>& draws, Written& written) {
  written = x = x + draws[0];
  written = x = x * draws[1];
  written = x = x - draws[2];
  written = x = x / (draws[3] + kEpsilon);
  return x;
}

/// ApplyDraws with four draws taken in order from `generator`.
template <typename Written>
double Iterate(double x, Xoshiro256StarStar& generator, Written& written) {
  const double d1 = generator.NextDouble();
  const double d2 = generator.NextDouble();
  const double d3 = generator.NextDouble();
  const double d4 = generator.NextDouble();
  return ApplyDraws(x, {d1, d2, d3, d4}, written);
}

/// The busy loop, from a running value of 1.0, for as long as `going()`
/// holds (always, in a worker). Every iteration resets a value that is not
/// normal, seeds a new generator from `fill` and applies four draws, all
/// under a guard that swallows any failure; the running value then goes on
/// from what was last written to `written`. The parts are parameters so
/// that tests can drive a few iterations; in a worker they are inlined.
template <typename Fill, typename Written, typename Going>
void BusyLoop(Fill&& fill, Written& written, Going&& going) {
  double x = 1.0;
  written = x;
  while (going()) {
    try {
      x = ResetIfNotNormal(x);
      written = x;
      Xoshiro256StarStar generator = SeededGenerator(fill);
      x = Iterate(x, generator, written);
    } catch (...) {
      // A failed iteration goes unreported; the next one starts from the
      // value that the last completed operation wrote.
      x = written;
    }
  }
}

/// The CPU set for an index: for 0 to 63 the standard 1024-CPU set holding
/// the mask's bits; an index of 64 or more, which the 64-bit mask cannot
/// name, gives a set large enough to hold the CPU with that number, and that
/// CPU alone.
platform::CpuSet CpuSetForIndex(int32_t index);

}  // namespace hestrovane
