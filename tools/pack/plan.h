// What goes into a payload block: which files of an application folder, under which names, in
// which order, and where the Launcher installs them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// One file to pack.
struct PackEntry {
  std::filesystem::path path;  // where it is read from
  std::string name;            // its record name: ".\" + the relative path with backslashes
  uint64_t size = 0;           // its size when the folder was walked
};

// Everything that goes into a block, checked and in payload order.
struct PackPlan {
  std::vector<PackEntry> entries;
  std::string exe_name;               // the tail: the record name of the main executable
  std::vector<std::string> warnings;  // things left out, for the user
  // "PATH: the main executable is not a Windows x86-64 program (why)", "" when it is one; and
  // then its optional header's Subsystem field, which the Launcher's follows.
  std::string exe_problem;
  uint16_t exe_subsystem = 0;
};

// Walks `dir` and plans its block: a folder's files ordered by record_order_less, then its
// subfolders in the same order, each complete before the next; symbolic links followed. `exe`
// is the main executable relative to `dir` (slashes or backslashes, optionally starting with
// ".\" or "./"); empty picks the one ".exe" at the top level. Every problem found (a name Windows
// cannot hold or the Launcher keeps for itself (is_reserved_install_name), a case collision, a
// dangling link or loop, an unreadable or oversized file, an empty folder tree, a bad `exe`) goes
// to *errors as "PATH: reason"; the plan is usable only when the function returns true. The
// existing file `output`, when it lies in the folder, is left out with a warning. A main executable
// that is not a Windows x86-64 program is packed as it is; exe_problem says why, for the caller's
// warning, which names the Launcher's subsystem too.
bool plan_pack(const std::filesystem::path& dir, std::string_view exe,
               const std::filesystem::path& output, PackPlan* plan,
               std::vector<std::string>* errors);

// The record order of names within one folder: bytes compared after upper-casing ASCII letters
// (so "_" sorts after every letter); names equal that way fall back to their raw bytes.
bool record_order_less(std::string_view a, std::string_view b);

// Why the file at `path` cannot be started as a Windows x86-64 program ("" when it can, as far as
// its headers tell): empty, no MZ or PE header, headers the PE reader finds damaged, another
// machine, a DLL. When it can, *subsystem is its optional header's Subsystem field.
std::string windows_program_problem(const std::filesystem::path& path, uint16_t* subsystem);

// The record name for a relative path as the user wrote it ("bin/app.exe", ".\app.exe"), or
// false with the reason when it is empty, absolute or leaves the folder.
bool record_name_of(std::string_view relative, std::string* name, std::string* error);

// The install folder a pack gets without --install-folder: the main executable's file name
// without its extension (.\bin\tool.exe gives "tool"). Fails, asking for --install-folder,
// when that name breaks install_folder_problem.
bool default_install_folder(std::string_view exe_name, std::string* folder, std::string* error);

// The stored form of --install-folder's value (slashes turned into backslashes), or false with
// the rule it breaks.
bool parse_install_folder(std::string_view given, std::string* folder, std::string* error);
