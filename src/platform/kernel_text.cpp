// A line's fields, as the kernel's text files separate them.
#include "platform/kernel_text.h"

#include <algorithm>

namespace hestrovane::platform {

std::vector<std::string_view> LineFields(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    const size_t start = line.find_first_not_of(" \t\n");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const size_t end = std::min(line.find_first_of(" \t\n"), line.size());
    fields.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
  return fields;
}

}  // namespace hestrovane::platform
