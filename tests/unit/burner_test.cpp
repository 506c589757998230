// The burner's pieces: the affinity mask and CPU set, the generator and its
// seeding, the four operations, and the busy loop driven for a few
// iterations through its parameters.

#include "burner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "platform/affinity.h"
#include "platform/failure.h"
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

struct IndexSet {
  const char* name;
  int32_t index;
  size_t bytes;  // of the set handed to the kernel
  friend void PrintTo(const IndexSet& row, std::ostream* os) { *os << row.name; }
};

class CpuSetForIndexTest : public testing::TestWithParam<IndexSet> {};

TEST_P(CpuSetForIndexTest, HoldsThatOneCpuInASetLargeEnough) {
  const IndexSet& row = GetParam();
  const platform::CpuSet set = CpuSetForIndex(row.index);
  EXPECT_EQ(set.Bytes(), row.bytes);
  ASSERT_GT(set.Capacity(), static_cast<size_t>(row.index));
  EXPECT_TRUE(set.Has(static_cast<size_t>(row.index)));
  EXPECT_EQ(set.Count(), 1u);
}

// Every index below 1024, the ones the mask names and those above 63 alike,
// keeps the standard set of 1024 CPUs, 128 bytes; beyond it the set grows,
// in whole 64-bit words, to hold the CPU.
INSTANTIATE_TEST_SUITE_P(
    Indices, CpuSetForIndexTest,
    testing::Values(IndexSet{"Zero", 0, 128}, IndexSet{"Five", 5, 128},
                    IndexSet{"SixtyTwo", 62, 128}, IndexSet{"SixtyThreeTheSignBit", 63, 128},
                    IndexSet{"SixtyFourBeyondTheMask", 64, 128},
                    IndexSet{"OneThousandTwentyThreeTheLastOfTheStandardSet", 1023, 128},
                    IndexSet{"OneThousandTwentyFour", 1024, 136},
                    IndexSet{"FiveThousand", 5000, 632}),
    [](const auto& row) { return std::string(row.param.name); });

// What the kernel is handed, recorded by a stand-in for sched_setaffinity.
struct Handed {
  pid_t pid = 0;
  size_t bytes = 0;
  std::vector<unsigned char> set;
};
Handed handed;

int RecordAffinity(pid_t pid, size_t bytes, const cpu_set_t* set) {
  const auto* first = reinterpret_cast<const unsigned char*>(set);
  handed = {pid, bytes, std::vector<unsigned char>(first, first + bytes)};
  return 0;
}

int RefuseAffinity(pid_t, size_t, const cpu_set_t*) {
  errno = EINVAL;
  return -1;
}

TEST(SetMainThreadAffinity, HandsTheWholeSetForTheProcessId) {
  for (const int32_t index : {0, 63, 64, 1023, 1024, 5000}) {
    const platform::CpuSet set = CpuSetForIndex(index);
    platform::SetMainThreadAffinity(set, RecordAffinity);
    EXPECT_EQ(handed.pid, getpid()) << index;
    ASSERT_EQ(handed.bytes, set.Bytes()) << index;
    // The bytes that went over hold that CPU and no other.
    const auto cpu = static_cast<size_t>(index);
    for (size_t byte = 0; byte < handed.bytes; ++byte) {
      const unsigned expected = byte == cpu / 8 ? 1U << (cpu % 8) : 0U;
      EXPECT_EQ(handed.set[byte], expected) << "index " << index << ", byte " << byte;
    }
  }
}

TEST(SetMainThreadAffinity, ARefusalRaisesTheErrorNumber) {
  try {
    platform::SetMainThreadAffinity(CpuSetForIndex(0), RefuseAffinity);
    ADD_FAILURE() << "no error raised";
  } catch (const platform::SystemError& error) {
    EXPECT_EQ(error.Code(), EINVAL);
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

using Seed = std::array<unsigned char, 32>;

Seed BytesOf(const std::array<uint64_t, 4>& words) {
  Seed bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<unsigned char>(words[i / 8] >> (8 * (i % 8)));
  }
  return bytes;
}

// A random source that gives seed i at its call i, and fails (as the
// memory for a generator might) at the calls listed in `failing`.
struct ScriptedSource {
  std::vector<Seed> seeds;
  std::vector<size_t> failing;
  size_t calls = 0;
  void operator()(Seed& bytes) {
    const size_t call = calls++;
    for (const size_t failing_call : failing) {
      if (call == failing_call) throw std::runtime_error("no seed");
    }
    bytes = seeds.at(call);
  }
};

TEST(SeededGenerator, NeverStartsFromTheAllZeroState) {
  const std::array<uint64_t, 4> words{0, 0, 0, 9};
  ScriptedSource source{{Seed{}, Seed{}, BytesOf(words)}, {}};
  Xoshiro256StarStar generator = SeededGenerator(source);
  EXPECT_EQ(source.calls, 3u) << "all-zero seeds were not drawn again";
  Xoshiro256StarStar reference(words);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(generator.Next(), reference.Next());
}

// Records every value written back, and fails the write numbered `fail_at`
// (counting from 0) before it takes effect.
struct WriteLog {
  std::vector<double> values;
  size_t fail_at = std::numeric_limits<size_t>::max();
  WriteLog& operator=(double value) {
    if (values.size() == fail_at) {
      fail_at = std::numeric_limits<size_t>::max();
      throw std::runtime_error("write failed");
    }
    values.push_back(value);
    return *this;
  }
  operator double() const { return values.back(); }
};

// The writes of one iteration from `x` with a generator seeded by `words`:
// the value after the reset, then after each of the four operations.
std::vector<double> ExpectedIteration(double x, const std::array<uint64_t, 4>& words) {
  Xoshiro256StarStar generator(words);
  const double d1 = generator.NextDouble(), d2 = generator.NextDouble();
  const double d3 = generator.NextDouble(), d4 = generator.NextDouble();
  x = std::isnormal(x) ? x : 1.0;
  std::vector<double> writes{x};
  writes.push_back(x += d1);
  writes.push_back(x *= d2);
  writes.push_back(x -= d3);
  writes.push_back(x /= d4 + std::numeric_limits<double>::denorm_min());
  return writes;
}

// Runs the busy loop for `iterations` iterations.
void RunIterations(ScriptedSource& source, WriteLog& log, int iterations) {
  int done = 0;
  BusyLoop(source, log, [&] { return done++ < iterations; });
}

const std::array<std::array<uint64_t, 4>, 3> kSeeds{
    {{1, 2, 3, 4}, {0x9e3779b97f4a7c15ULL, 5, 0, 77}, {~0ULL, 1ULL << 40, 12345, 6}}};

TEST(BusyLoop, SeedsAFreshGeneratorForEveryIteration) {
  ScriptedSource source{{BytesOf(kSeeds[0]), BytesOf(kSeeds[1]), BytesOf(kSeeds[2])}, {}};
  WriteLog log;
  RunIterations(source, log, 3);
  EXPECT_EQ(source.calls, 3u);
  std::vector<double> expected{1.0};
  double x = 1.0;
  for (const auto& words : kSeeds) {
    const std::vector<double> writes = ExpectedIteration(x, words);
    expected.insert(expected.end(), writes.begin(), writes.end());
    x = writes.back();
  }
  EXPECT_EQ(log.values, expected);
}

// The generator state three steps before `after`: xoshiro's step is
// invertible, so a seed can be made whose fourth draw is exactly 0.
std::array<uint64_t, 4> StepBack(const std::array<uint64_t, 4>& after) {
  const auto rotr = [](uint64_t v, int k) { return (v >> k) | (v << (64 - k)); };
  const uint64_t d_xor_b = rotr(after[3], 45);
  const uint64_t a = after[0] ^ d_xor_b;
  const uint64_t k = after[1] ^ after[2];  // b ^ (b << 17)
  const uint64_t b = k ^ (k << 17) ^ (k << 34) ^ (k << 51);
  const uint64_t c = after[2] ^ a ^ (b << 17);
  return {a, b, c, d_xor_b ^ b};
}

TEST(BusyLoop, AValueThatIsNotNormalStartsTheNextIterationFromOne) {
  // A second word of 0 makes the next output 0: the fourth draw divides by
  // the smallest subnormal, and the running value becomes infinite.
  std::array<uint64_t, 4> words{0x1234, 0, 0x5678, 0x9abc};
  for (int step = 0; step < 3; ++step) words = StepBack(words);
  Xoshiro256StarStar check(words);
  for (int i = 0; i < 3; ++i) check.Next();
  ASSERT_EQ(check.Next(), 0u) << "the crafted seed does not give a fourth draw of 0";

  ScriptedSource source{{BytesOf(words), BytesOf(kSeeds[1])}, {}};
  WriteLog log;
  RunIterations(source, log, 2);
  ASSERT_EQ(log.values.size(), 11u);
  EXPECT_TRUE(std::isinf(log.values[5])) << log.values[5];
  EXPECT_EQ(log.values[6], 1.0) << "the infinite value was carried into the next iteration";
  const std::vector<double> second = ExpectedIteration(1.0, kSeeds[1]);
  EXPECT_EQ(std::vector<double>(log.values.begin() + 6, log.values.end()), second);
}

struct Failure {
  const char* name;
  std::vector<size_t> failing_seeds;  // calls of the source that fail
  size_t failing_write;               // number of the write that fails, or none
  size_t kept_write;                  // the write whose value the next iteration starts from
  friend void PrintTo(const Failure& row, std::ostream* os) { *os << row.name; }
};

class SwallowedFailure : public testing::TestWithParam<Failure> {};

TEST_P(SwallowedFailure, TheNextIterationStartsFromTheLastWrittenValue) {
  const Failure& row = GetParam();
  ScriptedSource source{{BytesOf(kSeeds[0]), BytesOf(kSeeds[1]), BytesOf(kSeeds[2])},
                        row.failing_seeds};
  WriteLog log;
  log.fail_at = row.failing_write;
  RunIterations(source, log, 3);
  ASSERT_GT(log.values.size(), row.kept_write);
  const double kept = log.values[row.kept_write];
  // The last seed is the one that the iteration after the failure takes.
  const std::vector<double> after = ExpectedIteration(kept, kSeeds[2]);
  ASSERT_GE(log.values.size(), after.size());
  EXPECT_EQ(std::vector<double>(log.values.end() - 5, log.values.end()), after)
      << "the iteration after the failure did not start from " << kept;
}

INSTANTIATE_TEST_SUITE_P(InAnIteration, SwallowedFailure,
                         testing::Values(
                             // Writes: 0 the start, 1-5 the first iteration (reset, four
                             // operations), 6 the second iteration's reset.
                             Failure{"SeedingFails", {1}, std::numeric_limits<size_t>::max(), 6},
                             // The second iteration's second operation fails to be written: its
                             // first operation's value (write 7) is the last completed one.
                             Failure{"WriteOfTheSecondOperationFails", {}, 8, 7}),
                         [](const auto& row) { return std::string(row.param.name); });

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
  WriteLog log;
  EXPECT_EQ(ApplyDraws(-3.5, {0.5, 0.5, 0.25, 0.25}, log), -7.0);
  // -3.5 + 0.5, * 0.5, - 0.25, / 0.25
  EXPECT_EQ(log.values, (std::vector<double>{-3.0, -1.5, -1.75, -7.0}));
}

}  // namespace
}  // namespace hestrovane
