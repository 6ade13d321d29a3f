// How far a start has come, for the Launcher's progress window: the walk counts each entry's
// compressed bytes once it has handled it (skipped, written, handed to the writer or passed
// over), on its own thread. Defined by the Launcher (main/progress_window-win32.cc), where it
// also shows the window once it falls due; it does nothing that changes what the walk writes or
// prints.
#pragma once

#include <cstdint>

void start_progress_entry_handled(uint64_t compressed_bytes);
