// The burner's pieces: the generator, the seed words, the four operations and the CPU set of an
// index.

#include "burner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "program.h"

namespace hestrovane {
namespace {

TEST(CalculateProcessAffinity, SetsExactlyTheIndexBit) {
  EXPECT_EQ(Program::CalculateProcessAffinity(0), 1);
  EXPECT_EQ(Program::CalculateProcessAffinity(1), 2);
  EXPECT_EQ(Program::CalculateProcessAffinity(31), 2147483648);
  EXPECT_EQ(Program::CalculateProcessAffinity(62), 4611686018427387904);
  EXPECT_EQ(Program::CalculateProcessAffinity(63), std::numeric_limits<int64_t>::min());
  for (int32_t index = 0; index < 64; ++index) {
    EXPECT_EQ(static_cast<uint64_t>(Program::CalculateProcessAffinity(index)), 1ULL << index);
  }
  // Beyond 63 the power no longer fits; it stays the sign bit, never undefined.
  EXPECT_EQ(Program::CalculateProcessAffinity(64), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(Program::CalculateProcessAffinity(1023), std::numeric_limits<int64_t>::min());
}

TEST(CpuSetForIndex, HoldsThatOneCpuOfTheThousandTwentyFour) {
  for (const int32_t index : {0, 1, 5, 62, 63, 64, 100, 1023}) {
    const cpu_set_t set = CpuSetForIndex(index);
    EXPECT_EQ(CPU_COUNT(&set), 1) << index;
    EXPECT_TRUE(CPU_ISSET(static_cast<size_t>(index), &set)) << index;
  }
}

TEST(Xoshiro256StarStar, MatchesTheReferenceOutput) {
  Xoshiro256StarStar generator({1, 2, 3, 4});
  for (const uint64_t expected :
       {11520ULL, 0ULL, 1509978240ULL, 1215971899390074240ULL, 1216172134540287360ULL,
        607988272756665600ULL, 16172922978634559625ULL, 8476171486693032832ULL}) {
    EXPECT_EQ(generator.Next(), expected);
  }
}

TEST(Xoshiro256StarStar, DrawsAreMultiplesOfTwoToTheMinus53BelowOne) {
  Xoshiro256StarStar generator({~0ULL, 7, 0x123456789ULL, 99});
  for (int i = 0; i < 1000; ++i) {
    const double draw = generator.NextDouble();
    EXPECT_GE(draw, 0.0);
    EXPECT_LT(draw, 1.0);
    EXPECT_EQ(std::ldexp(draw, 53), std::floor(std::ldexp(draw, 53)));
  }
}

TEST(WordsFromBytes, ReadsFourLittleEndianWords) {
  std::array<unsigned char, 32> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i + 1);
  const std::array<uint64_t, 4> words = WordsFromBytes(bytes);
  EXPECT_EQ(words[0], 0x0807060504030201ULL);
  EXPECT_EQ(words[3], 0x201F1E1D1C1B1A19ULL);
}

TEST(SeededGenerator, NeverStartsFromTheAllZeroState) {
  Xoshiro256StarStar generator = SeededGenerator();
  uint64_t seen = 0;
  for (int i = 0; i < 4; ++i) seen |= generator.Next();
  EXPECT_NE(seen, 0u);
}

TEST(ResetIfNotNormal, KeepsNormalValuesOnly) {
  const double inf = std::numeric_limits<double>::infinity();
  for (const double kept : {1.0, -3.5, std::numeric_limits<double>::min(), 1e308}) {
    EXPECT_EQ(ResetIfNotNormal(kept), kept);
  }
  for (const double reset : {0.0, -0.0, std::numeric_limits<double>::denorm_min(), inf, -inf,
                             std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_EQ(ResetIfNotNormal(reset), 1.0) << reset;
  }
}

TEST(Iterate, TakesFourDrawsInOrder) {
  Xoshiro256StarStar reference({5, 6, 7, 8});
  const double d1 = reference.NextDouble(), d2 = reference.NextDouble();
  const double d3 = reference.NextDouble(), d4 = reference.NextDouble();

  Xoshiro256StarStar generator({5, 6, 7, 8});
  volatile double written = 0.0;
  const double x = Iterate(1.0, generator, written);
  EXPECT_EQ(x, ((1.0 + d1) * d2 - d3) / d4);
  EXPECT_EQ(written, x);
}

TEST(ApplyDraws, AFourthDrawOfZeroDividesByTheSmallestSubnormal) {
  volatile double written = 0.0;
  // 2^-53 / 2^-1074 = 2^1021; the machine epsilon would have given 0.5.
  EXPECT_EQ(ApplyDraws(1.0, {0.0, 0x1p-53, 0.0, 0.0}, written), 0x1p1021);
  // A magnitude of 2^-50 or more becomes infinite, and the next iteration
  // starts again from 1.0.
  const double x = ApplyDraws(0x1p-49, {0.0, 0.5, 0.0, 0.0}, written);
  EXPECT_TRUE(std::isinf(x));
  EXPECT_EQ(ResetIfNotNormal(x), 1.0);
  // Any other fourth draw divides by itself.
  EXPECT_EQ(ApplyDraws(1.0, {0.5, 0.5, 0.25, 0.25}, written), 2.0);
}

TEST(ApplyDraws, WritesBackTheLastCompletedOperation) {
  volatile double written = 0.0;
  EXPECT_EQ(ApplyDraws(-3.5, {0.5, 0.5, 0.25, 0.25}, written), -7.0);
  EXPECT_EQ(written, -7.0);  // ((-3.5 + 0.5) * 0.5 - 0.25) / 0.25
}

}  // namespace
}  // namespace hestrovane
