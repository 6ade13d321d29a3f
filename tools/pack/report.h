// What the packer prints: printf-style lines to standard output and error through the console
// layer, error and warning lines with names made printable, and the reports of the commands that
// read a Launcher back. Each report returns the command's exit status.
#pragma once

#include <filesystem>
#include <string>

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILURE_ = 1;
inline constexpr int EXIT_USAGE = 2;

// printf to standard output and error, through the console layer: a console shows UTF-8 text as
// text, whatever its code page.
[[gnu::format(gnu_printf, 1, 2)]] void out(const char* format, ...);
[[gnu::format(gnu_printf, 1, 2)]] void err(const char* format, ...);

// "vantolex-pack: error: " or "vantolex-pack: warning: " and `message`, its control characters
// escaped as list and verify show them, so that no name can drive the terminal.
void print_error(const std::string& message);
void print_warning(const std::string& message);

// list (`verify` false: the rows, the executable, the install folder, the total) and verify (each
// entry decoded and its digest compared; fails when one fails, the executable is not among them
// or the settings are damaged).
int list_or_verify(const std::filesystem::path& exe, bool verify);

// info: the file, what its headers and resources say, and its payload's summary and settings.
int show_info(const std::filesystem::path& exe);

// extract: the payload into `dir`, a summary line unless `quiet`; progress on a terminal.
int extract_launcher(const std::filesystem::path& exe, const std::filesystem::path& dir,
                     bool quiet);

// diff: each entry's state against `dir`, then the totals; fails unless all are ok.
int show_diff(const std::filesystem::path& exe, const std::filesystem::path& dir);
