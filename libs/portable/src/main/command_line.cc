#include "main/command_line.h"
std::vector<std::u16string> split_command_line(const char16_t*, std::u16string_view m) { return {std::u16string(m)}; }
CommandLine convert_command_line(const std::vector<std::u16string>&) { return {}; }
LaunchFlags derive_launch_flags(std::string_view, const std::vector<std::string>&) { return {}; }
bool derive_silent_install(const LaunchFlags& f, const std::vector<std::string>&) { return f.install; }
