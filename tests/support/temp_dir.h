#pragma once

// A fresh directory for one case, removed with its contents at the end.

#include <string>

namespace hestrovane::support {

/// A fresh directory under /tmp (its real path), removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace hestrovane::support
