#pragma once

// Forwards to the fixtures of the test support library, for cases written
// before it; new cases include the support headers themselves.

#include "child_process.h"
#include "support/cgroup_mounts.h"
#include "support/control_group.h"
#include "support/exit_watcher.h"
#include "support/files.h"
#include "support/needs_root.h"
#include "support/observed_processor_count.h"
#include "support/temp_dir.h"
#include "support/terminal_session.h"
