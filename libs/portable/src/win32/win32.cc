// Small Win32 helpers shared by the Launcher's system-facing files.
#include "win32/win32.h"

#include "shared/text.h"

std::string system_error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  SystemBuffer<wchar_t> owned(buffer, [](void* p) { LocalFree(p); });
  std::u16string text;
  if (length != 0 && buffer != nullptr) text.assign(narrow16(buffer), length);
  while (!text.empty() && (text.back() == u'\r' || text.back() == u'\n' || text.back() == u' '))
    text.pop_back();
  std::string out = text.empty() ? std::string("unknown error") : display_text(text);
  out += " (error ";
  out += std::to_string(code);
  out += ")";
  return out;
}

bool module_file_path(std::u16string* out, DWORD* error) {
  // Paths may exceed MAX_PATH; the call gives no size, so grow until the result stops filling it.
  for (DWORD size = MAX_PATH; size <= 0x40000; size *= 2) {
    out->resize(size);
    SetLastError(0);
    DWORD n = GetModuleFileNameW(nullptr, wide(*out), size);
    if (n == 0) {
      *error = GetLastError();
      out->clear();
      return false;
    }
    if (n < size && GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      out->resize(n);
      return true;
    }
  }
  *error = ERROR_INSUFFICIENT_BUFFER;
  out->clear();
  return false;
}

HMODULE load_system_library(const wchar_t* name) {
  return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}
