// running-lib-N.dll: the library that running-app-N.exe loads, built as version 1 and version
// 2 (RUNNING_VERSION). Without the C runtime, so that it loads wherever it is put.
#include <windows.h>

extern "C" __declspec(dllexport) int running_lib_version() { return RUNNING_VERSION; }

extern "C" BOOL WINAPI running_lib_entry(HINSTANCE, DWORD, void*) { return TRUE; }
