// The sample's DLL: tells where it was loaded from.
#include <windows.h>

extern "C" __declspec(dllexport) const char* greeting_module_path() {
  static char path[4 * MAX_PATH];
  HMODULE self = nullptr;
  GetModuleHandleExA(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCSTR>(&greeting_module_path), &self);
  GetModuleFileNameA(self, path, sizeof path);
  return path;
}
