// console-tool.exe, window-tool.exe: a small command-line application for the console Launcher's
// tests, built from this source twice, once in each subsystem, so that the packer can give a
// Launcher either one.
//
//   TOOL [--out HEX] [--err HEX] [--exit HEX] [--event READY handle|default] [OTHER...]
//
// Writes the bytes HEX to standard output, then those of --err to standard error (each in one
// WriteFile; nothing when the handle is missing). With --event it then creates the file READY
// and waits for a console control event: "handle" takes Ctrl+C and Ctrl+Break with a handler
// routine and exits with EVENT_EXIT + the event (0xC0DE0000 for Ctrl+C, 0xC0DE0001 for
// Ctrl+Break), "default" installs nothing, so that the system's default handling ends it
// (0xC000013A). It touches neither the ignore attribute of Ctrl+C nor anything else it
// inherited, so an event it does not get was not delivered to it. Any other argument is left
// alone (a Launcher passes its own --silent-install on). Exit status: the --exit code (default 0)
// after the writes, 2 on bad arguments, 4 when no event came within a minute.
#include <windows.h>

#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

constexpr DWORD EVENT_EXIT = 0xC0DE0000;

HANDLE got_event = nullptr;
volatile LONG event_kind = -1;

BOOL WINAPI on_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  InterlockedExchange(&event_kind, static_cast<LONG>(event));
  SetEvent(got_event);
  return TRUE;
}

bool from_hex(const wchar_t* hex, std::string* out) {
  const size_t n = wcslen(hex);
  if (n % 2 != 0) return false;
  for (size_t i = 0; i < n; i += 2) {
    const wchar_t pair[3] = {hex[i], hex[i + 1], 0};
    wchar_t* end = nullptr;
    const unsigned long byte = wcstoul(pair, &end, 16);
    if (*end != 0) return false;
    out->push_back(static_cast<char>(byte));
  }
  return true;
}

void write_bytes(DWORD which, const std::string& bytes) {
  const HANDLE h = GetStdHandle(which);
  DWORD written = 0;
  if (!bytes.empty() && h != nullptr && h != INVALID_HANDLE_VALUE)
    WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::string out, err;
  DWORD code = 0;
  const wchar_t* ready = nullptr;
  bool handle = false;
  for (int i = 1; i < argc; ++i) {
    const std::wstring opt = argv[i];
    const bool has_value = i + 1 < argc;
    if (opt == L"--out") {
      if (!has_value || !from_hex(argv[++i], &out)) return 2;
    } else if (opt == L"--err") {
      if (!has_value || !from_hex(argv[++i], &err)) return 2;
    } else if (opt == L"--exit") {
      if (!has_value) return 2;
      code = static_cast<DWORD>(wcstoul(argv[++i], nullptr, 16));
    } else if (opt == L"--event") {
      if (i + 2 >= argc) return 2;
      ready = argv[++i];
      const std::wstring how = argv[++i];
      if (how != L"handle" && how != L"default") return 2;
      handle = how == L"handle";
    }
  }
  write_bytes(STD_OUTPUT_HANDLE, out);
  write_bytes(STD_ERROR_HANDLE, err);
  if (ready == nullptr) ExitProcess(code);

  got_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (got_event == nullptr || (handle && !SetConsoleCtrlHandler(on_event, TRUE))) return 2;
  const HANDLE file = CreateFileW(ready, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 2;
  CloseHandle(file);
  if (WaitForSingleObject(got_event, 60000) != WAIT_OBJECT_0) return 4;
  ExitProcess(EVENT_EXIT + static_cast<DWORD>(event_kind));
}
