#include "shared/entry_name.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

#include "shared/lowercase.h"
#include "shared/path.h"
#include "shared/text.h"

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool only_dots_and_spaces(std::string_view component) {
  return component.find_first_not_of(". ") == std::string_view::npos;
}

// The system drops a name's trailing dots and spaces on the way to the file: "x.txt. " is x.txt.
std::string_view as_kept(std::string_view name) {
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  return name;
}

EntryPath refused(std::string problem) {
  EntryPath path;
  path.problem = std::move(problem);
  return path;
}

}  // namespace

std::string reserved_device_name(std::string_view component) {
  // The part before the first dot, trailing spaces dropped, is what the system tests: "CON .txt"
  // is the console too.
  std::string_view base = component.substr(0, component.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string upper;
  for (char c : base) upper += ascii_upper(c);
  // COM and LPT take a digit 0-9 or a superscript one, two or three (U+00B9, U+00B2, U+00B3).
  const std::string_view rest = std::string_view(upper).substr(upper.size() < 3 ? 0 : 3);
  const bool numbered = (upper.starts_with("COM") || upper.starts_with("LPT")) &&
                        ((rest.size() == 1 && rest[0] >= '0' && rest[0] <= '9') ||
                         rest == "\xc2\xb9" || rest == "\xc2\xb2" || rest == "\xc2\xb3");
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" ||
      upper == "CONOUT$" || numbered) {
    return upper;
  }
  return "";
}

EntryPath resolve_entry_name(std::string_view name) {
  if (name.empty()) return refused("the name is empty");
  if (name.find('\0') != std::string_view::npos) {
    return refused("the name holds a NUL character, where the system ends the path");
  }
  // The same prefixes that make join_path drop or cut the folder it joins onto.
  if (name.size() >= 2 && is_separator(name[0]) && is_separator(name[1])) {
    const bool device =
        name.size() >= 4 && (name[2] == '?' || name[2] == '.') && is_separator(name[3]);
    return refused(device ? "the name starts with a device prefix, which leaves the folder"
                          : "the name starts with a UNC prefix, which leaves the folder");
  }
  if (starts_with_drive(name)) {
    return refused("the name starts with the drive " + std::string(name.substr(0, 2)) +
                   ", which leaves the folder");
  }
  if (is_separator(name[0])) {
    return refused("the name starts with a separator, so it is rooted outside the folder");
  }
  if (is_separator(name.back())) return refused("the name ends in a separator: it names a folder");

  EntryPath path;
  std::string_view last;
  size_t at = 0;
  while (at <= name.size()) {
    size_t end = at;
    while (end < name.size() && !is_separator(name[end])) ++end;
    const std::string_view part = name.substr(at, end - at);
    at = end + 1;
    last = part;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (path.components.empty()) return refused("'..' climbs above the folder");
      path.components.pop_back();
      continue;
    }
    if (only_dots_and_spaces(part)) {
      return refused("the component '" + std::string(part) +
                     "' is only dots and spaces, which the system may read as '.' or '..'");
    }
    if (const std::string device = reserved_device_name(part); !device.empty()) {
      return refused("the component '" + std::string(part) + "' is the device name " + device +
                     ", which Windows reserves: the system may open the device instead of a file");
    }
    path.components.emplace_back(part);
  }
  if (last == "." || last == ".." || path.components.empty()) {
    return refused("the name names a folder, not a file");
  }
  return path;
}

bool relative_path_of(std::string_view name, std::string* relative) {
  const EntryPath path = resolve_entry_name(name);
  if (!path.problem.empty()) return false;
  relative->clear();
  for (const std::string& component : path.components) {
    if (!relative->empty()) *relative += '\\';
    *relative += as_kept(component);
  }
  return true;
}

std::string path_key(std::string_view path) {
  std::string kept;
  kept.reserve(path.size());
  for (size_t at = 0; at <= path.size();) {
    const size_t end = std::min(path.find_first_of("\\/", at), path.size());
    if (at != 0) kept += '\\';
    kept += as_kept(path.substr(at, end - at));
    at = end + 1;
  }
  return to_lower_full(kept);
}

bool is_reserved_install_name(std::string_view relative) {
  const std::string key = path_key(relative);
  for (std::string_view name : {INSTALL_LIST_NAME, INSTALL_LIST_TEMP_NAME}) {
    if (key.starts_with(name) && (key.size() == name.size() || key[name.size()] == '\\')) {
      return true;
    }
  }
  return false;
}

std::string windows_name_problem(std::string_view name) {
  for (char c : name) {
    if (uint8_t(c) < 0x20) {
      return "the name holds a control character, which Windows does not allow";
    }
    if (std::strchr("<>:\"/\\|?*", c) != nullptr) {
      return std::string("the name holds '") + c + "', which Windows does not allow in names";
    }
  }
  if (!name.empty() && (name.back() == '.' || name.back() == ' ')) {
    return std::string("the name ends in a ") + (name.back() == '.' ? "dot" : "space") +
           ", which Windows drops";
  }
  if (const std::string device = reserved_device_name(name); !device.empty()) {
    return "the name is the device name " + device + ", which Windows reserves";
  }
  return "";
}

std::string install_folder_problem(std::string_view folder) {
  if (folder.empty()) return "the name is empty";
  if (!is_utf8(folder)) return "the name is not UTF-8 text";
  if (starts_with_drive(folder)) {
    return "it starts with the drive " + std::string(folder.substr(0, 2)) +
           ": it must be a folder inside the local application-data folder";
  }
  if (folder.front() == '\\') return "it starts with a separator";
  if (folder.back() == '\\') return "it ends in a separator";
  std::vector<std::string_view> parts;
  for (size_t at = 0; at <= folder.size();) {
    const size_t end = std::min(folder.find('\\', at), folder.size());
    parts.push_back(folder.substr(at, end - at));
    at = end + 1;
  }
  for (std::string_view part : parts) {
    if (part.empty()) return "it holds two separators in a row";
  }
  if (parts.size() > 2)
    return "it holds more than two names; at most two, as in 'Example Co\\Tool'";
  for (std::string_view part : parts) {
    const std::string quoted = "'" + std::string(part) + "'";
    if (part == "." || part == "..") {
      return quoted + " is not a folder name: it would name the folder above or itself";
    }
    const size_t units = utf8_to_utf16(part).size();
    if (units > INSTALL_FOLDER_MAX_UNITS) {
      return quoted + " is " + std::to_string(units) + " UTF-16 units long; at most " +
             std::to_string(INSTALL_FOLDER_MAX_UNITS);
    }
    if (const std::string problem = windows_name_problem(part); !problem.empty()) {
      return quoted + ": " + problem;
    }
  }
  return "";
}
