// The Win32 layer that the Launcher and the Windows packer share: the kinds of handle it owns
// (over shared/unique_handle.h), a system-buffer type and error texts.
#pragma once

#include <windows.h>
#include <winternl.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "shared/unique_handle.h"

static_assert(sizeof(wchar_t) == sizeof(char16_t));

inline const wchar_t* wide(const std::u16string& s) {
  return reinterpret_cast<const wchar_t*>(s.c_str());
}
inline wchar_t* wide(std::u16string& s) { return reinterpret_cast<wchar_t*>(s.data()); }
inline const wchar_t* wide16(const char16_t* s) { return reinterpret_cast<const wchar_t*>(s); }
inline const char16_t* narrow16(const wchar_t* s) { return reinterpret_cast<const char16_t*>(s); }

// An owned kernel handle. Null and INVALID_HANDLE_VALUE are both "no handle", so the one kind
// serves CreateFileW results and process handles alike; an empty one holds null.
struct KernelHandleTraits {
  using Value = HANDLE;
  static HANDLE invalid() { return nullptr; }
  static bool valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void close(HANDLE h) { CloseHandle(h); }
};
using UniqueHandle = Unique<KernelHandleTraits>;

// A search of FindFirstFileExW, ended with FindClose. Its invalid value is the one that
// FindFirstFileExW fails with, INVALID_HANDLE_VALUE, never null.
struct FindHandleTraits {
  using Value = HANDLE;
  static HANDLE invalid() { return INVALID_HANDLE_VALUE; }
  static bool valid(HANDLE h) { return h != INVALID_HANDLE_VALUE; }
  static void close(HANDLE h) { FindClose(h); }
};
using UniqueFind = Unique<FindHandleTraits>;

// A move-only buffer that the system allocated, released by the function that belongs to it
// (CoTaskMemFree, FreeEnvironmentStringsW, LocalFree, ...), exactly once.
template <typename T>
class SystemBuffer {
 public:
  using Release = void (*)(void*);
  SystemBuffer(T* p, Release release) : p_(p), release_(release) {}
  SystemBuffer(SystemBuffer&& o) noexcept
      : p_(std::exchange(o.p_, nullptr)), release_(o.release_) {}
  SystemBuffer(const SystemBuffer&) = delete;
  SystemBuffer& operator=(const SystemBuffer&) = delete;
  SystemBuffer& operator=(SystemBuffer&&) = delete;
  ~SystemBuffer() { release_(p_); }
  T* get() const { return p_; }

 private:
  T* p_;
  Release release_;
};

// "<system text> (error <code>)" from FormatMessageW, as UTF-8, trailing line breaks removed.
std::string system_error_text(DWORD code);

// The running module's full path (GetModuleFileNameW, buffer grown until it fits). False with
// *error set to GetLastError() on failure.
bool module_file_path(std::u16string* out, DWORD* error);

// Loads a system DLL from System32 only, never from the Launcher's folder.
HMODULE load_system_library(const wchar_t* name);

// *out = the function `name` of `module` as type Fn, null when the module is null or has no such
// function; whether it was found. For what the Launcher must not import at load time.
template <typename Fn>
bool look_up_function(HMODULE module, const char* name, Fn* out) {
  *out = module == nullptr
             ? nullptr
             : reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  return *out != nullptr;
}

// What write_all and write_console_text report for a call that succeeded having taken nothing:
// such a call sets no error code, so the code still there would be an earlier call's. An
// application-defined code (bit 29), never one of the system's.
constexpr DWORD WRITE_TOOK_NOTHING = 0x20000001;

// Writes all of `bytes` to `file`: at `*offset` onwards when given, else at the file pointer.
// An interrupted call (a socket as a standard handle reports it) is tried again, at most 8
// times in a row, so a handle that reports it on every call cannot hold the caller for ever.
// ERROR_SUCCESS, the failed call's code, or WRITE_TOOK_NOTHING.
DWORD write_all(HANDLE file, std::span<const uint8_t> bytes, const uint64_t* offset = nullptr);

// Writes `count` UTF-16 units to the console `console`, interrupted calls as in write_all.
// ERROR_SUCCESS, the failed call's code, or WRITE_TOOK_NOTHING.
DWORD write_console_units(HANDLE console, const wchar_t* units, size_t count);

// Writes UTF-8 `text`, and a line feed after it when `line_feed`, to the console `console` as
// UTF-16, converted piece by piece on the stack (the fatal stop writes when the heap has just run
// out); pieces end on a character boundary, so no character is cut in two. Interrupted calls as
// in write_all. ERROR_SUCCESS, the failed call's code, or WRITE_TOOK_NOTHING.
DWORD write_console_text(HANDLE console, std::string_view text, bool line_feed);

// How open_relative opens a name: NtCreateFile's access, disposition (FILE_OPEN, FILE_CREATE)
// and options (FILE_DIRECTORY_FILE, FILE_NON_DIRECTORY_FILE, FILE_OPEN_FOR_BACKUP_INTENT...);
// synchronous I/O and sharing of all three kinds are always asked for.
struct RelativeOpen {
  ACCESS_MASK access = 0;
  ULONG disposition = FILE_OPEN;
  ULONG options = 0;
  bool case_insensitive = true;
};

// Opens or creates `name` inside the folder `dir` as itself: a link or junction in that place
// is opened, never followed, so nothing reached through the folder's handle leads outside it.
// ERROR_SUCCESS with *out set, else the system's code for the failed status.
DWORD open_relative(HANDLE dir, std::u16string_view name, const RelativeOpen& how,
                    UniqueHandle* out);

// The attributes that the listing of the folder `dir` gives its name `name` (one name, no
// wildcards), into *attributes. Under Wine a handle that open_relative opened on a link is the
// target's, with the target's attributes, while the listing marks the link itself as a reparse
// point: what a name is must come from here. ERROR_SUCCESS, or the system's code.
DWORD listed_attributes(HANDLE dir, std::u16string_view name, DWORD* attributes);

// One name of a folder's listing.
struct ListedName {
  std::u16string_view name;  // valid until the next call of FolderListing::next
  DWORD attributes = 0;
};

// A folder's listing read through its handle from the start, "." and ".." left out, into a
// buffer of the caller's (which one caller reuses from folder to folder).
class FolderListing {
 public:
  FolderListing(HANDLE dir, std::span<uint64_t> buffer) : dir_(dir), buffer_(buffer) {}
  // True with *out set to the next name; false at the end (*error ERROR_SUCCESS) or on a
  // failure (*error its code).
  bool next(ListedName* out, DWORD* error);

 private:
  HANDLE dir_;
  std::span<uint64_t> buffer_;
  FILE_INFO_BY_HANDLE_CLASS class_ = FileIdBothDirectoryRestartInfo;
  size_t at_ = 0;        // byte offset of the next record in the buffer
  bool filled_ = false;  // whether the buffer holds records not yet given out
};

// The thread of a window that a fatal stop takes down before it writes its line (the Launcher's
// progress window): the stop sets `quit` and waits a while for `thread` to end, unless that
// thread is the one stopping. Nulls clear it.
void set_window_thread_for_stop(HANDLE quit, HANDLE thread);
