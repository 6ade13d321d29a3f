#include "pack/diff.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <system_error>

#include "bin_reader/entry_name.h"
#include "bin_reader/md5.h"
#include "main/text.h"
#include "pack/inspect.h"
#include "pack/pack.h"

namespace fs = std::filesystem;

namespace {

// The paths, relative to the compared folder with '/', of the files that entries name and of the
// folders above them.
struct Named {
  std::set<std::string> files;
  std::set<std::string> folders;
};

// The MD5 of the file at `path`, read in chunks; false with the reason in *error.
bool file_digest(const fs::path& path, std::string* digest, std::string* error) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *error = std::strerror(errno);
    return false;
  }
  Md5 md5;
  std::vector<uint8_t> chunk(1 << 20);
  size_t n;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), f)) > 0) md5.update({chunk.data(), n});
  const bool failed = std::ferror(f) != 0;
  const int read_errno = errno;
  std::fclose(f);
  if (failed) {
    *error = std::strerror(read_errno);
    return false;
  }
  *digest = hex_digest(md5.finish());
  return true;
}

DiffLine compare_entry(const BinEntry& entry, const fs::path& dir, Named* named) {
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
    path /= c;
    key += (key.empty() ? "" : "/") + c;
  }
  named->files.insert(key);

  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec && (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)) {
    line.state = DiffState::kMissing;
    return line;
  }
  if (ec) {
    line.state = DiffState::kUnreadable;
    line.detail = ec.message();
    return line;
  }
  if (fs::is_directory(status)) {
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
  const std::string stored = decode_text(entry.md5);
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

// Appends the extra files of `folder` (relative path `relative`, "" at the top): its own files
// in record order, then its subfolders in the same order.
void find_extras(const fs::path& folder, const std::string& relative, const Named& named,
                 std::vector<DiffLine>* lines) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  std::vector<std::string> files, folders;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string key = relative.empty() ? name : relative + "/" + name;
    std::error_code kind_ec;
    const fs::file_status link = fs::symlink_status(it->path(), kind_ec);
    if (fs::is_directory(link)) {
      folders.push_back(name);
    } else if (named.files.count(key) == 0 && named.folders.count(key) == 0) {
      files.push_back(name);
    }
  }
  if (ec) {
    lines->push_back(
        {DiffState::kUnreadable, record_name(relative), "cannot list the folder: " + ec.message()});
    return;
  }
  std::sort(files.begin(), files.end(), record_order_less);
  std::sort(folders.begin(), folders.end(), record_order_less);
  for (const std::string& f : files) {
    lines->push_back(
        {DiffState::kExtra, record_name(relative.empty() ? f : relative + "/" + f), ""});
  }
  for (const std::string& f : folders) {
    find_extras(folder / f, relative.empty() ? f : relative + "/" + f, named, lines);
  }
}

}  // namespace

bool diff_folder(const BinReader& reader, const fs::path& dir, std::vector<DiffLine>* lines,
                 std::string* error) {
  std::error_code ec;
  const fs::file_status status = fs::status(dir, ec);
  if (ec || !fs::is_directory(status)) {
    *error = dir.string() + ": " + (ec ? ec.message() : "is not a folder");
    return false;
  }
  Named named;
  for (const BinEntry& e : reader.entries) lines->push_back(compare_entry(e, dir, &named));
  find_extras(dir, "", named, lines);
  return true;
}

std::string diff_line_text(const DiffLine& line) {
  static constexpr const char* WORDS[] = {"ok",     "missing",    "different",
                                          "unsafe", "unreadable", "extra"};
  std::string text = WORDS[size_t(line.state)];
  text.resize(11, ' ');
  text += line.name;
  if (!line.detail.empty()) text += ": " + line.detail;
  return text;
}
