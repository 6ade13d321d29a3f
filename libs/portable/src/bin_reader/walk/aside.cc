#include "bin_reader/walk/aside.h"

#include <charconv>

bool is_aside_name(std::string_view file_name) {
  const size_t at = file_name.rfind(ASIDE_MARKER);
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view digits = file_name.substr(at + ASIDE_MARKER.size());
  if (digits.empty() || digits.size() > 3 || digits[0] == '0') return false;
  unsigned counter = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), counter);
  return error == std::errc() && end == digits.data() + digits.size() && counter >= 1 &&
         counter <= MAX_ASIDE_COUNTER;
}

std::string aside_name(std::string_view relative, unsigned counter) {
  std::string out(relative);
  out += ASIDE_MARKER;
  out += std::to_string(counter);
  return out;
}

std::string_view folder_of(std::string_view relative) {
  const size_t slash = relative.rfind('\\');
  return slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
}

namespace {

std::string_view name_of(std::string_view relative) {
  const size_t slash = relative.rfind('\\');
  return slash == std::string_view::npos ? relative : relative.substr(slash + 1);
}

std::string joined(std::string_view folder, std::string_view file_name) {
  std::string out(folder);
  if (!out.empty()) out += '\\';
  out += file_name;
  return out;
}

}  // namespace

AsidePlan plan_aside(const std::vector<BinEntry>& entries) {
  AsidePlan plan;
  std::unordered_set<std::string> folder_keys;
  std::string relative;
  // The entries of one folder come one after another: the folder is folded once for them.
  std::string last_folder;
  bool any = false;
  for (const BinEntry& entry : entries) {
    if (!relative_path_of(entry.name, &relative)) continue;
    const std::string key = path_key(relative);
    if (is_aside_name(name_of(key))) plan.reserved.insert(key);
    const std::string_view folder = folder_of(relative);
    if (any && folder == last_folder) continue;
    any = true;
    last_folder = folder;
    if (folder_keys.insert(path_key(folder)).second) plan.folders.emplace_back(folder);
  }
  return plan;
}

bool aside_name_free(const AsidePlan& plan, std::string_view relative_aside) {
  return plan.reserved.count(path_key(relative_aside)) == 0;
}

bool is_stale_aside(const AsidePlan& plan, std::string_view folder, std::string_view file_name) {
  return is_aside_name(file_name) && aside_name_free(plan, joined(folder, file_name));
}
