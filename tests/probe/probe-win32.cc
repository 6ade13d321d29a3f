// probe.exe: an application for the end-to-end tests that records what it was started with.
//
// Environment variables (set by the test; the Launcher passes them on):
//   VANTOLEX_PROBE_OUT     file to write the record to (nothing is recorded without it)
//   VANTOLEX_PROBE_STDOUT  a line to write to standard output
//   VANTOLEX_PROBE_EXIT    a decimal exit code, "crash" (access violation) or "terminate"
//                          (TerminateProcess on itself, as a kill from outside does)
//
// The record is binary, so that every UTF-16 unit arrives exactly, unpaired surrogates and NULs
// included: a sequence of fields, each a name and a value, each of these a little-endian uint32
// count of UTF-16 units followed by the units. Fields: command_line (GetCommandLineW),
// environment (the whole block up to its final empty entry), current_directory, module (the
// module's path), stdin, stdout, stderr (the handle's kind: null, invalid, console, disk, char,
// pipe, unknown), argv (CommandLineToArgvW of the command line, each element followed by one
// NUL), started (the time wWinMain began, in 100 ns units since 1601, decimal), affinity (the
// process's affinity mask, hexadecimal, inherited from the Launcher).
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::wstring variable(const wchar_t* name) {
  std::wstring value(32768, L'\0');
  DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
  value.resize(n < value.size() ? n : 0);
  return value;
}

void put_text(std::string* out, const std::wstring& text) {
  uint32_t n = static_cast<uint32_t>(text.size());
  out->append(reinterpret_cast<const char*>(&n), sizeof(n));
  out->append(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

void put_field(std::string* out, const wchar_t* name, const std::wstring& value) {
  put_text(out, name);
  put_text(out, value);
}

std::wstring handle_kind(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr) return L"null";
  if (h == INVALID_HANDLE_VALUE) return L"invalid";
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) return L"console";
  switch (GetFileType(h)) {
    case FILE_TYPE_DISK:
      return L"disk";
    case FILE_TYPE_CHAR:
      return L"char";
    case FILE_TYPE_PIPE:
      return L"pipe";
    default:
      return L"unknown";
  }
}

std::wstring environment_block() {
  std::wstring out;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return out;
  const wchar_t* end = block;
  while (*end != 0) end += wcslen(end) + 1;
  out.assign(block, static_cast<size_t>(end - block));
  FreeEnvironmentStringsW(block);
  return out;
}

std::wstring current_directory() {
  std::wstring dir(GetCurrentDirectoryW(0, nullptr), L'\0');
  dir.resize(GetCurrentDirectoryW(static_cast<DWORD>(dir.size()), dir.data()));
  return dir;
}

std::wstring module_path() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
}

// shell32 is loaded only here, from System32, so that nothing else about the probe changes.
std::wstring split_by_the_system(const wchar_t* command_line) {
  using Split = wchar_t**(WINAPI*)(const wchar_t*, int*);
  HMODULE shell32 = LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (shell32 == nullptr) ExitProcess(122);
  auto split = reinterpret_cast<Split>(
      reinterpret_cast<void*>(GetProcAddress(shell32, "CommandLineToArgvW")));
  int count = 0;
  wchar_t** argv = split == nullptr ? nullptr : split(command_line, &count);
  if (argv == nullptr) ExitProcess(123);
  std::wstring out;
  for (int i = 0; i < count; ++i) {
    out += argv[i];
    out.push_back(L'\0');
  }
  LocalFree(argv);
  return out;
}

void write_record(const std::wstring& path, const FILETIME& started) {
  std::string record;
  uint64_t ticks = (uint64_t{started.dwHighDateTime} << 32) | started.dwLowDateTime;
  put_field(&record, L"started", std::to_wstring(ticks));
  put_field(&record, L"command_line", GetCommandLineW());
  put_field(&record, L"argv", split_by_the_system(GetCommandLineW()));
  put_field(&record, L"environment", environment_block());
  put_field(&record, L"current_directory", current_directory());
  put_field(&record, L"module", module_path());
  put_field(&record, L"stdin", handle_kind(STD_INPUT_HANDLE));
  put_field(&record, L"stdout", handle_kind(STD_OUTPUT_HANDLE));
  put_field(&record, L"stderr", handle_kind(STD_ERROR_HANDLE));
  DWORD_PTR process_mask = 0, system_mask = 0;
  GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask);
  wchar_t mask[20];
  swprintf(mask, 20, L"%llx", static_cast<unsigned long long>(process_mask));
  put_field(&record, L"affinity", mask);
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) ExitProcess(120);
  DWORD written = 0;
  BOOL ok = WriteFile(file, record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
  CloseHandle(file);
  if (!ok || written != record.size()) ExitProcess(121);
}

void write_stdout_line(std::wstring text) {
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  text += L"\n";
  DWORD mode = 0, written = 0;
  if (GetConsoleMode(h, &mode)) {
    WriteConsoleW(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    return;
  }
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string bytes(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), n,
                      nullptr, nullptr);
  WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  FILETIME started;
  GetSystemTimePreciseAsFileTime(&started);
  std::wstring out = variable(L"VANTOLEX_PROBE_OUT");
  if (!out.empty()) write_record(out, started);
  std::wstring line = variable(L"VANTOLEX_PROBE_STDOUT");
  if (!line.empty()) write_stdout_line(line);

  std::wstring exit = variable(L"VANTOLEX_PROBE_EXIT");
  if (exit == L"crash") {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  }
  if (exit == L"terminate") TerminateProcess(GetCurrentProcess(), 0xC000013A);
  return exit.empty() ? 0 : static_cast<int>(std::wcstoul(exit.c_str(), nullptr, 10));
}
