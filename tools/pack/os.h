// What the packer asks of the system, and nothing more: inputs opened or mapped only when they
// are regular files, folders listed with each file's identity and links, the temporary output
// created, flushed and renamed into place, files created relative to a folder without following
// links, the stops that remove the temporary output, the console, and the packer's own path.
// os.cc holds what of it needs no system call (the stops' order and lines, the temporary output
// that they remove, map_file's opening), os-posix.cc and os-win32.cc the calls (os_system.h is
// between them); the rest of the packer is portable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/unique_handle.h"

// The exit status of a run stopped because memory ran out (after removing the temporary output).
inline constexpr int EXIT_OUT_OF_MEMORY = 3;

// An owned file or folder: a descriptor on POSIX, a handle on Windows, as an integer the
// portable code never looks into. -1 holds nothing; close is os-posix.cc's or os-win32.cc's and
// ignores the result (close_file reports it).
struct FileHandleTraits {
  using Value = intptr_t;
  static intptr_t invalid() { return -1; }
  static bool valid(intptr_t native) { return native != -1; }
  static void close(intptr_t native);
};
using FileHandle = Unique<FileHandleTraits>;

// What a path names. kLink only where links are not followed; kUnknown when the system could not
// tell (the reason goes with it).
enum class FileKind {
  kMissing,
  kRegular,
  kFolder,
  kLink,
  kFifo,
  kCharDevice,
  kBlockDevice,
  kSocket,
  kOther,
  kUnknown
};

// How this system calls a FIFO: "a FIFO", or "a named pipe" on Windows.
extern const char FIFO_KIND_TEXT[];

// How messages name a kind: "a folder", "a FIFO" ("a named pipe" on Windows), "a symbolic
// link"...
inline std::string kind_text(FileKind kind) {
  switch (kind) {
    case FileKind::kFolder:
      return "a folder";
    case FileKind::kLink:
      return "a symbolic link";
    case FileKind::kFifo:
      return FIFO_KIND_TEXT;
    case FileKind::kCharDevice:
      return "a character device";
    case FileKind::kBlockDevice:
      return "a block device";
    case FileKind::kSocket:
      return "a socket";
    default:
      return "not a regular file";
  }
}

// Which file an object is: two paths with the same identity are the same file.
struct FileId {
  uint64_t volume = 0;
  uint64_t index = 0;
  bool operator==(const FileId&) const = default;
};

// What "changed while it was read" compares.
struct FileState {
  FileId id;
  uint64_t size = 0;
  int64_t modified = 0;  // in the system's own units
  bool operator==(const FileState&) const = default;
};

// A path from UTF-8 text (arguments, payload names), and a path as UTF-8 text for messages.
std::filesystem::path path_of(std::string_view text);
std::string text_of(const std::filesystem::path& path);

// What `path` names, links followed or not. kMissing also when a folder on the way is missing or
// is not a folder; kUnknown with *reason for any other failure.
FileKind path_kind(const std::filesystem::path& path, bool follow_links, std::string* reason);

// The identity of what `path` names, links followed; false when it cannot be told.
bool path_identity(const std::filesystem::path& path, FileId* id);

// Opens `path` for reading, links followed. What is not a regular file is refused before any
// byte of it is read, and without waiting on a FIFO or a device ("is a FIFO, not a regular
// file"). Fails with the reason, without the path, in *reason. *state: the file's state once it
// is open.
bool open_input(const std::filesystem::path& path, FileHandle* file, FileState* state,
                std::string* reason);

// The state of an open file now; false when it cannot be told.
bool file_state(const FileHandle& file, FileState* state);

// Reads up to `buffer.size()` bytes at `offset` into `buffer`; *done is how many (fewer only at
// the end of the file). Fails with the system's reason in *reason.
bool read_at(const FileHandle& file, uint64_t offset, std::span<uint8_t> buffer, size_t* done,
             std::string* reason);

// A regular file mapped read-only; pages are read only when touched, so checking a large file's
// headers does not read the file. Cutting the file short while it is mapped ends the run with an
// error (see install_stops).
struct MappedFile {
  FileHandle file;
  const uint8_t* data = nullptr;
  size_t size = 0;

  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const uint8_t> bytes() const { return {data, size}; }
};

// Maps `path`, opened as open_input opens it. Fails with "PATH: reason" in *error.
bool map_file(const std::filesystem::path& path, MappedFile* out, std::string* error);

// One name in a listed folder.
struct FolderItem {
  std::filesystem::path path;  // the folder's path joined with the name, as the system spells it
  std::string name;            // the name as UTF-8; meaningful only when name_problem is empty
  std::string name_problem;    // why the name cannot be text ("the name is not valid UTF-8")
  bool link = false;           // the name itself is a symbolic link (or a junction)
  FileKind kind = FileKind::kUnknown;  // what it leads to, links followed
  FileId id;                           // of what it leads to
  uint64_t size = 0;                   // of what it leads to, for a regular file
  std::string problem;  // when kind is kUnknown: "symbolic link loop", "dangling symbolic link
                        // (to TARGET)" or the system's reason
};

// Every name in `folder` but "." and "..", in the system's order. Fails with the system's
// reason in *reason when the folder cannot be listed.
bool list_folder(const std::filesystem::path& folder, std::vector<FolderItem>* items,
                 std::string* reason);

// Why a call failed, in the classes that callers act on, with the system's text.
struct OsFailure {
  enum Kind { kOther, kMissing, kExists, kNotFolder };
  Kind kind = kOther;
  std::string reason;
};

// Creates `path` as a new, empty file open for writing, the temporary output that the stops
// remove until it is renamed or removed (see forget_temporary_output); never opens or truncates
// a file that is there already (kExists). At most one at a time; a path too long to keep is not
// removed by the stops.
bool create_temporary_output(const std::filesystem::path& path, FileHandle* file,
                             OsFailure* failure);

// Writes all of `bytes` at `offset`.
bool write_at(const FileHandle& file, uint64_t offset, std::span<const uint8_t> bytes,
              std::string* reason);

// Flushes the file's data to the disk.
bool sync_file(const FileHandle& file, std::string* reason);

// Lets those who may read the file also run it, where the system keeps such a right.
void make_executable(const FileHandle& file);

// Closes the file, reporting what the close itself reports.
bool close_file(FileHandle* file, std::string* reason);

// Renames `from` over `to` in one step: `to` holds the old file or the new one, never neither.
// A file held open elsewhere is waited for briefly before the failure is reported.
bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to,
                  std::string* reason);

// Flushes the folder itself, so that a rename in it lasts through a power cut.
bool sync_folder(const std::filesystem::path& folder, std::string* reason);

// Removes the file `path`; best effort.
void remove_file(const std::filesystem::path& path);

// The temporary output is renamed or removed: the stops leave it alone.
void forget_temporary_output();

// Installs the packer's process-wide stops: an interruption (terminating signals on POSIX;
// Ctrl-C, Ctrl-Break and closing the console on Windows) removes the temporary output before the
// process ends as the interruption would have ended it; a write past the file size limit fails
// instead of killing the process; memory that runs out, or a mapped input cut short, removes the
// temporary output and exits with EXIT_OUT_OF_MEMORY or 1 after one error line.
void install_stops();

// The out-of-memory stop: removes the temporary output, prints one line with `what` (what
// failed), and exits with EXIT_OUT_OF_MEMORY. Safe on any thread; allocates nothing.
[[noreturn]] void stop_out_of_memory(const char* what);

// While one lives, the interruptions that install_stops would end the run with are only noted,
// so that extraction can take back what it made; the stops come back when it goes.
class InterruptNote {
 public:
  InterruptNote();
  InterruptNote(const InterruptNote&) = delete;
  InterruptNote& operator=(const InterruptNote&) = delete;
  ~InterruptNote();

  // The interruption noted (a signal number on POSIX, the console event plus one on Windows),
  // 0 while there has been none.
  int noted() const;
};

// Ends the process as the interruption noted by an InterruptNote would have ended it.
[[noreturn]] void end_as_interrupted(int noted);

// Extraction's folder calls. Names are single components as UTF-8; nothing is ever created over
// anything that exists, and no symbolic link is followed below the opened folder.
bool open_folder(const std::filesystem::path& path, FileHandle* folder, OsFailure* failure);
bool create_folder(const std::filesystem::path& path, OsFailure* failure);
void remove_folder(const std::filesystem::path& path);  // best effort, empty folders only
bool folder_is_empty(const FileHandle& folder, bool* empty, std::string* reason);
bool create_child_folder(const FileHandle& parent, const std::string& name, OsFailure* failure);
// kNotFolder when the name is a link or anything but a folder.
bool open_child_folder(const FileHandle& parent, const std::string& name, FileHandle* folder,
                       OsFailure* failure);
bool create_child_file(const FileHandle& parent, const std::string& name, FileHandle* file,
                       OsFailure* failure);
void remove_child(const FileHandle& parent, const std::string& name, bool folder);  // best effort

// The console: standard output and error as UTF-8 text, shown as such on a console. A failed
// write to standard output is kept for output_failed; one to standard error is dropped.
void print_out(std::string_view text);
void print_err(std::string_view text);
// Flushes standard output; false with the reason when any write to it failed.
bool finish_output(std::string* reason);

// Whether standard error is a terminal or console, on which a progress line is shown.
bool stderr_is_terminal();
// Replaces the progress line with `text`; empty text clears it.
void show_progress(std::string_view text);

// The processors this process may run on, which taskset, a job object or an affinity mask may
// have made fewer than the machine's; 0 when the system does not tell.
unsigned usable_processors();

// The packer's own executable, for the stub beside it; empty when it cannot be told.
std::filesystem::path program_path();

// The command line's arguments as UTF-8, the program's name first. On Windows they come from the
// wide command line, not from `argv`; false with *error when one is not well-formed text.
bool program_arguments(int argc, char** argv, std::vector<std::string>* args, std::string* error);
