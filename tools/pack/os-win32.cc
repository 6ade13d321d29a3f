#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <winioctl.h>
#include <winternl.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <utility>

#include "pack/le_bytes.h"
#include "pack/os.h"
#include "pack/os_system.h"
#include "shared/entry_name.h"
#include "shared/path.h"
#include "shared/split_command_line.h"
#include "shared/text.h"
#include "win32/win32.h"

namespace fs = std::filesystem;

namespace {

// Lets other programs read, write, rename or delete a file while it is open here.
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A rename over a file that another program holds open without FILE_SHARE_DELETE fails until it
// lets go: a scanner or an indexer usually does within a second.
constexpr int REPLACE_TRIES = 40;
// 40 tries with 50 ms after each make the 2 s that replace_file names in its message; change the
// three together.
constexpr DWORD REPLACE_PAUSE_MS = 50;

// Reads and writes go to the system in pieces no larger than this (the calls take a DWORD).
constexpr DWORD IO_PIECE = 1u << 30;

HANDLE handle_of(const FileHandle& f) { return reinterpret_cast<HANDLE>(f.get()); }

FileHandle own(HANDLE h) {
  return FileHandle(h == nullptr ? FileHandleTraits::invalid() : reinterpret_cast<intptr_t>(h));
}

// The length is passed along, so the text is not cut at an embedded null character.
std::u16string as_u16(const std::wstring& s) { return {narrow16(s.c_str()), s.size()}; }

// The reasons that the Linux packer words through strerror read the same here; the rest are the
// system's own text.
std::string reason_of(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return "No such file or directory";
    case ERROR_ACCESS_DENIED:
      return "Permission denied";
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return "File exists";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return "No space left on device";
    case ERROR_DIRECTORY:
      return "Not a directory";
    case ERROR_DIR_NOT_EMPTY:
      return "Directory not empty";
    case ERROR_CANT_RESOLVE_FILENAME:
      return "Too many levels of symbolic links";
    default:
      return system_error_text(code);
  }
}

// A name that Windows cannot accept and a server that cannot be found both count as missing, since
// no file can be reached there.
bool missing_code(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ||
         code == ERROR_INVALID_NAME || code == ERROR_BAD_NETPATH;
}

// Codes outside these three groups keep the default kind and carry just the text.
OsFailure failure_of(DWORD code) {
  OsFailure f;
  f.reason = reason_of(code);
  if (missing_code(code)) f.kind = OsFailure::kMissing;
  if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) f.kind = OsFailure::kExists;
  if (code == ERROR_DIRECTORY) f.kind = OsFailure::kNotFolder;
  return f;
}

// The form of `path` that the wide calls take: as it is while it is short, else absolute with
// the \\?\ prefix, which lifts the 260-character limit (that form is not normalised by the
// system, so GetFullPathNameW does it first).
std::wstring system_path(const fs::path& path) {
  const std::wstring& p = path.native();
  // 248: CreateDirectoryW leaves room for an 8.3 name below the folder.
  if (p.size() < 248 || p.starts_with(L"\\\\?\\") || p.starts_with(L"\\\\.\\")) return p;
  const DWORD need = GetFullPathNameW(p.c_str(), 0, nullptr, nullptr);
  if (need == 0) return p;
  std::wstring full(need, L'\0');
  const DWORD got = GetFullPathNameW(p.c_str(), need, full.data(), nullptr);
  if (got == 0 || got >= need) return p;
  full.resize(got);
  const std::u16string extended = extended_length_path(as_u16(full));
  return {wide(extended), extended.size()};
}

// A named pipe or a device, told from the name alone so that none is opened to ask: opening a
// pipe takes one of its server's instances.
FileKind special_kind(const fs::path& path) {
  // kMissing as the result means "nothing special about this name"; it does not say that the file
  // is absent.
  const std::wstring& p = path.native();
  for (const wchar_t* prefix : {L"\\\\.\\", L"\\\\?\\", L"//./", L"//?/"}) {
    if (!p.starts_with(prefix)) continue;
    // The four prefixes are 4 characters long. The rest is folded to backslashes and lower case,
    // so that //./PIPE/x is recognised as pipe\x.
    std::wstring rest = p.substr(4);
    for (wchar_t& c : rest) {
      if (c == L'/') c = L'\\';
      if (c >= L'A' && c <= L'Z') c = wchar_t(c - L'A' + L'a');
    }
    if (rest.starts_with(L"pipe\\")) return FileKind::kFifo;
    // \\?\ also spells ordinary paths (\\?\C:\..., \\?\UNC\...).
    if (prefix[2] == L'.') return FileKind::kCharDevice;
  }
  // The last component alone can name a device, whatever folder stands before it, as NUL does.
  const std::wstring name = path.filename().native();
  if (!name.empty() && !reserved_device_name(display_text(as_u16(name))).empty()) {
    return FileKind::kCharDevice;
  }
  return FileKind::kMissing;
}

// Volume serial and file index together identify the file. The high and low halves are joined, so
// high 1 and low 5 give 4294967301. The time stays in the 100 ns units of FILETIME, unlike the
// nanoseconds on POSIX, so it serves for comparing states taken on the same system.
FileState state_of(const BY_HANDLE_FILE_INFORMATION& info) {
  return {{info.dwVolumeSerialNumber, (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow},
          (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
          int64_t((uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32) |
                  info.ftLastWriteTime.dwLowDateTime)};
}

// Opens what `path` leads to, links followed, to ask about it (no right to read its data).
FileHandle open_to_query(const fs::path& path) {
  // Without FILE_FLAG_BACKUP_SEMANTICS CreateFileW does not open folders.
  return own(CreateFileW(system_path(path).c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// Other reparse tags mark things such as files kept by a storage service, which behave as ordinary
// files and are not reported as links.
bool is_link_attributes(DWORD attributes, DWORD tag) {
  // Wine reports a Linux symbolic link as a reparse point without a tag.
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         (tag == 0 || tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT);
}

// Where the symbolic link or junction `path` points, as it is written in the link; empty when it
// cannot be read. mingw's libstdc++ has no read_symlink, so the reparse data is read here.
std::string link_target(const fs::path& path) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens the link itself; without it the open would go to the
  // target, which may not exist.
  const FileHandle link = own(CreateFileW(
      system_path(path).c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!link.valid()) return "";
  std::vector<uint8_t> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD got = 0;
  // The fields read below reach up to byte 16, so a shorter answer is refused.
  if (!DeviceIoControl(handle_of(link), FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
                       DWORD(data.size()), &got, nullptr) ||
      got < 16) {
    return "";
  }
  const std::span<const uint8_t> d(data.data(), got);
  const uint32_t tag = u32(d, 0);
  // The print name, after the header (8 bytes) and the name offsets; a symbolic link also has
  // 4 bytes of flags before its names.
  size_t names = 0;
  if (tag == IO_REPARSE_TAG_SYMLINK) {
    names = 20;
  } else if (tag == IO_REPARSE_TAG_MOUNT_POINT) {
    names = 16;
  } else {
    return "";
  }
  // Both fields count bytes, and the offset is relative to the start of the names. For a symbolic
  // link with offset 0 and length 12, the text starts at byte 20 and has 6 characters.
  const size_t offset = names + u16(d, 12), length = u16(d, 14);
  // The lengths come from the disk and must not lead past the data received.
  if (offset + length > d.size()) return "";
  std::u16string target(length / 2, u'\0');
  std::memcpy(target.data(), d.data() + offset, length / 2 * 2);
  return display_text(target);
}

// What extraction notes instead of ending at once.
volatile LONG g_noting = 0;
// 0 for no event, otherwise the event's number plus 1.
volatile LONG g_noted = 0;

BOOL WINAPI on_console_event(DWORD event) {
  if (g_noting) {
    g_noted = LONG(event) + 1;
    return TRUE;
  }
  remove_temporary_output();
  // As the system's own handler ends the process; Wine's ends it with status 0.
  ExitProcess(DWORD(STATUS_CONTROL_C_EXIT));
}

// A mapped input whose pages vanished: it was cut short after it was opened.
LONG WINAPI on_exception(EXCEPTION_POINTERS* info) {
  if (info->ExceptionRecord->ExceptionCode != EXCEPTION_IN_PAGE_ERROR) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  stop_input_cut_short();
}

// Standard output and error carry the same bytes as on Linux: no "\n" becomes "\r\n".
struct BinaryStandardStreams {
  // Runs as a global's constructor, before main can print anything.
  BinaryStandardStreams() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
  }
} g_binary_streams;

// GetConsoleMode succeeds only on a console, so a redirect to a file or pipe gives false, as does
// a missing standard handle.
bool is_console(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

// The reason for what write_all or write_console_text reports.
std::string write_reason(DWORD code) {
  return code == WRITE_TOOK_NOTHING ? WRITE_ACCEPTED_NOTHING : reason_of(code);
}

bool write_console(HANDLE console, std::string_view text, std::string* reason) {
  const DWORD code = write_console_text(console, text, false);
  if (code == ERROR_SUCCESS) return true;
  *reason = write_reason(code);
  return false;
}

bool g_output_failed = false;
// Kept as text, not as a code, because a failure may come from Win32 or from the C library's
// errno.
std::string g_output_reason;
size_t g_progress_length = 0;  // characters of the progress line shown

// Opens or creates `name` in `parent`; a link in that place is opened itself, not followed.
DWORD open_child(const FileHandle& parent, const std::string& name, ACCESS_MASK access,
                 ULONG disposition, ULONG options, FileHandle* out) {
  UniqueHandle h;
  const DWORD code =
      open_relative(handle_of(parent), utf8_to_utf16(name), {access, disposition, options}, &h);
  if (code == ERROR_SUCCESS) *out = own(h.release());
  return code;
}

}  // namespace

void FileHandleTraits::close(intptr_t native) { CloseHandle(reinterpret_cast<HANDLE>(native)); }

const char FIFO_KIND_TEXT[] = "a named pipe";

// Takes UTF-8, whatever the system's ANSI code page is.
fs::path path_of(std::string_view text) {
  const std::u16string w = utf8_to_utf16(text);
  return fs::path(std::wstring(reinterpret_cast<const wchar_t*>(w.data()), w.size()));
}

std::string text_of(const fs::path& path) { return display_text(as_u16(path.native())); }

FileKind path_kind(const fs::path& path, bool follow_links, std::string* reason) {
  if (const FileKind special = special_kind(path); special != FileKind::kMissing) return special;
  WIN32_FIND_DATAW found;
  const std::wstring p = system_path(path);
  const DWORD attributes = GetFileAttributesW(p.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    if (reason != nullptr) *reason = reason_of(code);
    return missing_code(code) ? FileKind::kMissing : FileKind::kUnknown;
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::kFolder : FileKind::kRegular;
  }
  DWORD tag = 0;
  if (const UniqueFind find(FindFirstFileW(p.c_str(), &found)); find.valid())
    tag = found.dwReserved0;
  if (!follow_links && is_link_attributes(attributes, tag)) return FileKind::kLink;
  const FileHandle target = open_to_query(path);
  BY_HANDLE_FILE_INFORMATION info;
  if (!target.valid() || !GetFileInformationByHandle(handle_of(target), &info)) {
    const DWORD code = GetLastError();
    if (reason != nullptr) *reason = reason_of(code);
    return missing_code(code) ? FileKind::kMissing : FileKind::kUnknown;
  }
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::kFolder
                                                                 : FileKind::kRegular;
}

// Follows links, so two paths to the same file yield the same id.
bool path_identity(const fs::path& path, FileId* id) {
  const FileHandle target = open_to_query(path);
  BY_HANDLE_FILE_INFORMATION info;
  if (!target.valid() || !GetFileInformationByHandle(handle_of(target), &info)) return false;
  *id = state_of(info).id;
  return true;
}

bool open_input(const fs::path& path, FileHandle* file, FileState* state, std::string* reason) {
  if (const FileKind special = special_kind(path); special != FileKind::kMissing) {
    *reason = not_regular_reason(special);
    return false;
  }
  // Backup semantics: a folder opens too, to be refused as one.
  FileHandle f = own(CreateFileW(system_path(path).c_str(), GENERIC_READ, SHARE_ALL, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!f.valid()) {
    *reason = reason_of(GetLastError());
    return false;
  }
  const DWORD type = GetFileType(handle_of(f));
  if (type != FILE_TYPE_DISK) {
    *reason = not_regular_reason(type == FILE_TYPE_PIPE ? FileKind::kFifo : FileKind::kCharDevice);
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle_of(f), &info)) {
    *reason = reason_of(GetLastError());
    return false;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    *reason = not_regular_reason(FileKind::kFolder);
    return false;
  }
  *state = state_of(info);
  *file = std::move(f);
  return true;
}

bool file_state(const FileHandle& file, FileState* state) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle_of(file), &info)) return false;
  *state = state_of(info);
  return true;
}

// Reads until the buffer is full or the file ends. The end is not an error: 10 bytes asked for at
// offset 95 of a 100-byte file return true with *done = 5, so callers must look at *done.
bool read_at(const FileHandle& file, uint64_t offset, std::span<uint8_t> buffer, size_t* done,
             std::string* reason) {
  *done = 0;
  while (*done < buffer.size()) {
    // On a handle opened for synchronous use, OVERLAPPED just carries the position, split into two
    // halves: 0x100000005 becomes Offset 5 and OffsetHigh 1.
    OVERLAPPED at = {};
    const uint64_t position = offset + *done;
    at.Offset = DWORD(position);
    at.OffsetHigh = DWORD(position >> 32);
    const DWORD n = DWORD(std::min<size_t>(buffer.size() - *done, IO_PIECE));
    DWORD got = 0;
    if (!ReadFile(handle_of(file), buffer.data() + *done, n, &got, &at)) {
      const DWORD code = GetLastError();
      // With an explicit position, a read at the end fails with this code instead of succeeding
      // with 0 bytes; both mean that the file is over.
      if (code == ERROR_HANDLE_EOF) break;
      *reason = reason_of(code);
      return false;
    }
    if (got == 0) break;
    *done += got;
  }
  return true;
}

bool map_view(const FileHandle& file, size_t, const uint8_t** data, std::string* reason) {
  // The whole file, which is `size` bytes. The view keeps the section alive; its handle is not
  // needed once the view exists.
  const UniqueHandle section(
      CreateFileMappingW(handle_of(file), nullptr, PAGE_READONLY, 0, 0, nullptr));
  const void* view =
      section.valid() ? MapViewOfFile(section.get(), FILE_MAP_READ, 0, 0, 0) : nullptr;
  if (view == nullptr) {
    *reason = reason_of(GetLastError());
    return false;
  }
  *data = static_cast<const uint8_t*>(view);
  return true;
}

void unmap_view(const uint8_t* data, size_t) { UnmapViewOfFile(data); }

bool list_folder(const fs::path& folder, std::vector<FolderItem>* items, std::string* reason) {
  WIN32_FIND_DATAW found;
  const std::wstring pattern = system_path(folder / L"*");
  const UniqueFind find(FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                         FindExSearchNameMatch, nullptr,
                                         FIND_FIRST_EX_LARGE_FETCH));
  if (!find.valid()) {
    *reason = reason_of(GetLastError());
    return false;
  }
  DWORD code = 0;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    FolderItem item;
    item.path = folder / name;
    if (!utf16_to_utf8(as_u16(name), &item.name))
      item.name_problem = "the name is not valid UTF-16";
    item.link = is_link_attributes(found.dwFileAttributes, found.dwReserved0);
    const FileHandle target = open_to_query(item.path);
    BY_HANDLE_FILE_INFORMATION info;
    if (!target.valid() || !GetFileInformationByHandle(handle_of(target), &info)) {
      const DWORD failed = GetLastError();
      if (failed == ERROR_CANT_RESOLVE_FILENAME) {
        item.problem = "symbolic link loop";
      } else if (item.link && missing_code(failed)) {
        const std::string to = link_target(item.path);
        item.problem = "dangling symbolic link (to " + (to.empty() ? "?" : to) + ")";
      } else {
        item.problem = reason_of(failed);
      }
      items->push_back(std::move(item));
      continue;
    }
    const FileState state = state_of(info);
    const DWORD type = GetFileType(handle_of(target));
    item.kind = type == FILE_TYPE_PIPE                                    ? FileKind::kFifo
                : type == FILE_TYPE_CHAR                                  ? FileKind::kCharDevice
                : (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::kFolder
                                                                          : FileKind::kRegular;
    item.id = state.id;
    item.size = state.size;
    items->push_back(std::move(item));
  } while (FindNextFileW(find.get(), &found));
  code = GetLastError();
  if (code != ERROR_NO_MORE_FILES) {
    *reason = reason_of(code);
    return false;
  }
  return true;
}

bool create_temporary_output(const fs::path& path, FileHandle* file, OsFailure* failure) {
  // CREATE_NEW: never reuse or truncate a file that someone else made under that name (Wine's
  // msvcrt ignores fopen's "x"). FILE_SHARE_DELETE lets the console handler remove it while it
  // is open.
  FileHandle f = own(CreateFileW(system_path(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.valid()) {
    *failure = failure_of(GetLastError());
    return false;
  }
  // The console handler runs on a thread of its own and may still come between the create and
  // this; its window is this one call.
  track_temporary_output(system_path(path));
  *file = std::move(f);
  return true;
}

bool write_at(const FileHandle& file, uint64_t offset, std::span<const uint8_t> bytes,
              std::string* reason) {
  const DWORD code = write_all(handle_of(file), bytes, &offset);
  if (code == ERROR_SUCCESS) return true;
  *reason = write_reason(code);
  return false;
}

// FlushFileBuffers needs a handle opened for writing, which create_temporary_output provides.
bool sync_file(const FileHandle& file, std::string* reason) {
  if (FlushFileBuffers(handle_of(file))) return true;
  *reason = reason_of(GetLastError());
  return false;
}

// Windows keeps no right to run a file apart from the right to read it.
void make_executable(const FileHandle&) {}

bool close_file(FileHandle* file, std::string* reason) {
  // The handle is released first, so its destructor does not close it a second time even when this
  // call fails.
  if (CloseHandle(reinterpret_cast<HANDLE>(file->release()))) return true;
  *reason = reason_of(GetLastError());
  return false;
}

// Retries while the target seems to be held open, and gives up at once on other errors. Since it
// can block for about 2 s, it does not suit a thread that must keep responding.
bool replace_file(const fs::path& from, const fs::path& to, std::string* reason) {
  const std::wstring source = system_path(from), target = system_path(to);
  DWORD code = 0;
  for (int attempt = 0; attempt < REPLACE_TRIES; ++attempt) {
    // Write-through: the rename is on the disk when the call returns, as sync_folder makes it
    // on POSIX.
    if (MoveFileExW(source.c_str(), target.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return true;
    }
    code = GetLastError();
    // Wine reports a file held without FILE_SHARE_DELETE as access denied.
    if (code != ERROR_SHARING_VIOLATION && code != ERROR_ACCESS_DENIED) break;
    Sleep(REPLACE_PAUSE_MS);
  }
  *reason = reason_of(code);
  // The code kept is that of the last attempt; the hint is added only when the tries ran out on
  // one of the two codes that are retried.
  if (code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED) {
    *reason += " (another program may hold it open; tried for 2 s)";
  }
  return false;
}

// Touches nothing, because replace_file already asks for the rename to be written through.
bool sync_folder(const fs::path&, std::string*) { return true; }

void remove_file(const fs::path& path) { DeleteFileW(system_path(path).c_str()); }

void remove_kept_path(const wchar_t* path) { DeleteFileW(path); }

void write_stop_text(const char* text) {
  write_all(GetStdHandle(STD_ERROR_HANDLE),
            {reinterpret_cast<const uint8_t*>(text), std::strlen(text)});
}

void end_process(int status) { ExitProcess(DWORD(status)); }

void install_system_stops() {
  SetConsoleCtrlHandler(on_console_event, TRUE);
  AddVectoredExceptionHandler(1, on_exception);
}

InterruptNote::InterruptNote() {
  // Cleared before noting starts; the other way round, an event between the two lines would be
  // lost.
  g_noted = 0;
  g_noting = 1;
}

// Noting is one flag, not a count: the end of one InterruptNote ends it for others too, so they
// must not be nested.
InterruptNote::~InterruptNote() { g_noting = 0; }

// Nonzero means interrupted. The number is an event plus 1, not a signal number as on POSIX.
int InterruptNote::noted() const { return int(g_noted); }

void end_as_interrupted(int) {
  // Flushed here so that buffered output goes out before the process ends.
  std::fflush(stdout);
  // The status that the system's own handler ends an interrupted console program with.
  ExitProcess(DWORD(STATUS_CONTROL_C_EXIT));
}

bool open_folder(const fs::path& path, FileHandle* folder, OsFailure* failure) {
  FileHandle f =
      own(CreateFileW(system_path(path).c_str(),
                      FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                      SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!f.valid()) {
    *failure = failure_of(GetLastError());
    return false;
  }
  // Backup semantics open files as well as folders, so the attributes decide. ERROR_DIRECTORY then
  // gives kNotFolder, the same kind that ENOTDIR gives on POSIX.
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle_of(f), &info)) {
    *failure = failure_of(GetLastError());
    return false;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    *failure = failure_of(ERROR_DIRECTORY);
    return false;
  }
  *folder = std::move(f);
  return true;
}

bool create_folder(const fs::path& path, OsFailure* failure) {
  if (CreateDirectoryW(system_path(path).c_str(), nullptr)) return true;
  *failure = failure_of(GetLastError());
  return false;
}

// Removes only an empty folder; a failure is ignored.
void remove_folder(const fs::path& path) { RemoveDirectoryW(system_path(path).c_str()); }

bool folder_is_empty(const FileHandle& folder, bool* empty, std::string* reason) {
  uint64_t buffer[512];
  FolderListing listing(handle_of(folder), buffer);
  ListedName name;
  DWORD code = ERROR_SUCCESS;
  *empty = !listing.next(&name, &code);
  if (code == ERROR_SUCCESS) return true;
  *reason = reason_of(code);
  return false;
}

bool create_child_folder(const FileHandle& parent, const std::string& name, OsFailure* failure) {
  FileHandle made;
  const DWORD code =
      open_child(parent, name, FILE_LIST_DIRECTORY, FILE_CREATE, FILE_DIRECTORY_FILE, &made);
  if (code == ERROR_SUCCESS) return true;
  *failure = failure_of(code);
  return false;
}

bool open_child_folder(const FileHandle& parent, const std::string& name, FileHandle* folder,
                       OsFailure* failure) {
  FileHandle f;
  const DWORD code =
      open_child(parent, name, FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                 FILE_OPEN, FILE_DIRECTORY_FILE, &f);
  if (code != ERROR_SUCCESS) {
    *failure = failure_of(code);
    return false;
  }
  FILE_ATTRIBUTE_TAG_INFO tag;
  if (!GetFileInformationByHandleEx(handle_of(f), FileAttributeTagInfo, &tag, sizeof tag)) {
    *failure = failure_of(GetLastError());
    return false;
  }
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    *failure = failure_of(ERROR_DIRECTORY);
    return false;
  }
  *folder = std::move(f);
  return true;
}

bool create_child_file(const FileHandle& parent, const std::string& name, FileHandle* file,
                       OsFailure* failure) {
  const DWORD code =
      open_child(parent, name, FILE_GENERIC_WRITE, FILE_CREATE, FILE_NON_DIRECTORY_FILE, file);
  if (code == ERROR_SUCCESS) return true;
  *failure = failure_of(code);
  return false;
}

void remove_child(const FileHandle& parent, const std::string& name, bool folder) {
  FileHandle f;
  if (open_child(parent, name, DELETE, FILE_OPEN,
                 folder ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE, &f) != ERROR_SUCCESS) {
    return;
  }
  FILE_DISPOSITION_INFO gone = {TRUE};
  SetFileInformationByHandle(handle_of(f), FileDispositionInfo, &gone, sizeof gone);
}

void print_out(std::string_view text) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (is_console(out)) {
    std::fflush(stdout);
    std::string reason;
    if (!write_console(out, text, &reason) && !g_output_failed) {
      g_output_failed = true;
      g_output_reason = std::move(reason);
    }
    return;
  }
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() && !g_output_failed) {
    g_output_failed = true;
    g_output_reason = std::strerror(errno);
  }
}

void print_err(std::string_view text) {
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (is_console(err)) {
    std::string dropped;
    write_console(err, text, &dropped);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

bool finish_output(std::string* reason) {
  errno = 0;
  // The flush comes first in the condition, so it happens even when a failure is already recorded;
  // that earlier reason is then kept.
  if ((std::fflush(stdout) != 0 || std::ferror(stdout) != 0) && !g_output_failed) {
    g_output_failed = true;
    g_output_reason = errno != 0 ? std::strerror(errno) : "a write failed";
  }
  if (!g_output_failed) return true;
  *reason = g_output_reason;
  return false;
}

bool stderr_is_terminal() { return is_console(GetStdHandle(STD_ERROR_HANDLE)); }

void show_progress(std::string_view text) {
  // The console may not take escape sequences: the old line is overwritten with spaces.
  const size_t length = utf8_to_utf16(text).size();
  std::string line = "\r" + std::string(text);
  // A shorter text is padded over the old one and then written again to put the cursor after it:
  // "abc" after "abcdef" prints "abc", 3 spaces, a return and "abc".
  if (length < g_progress_length) {
    line += std::string(g_progress_length - length, ' ');
    line += "\r" + std::string(text);
  }
  g_progress_length = length;
  print_err(line);
}

unsigned usable_processors() {
  // A process whose threads run in more than one processor group gets both masks as 0.
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 0;
  return unsigned(std::popcount(uint64_t(process)));
}

fs::path program_path() {
  std::u16string self;
  DWORD error = 0;
  // An empty path tells the caller that the program's place is unknown.
  if (!module_file_path(&self, &error)) return {};
  return fs::path(std::wstring(reinterpret_cast<const wchar_t*>(self.data()), self.size()));
}

bool program_arguments(int, char**, std::vector<std::string>* args, std::string* error) {
  // argv is in the ANSI code page, which cannot hold every name: the wide command line can.
  std::u16string self;
  DWORD ignored = 0;
  const char16_t* line = narrow16(GetCommandLineW());
  // Windows lets a program start with an empty command line; its own path is then fetched for
  // split_command_line to use.
  if (line == nullptr || *line == u'\0') module_file_path(&self, &ignored);
  const std::vector<std::u16string> elements = split_command_line(line, self);
  args->clear();
  for (size_t i = 0; i < elements.size(); ++i) {
    std::string text;
    // An unpaired surrogate cannot be put into UTF-8, so the call fails and names the argument by
    // its index, where 0 is the program itself. `args` then holds just the ones before it.
    if (!utf16_to_utf8(elements[i], &text)) {
      *error = "argument " + std::to_string(i) + " " + quote_literal(elements[i]) +
               " is not valid UTF-16 text";
      return false;
    }
    args->push_back(std::move(text));
  }
  return true;
}
