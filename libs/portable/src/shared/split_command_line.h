// Splitting a command line into its elements as Windows programs do.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Splits a command line into its elements by the Windows rules, element 0 first; element 0 knows
// no escapes. A null or empty `command_line` gives the single element `module_path` (the caller
// looks the module path up only in that case and passes empty text when it is not available).
std::vector<std::u16string> split_command_line(const char16_t* command_line,
                                               std::u16string_view module_path);
