// Where the application's folder goes, and the silent-install wipe. Win32 only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bin_reader/payload/launcher_settings.h"
#include "win32/win32.h"

// The settings record of the Launcher's own image (the resource launcher_settings.h names), or
// the defaults when it carries none, with *has_record whether it carries one (a Launcher without
// one installs into the folder that every earlier release shares, and keeps no install list). A
// record that read_launcher_settings refuses is a fatal stop, "the Launcher's settings are
// damaged: " and the reason, before any folder is touched.
LauncherSettings own_launcher_settings(bool* has_record);

// The user's local application-data folder from the known-folder query; nothing unless the
// query returns S_OK. The system's buffer is freed exactly once either way.
std::optional<std::u16string> local_data_dir();

// join_path(local_data_dir(), folder), or nothing; `folder` is a settings record's install folder
// (UTF-8, one name or two joined by a backslash). Creates and tests nothing on disk: a first of
// two names is made by the walk, as the parent of the folder, once the folder's lock is held.
std::optional<std::u16string> resolve_install_dir(std::string_view folder);

// Removes the tree at `install_dir` bottom up without following links; every outcome is
// discarded. A plain file or a link at `install_dir` stays. The rules are wipe.h's, over the
// Win32 calls of install_dir-win32.cc.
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
