// version_dump.exe FILE [NAME...]: what the system itself reads as FILE's version information and
// manifest, for the version tests. One "key=value" line per fact:
//
//   version=none                    (when GetFileVersionInfoSizeW finds none; nothing else then
//                                    of the version)
//   translation=040904B0            (the first \VarFileInfo\Translation, language and code page)
//   file_version=1.2.3.4  product_version=1.2.3.4   (the fixed part)
//   string NAME=VALUE               (for the usual names and each NAME given, in the first
//                                    translation's table; left out when VerQueryValueW finds none)
//   manifest=HEX                    (resource 1 of type 24 as loaded, or manifest=none)
//
// Values are printed as UTF-8. Exit status 0, or 1 with the failing call on stderr.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string utf8(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return "";
  std::string out(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(size_t(n - 1));
  return out;
}

void print_version(const wchar_t* file, int argc, wchar_t** argv) {
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(file, &handle);
  if (size == 0) {
    std::printf("version=none\n");
    return;
  }
  std::vector<unsigned char> info(size);
  if (!GetFileVersionInfoW(file, 0, size, info.data())) {
    std::printf("version=unreadable %lu\n", GetLastError());
    return;
  }
  void* value = nullptr;
  UINT length = 0;
  wchar_t table[16] = L"040904B0";
  if (VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", &value, &length) && length >= 4) {
    const WORD* pair = static_cast<const WORD*>(value);
    swprintf(table, 16, L"%04X%04X", pair[0], pair[1]);
    std::printf("translation=%s\n", utf8(table).c_str());
  }
  if (VerQueryValueW(info.data(), L"\\", &value, &length) && length >= sizeof(VS_FIXEDFILEINFO)) {
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    std::printf("file_version=%lu.%lu.%lu.%lu\nproduct_version=%lu.%lu.%lu.%lu\n",
                fixed->dwFileVersionMS >> 16, fixed->dwFileVersionMS & 0xffff,
                fixed->dwFileVersionLS >> 16, fixed->dwFileVersionLS & 0xffff,
                fixed->dwProductVersionMS >> 16, fixed->dwProductVersionMS & 0xffff,
                fixed->dwProductVersionLS >> 16, fixed->dwProductVersionLS & 0xffff);
  }
  std::vector<std::wstring> names = {L"CompanyName",  L"FileDescription", L"FileVersion",
                                     L"InternalName", L"LegalCopyright",  L"OriginalFilename",
                                     L"ProductName",  L"ProductVersion"};
  for (int i = 2; i < argc; ++i) names.push_back(argv[i]);
  for (const std::wstring& name : names) {
    const std::wstring path = L"\\StringFileInfo\\" + std::wstring(table) + L"\\" + name;
    if (VerQueryValueW(info.data(), path.c_str(), &value, &length)) {
      std::printf("string %s=%s\n", utf8(name.c_str()).c_str(),
                  utf8(static_cast<const wchar_t*>(value)).c_str());
    }
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: version_dump FILE [NAME...]\n");
    return 2;
  }
  print_version(argv[1], argc, argv);
  HMODULE module = LoadLibraryExW(argv[1], nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (module == nullptr) {
    std::fprintf(stderr, "version_dump: LoadLibraryExW failed: %lu\n", GetLastError());
    return 1;
  }
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  HGLOBAL loaded = found != nullptr ? LoadResource(module, found) : nullptr;
  const auto* bytes =
      loaded != nullptr ? static_cast<const unsigned char*>(LockResource(loaded)) : nullptr;
  if (bytes == nullptr) {
    std::printf("manifest=none\n");
  } else {
    std::printf("manifest=");
    for (DWORD i = 0; i < SizeofResource(module, found); ++i) std::printf("%02x", bytes[i]);
    std::printf("\n");
  }
  FreeLibrary(module);
  return 0;
}
