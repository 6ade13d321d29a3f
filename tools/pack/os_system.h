// Inside the packer's OS layer: what its portable part (os.cc: the stops, the temporary output
// they remove, map_file) asks of os-posix.cc and os-win32.cc, and what those two take from it.
// Only these three files include it; the rest of the packer sees os.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "pack/os.h"

// --- In os.cc (or here), for the system files.

// Keeps `path`, in the form that remove_kept_path takes, as the temporary output that the stops
// remove until forget_temporary_output. A form too long to keep is not kept: neither system
// creates a file under such a path.
void track_temporary_output(const std::filesystem::path::string_type& path);

// Removes the temporary output when one is kept. Allocates nothing: the signal handlers, the
// console handler and the stops call it.
void remove_temporary_output();

// The stop for a mapped input whose pages vanished (it was cut short after it was opened):
// removes the temporary output, prints one error line and exits with 1. Allocates nothing.
[[noreturn]] void stop_input_cut_short();

// "is a folder, not a regular file": why open_input refuses what `kind` names.
std::string not_regular_reason(FileKind kind);

// Why a write failed that succeeded having taken nothing. Such a call sets no error code (the code
// still there is an earlier call's), so it gets a reason of its own.
inline constexpr char WRITE_ACCEPTED_NOTHING[] = "the write accepted nothing";

// --- In os-posix.cc and os-win32.cc, for os.cc.

// Removes the file `path`, kept by track_temporary_output; best effort. Safe in a signal handler
// and allocates nothing, as are the next two.
void remove_kept_path(const std::filesystem::path::value_type* path);

// Writes `text` to standard error at once, without the C library's buffers; best effort.
void write_stop_text(const char* text);

// Ends the process with `status` at once: nothing more of it runs.
[[noreturn]] void end_process(int status);

// The system's stops, as install_stops describes them: the interruptions, the file size limit
// and a mapped input cut short. install_stops puts them in place before the allocation stop.
void install_system_stops();

// Maps the first `size` (not 0) bytes of the open regular file `file` read-only: *data, or false
// with the system's reason. unmap_view undoes it.
bool map_view(const FileHandle& file, size_t size, const uint8_t** data, std::string* reason);
void unmap_view(const uint8_t* data, size_t size);
