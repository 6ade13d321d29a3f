// A file system in memory behind the walk's calls (walk_os.h), for the walk's native tests: it
// records the calls it gets and the files open (a File closes when it goes, as a handle does),
// and fails the calls where a test says, the way the Launcher meets such failures under Windows:
// a file held by a running program, one whose own settings refuse the write, a volume that fills
// up (a reservation beyond it fails, a write past it is cut), a file that another program
// changes after it was read, a folder where a file should be, a link where a listed file or
// folder was, a process killed at any call. One lock over all of it: the
// workers and the writer call it too. As on Windows, a path whose last name is a device's
// ("NUL", "nul.txt", "CON") is the device in any folder: nothing is there, and what is written
// into it is gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bin_reader/walk/walk_os.h"
#include "shared/byte_buffer.h"
#include "shared/md5.h"

// The error codes the fake gives, Windows' numbers.
namespace fake_error {
inline constexpr OsError kFileNotFound = 2;
inline constexpr OsError kPathNotFound = 3;
inline constexpr OsError kAccessDenied = 5;
inline constexpr OsError kSharingViolation = 32;
inline constexpr OsError kFileExists = 80;
}  // namespace fake_error

// What the walk's stop throws in the tests, with the line it would print.
struct FakeStop {
  std::string line;
};

// What a call throws where a test kills the process (FakeWalkOs::kill_at): the call is not done,
// and nothing after it.
struct FakeKill {};

class FakeWalkOs {
 public:
  // An open file: the index of its node, which follows the node through a rename. Closed when
  // it goes or is overwritten, as a handle is, and the fake counts it open until then.
  class File {
   public:
    File() = default;
    File(File&& other) noexcept : os_(other.os_), node_(std::exchange(other.node_, 0)) {}
    File& operator=(File&& other) noexcept {
      if (this != &other) {
        close();
        os_ = other.os_;
        node_ = std::exchange(other.node_, 0);
      }
      return *this;
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() { close(); }
    bool valid() const { return node_ != 0; }
    uint64_t node() const { return node_; }

   private:
    friend class FakeWalkOs;
    File(FakeWalkOs* os, uint64_t node) : os_(os), node_(node) {}
    // Takes the fake's lock: never called with it held.
    void close() {
      if (node_ != 0) os_->closed(std::exchange(node_, 0));
    }

    FakeWalkOs* os_ = nullptr;
    uint64_t node_ = 0;
  };

  // What a test may set on a file it makes.
  struct Faults {
    OsError open_error = 0;  // an open for writing fails with this
    bool in_use = false;     // ...because a program holds it: in_use says so, and it cannot
                             // be deleted
    bool pinned = false;     // it cannot be renamed or deleted (held without delete sharing)
    OsError read_error = 0;  // a read for its digest fails with this
    std::optional<std::string> after_read;  // its content once it has been read the first time
  };

  // ---- set-up and results, for the tests ----

  void add_folder(std::u16string_view path);
  // A link or junction at `path`, to a folder when `folder`: the calls that follow links take it
  // for what it points to, open_listed and remove_empty_folder see the link. The names beneath a
  // link to a folder are added as any others, as though reached through it.
  void add_link(std::u16string_view path, bool folder);
  // A file's faults from now on (a program that held it has ended, say).
  void set_faults(std::u16string_view path, Faults faults);
  void add_file(std::u16string_view path, std::string_view content, Faults faults);
  void add_file(std::u16string_view path, std::string_view content) {
    add_file(path, content, Faults());
  }
  // Every file's content counts against this many bytes: a reservation past them fails, a write
  // past them is cut there.
  size_t capacity = SIZE_MAX;
  size_t processor_count = 1;
  // Standard output goes into this file (it must exist), appending each line.
  std::u16string stdout_path;
  // Another program puts the file `appears.path` with `appears.content` there as soon as the
  // folder `appears.folder` has been created.
  struct Appearing {
    std::u16string folder, path;
    std::string content;
  } appears;
  // The print of line number `fail_print_at` (from 0) fails.
  size_t fail_print_at = SIZE_MAX;
  // The process is killed at call number `kill_at` (from 0, as calls lists them): that call
  // throws FakeKill before it does anything, once. Only where no thread but the walk's calls.
  size_t kill_at = SIZE_MAX;
  // A new start of the Launcher over the same files: the calls and lines start afresh.
  void clear_log();

  // Every file as "content" and every folder as "<folder>", by its path as spelt when made.
  std::map<std::string, std::string> state() const;
  std::vector<std::string> lines() const;
  std::vector<std::string> calls() const;
  // What was done to a file while a write went into it, which the walk must never do: another
  // write, or, on `walk_thread` (every thread while it is not set), a read, an open, a
  // reservation, a move or a removal.
  std::vector<std::string> overlaps() const;
  std::thread::id walk_thread;
  // The files open now (by their paths; "<deleted>" for one whose file is gone), and the most
  // that were open at once.
  std::vector<std::string> open_files() const;
  size_t max_open_files() const;
  // The files that were open when the walk stopped the run.
  std::vector<std::string> open_at_stop;

  // ---- walk_os.h ----

  bool exists(const char16_t* path);
  DigestRead read_digest(const char16_t* path, ByteBuffer* buffer, HexDigest* digest,
                         FileIdentity* id, OsError* error);
  bool create_folders(const std::u16string& folder);
  Precreated precreate(const char16_t* path, File* file, FileIdentity* id, OsError* error);
  void discard_precreated(File& file);
  File open_for_writing(const std::u16string& target, Disposition disposition, Opened* opened);
  bool reserve(File& file, uint64_t size);
  bool in_use(const std::u16string& target, OsError error);
  bool identity(const File& file, FileIdentity* id);
  bool path_identity(const std::u16string& path, FileIdentity* id);
  Moved move_file(const std::u16string& from, const std::u16string& to);
  std::vector<std::u16string> aside_names(const std::u16string& folder);
  bool remove_file(const std::u16string& path);
  bool read_whole_file(const std::u16string& path, size_t most, std::vector<uint8_t>* bytes);
  bool write_new_file(const std::u16string& path, std::span<const uint8_t> bytes);
  bool rename_over(const std::u16string& from, const std::u16string& to);
  Listed open_listed(const std::u16string& install_dir, const std::u16string& relative, File* file,
                     OsError* error);
  bool file_digest(const File& file, ByteBuffer* buffer, HexDigest* digest, OsError* error);
  bool delete_open(File& file, OsError* error);
  bool remove_empty_folder(const std::u16string& install_dir, const std::u16string& relative);
  bool write_all(const File& file, uint64_t offset, std::span<const uint8_t> bytes);
  void output_files(OutputFiles* outputs);
  size_t processors() { return processor_count; }
  std::string error_text(OsError error) { return "error " + std::to_string(error); }
  bool print_line(std::string_view line, std::string* stop_line);
  [[noreturn]] void stop(std::string_view line) {
    open_at_stop = open_files();
    throw FakeStop{std::string(line)};
  }
  [[noreturn]] void stop_out_of_memory(size_t size) {
    open_at_stop = open_files();
    throw FakeStop{"memory allocation of " + std::to_string(size) + " bytes failed"};
  }
  void entry_handled(uint64_t compressed_bytes) { handled_bytes += compressed_bytes; }
  // The bytes entry_handled has counted.
  uint64_t handled_bytes = 0;

 private:
  struct Node {
    bool folder = false;
    bool link = false;
    std::u16string path;  // as spelt when made, "." and ".." resolved
    std::string content;
    Faults faults;
  };

  // The file that a device opens as.
  static constexpr uint64_t DEVICE = UINT64_MAX;

  // The node at `path`, by its key; null when there is none.
  Node* find(std::u16string_view path, uint64_t* index = nullptr);
  // The MD5 of a file's content, read through `buffer`, which is grown as the Launcher's read
  // grows it, so that a refused allocation is met in the same place.
  static HexDigest digest_of(const Node& node, ByteBuffer* buffer);
  // Whether `path`'s parent is a folder that is there.
  bool parent_is_folder(std::u16string_view path);
  // open_listed's walk down to `relative`'s last name, each folder on the way looked at as
  // itself: kFile when they are all real folders, and then the leaf's node, null for none.
  Listed walk_listed(const std::u16string& install_dir, const std::u16string& relative,
                     uint64_t* index, Node** leaf);
  void add(std::u16string_view path, Node node);
  size_t used() const;
  void record(std::string call);
  // A File for `node`, counted open. Under the lock.
  File open_file(uint64_t node);
  // `node`'s File went.
  void closed(uint64_t node);
  // Notes an overlap when a write goes into `node` during the call just recorded.
  void touch(uint64_t node);

  mutable std::mutex mutex_;
  std::map<std::u16string, uint64_t> keys_;  // key of the path -> node
  std::map<uint64_t, Node> nodes_;
  uint64_t next_index_ = 1;
  std::vector<std::string> lines_;
  std::vector<std::string> calls_;
  std::set<uint64_t> writing_;  // nodes a write goes into
  std::vector<std::string> overlaps_;
  std::multiset<uint64_t> open_;  // the nodes of the Files open now
  size_t max_open_ = 0;
};
