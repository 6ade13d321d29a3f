// Turning an application folder into a payload block: which files go in, under which names and
// in which order, and the parallel compression that writes them into a Launcher.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bin_reader/launcher_settings.h"
#include "pack/pe.h"
#include "pack/version.h"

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
};

// Walks `dir` and plans its block: a folder's files ordered by record_order_less, then its
// subfolders in the same order, each complete before the next; symbolic links followed. `exe`
// is the main executable relative to `dir` (slashes or backslashes, optionally starting with
// ".\" or "./"); empty picks the one ".exe" at the top level. Every problem found (a name Windows
// cannot hold, a case collision, a dangling link or loop, an unreadable or oversized file, an
// empty folder tree, a bad `exe`) goes to *errors as "PATH: reason"; the plan is usable only
// when the function returns true. The existing file `output`, when it lies in the folder, is left
// out with a warning, as is a main executable that is not a Windows x86-64 program.
bool plan_pack(const std::filesystem::path& dir, std::string_view exe,
               const std::filesystem::path& output, PackPlan* plan,
               std::vector<std::string>* errors);

// The record order of names within one folder: bytes compared after upper-casing ASCII letters
// (so "_" sorts after every letter); names equal that way fall back to their raw bytes.
bool record_order_less(std::string_view a, std::string_view b);

// Why the file at `path` cannot be started as a Windows x86-64 program ("" when it can, as far as
// its headers tell): empty, no MZ or PE header, headers the PE reader finds damaged, another
// machine, a DLL.
std::string windows_program_problem(const std::filesystem::path& path);

// The record name for a relative path as the user wrote it ("bin/app.exe", ".\app.exe"), or
// false with the reason when it is empty, absolute or leaves the folder.
bool record_name_of(std::string_view relative, std::string* name, std::string* error);

// The language of a version resource made from the options alone: US English, as the resource
// compiler defaults to.
inline constexpr uint16_t NEW_VERSION_LANGUAGE = 0x0409;

// Gives *stub (read from `stub_path`) the resources the output carries: the icon, the version
// information, the stub's own manifest and the record of `settings`. The icon is the images of
// `icon_file` when it is not empty, else the first icon group of the plan's main executable, else
// the stub's own. The version resource is the main executable's first, in its language, as it is
// when `version` is empty and with its fields set when not; without one, `version` alone makes
// one. A main executable whose icon or version resource cannot be read or is damaged gives a
// warning in *warnings and that part is left out. The application's manifest is never taken: the
// stub's own decides how the Launcher starts. Fails with "PATH: reason" in *error when
// `icon_file` cannot be read or is not a well-formed .ico, or the stub's resources cannot be
// rewritten.
bool apply_resources(const PackPlan& plan, const std::filesystem::path& icon_file,
                     const VersionOverrides& version, const LauncherSettings& settings,
                     const std::filesystem::path& stub_path, std::vector<uint8_t>* stub,
                     std::vector<std::string>* warnings, std::string* error);

// Gives *stub the record of `settings` and keeps its icon, version information and manifest, for
// embed. Fails with "stub PATH: reason" when its resources cannot be read or rewritten.
bool set_stub_settings(const LauncherSettings& settings, const std::filesystem::path& stub_path,
                       std::vector<uint8_t>* stub, std::string* error);

// The install folder a pack gets without --install-folder: the main executable's file name
// without its extension (.\bin\tool.exe gives "tool"). Fails, asking for --install-folder,
// when that name breaks install_folder_problem.
bool default_install_folder(std::string_view exe_name, std::string* folder, std::string* error);

// The stored form of --install-folder's value (slashes turned into backslashes), or false with
// the rule it breaks.
bool parse_install_folder(std::string_view given, std::string* folder, std::string* error);

// Files of at least twice this many MiB are cut into pieces of at least this size that compress
// on several threads, one stream still. Measured at quality 11 (docs/benchmarks.md): at 8 the
// reference corpus's payload grows by 0.5 %; at 4 its 14.8 MB shell32.dll is cut too, whose
// three pieces take 16.7 % more than the whole file, and the payload grows by 3.9 %.
constexpr uint64_t DEFAULT_CHUNK_MIB = 8;

struct PackSettings {
  int quality = 11;                               // Brotli quality 0-11
  int window = 22;                                // Brotli window bits 10-24
  unsigned jobs = 1;                              // compression threads
  uint64_t chunk_size = DEFAULT_CHUNK_MIB << 20;  // bytes; 0: no file is cut (cut_into_pieces)
  bool progress = false;                          // a live progress line on stderr
};

struct PackTotals {
  uint64_t bytes_in = 0;     // uncompressed bytes packed
  uint64_t block_size = 0;   // the payload block, framing included
  uint64_t output_size = 0;  // the written executable
  double seconds = 0;
  std::vector<std::string> warnings;  // files that changed while they were read
};

// Compresses every entry of `plan` on `settings.jobs` threads and writes `stub` with the block
// as its `.payload` section to `output`, entries in payload order; the output appears only when
// complete. A file cut into pieces is one job per piece, each piece's stream a part of the
// file's one stream; the largest jobs start first. Memory: each job holds 1 MiB of the file it
// compresses or its whole piece, the compressor's state and its stream, and keeps up to 8 MiB of
// freed compressor memory for the next job; finished streams wait for their turn up to 128 MiB.
// Fails with "PATH: reason" in *error.
bool write_packed(const PackPlan& plan, std::span<const uint8_t> stub,
                  const PayloadPlacement& placement, const std::filesystem::path& output,
                  const PackSettings& settings, PackTotals* totals, std::string* error);
