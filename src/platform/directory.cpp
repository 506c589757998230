// The names in a directory.
#include "platform/directory.h"

#include <dirent.h>

#include <algorithm>
#include <string_view>

namespace hestrovane::platform {

// Collects the names from one directory stream and sorts them, since readdir promises no order; a
// directory that cannot be opened looks the same as an empty one.
std::vector<std::string> EntryNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* stream = opendir(dir.c_str());
  if (stream == nullptr) return names;
  while (const dirent* entry = readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(stream);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace hestrovane::platform
