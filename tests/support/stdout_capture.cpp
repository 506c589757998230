// Standard output of this process redirected into a memory file for a while.

#include "support/stdout_capture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

namespace hestrovane::support {

StdoutCapture::StdoutCapture() {
  // A memory file, unlike a pipe, takes any amount without a reader.
  file_ = memfd_create("hestrovane-stdout", MFD_CLOEXEC);
  if (file_ < 0) return;
  std::fflush(stdout);
  saved_ = dup(STDOUT_FILENO);
  dup2(file_, STDOUT_FILENO);
}

std::string StdoutCapture::Finish() {
  if (saved_ < 0) return text_;
  std::fflush(stdout);
  dup2(saved_, STDOUT_FILENO);
  close(saved_);
  saved_ = -1;
  char buffer[4096];
  ssize_t got;
  for (off_t at = 0; (got = pread(file_, buffer, sizeof buffer, at)) > 0; at += got) {
    text_.append(buffer, static_cast<size_t>(got));
  }
  close(file_);
  return text_;
}

}  // namespace hestrovane::support
