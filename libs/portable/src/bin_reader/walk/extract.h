// The Launcher's way into the walk (walk.h) with its Win32 calls (walk-win32.cc).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "bin_reader/payload/bin_reader.h"
#include "bin_reader/walk/install_list.h"

// Brings every entry's file of `payload`, of either kind, under `install_dir` up to date, in
// payload order. The walk adds each entry's progress_bytes to `*handled_bytes` once it has
// handled the entry, for the progress window; null counts nothing. With `list` keeping an
// install list, the files an earlier version installed and this payload no longer has are
// removed after the walk.
void extract_payload(const BinReader& payload, const std::u16string& install_dir,
                     std::atomic<uint64_t>* handled_bytes, const InstallListStart& list);
