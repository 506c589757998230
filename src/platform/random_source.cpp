// The seeds of the busy loop, from a device kept open or from the clock.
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
  return wall ^ (static_cast<uint64_t>(since_boot.tv_nsec) << 32) ^ static_cast<uint64_t>(getpid());
}

}  // namespace

RandomSource::RandomSource(const char* device) : device_(device) {}

RandomSource::~RandomSource() {
  if (fd_ >= 0) close(fd_);
}

bool RandomSource::ReadDevice(std::array<unsigned char, 32>& bytes) {
  if (!opened_) {
    opened_ = true;
    // Seeding never waits: something other than the real device in its
    // place (a FIFO, say) must not block the open or the reads. The real
    // device never blocks, so O_NONBLOCK costs it nothing.
    fd_ = open(device_, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  }
  if (fd_ < 0) return false;
  // One read per seed; a short one (or EAGAIN) falls back like a failed one
  // rather than waiting for the rest.
  ssize_t got;
  do {
    got = read(fd_, bytes.data(), bytes.size());
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(bytes.size());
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
