// The progress window of a Launcher packed with --progress-window: a small window that a start
// shows once it has waited for the install folder's lock or walked for a second, so that a long
// first start does not look like a start that failed. A console Launcher without the window
// shows the same progress as the status line on the console behind its standard error
// ("Unpacking Tool: 43 % (61 of 142 MB)"), erased before its application starts. Everything here is
// called on the main thread; every window call runs on the window's own thread. A silent start and
// a Launcher without the setting start no thread; a start whose walk ends within the second has
// ended that thread before its application starts, and has made no window call, registered no
// window class and loaded no DLL for it. A window that cannot be made is left out: nothing here
// changes what the start writes, prints or returns.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "bin_reader/payload/bin_reader.h"
#include "bin_reader/payload/launcher_settings.h"

enum class StartPhase { kWaiting, kPreparing };

// The counter that the window's progress is read from, for the walk to add each handled entry's
// compressed bytes to (bin_reader/walk/extract.h); null when nothing is armed.
std::atomic<uint64_t>* progress_counter();

// Arms the window, or for a `console_launcher` without it the status line when standard error
// is a console: the second counts from `entry_tick` (GetTickCount64 at the Launcher's entry);
// the whole is the compressed size of `entries`, the payload. With `silent`, or with neither,
// does nothing.
void arm_progress_window(const LauncherSettings& settings, bool console_launcher, bool silent,
                         uint64_t entry_tick, const std::vector<BinEntry>& entries);

// What the start is doing now, for the window's line.
void set_start_phase(StartPhase phase);

// The walk is over. A window not shown by now never is: its thread has ended when this returns,
// and so has a status line's, the line erased.
void end_start_phases();

// The child `process`, started from `program`, has been created: a shown window stays until it
// is ready for input (at most 2 s; a console program at once), then goes, its thread ended.
void close_progress_window_after_start(HANDLE process, const std::u16string& program);
