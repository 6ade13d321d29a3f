// bench-parent.exe [--known-folder] PROGRAM: the least a Windows parent does to run a program and
// wait for it (CreateProcessW and one wait), as the baseline for the Launcher's own cost of
// starting one. With --known-folder it first asks for the local application-data folder the way
// the Launcher must (shell32 loaded from System32, SHGetKnownFolderPath), which under Wine is a
// large part of every start.
#include <windows.h>
// After windows.h, whose types they use.
#include <knownfolders.h>
#include <shlobj.h>

#include <string>

namespace {

const wchar_t* skip_element(const wchar_t* line) {
  bool quoted = false;
  while (*line != 0 && (quoted || (*line != L' ' && *line != L'\t'))) {
    if (*line == L'"') quoted = !quoted;
    ++line;
  }
  while (*line == L' ' || *line == L'\t') ++line;
  return line;
}

bool query_known_folder() {
  using Query = HRESULT(WINAPI*)(REFKNOWNFOLDERID, DWORD, HANDLE, PWSTR*);
  using Free = void(WINAPI*)(void*);
  HMODULE shell32 = LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  HMODULE ole32 = LoadLibraryExW(L"ole32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (shell32 == nullptr || ole32 == nullptr) return false;
  auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(GetProcAddress(shell32, "SHGetKnownFolderPath")));
  auto free =
      reinterpret_cast<Free>(reinterpret_cast<void*>(GetProcAddress(ole32, "CoTaskMemFree")));
  if (query == nullptr || free == nullptr) return false;
  PWSTR path = nullptr;
  HRESULT result = query(FOLDERID_LocalAppData, 0, nullptr, &path);
  free(path);
  return result == S_OK;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  const wchar_t* rest = skip_element(GetCommandLineW());
  const std::wstring flag = L"--known-folder ";
  if (std::wstring(rest).starts_with(flag)) {
    if (!query_known_folder()) return 2;
    rest += flag.size();
  }
  std::wstring program(rest);
  std::wstring command_line = L"\"" + program + L"\"";

  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                      nullptr, &startup, &info)) {
    return 1;
  }
  WaitForSingleObject(info.hProcess, INFINITE);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return 0;
}
