// What the extraction walk (walk.h) asks of the system, and nothing more: whether a path exists,
// a file's digest and identity, folders made, files opened for writing, written and moved aside,
// the aside files listed and deleted, the install list read and replaced, a listed name looked
// at, read and deleted without following links, an empty folder removed, the identities of the
// Launcher's own output, the processors, the console, the stop and how far the walk has come. The
// Launcher's implementation is in walk-win32.cc; the native tests have a file system in memory
// (walk_fake_os_testing.h). The walk is a template over the implementation, so the Launcher's calls
// are direct ones.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bin_reader/walk/prepare.h"
#include "shared/byte_buffer.h"
#include "shared/md5.h"

// The system's error code of a failed call, passed back to it for the text of a stop and for
// in_use; the walk compares it with nothing.
using OsError = uint32_t;

// Files are read for their digest through one reused buffer per thread of this size: plain
// reads, not mapped views. Measured under Wine 8 on 638 MB of PE files, with this digest: reads
// 2.6 s on one thread and 1.3 s on 15, mapped views 4.5 s and 2.1 s (Wine pays per mapping and
// per page fault; for 10,000 small files views were 8 s against 3 s). A view would also turn a
// failing read into an exception at some page instead of an error at the read. A buffer that
// stays in the processor's cache beat larger ones (64 KiB: 1.36 s on 15 threads, 256 KiB
// 1.56 s, 1 MiB 1.72 s), and Wine's per-call cost is small beside the copy at that size.
inline constexpr size_t READ_CHUNK = 64 << 10;

// How open_for_writing creates its file.
enum class Disposition : uint8_t {
  kCreateNew,  // only where there is none: a file that is there fails the open
  // A new file, or the one that is there with its content as it is: it is rewritten in place
  // once reserve has made room, so that a volume that cannot hold the new content leaves the old
  // one whole. A file that an emptying open would refuse (on Windows one that is hidden or a
  // system file, or one mapped into memory) is refused all the same, with the same error: not
  // emptying it must not make it writable, nor make a file in use look free.
  kOpen,
};

// What open_for_writing met besides the file it returns.
struct Opened {
  bool existed = false;  // kOpen opened a file that was there
  OsError error = 0;     // why the open failed
};

// What read_digest found at a path.
enum class DigestRead : uint8_t {
  kRead,     // the file was read whole: the digest (and the identity, where asked) holds
  kMissing,  // nothing is there, by the rule of exists
  kFailed,   // something is there that could not be opened, identified or read
};

// What precreate did.
enum class Precreated : uint8_t {
  kCreated,  // the file is new, and open
  kThere,    // something is at the path already, and is left as it is
  kFailed,   // any other failure: nothing made
};

// What move_file did.
enum class Moved : uint8_t {
  kMoved,
  kNameTaken,  // something is at the new name already, and is left there
  kFailed,     // any other failure: nothing moved
};

// What open_listed found at a name of the install list.
enum class Listed : uint8_t {
  kFile,     // a file, neither a folder nor a link, open for its digest and its deletion
  kFolder,   // a folder
  kLink,     // a link or junction, at the name itself or at a folder on the way
  kMissing,  // nothing there, or something other than a folder where a folder on the way is
  kFailed,   // something could not be opened or looked at; *error set
};

// The identities of files the Launcher's own output goes into, one per standard handle that is
// a file.
struct OutputFiles {
  FileIdentity ids[2];
  size_t count = 0;
};

// An implementation `Os` provides these calls. Paths are absolute, as join_path builds them
// under the install folder. Calls marked "any thread" are made by the workers too, which
// allocate nothing that may stop the run (shared/helper_threads.h); the rest only by the walk.
template <typename Os>
concept WalkOs = requires(Os& os, const char16_t* path, const std::u16string& target,
                          typename Os::File& file, ByteBuffer* buffer, HexDigest* digest,
                          FileIdentity* id, OsError* error, Opened* opened, OutputFiles* outputs,
                          std::span<const uint8_t> bytes, std::string* stop_line,
                          std::vector<uint8_t>* whole) {
  // An open file, move-only, closed when it goes; the default value holds none.
  requires std::movable<typename Os::File> && std::default_initializable<typename Os::File>;
  { file.valid() } -> std::same_as<bool>;

  // Any thread. Whether `path` names a file or a folder, links followed: a link whose target
  // is missing is not there, nor is a device that the system finds under its name in any folder
  // ("NUL", "nul.txt"), which a file of the payload cannot be. The one rule of what is there,
  // for the walk and its workers alike: read_digest finds missing exactly what this does not
  // find, so that a worker's finding is the walk's own.
  { os.exists(path) } -> std::same_as<bool>;
  // Any thread. The MD5 of the file at `path`, read through `buffer` (READ_CHUNK bytes, made
  // so here if it is not: a worker's always is): the same digest, and the same failures, as of
  // its whole content read at once, without holding that content. With `id` non-null also the
  // identity of the file that was read. *error set unless kRead.
  { os.read_digest(path, buffer, digest, id, error) } -> std::same_as<DigestRead>;

  // `target` and every missing folder above it; every failure is left for the file's own
  // creation to meet. True when `target` itself was created by this call.
  { os.create_folders(target) } -> std::same_as<bool>;
  // Any thread. Creates the file at `path` where there is none, as open_for_writing with
  // kCreateNew, ahead of the walk (see workers.h), with the new file's identity where it can be
  // learnt (id->index 0 where not); a device's name is kFailed. *error set unless kCreated.
  { os.precreate(path, &file, id, error) } -> std::same_as<Precreated>;
  // Deletes a file that precreate created, through its handle, and closes it: no path is needed,
  // so it cannot fail for want of memory on the way to a stop.
  os.discard_precreated(file);
  // `target` opened for writing, shared for reading, writing and deleting; an invalid File and
  // opened->error when it cannot be.
  { os.open_for_writing(target, Disposition::kOpen, opened) } -> std::same_as<typename Os::File>;
  // Makes the open file `size` bytes long with the space for them taken from the volume, so
  // that writing `size` bytes from its start cannot fail for want of space, and a file that
  // shrinks gives its blocks back now: the volume's free space changes only here, on the walk's
  // thread, in payload order, never as the writer's thread goes. False when the volume cannot
  // hold `size` bytes, with the file's length and content as they were. Any other failure (a
  // file system that cannot reserve) returns true: the write then goes as it would without.
  { os.reserve(file, uint64_t{0}) } -> std::same_as<bool>;
  // Whether a file that is there could not be opened for writing, with `*error`, because it is
  // in use (a running program's image, a loaded library, a mapped or held file) rather than
  // because of the file's own settings, which keep it as it is.
  { os.in_use(target, *error) } -> std::same_as<bool>;
  // The identity of an open file, or of what a path names without opening it for more than its
  // attributes; false when it cannot be learnt.
  { os.identity(file, id) } -> std::same_as<bool>;
  { os.path_identity(target, id) } -> std::same_as<bool>;
  // Renames `from` to `to`, never over anything at `to`.
  { os.move_file(target, target) } -> std::same_as<Moved>;
  // The names in folder `target` that hold ASIDE_MARKER, leaving out folders and links: the
  // only ones the cleanup may delete.
  { os.aside_names(target) } -> std::same_as<std::vector<std::u16string>>;
  // Deletes the file; one that is in use stays. True when nothing is left at `target`.
  { os.remove_file(target) } -> std::same_as<bool>;

  // The install list's file (install_list.h), at the top of the install folder. The file at
  // `target` read whole into *whole; false when there is none, it cannot be read, or it is
  // longer than the given size, which is then not read: a start reads no more than a list
  // may hold, whatever is there.
  { os.read_whole_file(target, size_t{0}, whole) } -> std::same_as<bool>;
  // A new file at `target` holding `bytes`, whatever was at that name before (a link there goes
  // as itself, its target untouched); false, with nothing left there, when it cannot be made or
  // written whole.
  { os.write_new_file(target, bytes) } -> std::same_as<bool>;
  // Renames the file `from` to `to`, replacing a file at `to` in one step, so that `to` is
  // always one whole file or the other; false when it cannot.
  { os.rename_over(target, target) } -> std::same_as<bool>;

  // A name of the install list, relative_path_of's path as UTF-16 inside the install folder
  // `target`: every folder on the way opened through its parent's handle as itself, never
  // following a link or junction, as the wipe opens them (so nothing outside the folder is
  // reached), and the name looked at as itself. With kFile the file is open in *file, shared
  // for reading, writing and deleting, for file_digest and delete_open, so that the file whose
  // content was read is the one deleted.
  { os.open_listed(target, target, &file, error) } -> std::same_as<Listed>;
  // The MD5 of the file open_listed opened, read through `buffer` as read_digest reads; false
  // with *error when it cannot be read.
  { os.file_digest(file, buffer, digest, error) } -> std::same_as<bool>;
  // Deletes the file open_listed opened, through its handle, and closes it; false with *error
  // (for in_use) when the system refuses, a file in use among others.
  { os.delete_open(file, error) } -> std::same_as<bool>;
  // Removes the folder at the relative path `target` inside the install folder, opened as
  // open_listed opens names, only when it is an empty real folder; false otherwise.
  { os.remove_empty_folder(target, target) } -> std::same_as<bool>;
  // Writes as much of `bytes` as the file takes at byte `offset` of it, into the length reserve
  // set: false on a failure, or a write that takes nothing, which the writer leaves quietly (its
  // file's later pieces unwritten): the next start sees the differing digest. Called by the
  // writer's thread.
  { os.write_all(file, uint64_t{0}, bytes) } -> std::same_as<bool>;
  // The identities of the files standard output and error go into, where they are files.
  os.output_files(outputs);
  // The processors the process may run on (1 when the system does not say).
  { os.processors() } -> std::same_as<size_t>;

  // The text of a stop for `*error`.
  { os.error_text(*error) } -> std::same_as<std::string>;
  // One line on standard output; false with *stop_line, the line of the stop that the failure
  // calls for.
  { os.print_line(std::string_view(), stop_line) } -> std::same_as<bool>;
  // The stops (shared/fatal.h): they never return.
  os.stop(std::string_view());
  os.stop_out_of_memory(size_t{0});
  // The walk is done with an entry whose stream has this many bytes (skipped, written, handed
  // to the writer or passed over): how far the start has come, for the progress window, on the
  // walk's own thread. Nothing the walk writes or prints depends on it.
  os.entry_handled(uint64_t{0});
};
