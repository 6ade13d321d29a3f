// The sample application: prints where it runs from, where its DLL was loaded from and its data
// file, read from beside itself. Status 3 when the data file cannot be read.
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

extern "C" __declspec(dllimport) const char* greeting_module_path();

int main() {
  char self[4 * MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, self, sizeof self);
  const std::string exe(self, length);
  const std::string folder = exe.substr(0, exe.find_last_of('\\') + 1);
  std::ifstream in(folder + "message.txt", std::ios::binary);
  std::stringstream message;
  message << in.rdbuf();
  std::printf("exe: %s\ndll: %s\nmessage: %s\n", exe.c_str(), greeting_module_path(),
              message.str().c_str());
  return in ? 0 : 3;
}
