#include "bin_reader/walk/install_list.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "bin_reader/walk/aside.h"
#include "shared/text.h"

namespace {

constexpr std::string_view EXE_PREFIX = "exe ", FILE_PREFIX = "file ", WRITING_PREFIX = "writing ",
                           ASIDE_PREFIX = "aside ", END_LINE = "end", ROOT_FOLDER = ".";

std::string_view prefix_of(const InstallListEntry& f) {
  return f.writing ? WRITING_PREFIX : FILE_PREFIX;
}

// The bytes each line takes, '\n' included.
size_t exe_line_size(std::string_view exe) { return EXE_PREFIX.size() + exe.size() + 1; }
size_t file_line_size(const InstallListEntry& f) {
  return prefix_of(f).size() + HexDigest().size() + 1 + f.name.size() + 1;
}
size_t aside_line_size(std::string_view folder) {
  return ASIDE_PREFIX.size() + (folder.empty() ? ROOT_FOLDER.size() : folder.size()) + 1;
}
size_t list_size(const InstallList& list) {
  size_t size = INSTALL_LIST_HEADER.size() + 1 + exe_line_size(list.exe) + END_LINE.size() + 1;
  for (const InstallListEntry& f : list.files) size += file_line_size(f);
  for (const std::string& a : list.aside_folders) size += aside_line_size(a);
  return size;
}

// The lines of the format, written by write_install_list and payload_install_list_text alike.
void append_head(std::string_view exe, std::string* text) {
  text->append(INSTALL_LIST_HEADER).append("\n").append(EXE_PREFIX).append(exe).append("\n");
}
void append_file_line(std::string_view prefix, std::string_view digits, std::string_view name,
                      std::string* text) {
  text->append(prefix).append(digits).append(" ").append(name).append("\n");
}

bool is_hex_digest(std::string_view digits) {
  return digits.size() == HexDigest().size() &&
         std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

HexDigest digest_of(std::string_view digits) {
  HexDigest digest;
  std::copy(digits.begin(), digits.end(), digest.begin());
  return digest;
}

std::string_view digits_of(const BinEntry& entry) {
  return {reinterpret_cast<const char*>(entry.md5.data()), entry.md5.size()};
}

// A name as the list holds it: relative_path_of's own spelling (so that no name can mean
// another by "..", '/' or a trailing dot), none of the Launcher's own, and nothing a line
// cannot hold.
bool is_listed_name(std::string_view name) {
  std::string relative;
  return name.find_first_of("\r\n") == std::string_view::npos &&
         relative_path_of(name, &relative) && relative == name && !is_reserved_install_name(name);
}

// The folders of the payload's files, by key: `direct` the ones that hold a file (where the
// aside clean-up looks), `all` those and every folder above them (which the removals leave).
struct PayloadFolders {
  std::unordered_set<std::string> direct, all;
};

PayloadFolders payload_folders(const InstallList& payload) {
  PayloadFolders folders;
  for (const InstallListEntry& f : payload.files) {
    std::string_view folder = folder_of(f.name);
    folders.direct.insert(path_key(folder));
    while (!folder.empty() && folders.all.insert(path_key(folder)).second) {
      folder = folder_of(folder);
    }
  }
  return folders;
}

// The payload's list with `extra` files and `aside` folders after it, each once by key and none
// the payload's, as far as MAX_INSTALL_LIST_SIZE takes them.
InstallList extended(const InstallList& payload, const std::vector<InstallListEntry>& extra,
                     const std::vector<std::string>& aside) {
  InstallList list = payload;
  if (extra.empty() && aside.empty()) return list;  // a first start's, and most final lists
  size_t size = list_size(list);
  std::unordered_set<std::string> keys;
  if (!extra.empty()) {
    for (const InstallListEntry& f : payload.files) keys.insert(path_key(f.name));
  }
  for (const InstallListEntry& f : extra) {
    const size_t more = file_line_size(f);
    if (size + more > MAX_INSTALL_LIST_SIZE || !keys.insert(path_key(f.name)).second) continue;
    list.files.push_back(f);
    size += more;
  }
  std::unordered_set<std::string> folders = payload_folders(payload).direct;
  for (const std::string& a : aside) {
    const size_t more = aside_line_size(a);
    if (size + more > MAX_INSTALL_LIST_SIZE || !folders.insert(path_key(a)).second) continue;
    list.aside_folders.push_back(a);
    size += more;
  }
  return list;
}

size_t depth_of(std::string_view folder) {
  return size_t(std::count(folder.begin(), folder.end(), '\\'));
}

}  // namespace

std::string write_install_list(const InstallList& list) {
  std::string text;
  text.reserve(list_size(list));
  append_head(list.exe, &text);
  for (const InstallListEntry& f : list.files) {
    append_file_line(prefix_of(f), {f.digest.data(), f.digest.size()}, f.name, &text);
  }
  for (const std::string& a : list.aside_folders) {
    text.append(ASIDE_PREFIX).append(a.empty() ? ROOT_FOLDER : a).append("\n");
  }
  text.append(END_LINE).append("\n");
  return text;
}

std::string payload_install_list_text(const std::vector<BinEntry>& entries, std::string_view exe) {
  std::string text, relative;
  text.reserve(INSTALL_LIST_HEADER.size() + entries.size() * 64);
  relative_path_of(exe, &relative);
  append_head(relative, &text);
  for (const BinEntry& entry : entries) {
    relative_path_of(entry.name, &relative);
    append_file_line(FILE_PREFIX, digits_of(entry), relative, &text);
  }
  text.append(END_LINE).append("\n");
  return text;
}

bool parse_install_list(std::span<const uint8_t> bytes, InstallList* out) {
  if (bytes.size() > MAX_INSTALL_LIST_SIZE) return false;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!is_utf8(text) || text.find('\r') != std::string_view::npos || !text.ends_with('\n')) {
    return false;
  }
  size_t at = 0;
  std::string_view line;
  auto next = [&] {
    if (at == text.size()) return false;
    const size_t end = text.find('\n', at);
    line = text.substr(at, end - at);
    at = end + 1;
    return true;
  };
  InstallList list;
  if (!next() || line != INSTALL_LIST_HEADER || !next() || !line.starts_with(EXE_PREFIX)) {
    return false;
  }
  list.exe = std::string(line.substr(EXE_PREFIX.size()));
  if (!is_listed_name(list.exe)) return false;
  std::unordered_set<std::string> keys;
  bool more = next();
  for (; more && (line.starts_with(FILE_PREFIX) || line.starts_with(WRITING_PREFIX));
       more = next()) {
    const bool writing = line.starts_with(WRITING_PREFIX);
    const std::string_view rest = line.substr((writing ? WRITING_PREFIX : FILE_PREFIX).size());
    const size_t digits = HexDigest().size();
    if (rest.size() < digits + 1 || !is_hex_digest(rest.substr(0, digits)) || rest[digits] != ' ') {
      return false;
    }
    const std::string_view name = rest.substr(digits + 1);
    if (!is_listed_name(name) || !keys.insert(path_key(name)).second) return false;
    list.files.push_back({std::string(name), digest_of(rest.substr(0, digits)), writing});
  }
  keys.clear();
  for (; more && line.starts_with(ASIDE_PREFIX); more = next()) {
    std::string_view folder = line.substr(ASIDE_PREFIX.size());
    if (folder == ROOT_FOLDER) {
      folder = {};
    } else if (!is_listed_name(folder)) {
      return false;
    }
    if (!keys.insert(path_key(folder)).second) return false;
    list.aside_folders.emplace_back(folder);
  }
  if (!more || line != END_LINE || at != text.size()) return false;
  *out = std::move(list);
  return true;
}

bool install_list_kept(const std::vector<BinEntry>& entries, std::string_view exe,
                       bool has_settings_record, bool keep_old_files) {
  if (!has_settings_record || keep_old_files) return false;
  std::string relative;
  auto listable = [&](std::string_view name) {
    return name.find_first_of("\r\n") == std::string_view::npos &&
           relative_path_of(name, &relative) && !is_reserved_install_name(relative);
  };
  if (!listable(exe)) return false;
  size_t size = INSTALL_LIST_HEADER.size() + 1 + exe_line_size(relative) + END_LINE.size() + 1;
  for (const BinEntry& entry : entries) {
    if (!listable(entry.name) || !is_hex_digest(digits_of(entry))) return false;
    size += file_line_size({relative, HexDigest(), true});
  }
  return size <= MAX_INSTALL_LIST_SIZE / 2;
}

InstallListPlan plan_install_list(const std::optional<InstallList>& old,
                                  const std::vector<BinEntry>& entries, std::string_view exe) {
  InstallListPlan plan;
  InstallList& payload = plan.payload_list;
  relative_path_of(exe, &payload.exe);
  std::unordered_map<std::string, size_t> payload_keys;
  std::string relative;
  for (const BinEntry& entry : entries) {
    if (!relative_path_of(entry.name, &relative) || !is_hex_digest(digits_of(entry))) continue;
    const HexDigest digest = digest_of(digits_of(entry));
    const auto [at, inserted] = payload_keys.emplace(path_key(relative), payload.files.size());
    if (inserted) {
      payload.files.push_back({relative, digest});
    } else {
      payload.files[at->second].digest = digest;
    }
  }

  const bool ours = old.has_value() && path_key(old->exe) == path_key(payload.exe);
  // What the first write says of the payload's files: each is "writing" until the final write,
  // unless the old list names it as a file already written with this content, which the walk
  // then leaves.
  std::unordered_map<std::string, const InstallListEntry*> old_keys;
  if (ours) {
    for (const InstallListEntry& f : old->files) old_keys.emplace(path_key(f.name), &f);
  }
  InstallList first_payload = payload;
  for (InstallListEntry& f : first_payload.files) {
    const auto it = old_keys.find(path_key(f.name));
    f.writing = it == old_keys.end() || it->second->writing || it->second->digest != f.digest;
  }
  if (!ours) {
    plan.first_write = std::move(first_payload);
    plan.final_write = *plan.first_write != payload;
    return plan;
  }

  const PayloadFolders kept = payload_folders(payload);
  // The folder at or above `name` that the payload has as a file, if any.
  auto under_payload_file = [&](std::string_view name) -> std::optional<std::string_view> {
    std::optional<std::string_view> found;
    for (std::string_view folder = folder_of(name); !folder.empty(); folder = folder_of(folder)) {
      if (payload_keys.count(path_key(folder)) != 0) found = folder;
    }
    return found;
  };
  std::vector<InstallListEntry> others;
  std::unordered_set<std::string> in_the_way_seen;
  for (const InstallListEntry& f : old->files) {
    const std::string key = path_key(f.name);
    if (payload_keys.count(key) != 0) continue;
    others.push_back(f);
    const std::optional<std::string_view> blocked = under_payload_file(f.name);
    if (kept.all.count(key) == 0 && !blocked) {
      plan.stale.push_back(f);
      continue;
    }
    plan.in_the_way.push_back(f);
    if (!blocked) continue;
    for (std::string_view folder = folder_of(f.name);; folder = folder_of(folder)) {
      if (in_the_way_seen.insert(path_key(folder)).second) {
        plan.in_the_way_folders.emplace_back(folder);
      }
      if (folder.size() == blocked->size()) break;
    }
  }
  InstallList first = extended(first_payload, others, old->aside_folders);
  if (first != *old) plan.first_write = std::move(first);
  plan.final_write = standing_install_list(old, plan) != payload;

  std::unordered_set<std::string> seen;
  auto add_folders = [&](std::string_view folder) {
    if (!folder.empty() &&
        (payload_keys.count(path_key(folder)) != 0 || under_payload_file(folder))) {
      return;  // the payload's file is there now, or a folder of one
    }
    for (; !folder.empty(); folder = folder_of(folder)) {
      const std::string key = path_key(folder);
      if (kept.all.count(key) != 0 || !seen.insert(key).second) return;
      plan.stale_folders.emplace_back(folder);
    }
  };
  for (const InstallListEntry& f : plan.stale) add_folders(folder_of(f.name));
  for (const std::string& a : old->aside_folders) add_folders(a);
  auto deepest_first = [](std::vector<std::string>* folders) {
    std::stable_sort(
        folders->begin(), folders->end(),
        [](const std::string& a, const std::string& b) { return depth_of(a) > depth_of(b); });
  };
  deepest_first(&plan.stale_folders);
  deepest_first(&plan.in_the_way_folders);
  return plan;
}

const InstallList& standing_install_list(const std::optional<InstallList>& old,
                                         const InstallListPlan& plan) {
  return plan.first_write.has_value() ? *plan.first_write : *old;
}

InstallList final_install_list(const InstallListPlan& plan,
                               const std::vector<InstallListEntry>& kept,
                               const std::vector<std::string>& aside_folders) {
  return extended(plan.payload_list, kept, aside_folders);
}

std::optional<InstallList> with_aside_folder(const InstallListPlan& plan,
                                             const InstallList& standing, std::string_view folder) {
  const std::string key = path_key(folder);
  if (payload_folders(plan.payload_list).direct.count(key) != 0) return std::nullopt;
  for (const std::string& a : standing.aside_folders) {
    if (path_key(a) == key) return std::nullopt;
  }
  InstallList list = standing;
  list.aside_folders.emplace_back(folder);
  if (list_size(list) > MAX_INSTALL_LIST_SIZE) return std::nullopt;
  return list;
}
