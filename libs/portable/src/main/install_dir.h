// Where the application's folder goes, and the silent-install wipe. Win32 only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "main/win32.h"

inline constexpr std::u16string_view APP_DIR_NAME = u"vantolex";

// The user's local application-data folder from the known-folder query; nothing unless the
// query returns S_OK. The system's buffer is freed exactly once either way.
std::optional<std::u16string> local_data_dir();

// join_path(local_data_dir(), APP_DIR_NAME), or nothing. Creates and tests nothing on disk.
std::optional<std::u16string> resolve_install_dir();

// Removes the tree at `install_dir` bottom up without following links; every outcome is
// discarded. A plain file at `install_dir` stays.
void wipe_install_dir(const std::u16string& install_dir);

// Waits until this Launcher holds the install folder's mutex (install_lock_name): one Launcher
// at a time wipes and extracts there, and no application starts from a folder that another is
// rewriting. A mutex whose holder ended without releasing it counts as acquired; the walk then
// rewrites whatever that one left half-written, as the digests show. A failure to create or wait
// for the mutex is a fatal stop with the failed-operation diagnostic. After a few seconds of
// waiting it writes one line on stderr, "waiting for another start to finish with FOLDER", and
// waits on.
UniqueHandle lock_install_dir(const std::u16string& install_dir);

// Releases the mutex that lock_install_dir acquired, on the thread that acquired it.
void unlock_install_dir(UniqueHandle lock);
