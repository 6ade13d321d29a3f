// The fatal stop: one diagnostic line on stderr, then the process ends at once with a non-zero
// status (the Launcher: fast-fail, code 7). It never returns.
#pragma once

#include <string_view>

[[noreturn]] void fatal_stop(std::string_view message);

// The failed-operation diagnostic: a fixed sentence, ": " and the error's description.
[[noreturn]] void fatal_failed_operation(std::string_view error_description);

// The missing-value diagnostic: a fixed sentence.
[[noreturn]] void fatal_missing_value();
