// What a packed Launcher carries beside its payload: where it installs, and what its child's
// environment gets. The packer writes the record as one resource of the Launcher's image; the
// Launcher reads it from its own image before it touches the install folder. Portable: bytes
// only.
//
// Record: u16le LAUNCHER_SETTINGS_VERSION, u16le flags (LAUNCHER_SETTINGS_* bits), u16le N, then
// N bytes of the install folder's name in UTF-8 (install_folder_problem's stored form), and
// nothing after it.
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

// The install folder of a Launcher that carries no settings: every Launcher of the releases
// before the setting, and so the folder their users' files are in.
inline constexpr std::string_view DEFAULT_INSTALL_FOLDER = "vantolex";

struct LauncherSettings {
  std::string install_folder = std::string(DEFAULT_INSTALL_FOLDER);  // stored form, UTF-8
  bool launcher_path_variable = false;

  bool operator==(const LauncherSettings&) const = default;
};

// The record for `settings`, whose install folder passes install_folder_problem.
std::vector<uint8_t> write_launcher_settings(const LauncherSettings& settings);

// Parses a record into *out; "" on success, else why it is damaged (too short, another version,
// unknown flags, a length that does not match, or an install folder that breaks
// install_folder_problem). *out is set only on success.
std::string read_launcher_settings(std::span<const uint8_t> record, LauncherSettings* out);
