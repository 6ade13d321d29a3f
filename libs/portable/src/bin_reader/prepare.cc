// The rules by which findings made ahead of the walk are used or thrown away.
#include "bin_reader/prepare.h"

#include <algorithm>
#include <bit>
#include <unordered_map>

#include "shared/entry_name.h"
#include "shared/lowercase.h"

bool parent_finding_stands(const PreparedEntry& prepared) {
  return prepared.done && prepared.parent_exists;
}

bool digest_finding_stands(const PreparedEntry& prepared, const WrittenFiles& written) {
  // The walk's create count only grows, so equality means no file was created since the claim;
  // seen 0 against 1 now rejects the digest.
  if (!prepared.done || prepared.target != TargetFinding::kDigest ||
      prepared.creates_seen != written.creates) {
    return false;
  }
  // Without an identity, any file opened for writing could be this one, so a single recorded write
  // is enough to reject the digest.
  return prepared.identity_known ? !written.may_hold(prepared.identity) : written.none();
}

bool digest_matches(const HexDigest& digest, const BinEntry& entry) {
  // Lengths must agree too, so a 31-byte stored digest never matches. The cast keeps a signed char
  // of 0xff from comparing as -1 against 255.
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
  // A count of 0 also yields no workers, and the walk then runs alone.
  return processors <= 1 ? 0 : std::min(processors, MAX_PREPARE_WORKERS);
}

size_t write_thread_count(size_t processors) {
  return std::clamp(processors, size_t{1}, MAX_WRITERS);
}

namespace {

bool is_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

PrecreatePlan plan_precreates(const std::vector<BinEntry>& entries) {
  PrecreatePlan plan;
  plan.precreatable.assign(entries.size(), 0);
  plan.folder_start.assign(entries.size(), 0);
  std::vector<std::string> keys(entries.size());         // "" for a name that is never precreated
  std::unordered_map<std::string, size_t> uses;          // key -> entries with it
  std::unordered_map<std::string, size_t> folder_first;  // folder key -> its first entry
  std::unordered_set<std::string> folders;               // every folder an entry is in
  std::unordered_set<std::string> mixed_folders;  // folders with a file name that is not ASCII
  bool any_precreates = true;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& name = entries[i].name;
    // A short name stands for a long one that no rule of names can see.
    if (name.find('~') != std::string::npos) any_precreates = false;
    const EntryPath path = resolve_entry_name(name);
    if (!path.problem.empty()) continue;
    bool plain = is_ascii(name) && name.find('/') == std::string::npos &&
                 name.find("..") == std::string::npos;
    std::string key;
    for (size_t c = 0; c < path.components.size(); ++c) {
      std::string component = path.components[c];
      const bool last = c + 1 == path.components.size();
      if (!windows_name_problem(component).empty()) plain = false;
      // Letter case beyond ASCII is folded by the system's own table, which may make a name
      // one with another that to_lower_full keeps apart; a folder's name so too.
      if (!is_ascii(component)) {
        if (!last) any_precreates = false;
        if (last) mixed_folders.insert(key);
      }
      // The system drops trailing dots and spaces.
      while (!component.empty() && (component.back() == '.' || component.back() == ' ')) {
        component.pop_back();
      }
      if (last) {
        folders.insert(key);
        plan.folder_start[i] = folder_first.try_emplace(key, i).first->second;
      }
      if (!key.empty()) key += '\\';
      key += to_lower_full(component);
    }
    for (size_t at = key.find('\\'); at != std::string::npos; at = key.find('\\', at + 1)) {
      folders.insert(key.substr(0, at));
    }
    ++uses[key];
    if (plain) keys[i] = std::move(key);
  }
  if (!any_precreates) return plan;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& key = keys[i];
    if (key.empty() || uses[key] != 1 || folders.count(key) != 0) continue;
    const size_t cut = key.rfind('\\');
    plan.precreatable[i] =
        mixed_folders.count(cut == std::string::npos ? std::string() : key.substr(0, cut)) == 0;
  }
  return plan;
}

size_t processors_in_mask(uint64_t mask) { return static_cast<size_t>(std::popcount(mask)); }
