#pragma once

// Standard output of this process redirected into a memory file for a while, for
// code under test that writes its lines there itself.

#include <string>

namespace hestrovane::support {

/// Points standard output at a memory file for the life of the object (or
/// until Finish).
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture() { Finish(); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  /// Puts standard output back and returns what was written meanwhile.
  std::string Finish();

 private:
  int file_ = -1;
  int saved_ = -1;
  std::string text_;
};

}  // namespace hestrovane::support
