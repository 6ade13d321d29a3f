// The Launcher's command line and the start-up flags derived from it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shared/split_command_line.h"

inline constexpr std::string_view INSTALL_SUFFIX = "install.exe";
inline constexpr std::string_view QUICK_SUPPORT_SUFFIX = "qs.exe";
inline constexpr std::string_view SILENT_INSTALL_ARG = "--silent-install";

struct CommandLine {
  std::string invoked_name;            // element 0
  std::vector<std::string> user_args;  // elements 1..n
};

// Converts every element to UTF-8, in order. An element holding an unpaired surrogate is a
// fatal stop (failed-operation diagnostic naming the element quoted, surrogate escaped).
CommandLine convert_command_line(const std::vector<std::u16string>& elements);

struct LaunchFlags {
  bool install = false;
  bool quick_support = false;
  bool silent_install = false;
};

// `install` / `quick_support` from the fully lower-cased invoked name's last bytes, only when
// there are no user arguments. Leaves `silent_install` false.
LaunchFlags derive_launch_flags(std::string_view invoked_name,
                                const std::vector<std::string>& user_args);

// True when `flags.install` is set or an argument is exactly SILENT_INSTALL_ARG.
bool derive_silent_install(const LaunchFlags& flags, const std::vector<std::string>& user_args);
