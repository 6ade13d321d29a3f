// For death tests of the fatal stop: how a stopped process looks to its parent.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

// On the host the stop ends with status 7. Under Windows the fast-fail ends the process with
// STATUS_STACK_BUFFER_OVERRUN (the fast-fail interrupt), or STATUS_FAIL_FAST_EXCEPTION where the
// fallback call had to be used.
inline bool ended_by_fatal_stop(int status) {
#ifdef _WIN32
  auto code = static_cast<unsigned>(status);
  return code == 0xC0000409u || code == 0xC0000602u;
#else
  return testing::ExitedWithCode(7)(status);
#endif
}

// The whole of what a stopped process wrote to stderr: the one diagnostic line.
inline testing::Matcher<const std::string&> only_line(std::string_view message) {
  return testing::Matcher<const std::string&>(std::string(message) + "\n");
}
