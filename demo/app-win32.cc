// The demo application that `make demo` packs: a small console program that shows what the
// Launcher handed it, and that its own files are where it expects them.
#include <windows.h>

#include <string>

namespace {

// To a console as UTF-16 (so any name shows whatever the code page), to a file or pipe as UTF-8.
void say(std::wstring text) {
  text += L"\n";
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0, written = 0;
  if (GetConsoleMode(out, &mode)) {
    WriteConsoleW(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    return;
  }
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string bytes(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), n,
                      nullptr, nullptr);
  WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

std::wstring module_folder() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// The greeting is a file of the packed folder, read from beside the exe, not from the current
// directory: the Launcher starts the application in its own current directory.
std::wstring greeting() {
  std::wstring path = module_folder() + L"\\data\\greeting.txt";
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return L"(cannot open " + path + L")";
  std::string bytes(4096, '\0');
  DWORD got = 0;
  BOOL ok = ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr);
  CloseHandle(file);
  if (!ok) return L"(cannot read " + path + L")";
  bytes.resize(got);
  while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.pop_back();
  std::wstring text(bytes.size(), L'\0');
  text.resize(static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, bytes.data(),
                                                      static_cast<int>(bytes.size()), text.data(),
                                                      static_cast<int>(text.size()))));
  return text;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  say(L"demo: hello from the unpacked application");
  say(L"demo: " + std::to_wstring(argc - 1) + L" argument(s)");
  for (int i = 1; i < argc; ++i) say(L"demo:   [" + std::to_wstring(i) + L"] " + argv[i]);

  std::wstring appname(32768, L'\0');
  DWORD n = GetEnvironmentVariableW(L"VANTOLEX_APPNAME", appname.data(),
                                    static_cast<DWORD>(appname.size()));
  appname.resize(n < appname.size() ? n : 0);
  say(L"demo: VANTOLEX_APPNAME = " + (n == 0 ? std::wstring(L"(not set)") : appname));

  std::wstring cwd(GetCurrentDirectoryW(0, nullptr), L'\0');
  cwd.resize(GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data()));
  say(L"demo: current directory = " + cwd);
  say(L"demo: installed in " + module_folder());
  say(L"demo: data\\greeting.txt says: " + greeting());
  return 0;
}
