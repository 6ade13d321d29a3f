#include "pack/stub_resources.h"

#include <algorithm>
#include <utility>

#include "pack/icon.h"
#include "pack/output_file.h"
#include "pack/pe.h"
#include "pack/resources.h"
#include "pack/version.h"
#include "shared/text.h"

namespace fs = std::filesystem;

namespace {

// The stub's own resources that an output keeps unless the pack replaces them.
struct StubResources {
  IconGroup icon;
  bool has_icon = false;
  Resource manifest, version;
  bool has_manifest = false, has_version = false;
};

bool read_stub_resources(std::span<const uint8_t> stub, const std::string& stub_name,
                         StubResources* out, std::string* error) {
  PeImage image;
  std::string why;
  if (!read_pe_image(stub, &image, &why) ||
      !read_icon_group(stub, &out->icon, &out->has_icon, &why) ||
      !find_resource(stub, image, {.type = PE_RESOURCE_MANIFEST}, &out->manifest,
                     &out->has_manifest, &why) ||
      !find_resource(stub, image, {.type = PE_RESOURCE_VERSION}, &out->version, &out->has_version,
                     &why)) {
    *error = stub_name + "its resources cannot be read: " + why;
    return false;
  }
  return true;
}

// The progress window's title when the pack names none: the output's FileDescription, else its
// ProductName, the first of them that can be a title, else the install folder's last name.
std::string default_display_name(const std::vector<Resource>& resources,
                                 std::string_view install_folder) {
  const auto version = std::find_if(resources.begin(), resources.end(), [](const Resource& r) {
    return r.type == PE_RESOURCE_VERSION;
  });
  VersionNode parsed;
  std::string why;
  if (version != resources.end() && parse_version_info(version->data, &parsed, &why)) {
    const VersionSummary summary = summarize_version(parsed);
    for (const char* key : {"FileDescription", "ProductName"}) {
      for (const auto& [name, value] : summary.strings) {
        if (name == key && display_name_problem(value).empty()) return value;
      }
    }
  }
  const size_t separator = install_folder.rfind('\\');
  return std::string(separator == std::string_view::npos ? install_folder
                                                         : install_folder.substr(separator + 1));
}

// Rewrites *stub with `resources` (the icon's and the version's), the stub's manifest and the
// settings' record (with the default display name when the window has none) as its whole resource
// section. Whatever else the stub carried, a settings
// record of an earlier pack included, is dropped.
bool rebuild_resources(std::vector<Resource> resources, StubResources stub_resources,
                       const LauncherSettings& settings, const std::string& stub_name,
                       std::vector<uint8_t>* stub, std::string* error) {
  if (stub_resources.has_manifest) {
    Resource& manifest = stub_resources.manifest;
    manifest.id = (manifest.id & RESOURCE_NAMED) != 0 ? 1 : manifest.id;
    resources.push_back(std::move(manifest));
  }
  LauncherSettings stored = settings;
  if (stored.progress_window && stored.display_name.empty())
    stored.display_name = default_display_name(resources, stored.install_folder);
  resources.push_back(
      {LAUNCHER_SETTINGS_TYPE, LAUNCHER_SETTINGS_ID, 0, write_launcher_settings(stored)});
  std::vector<uint8_t> rewritten;
  std::string why;
  if (!replace_resources(*stub, resources, &rewritten, &why)) {
    *error = stub_name + "cannot take the resources: " + why;
    return false;
  }
  *stub = std::move(rewritten);
  return true;
}

}  // namespace

bool apply_resources(const PackPlan& plan, const fs::path& icon_file,
                     const VersionOverrides& version, const LauncherSettings& settings,
                     const fs::path& stub_path, std::vector<uint8_t>* stub,
                     std::vector<std::string>* warnings, std::string* error) {
  const std::string stub_name = "stub " + text_of(stub_path) + ": ";
  StubResources from_stub;
  std::string why;
  if (!read_stub_resources(*stub, stub_name, &from_stub, error)) return false;

  IconGroup icon;
  bool new_icon = false;
  if (!icon_file.empty()) {
    std::vector<uint8_t> ico;
    if (!read_whole_file(icon_file, &ico, error)) return false;
    if (!parse_ico(ico, &icon, &why)) {
      *error = text_of(icon_file) + ": " + why;
      return false;
    }
    new_icon = true;
  }

  // The main executable gives the icon (unless --icon does) and the version information.
  std::vector<uint8_t> exe_bytes;
  bool exe_read = false;
  const auto exe = std::find_if(plan.entries.begin(), plan.entries.end(),
                                [&](const PackEntry& e) { return e.name == plan.exe_name; });
  if (exe != plan.entries.end()) {
    exe_read = read_whole_file(exe->path, &exe_bytes, &why);
    if (!exe_read) {
      warnings->push_back(text_of(exe->path) + ": cannot be read (" + why +
                          "); the Launcher keeps its own icon and has no version information" +
                          " of the application's");
    }
  }
  if (exe_read && !new_icon) {
    if (!read_icon_group(exe_bytes, &icon, &new_icon, &why)) {
      warnings->push_back(text_of(exe->path) + ": its icon cannot be read (" + why +
                          "); the Launcher keeps its own");
      new_icon = false;
    }
  }

  Resource version_resource;
  bool has_version = false;
  PeImage exe_image;
  if (exe_read && looks_like_pe(exe_bytes)) {
    bool found = false;
    VersionNode parsed;
    if (!read_pe_image(exe_bytes, &exe_image, &why) ||
        !find_resource(exe_bytes, exe_image, {.type = PE_RESOURCE_VERSION}, &version_resource,
                       &found, &why)) {
      warnings->push_back(text_of(exe->path) + ": its version information cannot be read (" + why +
                          "); it is not copied");
    } else if (found && !parse_version_info(version_resource.data, &parsed, &why)) {
      warnings->push_back(text_of(exe->path) + ": its version resource is damaged (" + why +
                          "); it is not copied");
    } else if (found) {
      has_version = true;
      version_resource.type = PE_RESOURCE_VERSION;
      version_resource.id = 1;
      // A named language entry has no number to keep.
      if ((version_resource.language & RESOURCE_NAMED) != 0) version_resource.language = 0;
      if (!version.empty()) {
        apply_version_overrides(version, &parsed);
        if (!build_version_info(parsed, &version_resource.data, &why)) {
          *error = text_of(exe->path) + ": " + why;
          return false;
        }
      }
    }
  }
  if (!has_version && !version.empty()) {
    VersionNode created = new_version_info(NEW_VERSION_LANGUAGE);
    apply_version_overrides(version, &created);
    version_resource = {PE_RESOURCE_VERSION, 1, NEW_VERSION_LANGUAGE, {}};
    if (!build_version_info(created, &version_resource.data, error)) return false;
    has_version = true;
  }
  std::vector<Resource> resources;
  if (new_icon || from_stub.has_icon) {
    const uint32_t language = from_stub.has_icon ? from_stub.icon.language : 0;
    resources = icon_resources(new_icon ? icon : from_stub.icon, language);
  }
  // The stub's own version information is dropped: in a packed Launcher used as the stub it came
  // from another application.
  if (has_version) resources.push_back(std::move(version_resource));
  return rebuild_resources(std::move(resources), std::move(from_stub), settings, stub_name, stub,
                           error);
}

bool set_stub_settings(const LauncherSettings& settings, const fs::path& stub_path,
                       std::vector<uint8_t>* stub, std::string* error) {
  const std::string stub_name = "stub " + text_of(stub_path) + ": ";
  StubResources from_stub;
  if (!read_stub_resources(*stub, stub_name, &from_stub, error)) return false;
  std::vector<Resource> resources;
  if (from_stub.has_icon) resources = icon_resources(from_stub.icon, from_stub.icon.language);
  if (from_stub.has_version) {
    Resource& kept = from_stub.version;
    if ((kept.id & RESOURCE_NAMED) != 0) kept.id = 1;
    if ((kept.language & RESOURCE_NAMED) != 0) kept.language = 0;
    resources.push_back(kept);
  }
  return rebuild_resources(std::move(resources), std::move(from_stub), settings, stub_name, stub,
                           error);
}
