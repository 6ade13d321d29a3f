#include "main/win32.h"
std::string system_error_text(DWORD) { return {}; }
bool module_file_path(std::u16string*, DWORD*) { return false; }
HMODULE load_system_library(const wchar_t* n) { return LoadLibraryExW(n, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32); }
