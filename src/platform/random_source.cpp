#include "platform/random_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace hestrovane::platform {
namespace {

// splitmix64: a small, well-mixed sequence for the clock fallback.
uint64_t NextSplitMix(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

uint64_t ClockSeed() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  timespec since_boot{};
  clock_gettime(CLOCK_MONOTONIC, &since_boot);
  const uint64_t wall =
      static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<uint64_t>(now.tv_nsec);
  return wall ^ (static_cast<uint64_t>(since_boot.tv_nsec) << 32) ^
         static_cast<uint64_t>(getpid());
}

}  // namespace

RandomSource::RandomSource(const char* device) : device_(device) {}

RandomSource::~RandomSource() {
  if (fd_ >= 0) close(fd_);
}

bool RandomSource::ReadDevice(std::array<unsigned char, 32>& bytes) {
  if (!opened_) {
    opened_ = true;
    fd_ = open(device_, O_RDONLY | O_CLOEXEC);
  }
  if (fd_ < 0) return false;
  size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = read(fd_, bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    filled += static_cast<size_t>(got);
  }
  return true;
}

void RandomSource::FillFromClock(std::array<unsigned char, 32>& bytes) {
  if (!used_clock_) {
    used_clock_ = true;
    clock_state_ = ClockSeed();
  }
  for (size_t i = 0; i < bytes.size(); i += 8) {
    const uint64_t word = NextSplitMix(clock_state_);
    std::memcpy(bytes.data() + i, &word, 8);
  }
}

void RandomSource::Fill(std::array<unsigned char, 32>& bytes) {
  if (!ReadDevice(bytes)) FillFromClock(bytes);
}

void FillSeed(std::array<unsigned char, 32>& bytes) {
  static RandomSource source("/dev/urandom");
  source.Fill(bytes);
}

}  // namespace hestrovane::platform
