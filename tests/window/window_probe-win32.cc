// window_probe.exe: what the progress window tests see of a Launcher's window, from outside.
//
//   window_probe look TITLE [WAIT_MS]
//       waits up to WAIT_MS (default 20000) for a top-level window titled TITLE and prints one
//       line: "pid=P position=N foreground=0|1 sysmenu=0|1 text=LINE", with the position of its
//       msctls_progress32 child (PBM_GETPOS, -1 without one), whether it is the foreground
//       window, whether it has a system menu (and so a close button) and its first static
//       child's text; "none" and status 1 when no such window came.
//   window_probe shot TITLE OUT.bmp
//       the same wait, then the screen's pixels under that window, with a margin of 24 around
//       it, as a 24-bit BMP (for the picture in the docs).
//   window_probe (no arguments, VANTOLEX_WINDOW_PROBE_OUT set)
//       the application inside a test's Launcher: writes "parent_windows=N" (visible ones, after
//       waiting up to 3 s for them to go),
//       "parent_comctl32=0|1" and "parent_threads=N" lines about the process that started it
//       (its top-level windows, whether it has comctl32 loaded, its threads) into that file.
#include <windows.h>
// After windows.h, which they need.
#include <commctrl.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

DWORD parent_of(DWORD pid) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  DWORD parent = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == pid) parent = entry.th32ParentProcessID;
  }
  CloseHandle(snapshot);
  return parent;
}

struct WindowCount {
  DWORD pid;
  int count;
};

BOOL CALLBACK count_window(HWND window, LPARAM context) {
  auto* c = reinterpret_cast<WindowCount*>(context);
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  if (pid == c->pid && IsWindowVisible(window)) ++c->count;
  return TRUE;
}

bool has_module(DWORD pid, const wchar_t* name) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, pid);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  MODULEENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  bool found = false;
  for (BOOL more = Module32FirstW(snapshot, &entry); more; more = Module32NextW(snapshot, &entry)) {
    if (_wcsicmp(entry.szModule, name) == 0) found = true;
  }
  CloseHandle(snapshot);
  return found;
}

int thread_count(DWORD pid) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof entry;
  int count = 0;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == pid) ++count;
  }
  CloseHandle(snapshot);
  return count;
}

int report_parent(const wchar_t* out_path) {
  const DWORD parent = parent_of(GetCurrentProcessId());
  // A window the Launcher takes down as its child starts may take a moment to go.
  WindowCount windows = {parent, 0};
  for (int tries = 0; tries < 60; ++tries) {
    windows.count = 0;
    EnumWindows(count_window, reinterpret_cast<LPARAM>(&windows));
    if (windows.count == 0) break;
    Sleep(50);
  }
  FILE* out = _wfopen(out_path, L"wb");
  if (out == nullptr) return 1;
  std::fprintf(out, "parent_windows=%d\nparent_comctl32=%d\nparent_threads=%d\n", windows.count,
               has_module(parent, L"comctl32.dll") ? 1 : 0, thread_count(parent));
  std::fclose(out);
  return 0;
}

HWND wait_for(const wchar_t* title, DWORD wait_ms);

int look(const wchar_t* title, DWORD wait_ms) {
  const HWND window = wait_for(title, wait_ms);
  if (window == nullptr) {
    std::printf("none\n");
    return 1;
  }
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  const HWND bar = FindWindowExW(window, nullptr, PROGRESS_CLASSW, nullptr);
  const long position =
      bar == nullptr ? -1L : static_cast<long>(SendMessageW(bar, PBM_GETPOS, 0, 0));
  wchar_t text[256] = L"";
  if (const HWND line = FindWindowExW(window, nullptr, L"Static", nullptr); line != nullptr)
    GetWindowTextW(line, text, 256);
  const bool sysmenu = (GetWindowLongW(window, GWL_STYLE) & WS_SYSMENU) != 0;
  char utf8[1024] = "";
  WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, nullptr, nullptr);
  std::printf("pid=%lu position=%ld foreground=%d sysmenu=%d text=%s\n", pid, position,
              GetForegroundWindow() == window ? 1 : 0, sysmenu ? 1 : 0, utf8);
  return 0;
}

HWND wait_for(const wchar_t* title, DWORD wait_ms) {
  for (DWORD waited = 0;; waited += 50) {
    const HWND window = FindWindowW(nullptr, title);
    if (window != nullptr || waited >= wait_ms) return window;
    Sleep(50);
  }
}

int shot(const wchar_t* title, const wchar_t* out_path) {
  const HWND window = wait_for(title, 20000);
  if (window == nullptr) {
    std::printf("none\n");
    return 1;
  }
  // Its contents painted first.
  Sleep(500);
  RECT r;
  GetWindowRect(window, &r);
  const int margin = 24;
  const int x = r.left - margin, y = r.top - margin;
  const int width = r.right - r.left + 2 * margin, height = r.bottom - r.top + 2 * margin;
  const HDC screen = GetDC(nullptr);
  const HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = height;  // bottom-up, as a BMP file stores it
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  const HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  const HGDIOBJ old = SelectObject(memory, bitmap);
  BitBlt(memory, 0, 0, width, height, screen, x, y, SRCCOPY);
  GdiFlush();
  const DWORD row = static_cast<DWORD>((width * 3 + 3) & ~3);
  const DWORD image_size = row * static_cast<DWORD>(height);
  BITMAPFILEHEADER file = {};
  file.bfType = 0x4D42;
  file.bfOffBits = sizeof file + sizeof info.bmiHeader;
  file.bfSize = file.bfOffBits + image_size;
  info.bmiHeader.biSizeImage = image_size;
  FILE* out = _wfopen(out_path, L"wb");
  bool ok = out != nullptr;
  if (ok) {
    ok = std::fwrite(&file, sizeof file, 1, out) == 1 &&
         std::fwrite(&info.bmiHeader, sizeof info.bmiHeader, 1, out) == 1 &&
         std::fwrite(bits, image_size, 1, out) == 1;
    ok = std::fclose(out) == 0 && ok;
  }
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  std::printf(ok ? "written\n" : "not written\n");
  return ok ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 4 && std::wcscmp(argv[1], L"shot") == 0) return shot(argv[2], argv[3]);
  if (argc >= 3 && std::wcscmp(argv[1], L"look") == 0) {
    return look(argv[2], argc >= 4 ? static_cast<DWORD>(_wtoi(argv[3])) : 20000);
  }
  wchar_t out_path[MAX_PATH * 4];
  if (GetEnvironmentVariableW(L"VANTOLEX_WINDOW_PROBE_OUT", out_path, MAX_PATH * 4) != 0) {
    return report_parent(out_path);
  }
  return 0;
}
