// The bounded polling loop of the support code.

#include "support/patience.h"

#include <thread>

namespace hestrovane::support {

bool WaitUntil(const std::function<bool()>& condition, Millis bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace hestrovane::support
