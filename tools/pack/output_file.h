// The packer's files: inputs mapped or read with their type checked first, and output files that
// appear under their final name only when complete. Every file is owned by one of the types here,
// so no error path closes anything by hand.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

// The exit status of a run stopped because memory ran out (after removing the temporary output).
inline constexpr int EXIT_OUT_OF_MEMORY = 3;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

// An owned file descriptor.
struct UniqueFd {
  int fd = -1;

  UniqueFd() = default;
  explicit UniqueFd(int owned) : fd(owned) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd();
};

// A regular file mapped read-only; pages are read only when touched, so checking a large file's
// headers does not read the file. Cutting the file short while it is mapped ends the run with an
// error (see remove_output_on_interrupt).
struct MappedFile {
  UniqueFd file;
  const uint8_t* data = nullptr;
  size_t size = 0;

  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const uint8_t> bytes() const { return {data, size}; }
};

// Maps `path`, which must be a regular file (a FIFO, device or folder is refused without being
// read). Fails with "PATH: reason" in *error.
bool map_file(const std::filesystem::path& path, MappedFile* out, std::string* error);

// Reads all of the regular file `path` into *out (others are refused unread). Fails with
// "PATH: reason" in *error.
bool read_whole_file(const std::filesystem::path& path, std::vector<uint8_t>* out,
                     std::string* error);

// What kind of file system object `path` itself is ("a folder", "a FIFO", "a symbolic link"...)
// when it exists and is not a regular file; "" for a regular file or nothing at all.
std::string non_regular_kind(const std::filesystem::path& path);

// Checks that `path` can be an output: a regular file that may be replaced, or a name that does
// not exist yet in an existing folder. Fails with "PATH: reason" in *error.
bool check_output_path(const std::filesystem::path& path, std::string* error);

// Installs the packer's process-wide stops: the terminating signals (interrupts, hang-up, timers,
// a broken pipe) remove the temporary file of the OutputFile being written before the process
// ends by the same signal; a write past the file size limit fails with "File too large" instead
// of killing the process; memory that runs out, or a mapped input cut short, removes the
// temporary file and exits with EXIT_OUT_OF_MEMORY or 1 after one error line.
void remove_output_on_interrupt();

// The out-of-memory stop: removes the temporary output, prints one line with `what` (what
// failed), and exits with EXIT_OUT_OF_MEMORY. Safe on any thread; allocates nothing.
[[noreturn]] void stop_out_of_memory(const char* what);

// A file written under a temporary name in its final folder and renamed over the final path by
// commit() alone, so a failed or interrupted run never leaves a damaged file at that path. An
// OutputFile destroyed uncommitted removes its temporary file.
struct OutputFile {
  std::filesystem::path path;       // the final name
  std::filesystem::path temp_path;  // where the bytes go until commit()
  UniqueFile file;
  uint64_t size = 0;       // bytes written so far
  bool committed = false;  // renamed into place: nothing left to remove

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
  // Overwrites bytes already written, at `offset`, and returns to the end.
  bool write_at(uint64_t offset, std::span<const uint8_t> bytes, std::string* error);
  // Flushes the data to the disk, makes the file executable where it is readable, renames it into
  // place and flushes the folder, so that after a power cut the final path holds either the old
  // file or the whole new one.
  bool commit(std::string* error);
};
