// plant_load.exe NAME: loads NAME with the default search order (the program's own folder
// first), as a program that imports it would. Exit 0 when it loaded, 1 when not. The control
// for the planting test: it shows that a DLL planted under NAME is picked up and marks itself.
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  return LoadLibraryW(argv[1]) != nullptr ? 0 : 1;
}
