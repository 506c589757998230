#pragma once

// Forwards to the case naming of the test support library.

#include "child_process.h"
#include "support/case_name.h"
