#include "pack/output_file.h"

#include <algorithm>
#include <cstdio>
#include <random>

namespace fs = std::filesystem;

namespace {

// Writes go to the system in pieces of this size: few calls, bounded memory.
constexpr size_t WRITE_BUFFER = 1 << 20;

// The folder that `path` is in, "." for a bare name.
fs::path folder_of(const fs::path& path) {
  const fs::path folder = path.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

}  // namespace

bool read_whole_file(const fs::path& path, std::vector<uint8_t>* out, std::string* error) {
  MappedFile file;
  if (!map_file(path, &file, error)) return false;
  out->assign(file.bytes().begin(), file.bytes().end());
  return true;
}

bool check_output_path(const fs::path& path, std::string* error) {
  const std::string shown = text_of(path);
  if (path.filename().empty() || path.filename() == "." || path.filename() == "..") {
    *error = shown + ": names a folder, not a file";
    return false;
  }
  // The output replaces what is there by a rename, which would put a file in the place of a
  // device, a FIFO or a symbolic link (not behind it): only a regular file may be replaced.
  std::string reason;
  const FileKind kind = path_kind(path, false, &reason);
  if (kind != FileKind::kRegular && kind != FileKind::kMissing && kind != FileKind::kUnknown) {
    *error =
        shown + ": is " + kind_text(kind) + "; the output must be a regular file or a new name";
    return false;
  }
  const fs::path folder = folder_of(path);
  if (path_kind(folder, true, &reason) != FileKind::kFolder) {
    *error = shown + ": the folder " + text_of(folder) + " does not exist";
    return false;
  }
  return true;
}

OutputFile::~OutputFile() {
  if (temp_path.empty() || committed) return;
  forget_temporary_output();
  file.reset();
  remove_file(temp_path);
}

bool OutputFile::open(const fs::path& final_path, std::string* error) {
  path = final_path;
  if (!check_output_path(path, error)) return false;
  const fs::path folder = folder_of(path);
  std::random_device random;
  OsFailure failure;
  for (int attempt = 0; attempt < 16; ++attempt) {
    char name[40];
    std::snprintf(name, sizeof name, ".vantolex-pack-%08x.tmp", unsigned(random()));
    temp_path = folder / name;
    if (create_temporary_output(temp_path, &file, &failure)) {
      committed = false;
      pending_.reserve(WRITE_BUFFER);
      return true;
    }
    if (failure.kind != OsFailure::kExists) break;
  }
  *error = text_of(temp_path) + ": " + failure.reason;
  temp_path.clear();
  return false;
}

bool OutputFile::flush(std::string* error) {
  std::string reason;
  if (!::write_at(file, flushed_, pending_, &reason)) {
    *error = text_of(temp_path) + ": " + reason;
    return false;
  }
  flushed_ += pending_.size();
  pending_.clear();
  return true;
}

bool OutputFile::write(std::span<const uint8_t> bytes, std::string* error) {
  while (!bytes.empty()) {
    const size_t n = std::min(bytes.size(), WRITE_BUFFER - pending_.size());
    pending_.insert(pending_.end(), bytes.begin(), bytes.begin() + std::ptrdiff_t(n));
    bytes = bytes.subspan(n);
    size += n;
    if (pending_.size() == WRITE_BUFFER && !flush(error)) return false;
  }
  return true;
}

bool OutputFile::write_zeros(uint64_t count, std::string* error) {
  static const uint8_t ZEROS[4096] = {};
  while (count > 0) {
    const size_t n = count < sizeof ZEROS ? size_t(count) : sizeof ZEROS;
    if (!write(std::span(ZEROS, n), error)) return false;
    count -= n;
  }
  return true;
}

bool OutputFile::write_at(uint64_t offset, std::span<const uint8_t> bytes, std::string* error) {
  if (!flush(error)) return false;
  std::string reason;
  if (!::write_at(file, offset, bytes, &reason)) {
    *error = text_of(temp_path) + ": " + reason;
    return false;
  }
  return true;
}

bool OutputFile::commit(std::string* error) {
  // Every failure leaves the temporary file to the destructor, which removes it.
  std::string reason;
  if (!flush(error)) return false;
  if (!sync_file(file, &reason)) {
    *error = text_of(temp_path) + ": " + reason;
    return false;
  }
  if (executable) make_executable(file);
  if (!close_file(&file, &reason)) {
    *error = text_of(temp_path) + ": " + reason;
    return false;
  }
  if (!replace_file(temp_path, path, &reason)) {
    *error = text_of(path) + ": " + reason;
    return false;
  }
  committed = true;
  forget_temporary_output();
  if (!sync_folder(folder_of(path), &reason)) {
    // The new file is in place; only the durability of the rename is in doubt.
    *error =
        text_of(path) + ": written, but its folder could not be flushed to the disk: " + reason;
    return false;
  }
  return true;
}
