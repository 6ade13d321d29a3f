// Starting the unpacked application: its argument list, command line and environment block.
// The builders are portable; launch_application itself is the Win32 step.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "main/command_line.h"

// "--install" when flags.install, else "--quick_support" when flags.quick_support, else
// `user_args` unchanged.
std::vector<std::string> child_arguments(const LaunchFlags& flags,
                                         std::vector<std::string> user_args);

// Appends one argument quoted as the Microsoft C runtime's parser undoes it: enclosed in quotes
// when empty or holding a space or tab; each quote escaped, with the backslashes right before it
// doubled; trailing backslashes doubled before a closing quote. False when `arg` holds a NUL.
bool append_quoted_argument(std::u16string_view arg, std::u16string* out);

// The child's command line: '"' program path '"', then " " and each quoted argument, then one
// NUL unit. The path is written as it is (a Windows path cannot hold a quote). False (for an
// invalid-input launch failure) when the path or an argument holds a NUL.
bool build_command_line(std::u16string_view program_path, const std::vector<std::u16string>& args,
                        std::u16string* out);

struct EnvVar {
  std::u16string name;
  std::u16string value;
};

// Splits a NUL-separated environment block (ending in an empty entry) into its variables, in
// block order. A name ends at the first '=' from the entry's second unit on, so "=C:=C:\x" keeps
// its name "=C:"; an entry with no such '=' is left out.
std::vector<EnvVar> parse_environment_block(const char16_t* block);

// Serialises variables, already in their final order, as name=value NUL each plus one more NUL.
// False when a name or value holds a NUL unit.
bool serialize_environment(const std::vector<EnvVar>& vars, std::u16string* out);

// Installs the Launcher's console control routine, before anything is unpacked: until the child
// is about to be created, Ctrl+C, Ctrl+Break and the console's close, logoff and shutdown events
// end the Launcher at once with STATUS_CONTROL_C_EXIT (0xC000013A), no exit handler run; from
// then on Ctrl+C and Ctrl+Break are left to the application, whose end the Launcher waits for,
// and the other events still end it at once.
void install_console_control_handler();

// Forms the program path, writes "executing <path>" (when own_lines(), shared/console.h),
// starts the application with the Launcher's environment plus VANTOLEX_APPNAME (and, with
// `launcher_path_variable`, VANTOLEX_LAUNCHER, the plain_path of its own module) and its standard
// handles, waits until it ends and gives its exit code. Releases `install_dir` and `exe_name`
// before the child starts. Any failure is a fatal stop.
uint32_t launch_application(std::u16string install_dir, std::string exe_name,
                            const LaunchFlags& flags, std::vector<std::string> user_args,
                            bool launcher_path_variable);
