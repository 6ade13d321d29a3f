// What a packed Launcher carries beside its payload: where it installs, what its child's
// environment gets, whether a long start shows a window, what its exit status is and whether a
// console Launcher prints its own lines. The packer writes the record as one
// resource of the Launcher's image; the Launcher reads it from its own image before it touches the
// install folder. Portable: bytes only.
//
// Record: u16le LAUNCHER_SETTINGS_VERSION, u16le flags (LAUNCHER_SETTINGS_* bits), u16le N, then
// N bytes of the install folder's name in UTF-8 (install_folder_problem's stored form); with
// LAUNCHER_SETTINGS_PROGRESS_WINDOW or LAUNCHER_SETTINGS_DISPLAY_NAME, then u16le M and M bytes
// of the display name in UTF-8 (display_name_problem); and nothing after that.
//
// Each bit asks for something a Launcher without it does not do, so the record of a pack with
// the defaults (the application's exit status passed on, a console Launcher's lines off, old
// files removed) is one that the Launchers of earlier releases read too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The resource that holds the record: raw data (RT_RCDATA), number 1, language neutral.
inline constexpr uint32_t LAUNCHER_SETTINGS_TYPE = 10;
inline constexpr uint32_t LAUNCHER_SETTINGS_ID = 1;

inline constexpr uint16_t LAUNCHER_SETTINGS_VERSION = 1;
// The child's environment gets VANTOLEX_LAUNCHER, the Launcher's own path.
inline constexpr uint16_t LAUNCHER_SETTINGS_PATH_VARIABLE = 1;
// A start that is still waiting or walking after a second shows a small progress window.
inline constexpr uint16_t LAUNCHER_SETTINGS_PROGRESS_WINDOW = 2;
// The Launcher ends with status 0 after the application, whatever the application returned (as
// every Launcher without a record does).
inline constexpr uint16_t LAUNCHER_SETTINGS_EXIT_STATUS_ZERO = 4;
// A console Launcher prints its own lines ("skip ", "writing ", "executing "...) as a windows
// one does.
inline constexpr uint16_t LAUNCHER_SETTINGS_LAUNCHER_LINES = 8;
// The display name follows without the progress window: a console Launcher's progress line
// shows it.
inline constexpr uint16_t LAUNCHER_SETTINGS_DISPLAY_NAME = 16;
// An update leaves the files an earlier version installed and this one no longer has, as every
// Launcher without the bit does: the Launcher keeps no install list (bin_reader/walk/
// install_list.h).
inline constexpr uint16_t LAUNCHER_SETTINGS_KEEP_OLD_FILES = 32;

// The longest display name, in UTF-16 units: a window title, not a paragraph.
inline constexpr size_t MAX_DISPLAY_NAME_UNITS = 128;

// The install folder of a Launcher that carries no settings: every Launcher of the releases
// before the setting, and so the folder their users' files are in.
inline constexpr std::string_view DEFAULT_INSTALL_FOLDER = "vantolex";

struct LauncherSettings {
  std::string install_folder = std::string(DEFAULT_INSTALL_FOLDER);  // stored form, UTF-8
  bool launcher_path_variable = false;
  bool progress_window = false;
  std::string display_name;  // UTF-8; may be empty without progress_window
  // The Launcher ends with the application's exit status. False without a record: every
  // Launcher of the releases before the setting ended with 0.
  bool pass_exit_status = false;
  bool launcher_lines = false;  // a console Launcher prints its own lines
  bool keep_old_files = false;  // an update removes nothing

  bool operator==(const LauncherSettings&) const = default;
};

// Why `name` cannot be the progress window's display name (empty, not UTF-8, longer than
// MAX_DISPLAY_NAME_UNITS UTF-16 units, or holding a control character); "" when it can.
std::string display_name_problem(std::string_view name);

// The record for `settings`, whose install folder passes install_folder_problem and whose display
// name, when progress_window is set or the name is not empty, passes display_name_problem.
std::vector<uint8_t> write_launcher_settings(const LauncherSettings& settings);

// Parses a record into *out; "" on success, else why it is damaged (too short, another version,
// unknown flags, a length that does not match, an install folder that breaks
// install_folder_problem, or a display name that breaks display_name_problem). *out is set only
// on success.
std::string read_launcher_settings(std::span<const uint8_t> record, LauncherSettings* out);
