#pragma once

// Forwards to the process harness of the test support library, for cases
// written before it; new cases include the support headers themselves.

#include "support/child_process.h"

namespace hestrovane::it {
using namespace hestrovane::support;
}  // namespace hestrovane::it
