#include "pack/output_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>
#include <random>

namespace fs = std::filesystem;

namespace {

std::string reason(int error_number) { return std::strerror(error_number); }

// The temporary file being written, for the signal handlers and the out-of-memory stop, which may
// not allocate.
char g_temp_path[4096];
volatile std::sig_atomic_t g_temp_set = 0;

void remove_temp() {
  if (g_temp_set) unlink(g_temp_path);
}

void write_stderr(const char* text) {
  size_t n = std::strlen(text);
  while (n > 0) {
    const ssize_t w = ::write(2, text, n);
    if (w <= 0) return;  // best effort: the stop goes ahead regardless
    text += w;
    n -= size_t(w);
  }
}

extern "C" void remove_temp_and_end(int signal_number) {
  remove_temp();
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

// A mapped input whose pages vanished: it was cut short after it was opened.
extern "C" void stop_on_bus_error(int) {
  remove_temp();
  write_stderr("vantolex-pack: error: an input file was cut short while it was being read\n");
  _exit(1);
}

void stop_on_new_failure() { stop_out_of_memory("an allocation failed"); }

void track_temp(const fs::path& path) {
  const std::string& text = path.native();
  if (text.size() >= sizeof g_temp_path) return;
  std::memcpy(g_temp_path, text.c_str(), text.size() + 1);
  g_temp_set = 1;
}

// The folder that `path` is in, "." for a bare name.
fs::path folder_of(const fs::path& path) {
  const fs::path folder = path.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

}  // namespace

void remove_output_on_interrupt() {
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                SIGPIPE, SIGXCPU, SIGPOLL}) {
    std::signal(s, remove_temp_and_end);
  }
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGBUS, stop_on_bus_error);
  std::set_new_handler(stop_on_new_failure);
}

void stop_out_of_memory(const char* what) {
  remove_temp();
  write_stderr("vantolex-pack: error: out of memory: ");
  write_stderr(what);
  write_stderr("; nothing written\n");
  _exit(EXIT_OUT_OF_MEMORY);
}

UniqueFd::~UniqueFd() {
  if (fd >= 0) close(fd);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) close(fd);
    fd = std::exchange(other.fd, -1);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data != nullptr) munmap(const_cast<uint8_t*>(data), size);
}

bool map_file(const fs::path& path, MappedFile* out, std::string* error) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer before it can be refused.
  out->file.fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (out->file.fd < 0) {
    *error = path.string() + ": " + reason(errno);
    return false;
  }
  struct stat st;
  if (fstat(out->file.fd, &st) != 0) {
    *error = path.string() + ": " + reason(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = path.string() + ": is " + kind_of(st.st_mode) + ", not a regular file";
    return false;
  }
  out->size = size_t(st.st_size);
  if (out->size == 0) return true;
  void* p = mmap(nullptr, out->size, PROT_READ, MAP_PRIVATE, out->file.fd, 0);
  if (p == MAP_FAILED) {
    out->size = 0;
    *error = path.string() + ": " + reason(errno);
    return false;
  }
  out->data = static_cast<const uint8_t*>(p);
  return true;
}

bool read_whole_file(const fs::path& path, std::vector<uint8_t>* out, std::string* error) {
  MappedFile file;
  if (!map_file(path, &file, error)) return false;
  out->assign(file.bytes().begin(), file.bytes().end());
  return true;
}

std::string non_regular_kind(const fs::path& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return "";
  return kind_of(st.st_mode);
}

bool check_output_path(const fs::path& path, std::string* error) {
  if (path.filename().empty() || path.filename() == "." || path.filename() == "..") {
    *error = path.string() + ": names a folder, not a file";
    return false;
  }
  // The output replaces what is there by a rename, which would put a file in the place of a
  // device, a FIFO or a symbolic link (not behind it): only a regular file may be replaced.
  const std::string kind = non_regular_kind(path);
  if (!kind.empty()) {
    *error = path.string() + ": is " + kind + "; the output must be a regular file or a new name";
    return false;
  }
  const fs::path folder = folder_of(path);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    *error = path.string() + ": the folder " + folder.string() + " does not exist";
    return false;
  }
  return true;
}

OutputFile::~OutputFile() {
  if (temp_path.empty() || committed) return;
  g_temp_set = 0;
  file.reset();
  std::error_code ec;
  fs::remove(temp_path, ec);
}

bool OutputFile::open(const fs::path& final_path, std::string* error) {
  path = final_path;
  if (!check_output_path(path, error)) return false;
  const fs::path folder = folder_of(path);
  std::random_device random;
  int open_errno = 0;
  for (int attempt = 0; attempt < 16; ++attempt) {
    char name[40];
    std::snprintf(name, sizeof name, ".vantolex-pack-%08x.tmp", unsigned(random()));
    temp_path = folder / name;
    // "x": never reuse or truncate a file that someone else made under that name.
    file.reset(std::fopen(temp_path.c_str(), "wbx"));
    if (file != nullptr) {
      track_temp(temp_path);
      committed = false;
      std::setvbuf(file.get(), nullptr, _IOFBF, 1 << 20);
      return true;
    }
    open_errno = errno;
    if (open_errno != EEXIST) break;
  }
  *error = temp_path.string() + ": " + reason(open_errno);
  temp_path.clear();
  return false;
}

bool OutputFile::write(std::span<const uint8_t> bytes, std::string* error) {
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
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
  if (std::fseek(file.get(), long(offset), SEEK_SET) != 0 ||
      std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size() ||
      std::fseek(file.get(), 0, SEEK_END) != 0) {
    *error = temp_path.string() + ": " + reason(errno);
    return false;
  }
  return true;
}

bool OutputFile::commit(std::string* error) {
  // Every failure leaves the temporary file to the destructor, which removes it.
  if (std::fflush(file.get()) != 0 || fsync(fileno(file.get())) != 0) {
    *error = temp_path.string() + ": " + reason(errno);
    return false;
  }
  // Readers may also run it: it is a program (Wine's binfmt handler starts it directly).
  struct stat st;
  if (fstat(fileno(file.get()), &st) == 0) {
    const mode_t readable = st.st_mode & (S_IRUSR | S_IRGRP | S_IROTH);
    fchmod(fileno(file.get()), (st.st_mode & 07777) | (readable >> 2));
  }
  if (std::fclose(file.release()) != 0) {
    *error = temp_path.string() + ": " + reason(errno);
    return false;
  }
  std::error_code ec;
  fs::rename(temp_path, path, ec);
  if (ec) {
    *error = path.string() + ": " + ec.message();
    return false;
  }
  committed = true;
  g_temp_set = 0;
  const fs::path folder = folder_of(path);
  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0 || fsync(dir.fd) != 0) {
    // The new file is in place; only the durability of the rename is in doubt.
    *error = path.string() +
             ": written, but its folder could not be flushed to the disk: " + reason(errno);
    return false;
  }
  return true;
}
