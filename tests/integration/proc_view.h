#pragma once

// Forwards to the /proc readers of the test support library, for cases
// written before it; new cases include the support headers themselves.

#include "child_process.h"
#include "support/proc_reader.h"
#include "support/workers.h"
