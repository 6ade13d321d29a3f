// The packer's files: inputs read whole with their type checked first, and output files that
// appear under their final name only when complete. Every file is owned by one of the types here
// or in os.h, so no error path closes anything by hand.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "pack/os.h"

// Reads all of the regular file `path` into *out (others are refused unread). Fails with
// "PATH: reason" in *error.
bool read_whole_file(const std::filesystem::path& path, std::vector<uint8_t>* out,
                     std::string* error);

// Checks that `path` can be an output: a regular file that may be replaced, or a name that does
// not exist yet in an existing folder. Fails with "PATH: reason" in *error.
bool check_output_path(const std::filesystem::path& path, std::string* error);

// A file written under a temporary name in its final folder and renamed over the final path by
// commit() alone, so a failed or interrupted run never leaves a damaged file at that path. An
// OutputFile destroyed uncommitted removes its temporary file.
struct OutputFile {
  std::filesystem::path path;       // the final name
  std::filesystem::path temp_path;  // where the bytes go until commit()
  FileHandle file;
  uint64_t size = 0;       // bytes written so far
  bool committed = false;  // renamed into place: nothing left to remove
  bool executable = true;  // commit() makes it executable where it is readable (a Launcher)

  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Checks `final_path` as check_output_path does and creates the temporary file beside it, under
  // a short name of its own (a final name near the system's limit still works). Errors name the
  // path and the reason.
  bool open(const std::filesystem::path& final_path, std::string* error);
  // Appends `bytes`.
  bool write(std::span<const uint8_t> bytes, std::string* error);
  // Appends `count` zero bytes.
  bool write_zeros(uint64_t count, std::string* error);
  // Overwrites bytes already written, at `offset`.
  bool write_at(uint64_t offset, std::span<const uint8_t> bytes, std::string* error);
  // Flushes the data to the disk, makes the file executable where it is readable (`executable`),
  // renames it into place and flushes the folder, so that after a power cut the final path holds
  // either the old file or the whole new one.
  bool commit(std::string* error);

 private:
  bool flush(std::string* error);

  std::vector<uint8_t> pending_;  // written bytes not yet handed to the system
  uint64_t flushed_ = 0;          // bytes handed to the system
};
