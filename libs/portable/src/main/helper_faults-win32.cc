// Linked only into launcher-helper-faults.exe, the test build of shared/helper_threads.h: its
// faults are on from start-up, before the walk starts a helper.
#include "shared/helper_threads.h"

namespace {

const bool started = (start_helper_faults(), true);

}  // namespace
