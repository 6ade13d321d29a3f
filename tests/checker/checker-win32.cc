// checker.exe: a GUI-subsystem application for the concurrency tests that checks, first thing
// at its start, that every file beside it holds what the payload holds.
//
//   checker.exe REPORT
//
// Reads manifest.txt beside itself (lines "MD5 NAME", NAME relative with backslashes), computes
// the MD5 of every file named there and writes REPORT: "ok N" for N files that all match, else
// one line "bad NAME" for each file that is missing or differs. Exit status 0 once REPORT is
// written, 2 on bad arguments, 3 when the manifest or REPORT cannot be used.
#include <windows.h>

#include <cstdlib>
#include <string>

#include "shared/md5.h"

namespace {

bool read_file(const std::wstring& path, std::string* out) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  out->clear();
  char chunk[1 << 16];
  DWORD got = 0;
  bool ok = true;
  while ((ok = ReadFile(file, chunk, sizeof chunk, &got, nullptr) != 0) && got > 0) {
    out->append(chunk, got);
  }
  CloseHandle(file);
  return ok;
}

std::wstring widen(const std::string& s) {
  std::wstring w(s.size(), L'\0');
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(),
                              static_cast<int>(w.size()));
  w.resize(static_cast<size_t>(n > 0 ? n : 0));
  return w;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  if (__argc != 2) return 2;
  wchar_t** argv = __wargv;
  std::wstring folder(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, folder.data(), static_cast<DWORD>(folder.size()));
  folder.resize(n);
  folder.resize(folder.rfind(L'\\') + 1);

  std::string manifest;
  if (!read_file(folder + L"manifest.txt", &manifest)) return 3;
  std::string report;
  size_t files = 0;
  for (size_t at = 0; at < manifest.size();) {
    size_t end = manifest.find('\n', at);
    if (end == std::string::npos) end = manifest.size();
    const std::string line = manifest.substr(at, end - at);
    at = end + 1;
    if (line.size() < 34) continue;
    const std::string digest = line.substr(0, 32), name = line.substr(33);
    std::string content;
    ++files;
    if (!read_file(folder + widen(name), &content) ||
        md5_hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(content.data()),
                                         content.size())) != digest) {
      report += "bad " + name + "\n";
    }
  }
  if (report.empty()) report = "ok " + std::to_string(files) + "\n";

  HANDLE out = CreateFileW(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) return 3;
  DWORD written = 0;
  const bool ok =
      WriteFile(out, report.data(), static_cast<DWORD>(report.size()), &written, nullptr) != 0 &&
      written == report.size();
  CloseHandle(out);
  return ok ? 0 : 3;
}
