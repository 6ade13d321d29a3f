// The fatal stop: one diagnostic line on stderr, then the process ends at once with a non-zero
// status (the Launcher: fast-fail, code 7). It never returns.
#pragma once

#include <cstddef>
#include <string_view>

[[noreturn]] void fatal_stop(std::string_view message);

// The fixed sentences of the two generic diagnostics.
inline constexpr std::string_view FAILED_OPERATION_SENTENCE =
    "an operation that had to succeed failed";
inline constexpr std::string_view MISSING_VALUE_SENTENCE =
    "a value that had to be present was missing";

// The failed-operation diagnostic: a fixed sentence, ": " and the error's description.
[[noreturn]] void fatal_failed_operation(std::string_view error_description);

// The missing-value diagnostic: a fixed sentence.
[[noreturn]] void fatal_missing_value();

// The allocation-failure stop: "memory allocation of " + `size` in decimal + " bytes failed". It
// formats the line without the heap, which is what just failed.
[[noreturn]] void fatal_allocation_failed(size_t size);
