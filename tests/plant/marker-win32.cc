// marker.dll: proves that it was loaded. Its entry point appends the loading program's path and
// one line feed to "<its own path>.loaded". Planted beside a Launcher under a system DLL's name,
// any load of it shows. Built without the C runtime: it imports kernel32 alone, so it loads
// (and marks) wherever it is picked up, whatever else is missing.
#include <windows.h>

namespace {

wchar_t own_path[32768];
wchar_t program_path[32768];
char line[3 * 32768 + 1];

void mark(HINSTANCE self) {
  DWORD n = GetModuleFileNameW(self, own_path, 32768 - 8);
  if (n == 0 || n >= 32768 - 8) return;
  const wchar_t SUFFIX[] = L".loaded";
  for (DWORD i = 0; i < 8; ++i) own_path[n + i] = SUFFIX[i];
  DWORD m = GetModuleFileNameW(nullptr, program_path, 32768);
  int bytes = WideCharToMultiByte(CP_UTF8, 0, program_path, static_cast<int>(m), line,
                                  sizeof line - 1, nullptr, nullptr);
  line[bytes] = '\n';
  HANDLE file = CreateFileW(own_path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, line, static_cast<DWORD>(bytes + 1), &written, nullptr);
  CloseHandle(file);
}

}  // namespace

extern "C" BOOL WINAPI marker_entry(HINSTANCE self, DWORD reason, void*) {
  if (reason == DLL_PROCESS_ATTACH) mark(self);
  return TRUE;
}
