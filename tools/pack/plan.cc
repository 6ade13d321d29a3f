#include "pack/plan.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>

#include "bin_reader/payload/payload_format.h"
#include "pack/os.h"
#include "pack/pe.h"
#include "shared/entry_name.h"
#include "shared/lowercase.h"
#include "shared/text.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t MAX_FIELD = PAYLOAD_MAX_LENGTH;

struct Walk {
  std::vector<PackEntry> entries;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  std::vector<std::pair<FileId, fs::path>> open_folders;  // those being walked, outermost first
  bool has_output = false;  // the output exists: it is never packed into itself
  FileId output;
};

// A child of a folder that goes into the plan, for the case-collision test.
struct Child {
  std::string name;
  fs::path path;
  FileId id;
  uint64_t size = 0;
};

// The open folder that `id` is, or null.
const fs::path* open_folder_of(const Walk& walk, const FileId& id) {
  for (const auto& [open, path] : walk.open_folders) {
    if (open == id) return &path;
  }
  return nullptr;
}

// Appends the entries under `folder` (record name prefix `prefix`, e.g. ".\data"); returns how
// many files its tree holds.
size_t walk_folder(const fs::path& folder, const std::string& prefix, Walk& walk) {
  std::vector<FolderItem> items;
  std::string reason;
  if (!list_folder(folder, &items, &reason)) {
    walk.errors.push_back(text_of(folder) + ": cannot list the folder: " + reason);
    return 0;
  }
  std::vector<Child> files, folders;
  for (const FolderItem& item : items) {
    const std::string shown = text_of(item.path);
    if (!item.name_problem.empty()) {
      walk.errors.push_back(shown + ": " + item.name_problem);
      continue;
    }
    const std::string problem = windows_name_problem(item.name);
    if (!problem.empty()) {
      walk.errors.push_back(shown + ": " + problem);
      continue;
    }
    // Names the Launcher writes its own file under in the install folder, a folder of such a
    // name included: whatever the payload put there would stand in the list's way.
    if (is_reserved_install_name(prefix == "." ? item.name : prefix.substr(2) + "\\" + item.name)) {
      walk.errors.push_back(shown + ": the name is one the Launcher keeps for its install list (" +
                            std::string(INSTALL_LIST_NAME) + " and " +
                            std::string(INSTALL_LIST_TEMP_NAME) + ", letter case aside)");
      continue;
    }
    if (item.kind == FileKind::kUnknown) {
      walk.errors.push_back(shown + ": " + item.problem);
    } else if (item.kind == FileKind::kRegular) {
      if (walk.has_output && item.id == walk.output) {
        walk.warnings.push_back(shown + ": left out: it is the output being written");
        continue;
      }
      files.push_back({item.name, item.path, item.id, item.size});
    } else if (item.kind == FileKind::kFolder) {
      folders.push_back({item.name, item.path, item.id, 0});
    } else {
      walk.errors.push_back(shown + ": not a regular file or folder");
    }
  }
  auto order = [](const Child& a, const Child& b) { return record_order_less(a.name, b.name); };
  std::sort(files.begin(), files.end(), order);
  std::sort(folders.begin(), folders.end(), order);

  std::vector<Child> packed;  // what extraction will create in this folder
  for (const Child& f : files) {
    const std::string shown = text_of(f.path);
    if (f.size > MAX_FIELD) {
      walk.errors.push_back(shown + ": the file is " + std::to_string(f.size) +
                            " bytes; the format holds at most " + std::to_string(MAX_FIELD));
      continue;
    }
    FileHandle probe;
    FileState state;
    if (!open_input(f.path, &probe, &state, &reason)) {
      walk.errors.push_back(shown + ": cannot read: " + reason);
      continue;
    }
    const std::string name = prefix + "\\" + f.name;
    if (name.size() > MAX_FIELD) {
      walk.errors.push_back(shown + ": the name is longer than the format allows");
      continue;
    }
    walk.entries.push_back({f.path, name, f.size});
    packed.push_back(f);
  }
  size_t tree_files = packed.size();
  for (const Child& sub : folders) {
    if (const fs::path* open = open_folder_of(walk, sub.id); open != nullptr) {
      walk.errors.push_back(text_of(sub.path) + ": symbolic link loop (leads back to " +
                            text_of(*open) + ")");
      continue;
    }
    walk.open_folders.emplace_back(sub.id, sub.path);
    // A tree without files is left out as a whole, with one warning for its top.
    std::vector<std::string> outer_warnings;
    outer_warnings.swap(walk.warnings);
    const size_t sub_files = walk_folder(sub.path, prefix + "\\" + sub.name, walk);
    walk.open_folders.pop_back();
    if (sub_files == 0) {
      walk.warnings.clear();
      walk.warnings.push_back(text_of(sub.path) +
                              ": empty folder left out (the payload holds folders only as the "
                              "parents of files)");
    }
    outer_warnings.insert(outer_warnings.end(), walk.warnings.begin(), walk.warnings.end());
    walk.warnings.swap(outer_warnings);
    if (sub_files != 0) packed.push_back(sub);
    tree_files += sub_files;
  }

  // Two names with one path_key would become one file. A trailing dot or space was refused above
  // (windows_name_problem), so here they can differ only in letter case.
  std::map<std::string, const Child*> folded;
  for (const Child& c : packed) {
    auto [at, inserted] = folded.emplace(path_key(c.name), &c);
    if (!inserted) {
      walk.errors.push_back(text_of(at->second->path) + " and " + text_of(c.path) +
                            ": the names differ only in letter case, which Windows ignores");
    }
  }
  return tree_files;
}

}  // namespace

bool record_order_less(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const auto x = uint8_t(ascii_upper(a[i])), y = uint8_t(ascii_upper(b[i]));
    if (x != y) return x < y;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

std::string windows_program_problem(const fs::path& path, uint16_t* subsystem) {
  // Mapped, not read: a large main executable costs only the pages of its headers.
  MappedFile file;
  std::string error;
  if (!map_file(path, &file, &error)) return error;
  const std::span<const uint8_t> f = file.bytes();
  if (f.empty()) return "it is empty";
  if (f.size() < 2 || f[0] != 'M' || f[1] != 'Z') return "no MZ header";
  if (!looks_like_pe(f)) return "no PE header";
  PeImage image;
  if (!read_pe_image(f, &image, &error)) return "its headers are damaged: " + error;
  char text[64];
  if (image.machine != PE_MACHINE_AMD64 || image.optional_magic != PE_OPTIONAL_MAGIC_PE32_PLUS) {
    std::snprintf(text, sizeof text, "machine 0x%x, optional header 0x%x", image.machine,
                  image.optional_magic);
    return text;
  }
  if ((image.characteristics & PE_FILE_DLL) != 0) return "a DLL";
  if ((image.characteristics & PE_FILE_EXECUTABLE_IMAGE) == 0) return "not marked executable";
  *subsystem = image.subsystem;
  return "";
}

bool record_name_of(std::string_view relative, std::string* name, std::string* error) {
  if (relative.empty()) {
    *error = "is empty";
    return false;
  }
  if (relative.front() == '/' || relative.front() == '\\' ||
      (relative.size() >= 2 && relative[1] == ':')) {
    *error = "is not a path relative to the input folder";
    return false;
  }
  std::vector<std::string_view> parts;
  size_t at = 0;
  while (at <= relative.size()) {
    size_t end = relative.find_first_of("/\\", at);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view part = relative.substr(at, end - at);
    if (part == "..") {
      if (parts.empty()) {
        *error = "is outside the input folder";
        return false;
      }
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  if (parts.empty()) {
    *error = "names the input folder itself, not a file in it";
    return false;
  }
  *name = ".";
  for (std::string_view part : parts) {
    *name += '\\';
    *name += part;
  }
  return true;
}

bool plan_pack(const fs::path& dir, std::string_view exe, const fs::path& output, PackPlan* plan,
               std::vector<std::string>* errors) {
  std::string reason;
  const FileKind kind = path_kind(dir, true, &reason);
  FileId dir_id;
  if (kind != FileKind::kFolder || !path_identity(dir, &dir_id)) {
    errors->push_back(
        text_of(dir) + ": " +
        (kind == FileKind::kMissing || kind == FileKind::kUnknown ? reason : "not a folder"));
    return false;
  }
  Walk walk;
  walk.open_folders.emplace_back(dir_id, dir);
  walk.has_output =
      path_kind(output, true, &reason) == FileKind::kRegular && path_identity(output, &walk.output);
  const size_t files = walk_folder(dir, ".", walk);
  if (files == 0 && walk.errors.empty()) {
    walk.errors.push_back(text_of(dir) + ": the folder holds no files to pack");
  }

  std::string exe_name;
  if (exe.empty()) {
    std::vector<std::string> choices;
    for (const PackEntry& e : walk.entries) {
      const std::string_view rest = std::string_view(e.name).substr(2);
      std::string lower(rest);
      for (char& c : lower) c = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
      if (rest.find('\\') == std::string_view::npos && lower.ends_with(".exe")) {
        choices.push_back(e.name);
      }
    }
    if (choices.size() == 1) {
      exe_name = choices[0];
    } else if (choices.empty()) {
      walk.errors.push_back(text_of(dir) +
                            ": no .exe at the top level to start; name the main executable "
                            "with --exe REL");
    } else {
      std::string list;
      for (const std::string& c : choices) list += (list.empty() ? "" : ", ") + c.substr(2);
      walk.errors.push_back(text_of(dir) + ": " + std::to_string(choices.size()) +
                            " .exe files at the top level (" + list +
                            "); choose the main executable with --exe REL");
    }
  } else {
    std::string why;
    const std::string shown = "--exe " + std::string(exe);
    if (!record_name_of(exe, &exe_name, &why)) {
      walk.errors.push_back(shown + ": " + why);
    } else {
      const auto found = std::find_if(walk.entries.begin(), walk.entries.end(),
                                      [&](const PackEntry& e) { return e.name == exe_name; });
      if (found == walk.entries.end()) {
        fs::path on_disk = dir;
        for (size_t at = 2; at < exe_name.size();) {
          size_t end = exe_name.find('\\', at);
          if (end == std::string::npos) end = exe_name.size();
          on_disk /= path_of(exe_name.substr(at, end - at));
          at = end + 1;
        }
        std::string hint;
        // Letter case alone, not path_key: the hint corrects case, not a trailing dot or space.
        for (const PackEntry& e : walk.entries) {
          if (is_utf8(exe_name) && to_lower_full(e.name) == to_lower_full(exe_name)) {
            hint = " (did you mean " + e.name + "?)";
          }
        }
        // A file system that ignores letter case finds the packed file under the other name: the
        // name given is still not the one the payload records.
        const FileKind found_kind = path_kind(on_disk, true, &reason);
        const std::string on_disk_text = text_of(on_disk);
        if (found_kind == FileKind::kMissing || found_kind == FileKind::kUnknown || !hint.empty()) {
          walk.errors.push_back(shown + ": " + on_disk_text + " not found" + hint);
        } else if (found_kind != FileKind::kRegular) {
          walk.errors.push_back(shown + ": " + on_disk_text + " is not a regular file");
        } else if (walk.errors.empty()) {
          walk.errors.push_back(shown + ": " + on_disk_text + " is not among the packed files");
        }
      }
    }
  }
  if (!walk.errors.empty()) {
    errors->insert(errors->end(), walk.errors.begin(), walk.errors.end());
    return false;
  }
  for (const PackEntry& e : walk.entries) {
    if (e.name != exe_name) continue;
    const std::string problem = windows_program_problem(e.path, &plan->exe_subsystem);
    if (!problem.empty()) {
      plan->exe_problem = text_of(e.path) +
                          ": the main executable is not a Windows x86-64 program (" + problem + ")";
    }
  }
  plan->entries = std::move(walk.entries);
  plan->exe_name = exe_name;
  plan->warnings = std::move(walk.warnings);
  return true;
}

bool default_install_folder(std::string_view exe_name, std::string* folder, std::string* error) {
  std::string_view file = exe_name.substr(exe_name.find_last_of('\\') + 1);
  if (const size_t dot = file.rfind('.'); dot != std::string_view::npos) file = file.substr(0, dot);
  *folder = std::string(file);
  if (const std::string problem = install_folder_problem(*folder); !problem.empty()) {
    *error = "the main executable " + std::string(exe_name) + " gives the install folder '" +
             *folder + "', which cannot be one (" + problem +
             "); choose the folder with --install-folder NAME";
    return false;
  }
  return true;
}

bool parse_install_folder(std::string_view given, std::string* folder, std::string* error) {
  std::string stored(given);
  std::replace(stored.begin(), stored.end(), '/', '\\');
  if (const std::string problem = install_folder_problem(stored); !problem.empty()) {
    *error = "--install-folder " + std::string(given) + ": " + problem;
    return false;
  }
  *folder = std::move(stored);
  return true;
}
