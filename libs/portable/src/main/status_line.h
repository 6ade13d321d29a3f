// The text of a console Launcher's status line, the console's counterpart of the progress
// window (main/progress_window.h). Portable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bin_reader/payload/launcher_settings.h"

// The name the line shows: the display name the packer stored, else the install folder's last
// name ("Tool" of "Example Co\Tool").
std::u16string status_line_name(const LauncherSettings& settings);

// "Unpacking NAME: 43 % (61 of 142 MB)": `handled` of `total` bytes (more than `total` counts as
// all of it), in millions of bytes, with one decimal while the whole is under 10 MB.
std::u16string unpacking_line(std::u16string_view name, uint64_t handled, uint64_t total);

// "Waiting for another start of NAME".
std::u16string waiting_line(std::u16string_view name);
