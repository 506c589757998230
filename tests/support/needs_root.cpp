// Whether this process may change control groups, namespaces and limits.

#include "support/needs_root.h"

#include <unistd.h>

namespace hestrovane::support {

std::optional<std::string> NeedsRoot() {
  if (geteuid() != 0) return "needs root to change control groups, namespaces and limits";
  return std::nullopt;
}

}  // namespace hestrovane::support
