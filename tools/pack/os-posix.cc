#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "pack/os.h"
#include "pack/os_system.h"
#include "shared/text.h"

namespace fs = std::filesystem;

namespace {

std::string reason_of(int error_number) { return std::strerror(error_number); }

int fd_of(const FileHandle& h) { return int(h.get()); }

// ELOOP counts as "not a folder" beside ENOTDIR because an open with O_NOFOLLOW can report a link
// in the last place that way. Other codes keep the default kind and carry just the text.
OsFailure failure_of(int error_number) {
  OsFailure f;
  f.reason = reason_of(error_number);
  if (error_number == ENOENT) f.kind = OsFailure::kMissing;
  if (error_number == EEXIST) f.kind = OsFailure::kExists;
  if (error_number == ENOTDIR || error_number == ELOOP) f.kind = OsFailure::kNotFolder;
  return f;
}

// kLink can come out only for a mode taken with lstat; stat and fstat describe what a link leads
// to.
FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::kRegular;
  if (S_ISDIR(mode)) return FileKind::kFolder;
  if (S_ISLNK(mode)) return FileKind::kLink;
  if (S_ISFIFO(mode)) return FileKind::kFifo;
  if (S_ISCHR(mode)) return FileKind::kCharDevice;
  if (S_ISBLK(mode)) return FileKind::kBlockDevice;
  if (S_ISSOCK(mode)) return FileKind::kSocket;
  return FileKind::kOther;
}

// Device and inode together identify the file. The time is in nanoseconds: 2 s and 5 ns become
// 2000000005.
FileState state_of(const struct stat& st) {
  return {{uint64_t(st.st_dev), uint64_t(st.st_ino)},
          uint64_t(st.st_size),
          int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

extern "C" void remove_temp_and_end(int signal_number) {
  remove_temporary_output();
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

// A mapped input whose pages vanished: it was cut short after it was opened.
extern "C" void stop_on_bus_error(int) { stop_input_cut_short(); }

// Signals whose default action would end the process and leave the temporary file behind. SIGXFSZ
// is missing because install_stops ignores it.
constexpr int STOP_SIGNALS[] = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,
                                SIGALRM, SIGVTALRM, SIGPROF, SIGPIPE, SIGXCPU, SIGPOLL};

// What extraction notes instead of ending at once, and the handlers it puts back.
constexpr int NOTED_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
volatile std::sig_atomic_t g_noted = 0;
// One slot for each entry of NOTED_SIGNALS; the loops in InterruptNote count to the same 3.
struct sigaction g_before_note[3];

extern "C" void note_signal(int signal_number) { g_noted = signal_number; }

// The first failed write to standard output is kept here until finish_output reports it; later
// failures do not replace its errno.
bool output_failed = false;
int output_errno = 0;

}  // namespace

void FileHandleTraits::close(intptr_t native) { ::close(int(native)); }

const char FIFO_KIND_TEXT[] = "a FIFO";

// Path bytes pass through unchanged in both directions, so a name that is not valid UTF-8 still
// reaches the right file.
fs::path path_of(std::string_view text) { return fs::path(std::string(text)); }

std::string text_of(const fs::path& path) { return path.string(); }

// `reason` may be null, and is set only when the path cannot be examined.
FileKind path_kind(const fs::path& path, bool follow_links, std::string* reason) {
  struct stat st;
  if ((follow_links ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) == 0) {
    return kind_of(st.st_mode);
  }
  if (reason != nullptr) *reason = reason_of(errno);
  // ENOTDIR means that a parent in the path is not a folder, as in a/b where a is a regular file,
  // so nothing can exist there.
  return errno == ENOENT || errno == ENOTDIR ? FileKind::kMissing : FileKind::kUnknown;
}

// Follows links, so two paths to the same file yield the same id.
bool path_identity(const fs::path& path, FileId* id) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  *id = state_of(st).id;
  return true;
}

bool open_input(const fs::path& path, FileHandle* file, FileState* state, std::string* reason) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer before it can be refused.
  FileHandle f(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!f.valid() || fstat(fd_of(f), &st) != 0) {
    *reason = reason_of(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *reason = not_regular_reason(kind_of(st.st_mode));
    return false;
  }
  *state = state_of(st);
  *file = std::move(f);
  return true;
}

bool file_state(const FileHandle& file, FileState* state) {
  struct stat st;
  if (fstat(fd_of(file), &st) != 0) return false;
  *state = state_of(st);
  return true;
}

// Reads at an explicit offset and leaves the descriptor's own position alone. Reaching the end is
// not an error: 10 bytes asked for at offset 95 of a 100-byte file return true with *done = 5, so
// callers must look at *done.
bool read_at(const FileHandle& file, uint64_t offset, std::span<uint8_t> buffer, size_t* done,
             std::string* reason) {
  *done = 0;
  while (*done < buffer.size()) {
    const ssize_t n =
        pread(fd_of(file), buffer.data() + *done, buffer.size() - *done, off_t(offset + *done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *reason = reason_of(errno);
      return false;
    }
    if (n == 0) break;
    *done += size_t(n);
  }
  return true;
}

bool map_view(const FileHandle& file, size_t size, const uint8_t** data, std::string* reason) {
  void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd_of(file), 0);
  if (p == MAP_FAILED) {
    *reason = reason_of(errno);
    return false;
  }
  *data = static_cast<const uint8_t*>(p);
  return true;
}

void unmap_view(const uint8_t* data, size_t size) { munmap(const_cast<uint8_t*>(data), size); }

bool list_folder(const fs::path& folder, std::vector<FolderItem>* items, std::string* reason) {
  DIR* listing = opendir(folder.c_str());
  if (listing == nullptr) {
    *reason = reason_of(errno);
    return false;
  }
  for (;;) {
    errno = 0;
    const dirent* e = readdir(listing);
    if (e == nullptr) break;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    FolderItem item;
    item.path = folder / e->d_name;
    item.name = e->d_name;
    if (!is_utf8(item.name)) {
      item.name_problem = "the name is not valid UTF-8";
    }
    struct stat link_st, st;
    if (lstat(item.path.c_str(), &link_st) != 0) {
      item.problem = reason_of(errno);
      items->push_back(std::move(item));
      continue;
    }
    item.link = S_ISLNK(link_st.st_mode);
    if (stat(item.path.c_str(), &st) != 0) {
      const int e_stat = errno;
      if (e_stat == ELOOP) {
        item.problem = "symbolic link loop";
      } else if (item.link && e_stat == ENOENT) {
        char target[4096];
        const ssize_t n = readlink(item.path.c_str(), target, sizeof target);
        item.problem =
            "dangling symbolic link (to " + std::string(target, n > 0 ? size_t(n) : 0) + ")";
      } else {
        item.problem = reason_of(e_stat);
      }
      items->push_back(std::move(item));
      continue;
    }
    const FileState state = state_of(st);
    item.kind = kind_of(st.st_mode);
    item.id = state.id;
    item.size = state.size;
    items->push_back(std::move(item));
  }
  const int listing_errno = errno;
  closedir(listing);
  if (listing_errno != 0) {
    *reason = reason_of(listing_errno);
    return false;
  }
  return true;
}

bool create_temporary_output(const fs::path& path, FileHandle* file, OsFailure* failure) {
  // The stops are held off from the create until the file is tracked: a signal in between would
  // leave it behind. The output is created before any other thread starts, so a signal cannot
  // go to a thread that does not hold them off.
  sigset_t stops, before;
  sigemptyset(&stops);
  for (int s : STOP_SIGNALS) sigaddset(&stops, s);
  pthread_sigmask(SIG_BLOCK, &stops, &before);
  // O_EXCL: never reuse or truncate a file that someone else made under that name.
  FileHandle f(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  const int error = errno;
  if (f.valid()) track_temporary_output(path.native());
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (!f.valid()) {
    *failure = failure_of(error);
    return false;
  }
  *file = std::move(f);
  return true;
}

bool write_at(const FileHandle& file, uint64_t offset, std::span<const uint8_t> bytes,
              std::string* reason) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        pwrite(fd_of(file), bytes.data() + done, bytes.size() - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *reason = n < 0 ? reason_of(errno) : WRITE_ACCEPTED_NOTHING;
      return false;
    }
    done += size_t(n);
  }
  return true;
}

bool sync_file(const FileHandle& file, std::string* reason) {
  if (fsync(fd_of(file)) == 0) return true;
  *reason = reason_of(errno);
  return false;
}

void make_executable(const FileHandle& file) {
  // Readers may also run it: it is a program (Wine's binfmt handler starts it directly).
  struct stat st;
  if (fstat(fd_of(file), &st) == 0) {
    // Shifting right by 2 turns a read bit into the execute bit of the same class: mode 0644 gives
    // 0444 >> 2 = 0111 and ends as 0755, while 0600 ends as 0700.
    const mode_t readable = st.st_mode & (S_IRUSR | S_IRGRP | S_IROTH);
    fchmod(fd_of(file), (st.st_mode & 07777) | (readable >> 2));
  }
}

bool close_file(FileHandle* file, std::string* reason) {
  // The handle is released first, so its destructor does not close the descriptor again even when
  // close reports an error.
  if (close(int(file->release())) == 0) return true;
  *reason = reason_of(errno);
  return false;
}

// rename swaps the target in one step, so others see the old file or the new one. Both paths must
// lie on the same file system.
bool replace_file(const fs::path& from, const fs::path& to, std::string* reason) {
  if (rename(from.c_str(), to.c_str()) == 0) return true;
  *reason = reason_of(errno);
  return false;
}

// Flushing the folder makes a rename inside it last through a power loss; syncing the file alone
// does not cover its name.
bool sync_folder(const fs::path& folder, std::string* reason) {
  const FileHandle dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid() && fsync(fd_of(dir)) == 0) return true;
  *reason = reason_of(errno);
  return false;
}

void remove_file(const fs::path& path) { unlink(path.c_str()); }

void remove_kept_path(const char* path) { unlink(path); }

void write_stop_text(const char* text) {
  size_t n = std::strlen(text);
  while (n > 0) {
    const ssize_t w = ::write(2, text, n);
    if (w <= 0) return;  // best effort: the stop goes ahead regardless
    text += w;
    n -= size_t(w);
  }
}

void end_process(int status) { _exit(status); }

void install_system_stops() {
  for (int s : STOP_SIGNALS) std::signal(s, remove_temp_and_end);
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGBUS, stop_on_bus_error);
}

// Takes over the three signals and saves their handlers in shared storage. Only one InterruptNote
// may exist at a time: a nested one would overwrite the saved handlers with note_signal.
InterruptNote::InterruptNote() {
  g_noted = 0;
  struct sigaction note = {};
  note.sa_handler = note_signal;
  sigemptyset(&note.sa_mask);
  for (size_t i = 0; i < 3; ++i) sigaction(NOTED_SIGNALS[i], &note, &g_before_note[i]);
}

InterruptNote::~InterruptNote() {
  for (size_t i = 0; i < 3; ++i) sigaction(NOTED_SIGNALS[i], &g_before_note[i], nullptr);
}

// 0 means that no signal came; otherwise it is the latest one.
int InterruptNote::noted() const { return g_noted; }

void end_as_interrupted(int noted) {
  // Death by a signal does not flush stdio, so buffered output would be lost.
  std::fflush(stdout);
  std::signal(noted, SIG_DFL);
  std::raise(noted);
  // Reached only if the signal did not end the process, for instance because it is blocked.
  // SIGINT, 2, gives 130.
  _exit(128 + noted);
}

// Follows links, unlike open_child_folder; O_DIRECTORY makes anything but a folder fail with
// kNotFolder.
bool open_folder(const fs::path& path, FileHandle* folder, OsFailure* failure) {
  FileHandle f(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!f.valid()) {
    *failure = failure_of(errno);
    return false;
  }
  *folder = std::move(f);
  return true;
}

bool create_folder(const fs::path& path, OsFailure* failure) {
  if (mkdir(path.c_str(), 0777) == 0) return true;
  *failure = failure_of(errno);
  return false;
}

void remove_folder(const fs::path& path) { rmdir(path.c_str()); }

bool folder_is_empty(const FileHandle& folder, bool* empty, std::string* reason) {
  // closedir closes the descriptor it was given, so the listing gets a duplicate and the caller's
  // handle stays open.
  DIR* listing = fdopendir(fcntl(fd_of(folder), F_DUPFD_CLOEXEC, 0));
  if (listing == nullptr) {
    *reason = reason_of(errno);
    return false;
  }
  *empty = true;
  while (const dirent* e = readdir(listing)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      *empty = false;
      break;
    }
  }
  closedir(listing);
  return true;
}

bool create_child_folder(const FileHandle& parent, const std::string& name, OsFailure* failure) {
  if (mkdirat(fd_of(parent), name.c_str(), 0777) == 0) return true;
  *failure = failure_of(errno);
  return false;
}

// O_NOFOLLOW refuses a link in the child's place, so work below `parent` is not led elsewhere.
bool open_child_folder(const FileHandle& parent, const std::string& name, FileHandle* folder,
                       OsFailure* failure) {
  FileHandle f(
      openat(fd_of(parent), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!f.valid()) {
    *failure = failure_of(errno);
    return false;
  }
  *folder = std::move(f);
  return true;
}

// O_EXCL makes an existing name, even a dangling link, fail with kExists.
bool create_child_file(const FileHandle& parent, const std::string& name, FileHandle* file,
                       OsFailure* failure) {
  FileHandle f(openat(fd_of(parent), name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!f.valid()) {
    *failure = failure_of(errno);
    return false;
  }
  *file = std::move(f);
  return true;
}

// AT_REMOVEDIR removes only an empty folder; without it a file or the link itself goes.
void remove_child(const FileHandle& parent, const std::string& name, bool folder) {
  unlinkat(fd_of(parent), name.c_str(), folder ? AT_REMOVEDIR : 0);
}

void print_out(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() && !output_failed) {
    output_failed = true;
    output_errno = errno;
  }
}

void print_err(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

bool finish_output(std::string* reason) {
  // ferror may recall an earlier failure while fflush succeeds; a stale errno must not then be
  // given as the reason.
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    if (!output_failed) output_errno = errno;
    output_failed = true;
  }
  if (!output_failed) return true;
  *reason = output_errno != 0 ? reason_of(output_errno) : "a write failed";
  return false;
}

bool stderr_is_terminal() { return isatty(2) == 1; }

void show_progress(std::string_view text) {
  // Returns to the start of the line and erases it, so a shorter text leaves no remains of the
  // longer one before it.
  std::string line = "\r\x1b[K";
  line += text;
  print_err(line);
}

unsigned usable_processors() {
  // A fixed set holds 1024 processors; on a machine with more the call fails and the caller
  // counts them another way.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return unsigned(CPU_COUNT(&set));
}

fs::path program_path() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self);
  // A full buffer may mean a truncated path, so it counts as unknown and gives an empty path.
  if (n <= 0 || size_t(n) >= sizeof self) return {};
  return fs::path(std::string(self, size_t(n)));
}

bool program_arguments(int argc, char** argv, std::vector<std::string>* args, std::string*) {
  args->assign(argv, argv + argc);
  return true;
}
