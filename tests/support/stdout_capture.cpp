// Standard output of this process redirected into a pipe for a while.

#include "support/stdout_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace hestrovane::support {

StdoutCapture::StdoutCapture() {
  if (pipe2(pipe_, O_CLOEXEC) != 0) return;
  std::fflush(stdout);
  saved_ = dup(STDOUT_FILENO);
  dup2(pipe_[1], STDOUT_FILENO);
}

std::string StdoutCapture::Finish() {
  if (saved_ < 0) return text_;
  dup2(saved_, STDOUT_FILENO);
  close(saved_);
  close(pipe_[1]);
  saved_ = -1;
  char buffer[4096];
  ssize_t got;
  while ((got = read(pipe_[0], buffer, sizeof buffer)) > 0) {
    text_.append(buffer, static_cast<size_t>(got));
  }
  close(pipe_[0]);
  return text_;
}

}  // namespace hestrovane::support
