#pragma once

// Standard output of this process redirected into a pipe for a while, for
// code under test that writes its lines there itself.

#include <string>

namespace hestrovane::support {

/// Points standard output at a pipe for the life of the object (or until
/// Finish). What is written must fit in the pipe: nothing reads it before
/// Finish.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture() { Finish(); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  /// Puts standard output back and returns what was written meanwhile.
  std::string Finish();

 private:
  int pipe_[2] = {-1, -1};
  int saved_ = -1;
  std::string text_;
};

}  // namespace hestrovane::support
