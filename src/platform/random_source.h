// The random source of the busy loop's seeds: /dev/urandom, or a sequence
// seeded from the clock when the device cannot be read.
#pragma once

#include <array>
#include <cstdint>

namespace hestrovane::platform {

/// 32 bytes for each seed. The device is opened at the first call, read-only,
/// close-on-exec and non-blocking, and kept open; when it cannot be opened or
/// a read gives fewer than 32 bytes, the bytes come from a sequence seeded
/// from the clock, so this never fails and never waits.
void FillSeed(std::array<unsigned char, 32>& bytes);

/// The same, from another device (tests point it at a file or a missing path).
class RandomSource {
 public:
  explicit RandomSource(const char* device);
  ~RandomSource();
  RandomSource(const RandomSource&) = delete;
  RandomSource& operator=(const RandomSource&) = delete;

  void Fill(std::array<unsigned char, 32>& bytes);
  /// True once a read came from the clock sequence rather than the device.
  bool UsedClock() const { return used_clock_; }

 private:
  bool ReadDevice(std::array<unsigned char, 32>& bytes);
  void FillFromClock(std::array<unsigned char, 32>& bytes);

  const char* device_;
  int fd_ = -1;
  bool opened_ = false;
  bool used_clock_ = false;
  uint64_t clock_state_ = 0;
};

}  // namespace hestrovane::platform
