// Which executable of the tool the black-box tests run.

#include "support/tool_path.h"

#include <cstdlib>

namespace hestrovane::support {

std::string ToolPath() {
  if (const char* other = std::getenv("HESTROVANE_IT_BINARY"); other != nullptr && *other != '\0') {
    return other;
  }
  return HESTROVANE_BINARY;
}

}  // namespace hestrovane::support
