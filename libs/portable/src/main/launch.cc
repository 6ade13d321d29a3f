#include "main/launch.h"
std::vector<std::string> child_arguments(const LaunchFlags&, std::vector<std::string> a) { return a; }
bool append_quoted_argument(std::u16string_view, std::u16string*) { return true; }
bool build_command_line(std::u16string_view, const std::vector<std::u16string>&, std::u16string*) { return true; }
std::vector<EnvVar> parse_environment_block(const char16_t*) { return {}; }
bool serialize_environment(const std::vector<EnvVar>&, std::u16string*) { return true; }
