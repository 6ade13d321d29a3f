// The part of the packer's OS layer that needs no system call, written once for both systems:
// the stops' order of operations and their lines, the temporary output that they remove, and
// map_file's opening and its message. os-posix.cc and os-win32.cc make the calls under it
// (os_system.h).
#include "pack/os.h"

#include <csignal>
#include <cstring>
#include <new>

#include "pack/os_system.h"

namespace fs = std::filesystem;

namespace {

// The temporary output as remove_kept_path takes it, for the signal handlers, the console
// handler and the stops, which may not allocate. 32768 units: Windows' longest path with its
// terminating null; Linux refuses any path of 4096 bytes or more.
fs::path::value_type g_temp_path[32768];
volatile std::sig_atomic_t g_temp_set = 0;

void stop_on_new_failure() { stop_out_of_memory("an allocation failed"); }

}  // namespace

void track_temporary_output(const fs::path::string_type& path) {
  if (path.size() >= std::size(g_temp_path)) return;
  g_temp_set = 0;
  std::memcpy(g_temp_path, path.c_str(), (path.size() + 1) * sizeof(fs::path::value_type));
  g_temp_set = 1;
}

void remove_temporary_output() {
  if (g_temp_set) remove_kept_path(g_temp_path);
}

void forget_temporary_output() { g_temp_set = 0; }

void install_stops() {
  install_system_stops();
  std::set_new_handler(stop_on_new_failure);
}

void stop_out_of_memory(const char* what) {
  remove_temporary_output();
  write_stop_text("vantolex-pack: error: out of memory: ");
  write_stop_text(what);
  write_stop_text("; nothing written\n");
  end_process(EXIT_OUT_OF_MEMORY);
}

void stop_input_cut_short() {
  remove_temporary_output();
  write_stop_text("vantolex-pack: error: an input file was cut short while it was being read\n");
  end_process(1);
}

std::string not_regular_reason(FileKind kind) {
  return "is " + kind_text(kind) + ", not a regular file";
}

MappedFile::~MappedFile() {
  if (data != nullptr) unmap_view(data, size);
}

bool map_file(const fs::path& path, MappedFile* out, std::string* error) {
  FileState state;
  std::string reason;
  if (!open_input(path, &out->file, &state, &reason)) {
    *error = text_of(path) + ": " + reason;
    return false;
  }
  if (state.size == 0) return true;
  const uint8_t* data = nullptr;
  if (!map_view(out->file, size_t(state.size), &data, &reason)) {
    *error = text_of(path) + ": " + reason;
    return false;
  }
  out->data = data;
  out->size = size_t(state.size);
  return true;
}
