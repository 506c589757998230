// A fresh directory for one case, removed with its contents at the end.

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

namespace hestrovane::support {

TempDir::TempDir() {
  char pattern[] = "/tmp/hestrovane-it-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  // The real path, since the tool reports the directories it resolved.
  char resolved[PATH_MAX];
  path_ = realpath(pattern, resolved) != nullptr ? resolved : pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace hestrovane::support
