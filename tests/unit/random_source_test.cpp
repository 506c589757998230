// The random source that seeds each worker: 32 bytes from the device, the clock when it fails.

#include "platform/random_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace hestrovane::platform {
namespace {

TEST(RandomSource, ReadsThirtyTwoBytesAtATimeFromTheDevice) {
  char path[] = "/tmp/seed-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string content;
  for (int i = 0; i < 64; ++i) content.push_back(static_cast<char>(i));
  ASSERT_EQ(write(fd, content.data(), content.size()), 64);
  close(fd);

  RandomSource source(path);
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

TEST(RandomSource, UrandomGivesFreshBytes) {
  std::array<unsigned char, 32> first{}, second{};
  FillSeed(first);
  FillSeed(second);
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace hestrovane::platform
