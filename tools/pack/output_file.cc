#include "pack/output_file.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <random>

#if __has_include(<unistd.h>)
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

std::string reason(int error_number) { return std::strerror(error_number); }

// The temporary file being written, for the signal handler (which may not allocate).
char g_temp_path[4096];
volatile std::sig_atomic_t g_temp_set = 0;

extern "C" void remove_temp_and_end(int signal_number) {
  if (g_temp_set) {
#if __has_include(<unistd.h>)
    unlink(g_temp_path);
#else
    std::remove(g_temp_path);
#endif
  }
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

void track_temp(const fs::path& path) {
  const std::string& text = path.native();
  if (text.size() >= sizeof g_temp_path) return;
  std::memcpy(g_temp_path, text.c_str(), text.size() + 1);
  g_temp_set = 1;
}

}  // namespace

void remove_output_on_interrupt() {
  std::signal(SIGINT, remove_temp_and_end);
  std::signal(SIGTERM, remove_temp_and_end);
#ifdef SIGHUP
  std::signal(SIGHUP, remove_temp_and_end);
#endif
}

bool read_whole_file(const fs::path& path, std::vector<uint8_t>* out, std::string* error) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    *error = path.string() + ": is a folder, not a file";
    return false;
  }
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *error = path.string() + ": " + reason(errno);
    return false;
  }
  out->clear();
  uint8_t buffer[1 << 16];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
    out->insert(out->end(), buffer, buffer + n);
  const bool failed = std::ferror(f) != 0;
  const int read_errno = errno;
  std::fclose(f);
  if (failed) {
    *error = path.string() + ": " + reason(read_errno);
    return false;
  }
  return true;
}

OutputFile::~OutputFile() {
  if (file != nullptr) {
    g_temp_set = 0;
    std::fclose(file);
    std::error_code ec;
    fs::remove(temp_path, ec);
  }
}

bool OutputFile::open(const fs::path& final_path, std::string* error) {
  path = final_path;
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    *error = path.string() + ": is a folder";
    return false;
  }
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  if (!fs::is_directory(folder, ec)) {
    *error = path.string() + ": the folder " + folder.string() + " does not exist";
    return false;
  }
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".tmp%08x", unsigned(random()));
    temp_path = folder / ("." + path.filename().string() + suffix);
    // "x": never reuse or truncate a file that someone else made under that name.
    file = std::fopen(temp_path.c_str(), "wbx");
    if (file != nullptr) {
      track_temp(temp_path);
      std::setvbuf(file, nullptr, _IOFBF, 1 << 20);
      return true;
    }
    if (errno != EEXIST) break;
  }
  *error = temp_path.string() + ": " + reason(errno);
  return false;
}

bool OutputFile::write(std::span<const uint8_t> bytes, std::string* error) {
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
    *error = temp_path.string() + ": " + reason(errno);
    return false;
  }
  size += bytes.size();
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
  if (std::fseek(file, long(offset), SEEK_SET) != 0 ||
      std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() ||
      std::fseek(file, 0, SEEK_END) != 0) {
    *error = temp_path.string() + ": " + reason(errno);
    return false;
  }
  return true;
}

bool OutputFile::commit(std::string* error) {
  const bool flushed = std::fflush(file) == 0;
  const int flush_errno = errno;
  const bool closed = std::fclose(file) == 0;
  file = nullptr;
  std::error_code ec;
  if (!flushed || !closed) {
    g_temp_set = 0;
    *error = temp_path.string() + ": " + reason(flushed ? errno : flush_errno);
    fs::remove(temp_path, ec);
    return false;
  }
  // Readers may also run it: it is a program (Wine's binfmt handler starts it directly).
  fs::perms p = fs::status(temp_path, ec).permissions();
  fs::perms run = fs::perms::none;
  if ((p & fs::perms::owner_read) != fs::perms::none) run |= fs::perms::owner_exec;
  if ((p & fs::perms::group_read) != fs::perms::none) run |= fs::perms::group_exec;
  if ((p & fs::perms::others_read) != fs::perms::none) run |= fs::perms::others_exec;
  fs::permissions(temp_path, run, fs::perm_options::add, ec);
  fs::rename(temp_path, path, ec);
  g_temp_set = 0;
  if (ec) {
    *error = path.string() + ": " + ec.message();
    fs::remove(temp_path, ec);
    return false;
  }
  return true;
}
