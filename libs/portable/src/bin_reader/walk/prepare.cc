// The rules by which findings made ahead of the walk are used or thrown away.
#include "bin_reader/walk/prepare.h"

#include <algorithm>
#include <bit>
#include <unordered_map>

#include "bin_reader/walk/aside.h"
#include "shared/entry_name.h"

bool parent_finding_stands(const PreparedEntry& prepared) {
  return prepared.done && prepared.parent_exists;
}

bool digest_finding_stands(const PreparedEntry& prepared, const WrittenFiles& written) {
  if (!prepared.done || prepared.target != TargetFinding::kDigest ||
      prepared.creates_seen != written.creates) {
    return false;
  }
  return prepared.identity_known ? !written.may_hold(prepared.identity) : written.none();
}

bool digest_matches(const HexDigest& digest, const BinEntry& entry) {
  return std::ranges::equal(entry.md5, digest,
                            [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
}

bool worth_decoding_ahead(const PreparedEntry& prepared, const BinEntry& entry) {
  switch (prepared.target) {
    case TargetFinding::kMissing:
    case TargetFinding::kPrecreated:
      return true;
    case TargetFinding::kDigest:
      return !digest_matches(prepared.digest, entry);
    case TargetFinding::kNotLooked:
    case TargetFinding::kReadFailed:
      break;
  }
  return false;
}

size_t prepare_worker_count(size_t processors) {
  return processors <= 1 ? 0 : std::min(processors, MAX_PREPARE_WORKERS);
}

size_t write_thread_count(size_t processors) {
  return std::clamp(processors, size_t{1}, MAX_WRITERS);
}

namespace {

bool is_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Whether `name` reaches its file by its own spelling alone: ASCII, '\' between its names, no
// "..", and each name one that Windows holds unchanged ("." aside). A further restriction on the
// names that get a key, not another key: path_key only lower-cases such a name's letters.
bool plain_name(std::string_view name) {
  if (!is_ascii(name) || name.find('/') != std::string_view::npos ||
      name.find("..") != std::string_view::npos) {
    return false;
  }
  for (size_t start = 0; start <= name.size();) {
    size_t end = name.find('\\', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part != "." && (part.empty() || !windows_name_problem(part).empty())) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

PrecreatePlan plan_precreates(const std::vector<BinEntry>& entries) {
  PrecreatePlan plan;
  plan.precreatable.assign(entries.size(), 0);
  plan.folder_start.assign(entries.size(), 0);
  // The key of each entry's path as the system compares paths (path_key); "" for a name that is
  // never precreated.
  std::vector<std::string> keys(entries.size());
  std::unordered_map<std::string, size_t> uses;          // key -> entries with it
  std::unordered_map<std::string, size_t> folder_first;  // folder key -> its first entry
  std::unordered_set<std::string> folders;               // every folder an entry is in
  std::unordered_set<std::string> mixed_folders;  // folders with a file name that is not ASCII
  bool any_precreates = true;
  std::string relative;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& name = entries[i].name;
    // A short name stands for a long one that no rule of names can see.
    if (name.find('~') != std::string::npos) any_precreates = false;
    if (!relative_path_of(name, &relative)) continue;
    std::string key = path_key(relative);
    const std::string folder(folder_of(key));
    plan.folder_start[i] = folder_first.try_emplace(folder, i).first->second;
    // Letter case beyond ASCII is folded by the system's own table, which may make a name one
    // with another that to_lower_full keeps apart; a folder's name so too.
    const std::string_view relative_folder = folder_of(relative);
    if (!is_ascii(relative_folder)) any_precreates = false;
    if (!is_ascii(std::string_view(relative).substr(relative_folder.size()))) {
      mixed_folders.insert(folder);
    }
    for (size_t at = key.find('\\'); at != std::string::npos; at = key.find('\\', at + 1)) {
      folders.insert(key.substr(0, at));
    }
    ++uses[key];
    if (plain_name(name)) keys[i] = std::move(key);
  }
  if (!any_precreates) return plan;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& key = keys[i];
    if (key.empty() || uses[key] != 1 || folders.count(key) != 0) continue;
    plan.precreatable[i] = mixed_folders.count(std::string(folder_of(key))) == 0;
  }
  return plan;
}

size_t processors_in_mask(uint64_t mask) { return static_cast<size_t>(std::popcount(mask)); }
