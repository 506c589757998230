#pragma once

#include <sched.h>

#include <array>
#include <cstdint>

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

/// Four little-endian words from 32 bytes, in byte order.
std::array<uint64_t, 4> WordsFromBytes(const std::array<unsigned char, 32>& bytes);

/// A fresh generator seeded from the random source, drawing again while the
/// state would be all zero.
Xoshiro256StarStar SeededGenerator();

/// A running value that is not a normal number starts again from 1.0.
double ResetIfNotNormal(double x);

/// The four operations of an iteration with the draws d1 to d4:
/// x + d1, then * d2, then - d3, then / (d4 + the smallest subnormal).
/// `written` receives the value after each operation, so that none of them
/// can be dropped as unused.
double ApplyDraws(double x, const std::array<double, 4>& draws, volatile double& written);

/// ApplyDraws with four draws taken in order from `generator`.
double Iterate(double x, Xoshiro256StarStar& generator, volatile double& written);

/// The CPU set for an index: the mask's bits 0 to 63, except that an index of
/// 64 or more names the CPU with that number (the 64-bit mask cannot).
cpu_set_t CpuSetForIndex(int32_t index);

}  // namespace hestrovane
