// Whole-file reads, and output files that appear under their final name only when complete.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

// Reads all of `path` into *out. Fails with "PATH: reason" in *error.
bool read_whole_file(const std::filesystem::path& path, std::vector<uint8_t>* out,
                     std::string* error);

// Makes SIGINT, SIGTERM and SIGHUP remove the temporary file of the OutputFile being written
// before the process ends, so an interrupted run leaves nothing behind.
void remove_output_on_interrupt();

// A file written under a temporary name in its final folder and renamed over the final path by
// commit() alone, so a failed or interrupted run never leaves a damaged file at that path. An
// OutputFile destroyed uncommitted removes its temporary file.
struct OutputFile {
  std::filesystem::path path;       // the final name
  std::filesystem::path temp_path;  // where the bytes go until commit()
  std::FILE* file = nullptr;
  uint64_t size = 0;  // bytes written so far

  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Creates the temporary file beside `final_path`. Errors name the path and the reason.
  bool open(const std::filesystem::path& final_path, std::string* error);
  // Appends `bytes`.
  bool write(std::span<const uint8_t> bytes, std::string* error);
  // Appends `count` zero bytes.
  bool write_zeros(uint64_t count, std::string* error);
  // Overwrites bytes already written, at `offset`, and returns to the end.
  bool write_at(uint64_t offset, std::span<const uint8_t> bytes, std::string* error);
  // Closes the file, makes it executable where it is readable, and renames it into place.
  bool commit(std::string* error);
};
