#include <windows.h>
#include <winternl.h>

#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "main/install_dir.h"
#include "main/install_lock.h"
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

// ---- The wipe ----

constexpr int MAX_TRIES = 10;

enum class Deletion { POSIX, CLASSIC };

// A folder's entry as its listing reported it.
struct ListedEntry {
  std::u16string name;
  bool descend;  // a real folder; links and other reparse points are removed as themselves
};

// A folder being emptied: its handle (owned, except for the caller's root), its listed entries
// and how far the walk has come.
struct OpenFolder {
  UniqueHandle owned;
  HANDLE handle = nullptr;
  std::vector<ListedEntry> entries;
  size_t next = 0;
  int tries = 1;
};

bool is_missing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// In use elsewhere without delete sharing, or already on its way out: worth another try.
bool is_transient(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_DELETE_PENDING;
}

// The volume does not know POSIX-semantics deletion.
bool refuses_posix_deletion(DWORD error) {
  return error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED ||
         error == ERROR_INVALID_PARAMETER;
}

// Opens `name` inside the folder `dir` as itself, to be deleted: a link or junction is opened,
// not its target. The names come from the folder's own listing: matched exactly.
DWORD open_to_delete(HANDLE dir, const std::u16string& name, bool folder, UniqueHandle* out) {
  RelativeOpen how;
  how.access = DELETE | (folder ? FILE_LIST_DIRECTORY : 0);
  how.options = FILE_OPEN_FOR_BACKUP_INTENT | (folder ? FILE_DIRECTORY_FILE : 0);
  how.case_insensitive = false;
  return open_relative(dir, name, how, out);
}

// Marks an open file or folder for deletion.
DWORD mark_deleted(HANDLE handle, Deletion deletion) {
  BOOL ok;
  if (deletion == Deletion::POSIX) {
    FILE_DISPOSITION_INFO_EX info = {FILE_DISPOSITION_FLAG_DELETE |
                                     FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
                                     FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE};
    ok = SetFileInformationByHandle(handle, FileDispositionInfoEx, &info, sizeof info);
  } else {
    FILE_DISPOSITION_INFO info = {TRUE};
    ok = SetFileInformationByHandle(handle, FileDispositionInfo, &info, sizeof info);
  }
  return ok ? ERROR_SUCCESS : GetLastError();
}

// Lists `dir` from its start, "." and ".." left out.
DWORD list_folder(HANDLE dir, std::vector<uint64_t>* buffer, std::vector<ListedEntry>* out) {
  out->clear();
  FolderListing listing(dir, *buffer);
  ListedName listed;
  DWORD error = ERROR_SUCCESS;
  while (listing.next(&listed, &error)) {
    // Wine opens a link's target whatever the open asks for, so the listing's attributes are
    // what keeps the walk out of a link.
    bool descend = (listed.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                   (listed.attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    out->push_back({std::u16string(listed.name), descend});
  }
  return error;
}

// Opens and deletes one entry that is not descended into.
DWORD remove_entry(HANDLE dir, const std::u16string& name, Deletion deletion) {
  for (int tries = 1;; ++tries) {
    UniqueHandle handle;
    DWORD error = open_to_delete(dir, name, false, &handle);
    if (error == ERROR_SUCCESS) error = mark_deleted(handle.get(), deletion);
    if (error == ERROR_SUCCESS || is_missing(error)) return ERROR_SUCCESS;
    if (!is_transient(error) || tries == MAX_TRIES) return error;
    SwitchToThread();
  }
}

// Opens a folder to empty it, with the same retries as any other entry.
DWORD open_folder(HANDLE dir, const std::u16string& name, UniqueHandle* out) {
  for (int tries = 1;; ++tries) {
    DWORD error = open_to_delete(dir, name, true, out);
    if (error == ERROR_SUCCESS || is_missing(error)) return error;
    if (!is_transient(error) || tries == MAX_TRIES) return error;
    SwitchToThread();
  }
}

// Removes everything beneath the open folder `root`, then `root` itself. Iterative, so that the
// depth of the tree costs heap, not stack. The first failure that is not retried ends it.
DWORD remove_tree(HANDLE root, Deletion deletion, std::vector<uint64_t>* buffer) {
  std::vector<OpenFolder> stack(1);
  stack[0].handle = root;
  if (DWORD error = list_folder(root, buffer, &stack[0].entries)) return error;
  while (!stack.empty()) {
    OpenFolder& top = stack.back();
    HANDLE dir = top.handle;
    if (top.next < top.entries.size()) {
      const ListedEntry& entry = top.entries[top.next++];
      if (!entry.descend) {
        if (DWORD error = remove_entry(dir, entry.name, deletion)) return error;
        continue;
      }
      OpenFolder sub;
      DWORD error = open_folder(dir, entry.name, &sub.owned);
      if (is_missing(error)) continue;
      sub.handle = sub.owned.get();
      if (error == ERROR_SUCCESS) error = list_folder(sub.handle, buffer, &sub.entries);
      if (error != ERROR_SUCCESS) return error;
      stack.push_back(std::move(sub));
      continue;
    }
    DWORD error = mark_deleted(dir, deletion);
    if (error == ERROR_SUCCESS) {
      stack.pop_back();
      continue;
    }
    bool not_empty = error == ERROR_DIR_NOT_EMPTY;
    if (!(not_empty || is_transient(error)) || top.tries == MAX_TRIES) return error;
    ++top.tries;
    SwitchToThread();
    // Something is still there (a name whose deletion is pending, or a newcomer): list again.
    if (not_empty) {
      if (DWORD list_error = list_folder(dir, buffer, &top.entries)) return list_error;
      top.next = 0;
    }
  }
  return ERROR_SUCCESS;
}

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

LauncherSettings own_launcher_settings() {
  LauncherSettings settings;
  // The loaded image's own resources, through kernel32 alone.
  HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(LAUNCHER_SETTINGS_ID),
                              MAKEINTRESOURCEW(LAUNCHER_SETTINGS_TYPE));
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
  // The folder itself, not what a link at its name points to.
  UniqueHandle root(
      CreateFileW(wide(install_dir), DELETE | FILE_LIST_DIRECTORY | SYNCHRONIZE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!root.valid()) return;
  FILE_ATTRIBUTE_TAG_INFO tag;
  if (!GetFileInformationByHandleEx(root.get(), FileAttributeTagInfo, &tag, sizeof tag)) return;
  // A link at install_dir is not a folder to empty: its target belongs to someone else.
  if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return;
  }
  std::vector<uint64_t> buffer(64 * 1024 / sizeof(uint64_t));
  DWORD error = remove_tree(root.get(), Deletion::POSIX, &buffer);
  if (refuses_posix_deletion(error)) remove_tree(root.get(), Deletion::CLASSIC, &buffer);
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
