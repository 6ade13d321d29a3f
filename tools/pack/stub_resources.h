// The resources a packed Launcher carries: the icon, the version information, the stub's own
// manifest and the settings record, written into the stub's resource section.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bin_reader/payload/launcher_settings.h"
#include "pack/plan.h"
#include "pack/version.h"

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
