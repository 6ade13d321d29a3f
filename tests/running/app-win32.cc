// running-app-N.exe: an application that stays in use while an end-to-end test starts a
// Launcher with a new version of it. Built twice from this source, as version 1 and version 2
// (RUNNING_VERSION), so that the two differ in code, not only in bytes.
//
// It loads lib.dll from its own folder and maps data.txt from there into memory, then writes one
// line on standard output: "app V lib L data D", with its own version V, the version L that the
// library reports and the first line D of data.txt as mapped. With VANTOLEX_TEST_READY and
// VANTOLEX_TEST_STOP set (Windows paths), it then creates the READY file and keeps its image,
// the library and the mapping until the STOP file appears, or two minutes pass, so that a failed
// test cannot leave it behind. Exit status 0; 1 when the library or its function is missing.
#include <windows.h>

#include <string>

namespace {

std::wstring own_folder() {
  wchar_t path[32768];
  const DWORD n = GetModuleFileNameW(nullptr, path, 32768);
  std::wstring folder(path, n);
  return folder.substr(0, folder.find_last_of(L'\\') + 1);
}

std::wstring variable(const wchar_t* name) {
  wchar_t value[32768];
  const DWORD n = GetEnvironmentVariableW(name, value, 32768);
  return n > 0 && n < 32768 ? std::wstring(value, n) : std::wstring();
}

}  // namespace

int wmain() {
  const std::wstring folder = own_folder();
  HMODULE lib = LoadLibraryW((folder + L"lib.dll").c_str());
  if (lib == nullptr) return 1;
  auto lib_version = reinterpret_cast<int (*)()>(
      reinterpret_cast<void*>(GetProcAddress(lib, "running_lib_version")));
  if (lib_version == nullptr) return 1;

  std::string data;
  HANDLE file = CreateFileW((folder + L"data.txt").c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  HANDLE mapping = nullptr;
  const char* view = nullptr;
  if (file != INVALID_HANDLE_VALUE) {
    const DWORD size = GetFileSize(file, nullptr);
    if (size > 0) mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping != nullptr) {
      view = static_cast<const char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
    }
    if (view != nullptr) {
      data.assign(view, size);
      data = data.substr(0, data.find('\n'));
    }
    // The mapping keeps the file in use; the handle is not needed for that.
    CloseHandle(file);
  }

  const std::string line = "app " + std::to_string(RUNNING_VERSION) + " lib " +
                           std::to_string(lib_version()) + " data " + data + "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written,
            nullptr);

  const std::wstring ready = variable(L"VANTOLEX_TEST_READY");
  const std::wstring stop = variable(L"VANTOLEX_TEST_STOP");
  if (!ready.empty() && !stop.empty()) {
    HANDLE marker =
        CreateFileW(ready.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (marker != INVALID_HANDLE_VALUE) CloseHandle(marker);
    for (int waited = 0; GetFileAttributesW(stop.c_str()) == INVALID_FILE_ATTRIBUTES;
         waited += 20) {
      if (waited >= 120000) break;
      Sleep(20);
    }
  }
  if (view != nullptr) UnmapViewOfFile(view);
  if (mapping != nullptr) CloseHandle(mapping);
  FreeLibrary(lib);
  return 0;
}
