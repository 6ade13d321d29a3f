#include "pack/diff.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>

#include "pack/os.h"
#include "pack/plan.h"
#include "shared/entry_name.h"
#include "shared/lowercase.h"
#include "shared/md5.h"
#include "shared/text.h"

namespace fs = std::filesystem;

namespace {

// The paths, relative to the compared folder with '/', of the files that entries name and of the
// folders above them.
struct Named {
  std::set<std::string> files;
  std::set<std::string> folders;
  // The files that entries found, by their paths lower-cased: where the file system ignores
  // letter case, an entry finds a file spelt otherwise, and the listing then shows that same file
  // under its own spelling, which is no extra file. Lower-cased alone, not by path_key: diff
  // matches names as docs/inspecting.md says, exactly or letter case aside.
  std::map<std::string, FileId> found;
};

// The MD5 of the regular file at `path`, read in chunks; false with the reason in *error. What is
// not a regular file is refused unread: a FIFO would block for ever.
bool file_digest(const fs::path& path, std::string* digest, std::string* error) {
  FileHandle f;
  FileState state;
  if (!open_input(path, &f, &state, error)) return false;
  Md5 md5;
  std::vector<uint8_t> chunk(1 << 20);
  for (uint64_t at = 0;;) {
    size_t n = 0;
    if (!read_at(f, at, chunk, &n, error)) return false;
    md5.update({chunk.data(), n});
    at += n;
    if (n < chunk.size()) break;
  }
  *digest = hex_digest(md5.finish());
  return true;
}

DiffLine compare_entry(const PayloadEntry& entry, const fs::path& dir, Named* named) {
  DiffLine line;
  line.name = printable(entry.name);
  const EntryPath resolved = resolve_entry_name(entry.name);
  if (!resolved.problem.empty()) {
    line.state = DiffState::kUnsafe;
    line.detail = resolved.problem;
    return line;
  }
  fs::path path = dir;
  std::string key;
  for (const std::string& c : resolved.components) {
    if (!key.empty()) named->folders.insert(key);
    path /= path_of(c);
    key += (key.empty() ? "" : "/") + c;
  }
  named->files.insert(key);

  std::string reason;
  const FileKind kind = path_kind(path, true, &reason);
  if (kind == FileKind::kMissing) {
    line.state = DiffState::kMissing;
    return line;
  }
  if (kind == FileKind::kUnknown) {
    line.state = DiffState::kUnreadable;
    line.detail = reason;
    return line;
  }
  if (kind == FileKind::kFolder) {
    line.state = DiffState::kUnreadable;
    line.detail = "a folder stands there, not a file";
    return line;
  }
  std::string found, error;
  if (!file_digest(path, &found, &error)) {
    line.state = DiffState::kUnreadable;
    line.detail = error;
    return line;
  }
  FileId id;
  if (path_identity(path, &id)) named->found[to_lower_full(key)] = id;
  const std::string stored = decode_text(entry.digest);
  if (stored != found) {
    line.state = DiffState::kDifferent;
    line.detail = "stored " + printable(stored) + ", found " + found;
  }
  return line;
}

std::string record_name(const std::string& relative) {
  std::string name = ".\\" + relative;
  std::replace(name.begin(), name.end(), '/', '\\');
  return printable(name);
}

// Whether the listed `item`, at `key`, is a file an entry found under another spelling of the same
// name. Another name for the same file (a hard link) is still an extra file.
bool found_by_entry(const Named& named, const std::string& key, const FolderItem& item) {
  const auto it = named.found.find(to_lower_full(key));
  return it != named.found.end() && it->second == item.id && item.id != FileId{};
}

// Appends the extra files of `folder` (relative path `relative`, "" at the top): its own files
// in record order, then its subfolders in the same order.
void find_extras(const fs::path& folder, const std::string& relative, const Named& named,
                 std::vector<DiffLine>* lines) {
  std::vector<FolderItem> items;
  std::string reason;
  if (!list_folder(folder, &items, &reason)) {
    lines->push_back(
        {DiffState::kUnreadable, record_name(relative), "cannot list the folder: " + reason});
    return;
  }
  std::vector<std::string> files, folders;
  for (const FolderItem& item : items) {
    const std::string name = item.name_problem.empty() ? item.name : text_of(item.path.filename());
    const std::string key = relative.empty() ? name : relative + "/" + name;
    if (!item.link && item.kind == FileKind::kFolder) {
      folders.push_back(name);
    } else if (named.files.count(key) == 0 && named.folders.count(key) == 0 &&
               !found_by_entry(named, key, item)) {
      files.push_back(name);
    }
  }
  std::sort(files.begin(), files.end(), record_order_less);
  std::sort(folders.begin(), folders.end(), record_order_less);
  for (const std::string& f : files) {
    lines->push_back(
        {DiffState::kExtra, record_name(relative.empty() ? f : relative + "/" + f), ""});
  }
  for (const std::string& f : folders) {
    find_extras(folder / path_of(f), relative.empty() ? f : relative + "/" + f, named, lines);
  }
}

}  // namespace

bool diff_folder(std::span<const PayloadEntry> entries, const fs::path& dir,
                 std::vector<DiffLine>* lines, std::string* error) {
  std::string reason;
  const FileKind kind = path_kind(dir, true, &reason);
  if (kind != FileKind::kFolder) {
    *error =
        text_of(dir) + ": " +
        (kind == FileKind::kMissing || kind == FileKind::kUnknown ? reason : "is not a folder");
    return false;
  }
  Named named;
  for (const PayloadEntry& e : entries) lines->push_back(compare_entry(e, dir, &named));
  find_extras(dir, "", named, lines);
  return true;
}

std::string diff_line_text(const DiffLine& line) {
  static constexpr const char* WORDS[] = {"ok",     "missing",    "different",
                                          "unsafe", "unreadable", "extra"};
  static_assert(std::size(WORDS) == size_t(DiffState::kCount), "one word for each state");
  std::string text = WORDS[size_t(line.state)];
  text.resize(11, ' ');
  text += line.name;
  if (!line.detail.empty()) text += ": " + line.detail;
  return text;
}
