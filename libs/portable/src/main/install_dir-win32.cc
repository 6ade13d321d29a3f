#include <windows.h>
#include <winternl.h>

#include <cstring>
#include <span>
#include <vector>

#include "main/install_dir.h"
#include "main/install_lock.h"
#include "main/wipe.h"
#include "shared/console.h"
#include "shared/fatal.h"
#include "shared/path.h"
#include "shared/text.h"
#include "win32/win32.h"

namespace {

// FOLDERID_LocalAppData, spelled out so that no GUID library is linked in.
constexpr GUID LOCAL_APP_DATA_FOLDER = {
    0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};

using GetKnownFolderPathFn = HRESULT(WINAPI*)(const GUID&, DWORD, HANDLE, PWSTR*);
using TaskMemFreeFn = void(WINAPI*)(void*);

// Both come from DLLs that the Launcher must not import at load time.
template <typename Fn>
Fn system_function(const wchar_t* library, const char* name) {
  Fn function = nullptr;
  look_up_function(load_system_library(library), name, &function);
  return function;
}

// A start that has waited this long for the install folder says so: a whole first start of a
// large application takes a few seconds, a hung one forever.
constexpr DWORD LOCK_WAIT_NOTICE_MS = 5000;

// ---- The wipe's calls (wipe.h) in Win32 ----

// The classes of wipe.h that the wipe's rules tell apart.
WipeResult wipe_result(DWORD error) {
  switch (error) {
    case ERROR_SUCCESS:
      return WipeResult::kDone;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return WipeResult::kMissing;
    // In use elsewhere without delete sharing, or already on its way out.
    case ERROR_SHARING_VIOLATION:
    case ERROR_DELETE_PENDING:
      return WipeResult::kBusy;
    case ERROR_DIR_NOT_EMPTY:
      return WipeResult::kNotEmpty;
    // What a volume without POSIX-semantics deletion answers.
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_PARAMETER:
      return WipeResult::kNoPosixDeletion;
    default:
      return WipeResult::kFailed;
  }
}

WipeKind wipe_kind(DWORD attributes) {
  return {(attributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
          (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0};
}

struct Win32WipeOs {
  using Handle = UniqueHandle;

  // One listing buffer for every folder, made at the first listing.
  std::vector<uint64_t> buffer;

  bool open_root(const std::u16string& install_dir, UniqueHandle* out, WipeKind* kind) {
    *out = UniqueHandle(
        CreateFileW(wide(install_dir), DELETE | FILE_LIST_DIRECTORY | SYNCHRONIZE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!out->valid()) return false;
    FILE_ATTRIBUTE_TAG_INFO tag;
    if (!GetFileInformationByHandleEx(out->get(), FileAttributeTagInfo, &tag, sizeof tag)) {
      return false;
    }
    *kind = wipe_kind(tag.FileAttributes);
    return true;
  }

  WipeResult list(const UniqueHandle& dir, std::vector<WipeEntry>* out) {
    if (buffer.empty()) buffer.resize(64 * 1024 / sizeof(uint64_t));
    out->clear();
    FolderListing listing(dir.get(), buffer);
    ListedName listed;
    DWORD error = ERROR_SUCCESS;
    while (listing.next(&listed, &error)) {
      out->push_back({std::u16string(listed.name), wipe_kind(listed.attributes)});
    }
    return wipe_result(error);
  }

  WipeResult open_to_delete(const UniqueHandle& dir, const std::u16string& name, WipeOpen how,
                            UniqueHandle* out) {
    const bool folder = how == WipeOpen::kFolder;
    RelativeOpen open;
    open.access = DELETE | (folder ? FILE_LIST_DIRECTORY : 0);
    open.options = FILE_OPEN_FOR_BACKUP_INTENT | (folder ? FILE_DIRECTORY_FILE : 0);
    open.case_insensitive = false;
    return wipe_result(open_relative(dir.get(), name, open, out));
  }

  WipeResult mark_deleted(const UniqueHandle& handle, WipeDeletion deletion) {
    BOOL ok;
    if (deletion == WipeDeletion::kPosix) {
      FILE_DISPOSITION_INFO_EX info = {FILE_DISPOSITION_FLAG_DELETE |
                                       FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
                                       FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE};
      ok = SetFileInformationByHandle(handle.get(), FileDispositionInfoEx, &info, sizeof info);
    } else {
      FILE_DISPOSITION_INFO info = {TRUE};
      ok = SetFileInformationByHandle(handle.get(), FileDispositionInfo, &info, sizeof info);
    }
    return wipe_result(ok ? ERROR_SUCCESS : GetLastError());
  }

  void yield() { SwitchToThread(); }
};

static_assert(WipeOs<Win32WipeOs>);

}  // namespace

std::optional<std::u16string> local_data_dir() {
  auto get_known_folder_path =
      system_function<GetKnownFolderPathFn>(L"shell32.dll", "SHGetKnownFolderPath");
  auto task_mem_free = system_function<TaskMemFreeFn>(L"ole32.dll", "CoTaskMemFree");
  if (get_known_folder_path == nullptr || task_mem_free == nullptr) return std::nullopt;
  PWSTR path = nullptr;
  HRESULT result = get_known_folder_path(LOCAL_APP_DATA_FOLDER, 0, nullptr, &path);
  // Owns whatever came back, success or not; CoTaskMemFree accepts null.
  SystemBuffer<wchar_t> buffer(path, task_mem_free);
  if (result != S_OK) return std::nullopt;
  return std::u16string(narrow16(buffer.get()), static_cast<size_t>(lstrlenW(buffer.get())));
}

LauncherSettings own_launcher_settings(bool* has_record) {
  LauncherSettings settings;
  // The loaded image's own resources, through kernel32 alone.
  HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(LAUNCHER_SETTINGS_ID),
                              MAKEINTRESOURCEW(LAUNCHER_SETTINGS_TYPE));
  *has_record = found != nullptr;
  if (found == nullptr) return settings;
  HGLOBAL loaded = LoadResource(nullptr, found);
  const void* data = loaded == nullptr ? nullptr : LockResource(loaded);
  if (data == nullptr) fatal_failed_operation(system_error_text(GetLastError()));
  const std::span<const uint8_t> record(static_cast<const uint8_t*>(data),
                                        SizeofResource(nullptr, found));
  if (const std::string problem = read_launcher_settings(record, &settings); !problem.empty()) {
    fatal_stop("the Launcher's settings are damaged: " + problem);
  }
  return settings;
}

std::optional<std::u16string> resolve_install_dir(std::string_view folder) {
  std::optional<std::u16string> local = local_data_dir();
  if (!local) return std::nullopt;
  return join_path(*local, utf8_to_utf16(folder));
}

void wipe_install_dir(const std::u16string& install_dir) {
  Win32WipeOs os;
  wipe_folder(os, install_dir);
}

UniqueHandle lock_install_dir(const std::u16string& install_dir) {
  const std::u16string name = install_lock_name(install_dir);
  UniqueHandle mutex(CreateMutexW(nullptr, FALSE, wide(name)));
  if (!mutex.valid()) fatal_failed_operation(system_error_text(GetLastError()));
  DWORD waited = WaitForSingleObject(mutex.get(), LOCK_WAIT_NOTICE_MS);
  if (waited == WAIT_TIMEOUT) {
    // A Launcher that hangs would otherwise keep every later start waiting without a word.
    if (own_lines()) {
      write_err_line("waiting for another start to finish with " + display_text(install_dir));
    }
    waited = WaitForSingleObject(mutex.get(), INFINITE);
  }
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    fatal_failed_operation(system_error_text(waited == WAIT_FAILED ? GetLastError() : waited));
  }
  return mutex;
}

void unlock_install_dir(UniqueHandle lock) { ReleaseMutex(lock.get()); }
