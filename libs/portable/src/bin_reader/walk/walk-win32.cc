// The extraction walk's Win32 side: what the walk asks of the system (walk_os.h), in Win32
// calls, and the sync policy its threads wait with. The walk itself is walk.h.
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bin_reader/payload/bin_reader.h"
#include "bin_reader/walk/aside.h"
#include "bin_reader/walk/extract.h"
#include "bin_reader/walk/walk.h"
#include "bin_reader/walk/walk_os.h"
#include "shared/console.h"
#include "shared/fatal.h"
#include "shared/helper_threads.h"
#include "shared/md5.h"
#include "shared/path.h"
#include "shared/text.h"
#include "win32/win32.h"

namespace {

// The workers' threads reserve this much stack: the decoder keeps its state on the heap.
constexpr SIZE_T WORKER_STACK = 1 << 20;

// The file index alone, through FILE_INTERNAL_INFORMATION: GetFileInformationByHandle also asks
// for the volume serial, which Wine 8 answers through its mount manager, a round trip to another
// process per call. With that, 10,000 small files took 4.1 to 7.7 s on a second start with
// workers against 3.6 s alone (183k context switches against 41k). Leaving the volume out only
// makes the check stricter: an index that matches one on another volume is taken for the same
// file, and its digest is taken again at its turn.
// 0, or the error the query met: NtQueryInformationFile sets no thread error, so its status is
// translated here.
DWORD identity_of(HANDLE file, FileIdentity* id) {
  IO_STATUS_BLOCK io;
  FILE_INTERNAL_INFORMATION info;
  const NTSTATUS status =
      NtQueryInformationFile(file, &io, &info, sizeof info, FileInternalInformation);
  if (status < 0) return RtlNtStatusToDosError(status);
  id->index = static_cast<uint64_t>(info.IndexNumber.QuadPart);
  return 0;
}

// Whether the system takes `path` for a device, whatever the folder ("C:\app\NUL",
// "data\nul.txt"): opening it opens the device, which reads as an empty file, while the
// metadata query finds nothing there under Wine. The system's own rule, by the text alone: no
// call reaches the file system. Not declared by mingw-w64's headers.
extern "C" __declspec(dllimport) ULONG WINAPI RtlIsDosDeviceName_U(PCWSTR path);

bool names_device(const char16_t* path) { return RtlIsDosDeviceName_U(wide16(path)) != 0; }

// The walk's calls (walk_os.h) in Win32.
struct Win32WalkOs {
  using File = UniqueHandle;

  // The metadata query of `path`, following links: a link whose target is missing does not count
  // as existing. GetFileAttributesExW reports a link itself, so only for a reparse point is the
  // target opened (an open per entry would cost more than the digest of a small file under Wine).
  bool exists(const char16_t* path) {
    if (names_device(path)) return false;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(wide16(path), GetFileExInfoStandard, &data)) return false;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return true;
    UniqueHandle target(CreateFileW(wide16(path), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info;
    return target.valid() && GetFileInformationByHandle(target.get(), &info);
  }

  DigestRead read_digest(const char16_t* path, ByteBuffer* buffer, HexDigest* digest,
                         FileIdentity* id, OsError* error) {
    if (names_device(path)) {
      *error = ERROR_FILE_NOT_FOUND;
      return DigestRead::kMissing;
    }
    UniqueHandle file(CreateFileW(wide16(path), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
    if (!file.valid()) {
      *error = GetLastError();
      // The open follows links as the metadata query does, and, a device aside, fails with
      // "not found" where that query would have said missing.
      return *error == ERROR_FILE_NOT_FOUND || *error == ERROR_PATH_NOT_FOUND ? DigestRead::kMissing
                                                                              : DigestRead::kFailed;
    }
    if (id != nullptr) {
      *error = identity_of(file.get(), id);
      if (*error != 0) return DigestRead::kFailed;
    }
    return digest_of(file.get(), buffer, digest, error) ? DigestRead::kRead : DigestRead::kFailed;
  }

  // The MD5 of the open file from its position to its end, through `buffer`.
  static bool digest_of(HANDLE file, ByteBuffer* buffer, HexDigest* digest, OsError* error) {
    if (buffer->size != READ_CHUNK) buffer->resize_last(READ_CHUNK);
    Md5 md5;
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(file, buffer->data, static_cast<DWORD>(READ_CHUNK), &got, nullptr)) {
        *error = GetLastError();
        return false;
      }
      if (got == 0) break;
      md5.update(std::span<const uint8_t>(buffer->data, got));
    }
    *digest = hex_digest_chars(md5.finish());
    return true;
  }

  // Creates `folder` and every missing folder above it; every failure is left for the file's own
  // creation to meet. True when `folder` itself was made here.
  bool create_folders(const std::u16string& folder) {
    if (CreateDirectoryW(wide(folder), nullptr)) return true;
    if (GetLastError() != ERROR_PATH_NOT_FOUND) return false;
    std::vector<std::u16string> missing{folder};
    std::u16string path = parent_folder(folder);
    while (!path.empty()) {
      if (CreateDirectoryW(wide(path), nullptr)) break;
      // Anything but a missing ancestor (it exists already, access is denied) is not for the
      // folders above to mend.
      if (GetLastError() != ERROR_PATH_NOT_FOUND) break;
      missing.push_back(path);
      std::u16string up = parent_folder(path);
      if (up.size() >= path.size()) break;
      path = std::move(up);
    }
    bool made = false;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      made = CreateDirectoryW(wide(*it), nullptr);
    }
    return made;
  }

  // With delete access, so that discard_precreated can delete it through the handle.
  Precreated precreate(const char16_t* path, File* file, FileIdentity* id, OsError* error) {
    if (names_device(path)) {
      *error = ERROR_ACCESS_DENIED;
      return Precreated::kFailed;
    }
    File made(CreateFileW(wide16(path), GENERIC_READ | GENERIC_WRITE | DELETE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          CREATE_NEW, 0, nullptr));
    if (!made.valid()) {
      *error = GetLastError();
      return *error == ERROR_FILE_EXISTS || *error == ERROR_ALREADY_EXISTS ||
                     *error == ERROR_ACCESS_DENIED
                 ? Precreated::kThere
                 : Precreated::kFailed;
    }
    if (identity_of(made.get(), id) != 0) id->index = 0;
    *file = std::move(made);
    return Precreated::kCreated;
  }

  void discard_precreated(File& file) {
    FILE_DISPOSITION_INFO disposition{TRUE};
    SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition, sizeof disposition);
    file.reset();
  }

  // The thread's last error after a create is the create's: ERROR_ALREADY_EXISTS where
  // OPEN_ALWAYS opened a file that was there. What an emptying open (CREATE_ALWAYS) refuses and
  // OPEN_ALWAYS would not is refused here with the same error, through the handle (the file
  // opened, not whatever the name meant a moment before): a file that is hidden or a system
  // file, and a file mapped into memory (ERROR_USER_MAPPED_FILE, which in_use takes for in
  // use), whose view a write in place would change under the program that mapped it.
  File open_for_writing(const std::u16string& target, Disposition disposition, Opened* opened) {
    File file(CreateFileW(wide(target), GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          disposition == Disposition::kCreateNew ? CREATE_NEW : OPEN_ALWAYS, 0,
                          nullptr));
    const DWORD error = GetLastError();
    opened->existed = file.valid() && error == ERROR_ALREADY_EXISTS;
    opened->error = file.valid() ? 0 : error;
    if (!opened->existed) return file;
    FILE_BASIC_INFO basic;
    if (GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof basic) &&
        (basic.FileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0) {
      opened->error = ERROR_ACCESS_DENIED;
    } else {
      opened->error = mapped_error(file.get());
    }
    if (opened->error == 0) return file;
    opened->existed = false;
    return File();
  }

  // Whether the file is mapped into memory, asked the one way both systems answer: a file
  // with a view cannot be made shorter than the view (Windows), or at all (Wine 8), and says
  // so with ERROR_USER_MAPPED_FILE. So the last byte is cut and put back; an empty file has no
  // view. 0 when it is not mapped, with the content as it was and the file position at 0.
  static DWORD mapped_error(HANDLE file) {
    LARGE_INTEGER length;
    if (!GetFileSizeEx(file, &length)) return 0;  // a device
    if (length.QuadPart == 0) return 0;
    const ULONGLONG last = static_cast<ULONGLONG>(length.QuadPart) - 1;
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(last);
    at.OffsetHigh = static_cast<DWORD>(last >> 32);
    uint8_t byte = 0;
    DWORD done = 0;
    if (!ReadFile(file, &byte, 1, &done, &at)) return GetLastError();
    if (done != 1) return ERROR_HANDLE_EOF;
    FILE_END_OF_FILE_INFO end;
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(last);
    if (!SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end)) {
      return GetLastError();
    }
    end.EndOfFile = length;
    SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end);
    WriteFile(file, &byte, 1, &done, &at);
    LARGE_INTEGER start = {};
    SetFilePointerEx(file, start, nullptr, FILE_BEGIN);
    return 0;
  }

  // Windows reserves the clusters through the allocation size, and refuses it with the length
  // as it was on a volume that cannot hold it. Wine 8 does not implement that call (error 120);
  // there the valid data length is what reserves: Wine makes it a fallocate of the file's first
  // bytes, which takes the blocks on ext4 and on tmpfs and fails with the disk full where they
  // cannot be had (a length set alone is a sparse file, whose write then fails part way). That
  // call needs the length first, which is put back when it fails. A length that does not grow
  // needs no room: the file's own blocks are written over.
  bool reserve(File& file, uint64_t size) {
    LARGE_INTEGER length;
    if (!GetFileSizeEx(file.get(), &length)) return true;  // a device
    const auto old_size = static_cast<uint64_t>(length.QuadPart);
    FILE_END_OF_FILE_INFO end;
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (size <= old_size) {
      SetFileInformationByHandle(file.get(), FileEndOfFileInfo, &end, sizeof end);
      return true;
    }
    FILE_ALLOCATION_INFO allocation;
    allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
    if (SetFileInformationByHandle(file.get(), FileAllocationInfo, &allocation,
                                   sizeof allocation)) {
      SetFileInformationByHandle(file.get(), FileEndOfFileInfo, &end, sizeof end);
      return true;
    }
    DWORD error = GetLastError();
    if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL) return false;
    if (!SetFileInformationByHandle(file.get(), FileEndOfFileInfo, &end, sizeof end)) {
      error = GetLastError();
      return error != ERROR_DISK_FULL && error != ERROR_HANDLE_DISK_FULL;
    }
    if (SetFileValidData(file.get(), static_cast<LONGLONG>(size))) return true;
    error = GetLastError();
    if (error != ERROR_DISK_FULL && error != ERROR_HANDLE_DISK_FULL) return true;
    end.EndOfFile.QuadPart = length.QuadPart;
    SetFileInformationByHandle(file.get(), FileEndOfFileInfo, &end, sizeof end);
    return false;
  }

  // A sharing violation, or on some systems access denied, for a running program's image or a
  // library it has loaded; a mapped file. Access denied on a read-only, hidden or system file
  // is the file's own.
  bool in_use(const std::u16string& target, OsError error) {
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_USER_MAPPED_FILE) return true;
    if (error != ERROR_ACCESS_DENIED) return false;
    const DWORD attributes = GetFileAttributesW(wide(target));
    constexpr DWORD OWN = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                          FILE_ATTRIBUTE_DIRECTORY;
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & OWN) == 0;
  }

  bool identity(const File& file, FileIdentity* id) { return identity_of(file.get(), id) == 0; }

  bool path_identity(const std::u16string& path, FileIdentity* id) {
    UniqueHandle file(CreateFileW(wide(path), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
    return file.valid() && identity_of(file.get(), id) == 0;
  }

  // Without MOVEFILE_REPLACE_EXISTING: a name that is taken, by any file, fails.
  Moved move_file(const std::u16string& from, const std::u16string& to) {
    if (MoveFileExW(wide(from), wide(to), 0)) return Moved::kMoved;
    const DWORD error = GetLastError();
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? Moved::kNameTaken
                                                                       : Moved::kFailed;
  }

  // Only the names that look like aside files are listed: under Wine 8 a listing of 10,000
  // files in 100 folders took 26-110 ms that way and 160-420 ms whole.
  std::vector<std::u16string> aside_names(const std::u16string& folder) {
    std::vector<std::u16string> names;
    const std::u16string pattern = u"*" + utf8_to_utf16(ASIDE_MARKER) + u"*";
    WIN32_FIND_DATAW found;
    UniqueFind find(FindFirstFileExW(wide(join_path(folder, pattern)), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0));
    if (!find.valid()) return names;
    do {
      // A folder or a link under such a name is not one the walk made.
      if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ==
          0) {
        names.emplace_back(narrow16(found.cFileName));
      }
    } while (FindNextFileW(find.get(), &found));
    return names;
  }

  bool remove_file(const std::u16string& path) {
    if (DeleteFileW(wide(path))) return true;
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  }

  // The name itself, not a link's target (a link read as itself gives no list). The size is
  // asked first, so a large file is never read.
  bool read_whole_file(const std::u16string& path, size_t most, std::vector<uint8_t>* bytes) {
    UniqueHandle file(CreateFileW(wide(path), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    LARGE_INTEGER size;
    if (!file.valid() || !GetFileSizeEx(file.get(), &size) || size.QuadPart < 0 ||
        static_cast<uint64_t>(size.QuadPart) > most) {
      return false;
    }
    bytes->resize(static_cast<size_t>(size.QuadPart));
    size_t done = 0;
    while (done < bytes->size()) {
      DWORD got = 0;
      const DWORD want = static_cast<DWORD>(std::min<size_t>(bytes->size() - done, 1 << 20));
      if (!ReadFile(file.get(), bytes->data() + done, want, &got, nullptr) || got == 0) {
        return false;
      }
      done += got;
    }
    return true;
  }

  // Whatever is at the name goes first, as itself (DeleteFileW removes a link, not its target),
  // so that the create makes a new file there and never writes through a link. Not flushed: a
  // kill leaves what was written to the system, and a list that a power loss cut or zeroed reads
  // as damaged, which removes nothing; and a flush after a first start's writes may wait for
  // all of them to reach the disk.
  bool write_new_file(const std::u16string& path, std::span<const uint8_t> bytes) {
    DeleteFileW(wide(path));
    UniqueHandle file(CreateFileW(wide(path), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return false;
    if (::write_all(file.get(), bytes) == ERROR_SUCCESS) return true;
    file.reset();
    DeleteFileW(wide(path));
    return false;
  }

  bool rename_over(const std::u16string& from, const std::u16string& to) {
    return MoveFileExW(wide(from), wide(to), MOVEFILE_REPLACE_EXISTING) != 0;
  }

  // Through the handles of the folders on the way, as the wipe opens names: what a folder or
  // the name is comes from the handle's own attributes, opened as itself, and its folder's
  // listing (open_and_look).
  Listed open_listed(const std::u16string& install_dir, const std::u16string& relative, File* file,
                     OsError* error) {
    UniqueHandle dir;
    std::u16string_view leaf;
    const Listed way = open_way(install_dir, relative, &dir, &leaf, error);
    if (way != Listed::kFile) return way;
    RelativeOpen how;
    how.access = DELETE | FILE_READ_DATA | FILE_READ_ATTRIBUTES;
    how.options = FILE_OPEN_FOR_BACKUP_INTENT;
    UniqueHandle opened;
    const Listed found = open_and_look(dir.get(), leaf, how, &opened, error);
    if (found == Listed::kFile) *file = std::move(opened);
    return found;
  }

  bool file_digest(const File& file, ByteBuffer* buffer, HexDigest* digest, OsError* error) {
    return digest_of(file.get(), buffer, digest, error);
  }

  // The classic deletion: the name goes when the last handle closes. A running image refuses it
  // (access denied, which in_use takes for in use where the file's own attributes allow it).
  bool delete_open(File& file, OsError* error) {
    FILE_DISPOSITION_INFO disposition{TRUE};
    const bool ok = SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition,
                                               sizeof disposition) != 0;
    *error = ok ? 0 : GetLastError();
    file.reset();
    return ok;
  }

  // A folder that is not empty refuses its deletion (ERROR_DIR_NOT_EMPTY).
  bool remove_empty_folder(const std::u16string& install_dir, const std::u16string& relative) {
    UniqueHandle dir;
    std::u16string_view leaf;
    OsError error = 0;
    if (open_way(install_dir, relative, &dir, &leaf, &error) != Listed::kFile) return false;
    RelativeOpen how;
    how.access = DELETE | FILE_READ_ATTRIBUTES;
    how.options = FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT;
    UniqueHandle folder;
    if (open_and_look(dir.get(), leaf, how, &folder, &error) != Listed::kFolder) return false;
    FILE_DISPOSITION_INFO disposition{TRUE};
    return SetFileInformationByHandle(folder.get(), FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
  }

  // Opens `name` inside `dir` as itself with `how` and says what it is by the handle's
  // attributes, a link also by the folder's listing (under Wine the handle is the target's);
  // kFile and kFolder leave it open in *out.
  static Listed open_and_look(HANDLE dir, std::u16string_view name, const RelativeOpen& how,
                              UniqueHandle* out, OsError* error) {
    *error = open_relative(dir, name, how, out);
    if (*error == ERROR_FILE_NOT_FOUND || *error == ERROR_PATH_NOT_FOUND ||
        *error == ERROR_DIRECTORY) {
      return Listed::kMissing;
    }
    if (*error != ERROR_SUCCESS) return Listed::kFailed;
    FILE_ATTRIBUTE_TAG_INFO tag;
    if (!GetFileInformationByHandleEx(out->get(), FileAttributeTagInfo, &tag, sizeof tag)) {
      *error = GetLastError();
      return Listed::kFailed;
    }
    DWORD listed = 0;
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        (listed_attributes(dir, name, &listed) == ERROR_SUCCESS &&
         (listed & FILE_ATTRIBUTE_REPARSE_POINT) != 0)) {
      out->reset();
      return Listed::kLink;
    }
    return (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Listed::kFolder : Listed::kFile;
  }

  // The install folder opened, then each folder on the way to `relative`'s last name through
  // its parent's handle, into *dir, with that last name in *leaf: kFile when every one is a
  // real folder.
  static Listed open_way(const std::u16string& install_dir, const std::u16string& relative,
                         UniqueHandle* dir, std::u16string_view* leaf, OsError* error) {
    *dir = UniqueHandle(CreateFileW(wide(install_dir), FILE_LIST_DIRECTORY | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!dir->valid()) {
      *error = GetLastError();
      return Listed::kFailed;
    }
    const std::u16string_view rest(relative);
    size_t start = 0;
    for (size_t end; (end = rest.find(u'\\', start)) != std::u16string_view::npos;
         start = end + 1) {
      RelativeOpen how;
      how.access = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
      how.options = FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT;
      UniqueHandle next;
      const Listed found =
          open_and_look(dir->get(), rest.substr(start, end - start), how, &next, error);
      if (found != Listed::kFolder) return found == Listed::kFile ? Listed::kMissing : found;
      *dir = std::move(next);
    }
    *leaf = rest.substr(start);
    return Listed::kFile;
  }

  // A failure, or a write that takes nothing, ends it quietly (walk_os.h): the result is left.
  bool write_all(const File& file, uint64_t offset, std::span<const uint8_t> content) {
    return ::write_all(file.get(), content, &offset) == ERROR_SUCCESS;
  }

  void output_files(OutputFiles* outputs) {
    for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
      const HANDLE channel = GetStdHandle(which);
      FileIdentity id;
      if (channel != nullptr && channel != INVALID_HANDLE_VALUE &&
          GetFileType(channel) == FILE_TYPE_DISK && identity_of(channel, &id) == 0) {
        outputs->ids[outputs->count++] = id;
      }
    }
  }

  size_t processors() {
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 1;
    return processors_in_mask(process);
  }

  std::string error_text(OsError error) { return system_error_text(error); }
  bool print_line(std::string_view line, std::string* stop_line) {
    return !own_lines() || write_out_line_or(line, stop_line);
  }
  [[noreturn]] void stop(std::string_view line) { fatal_stop(line); }
  [[noreturn]] void stop_out_of_memory(size_t size) { fatal_allocation_failed(size); }
  void entry_handled(uint64_t compressed_bytes) {
    if (handled != nullptr) handled->fetch_add(compressed_bytes, std::memory_order_relaxed);
  }

  std::atomic<uint64_t>* handled = nullptr;  // the start's progress counter, if any
};

// The pipeline's sync policy in the Launcher: slim locks, their condition variables and threads
// with a small stack reservation.
struct Win32Sync {
  struct Mutex {
    SRWLOCK lock = SRWLOCK_INIT;
  };
  struct Cond {
    CONDITION_VARIABLE cond = CONDITION_VARIABLE_INIT;
  };
  static void lock(Mutex& m) { AcquireSRWLockExclusive(&m.lock); }
  static void unlock(Mutex& m) { ReleaseSRWLockExclusive(&m.lock); }
  static void wait(Cond& c, Mutex& m) { SleepConditionVariableSRW(&c.cond, &m.lock, INFINITE, 0); }
  static void wake_one(Cond& c) { WakeConditionVariable(&c.cond); }
  static void wake_all(Cond& c) { WakeAllConditionVariable(&c.cond); }

  class Thread {
   public:
    // The start record comes from the process heap, which answers a failure with null: a
    // thread that cannot be started leaves its share to the others or to the walk alone, which
    // then meets the shortage where it would meet it on one processor. operator new would end
    // the run before entry 0 instead.
    bool start(void (*run)(void*), void* context) {
      void* memory = HeapAlloc(GetProcessHeap(), 0, sizeof(StartRecord));
      if (memory == nullptr) return false;
      auto* record = new (memory) StartRecord{run, context};
      handle_ = UniqueHandle(CreateThread(nullptr, WORKER_STACK, trampoline, record,
                                          STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
      if (!handle_.valid()) HeapFree(GetProcessHeap(), 0, record);
      return handle_.valid();
    }
    void join() {
      if (handle_.valid()) WaitForSingleObject(handle_.get(), INFINITE);
      handle_.reset();
    }

   private:
    struct StartRecord {
      void (*run)(void*) = nullptr;
      void* context = nullptr;
    };
    static DWORD WINAPI trampoline(void* p) {
      const StartRecord record = *static_cast<StartRecord*>(p);
      HeapFree(GetProcessHeap(), 0, p);
      // Every thread of the walk's but its own is a helper: its workers and its writer.
      enter_helper_thread();
      record.run(record.context);
      return 0;
    }
    UniqueHandle handle_;
  };
};

static_assert(WalkOs<Win32WalkOs>);

}  // namespace

void extract_payload(const BinReader& payload, const std::u16string& install_dir,
                     std::atomic<uint64_t>* handled_bytes, const InstallListStart& list) {
  Win32WalkOs os;
  os.handled = handled_bytes;
  extract_walk<Win32Sync>(os, payload.entries, install_dir, WalkLimits(), list,
                          WalkBlocks{payload.block_size, payload.blocks});
}
