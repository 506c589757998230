// The random source of the seeds: 32 bytes a read from a device kept open,
// and the clock sequence when the device fails, is short or would block.

#include "platform/random_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace hestrovane::platform {
namespace {

// A device stand-in: a file holding `content` in a fresh directory.
std::string SeedFile(const support::TempDir& dir, const std::string& content) {
  const std::string path = dir / "seed";
  std::ofstream(path, std::ios::binary) << content;
  EXPECT_EQ(std::filesystem::file_size(path), content.size());
  return path;
}

TEST(RandomSource, ReadsThirtyTwoBytesAtATimeFromTheDevice) {
  const support::TempDir dir;
  std::string content;
  for (int i = 0; i < 64; ++i) content.push_back(static_cast<char>(i));
  const std::string path = SeedFile(dir, content);

  RandomSource source(path.c_str());
  std::array<unsigned char, 32> first{}, second{};
  source.Fill(first);
  // The file stays open: its removal does not stop the second read.
  std::filesystem::remove(path);
  source.Fill(second);
  EXPECT_FALSE(source.UsedClock());
  for (size_t i = 0; i < 32; ++i) {
    EXPECT_EQ(first[i], i);
    EXPECT_EQ(second[i], 32 + i);
  }
}

TEST(RandomSource, FallsBackToTheClockWhenTheDeviceFails) {
  for (const char* device : {"/nonexistent/urandom", "/dev/null"}) {
    RandomSource source(device);
    std::array<unsigned char, 32> first{}, second{};
    source.Fill(first);
    source.Fill(second);
    EXPECT_TRUE(source.UsedClock()) << device;
    EXPECT_NE(first, second) << device;
    EXPECT_NE(first, (std::array<unsigned char, 32>{})) << device;
  }
}

TEST(RandomSource, AShortReadFallsBackLikeAFailedOne) {
  const support::TempDir dir;
  const std::string path = SeedFile(dir, std::string(40, '\x5a'));  // a seed and 8 bytes more

  RandomSource source(path.c_str());
  std::array<unsigned char, 32> first{}, second{};
  source.Fill(first);
  EXPECT_FALSE(source.UsedClock());
  std::array<unsigned char, 32> from_file;
  from_file.fill(0x5a);
  EXPECT_EQ(first, from_file);
  source.Fill(second);
  EXPECT_TRUE(source.UsedClock()) << "8 bytes made a seed";
  EXPECT_NE(second, first);
}

// Two seeds from `fifo`, in a child that SIGALRM ends should either wait;
// exits 0 when both came from the clock.
[[noreturn]] void SeedFromFifo(const std::string& fifo, bool with_writer) {
  // A writer that never writes: the FIFO opens, but holds no data.
  if (with_writer && open(fifo.c_str(), O_RDWR | O_CLOEXEC) < 0) std::exit(2);
  alarm(5);
  RandomSource source(fifo.c_str());
  std::array<unsigned char, 32> bytes{};
  source.Fill(bytes);
  source.Fill(bytes);
  std::exit(source.UsedClock() ? 0 : 1);
}

// A FIFO in the device's place: opening it for reading would wait for a
// writer, and reading it for data.
TEST(RandomSource, NeverWaitsOnAFifoInTheDevicesPlace) {
  const support::TempDir dir;
  const std::string fifo = dir / "urandom";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const bool with_writer : {false, true}) {
    EXPECT_EXIT(SeedFromFifo(fifo, with_writer), testing::ExitedWithCode(0), "")
        << (with_writer ? "with a silent writer" : "without a writer");
  }
}

TEST(RandomSource, UrandomGivesFreshBytes) {
  std::array<unsigned char, 32> first{}, second{};
  FillSeed(first);
  FillSeed(second);
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace hestrovane::platform
