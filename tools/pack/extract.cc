#include "pack/extract.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <map>
#include <optional>
#include <utility>

#include "bin_reader/decoder/brotli_decoder.h"
#include "pack/os.h"
#include "pack/solid_walk.h"
#include "shared/entry_name.h"
#include "shared/md5.h"
#include "shared/text.h"

namespace fs = std::filesystem;

namespace {

// A write goes to the system in pieces of this size, so that an interruption is seen soon.
constexpr size_t WRITE_PIECE = 4 << 20;

// For messages only: joins the first `count` components to `dir`, so an error about a middle
// folder names that level and not the whole entry.
std::string shown_path(const fs::path& dir, const std::vector<std::string>& components,
                       size_t count) {
  fs::path p = dir;
  for (size_t i = 0; i < count; ++i) p /= path_of(components[i]);
  return printable(text_of(p));
}

// 1572864 bytes give "1.5 MiB".
std::string mib(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", double(bytes) / (1 << 20));
  return text;
}

// What one run has made, in the order made, so that a failed run can take it all back.
struct Made {
  // Relative to the output folder, the last one being the name of the file or folder itself.
  std::vector<std::string> components;
  bool folder = false;
};

// Opens the folder `components[0, count)` below `root` (count at least 1), one level at a time
// and never through a symbolic link; with `made` set, creates the levels that are missing and
// notes them there.
bool open_below(const FileHandle& root, const fs::path& dir,
                const std::vector<std::string>& components, size_t count, std::vector<Made>* made,
                FileHandle* out, std::string* error) {
  FileHandle current;
  // Points at `root` for the first level and at `current` from then on, so each level is opened
  // relative to the one above.
  const FileHandle* at = &root;
  for (size_t i = 0; i < count; ++i) {
    const std::string& name = components[i];
    OsFailure failure;
    if (made != nullptr) {
      // Creating is tried before looking. Only a folder this run really created is noted, so one
      // that was there already is never taken back; kExists is no error here, and the open below
      // decides whether what stands there is a folder.
      if (create_child_folder(*at, name, &failure)) {
        made->push_back({{components.begin(), components.begin() + std::ptrdiff_t(i) + 1}, true});
      } else if (failure.kind != OsFailure::kExists) {
        *error =
            shown_path(dir, components, i + 1) + ": cannot create the folder: " + failure.reason;
        return false;
      }
    }
    FileHandle next;
    if (!open_child_folder(*at, name, &next, &failure)) {
      *error = shown_path(dir, components, i + 1) +
               (failure.kind == OsFailure::kNotFolder
                    ? ": is not a folder (a symbolic link is not followed)"
                    : ": " + failure.reason);
      return false;
    }
    current = std::move(next);
    at = &current;
  }
  *out = std::move(current);
  return true;
}

// Removes what the run made, newest first. Best effort: the run has failed already.
void take_back(const FileHandle& root, const fs::path& dir, const std::vector<Made>& made) {
  // Newest first, since a folder is noted before what goes into it and must be empty again by its
  // own turn.
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    const size_t depth = it->components.size() - 1;
    FileHandle parent;
    std::string ignored;
    if (depth == 0) {
      remove_child(root, it->components.back(), it->folder);
      continue;
    }
    // The null `made` means nothing is created on the way; a parent that no longer opens is
    // skipped and the rest is still tried.
    if (!open_below(root, dir, it->components, depth, nullptr, &parent, &ignored)) continue;
    remove_child(parent, it->components.back(), it->folder);
  }
}

// Opens `dir`, creating it when it is missing (*created), and checks that it is empty.
bool open_output_folder(const fs::path& dir, FileHandle* out, bool* created, std::string* error) {
  *created = false;
  const std::string shown = text_of(dir);
  FileHandle folder;
  OsFailure failure;
  bool opened = open_folder(dir, &folder, &failure);
  if (!opened && failure.kind == OsFailure::kMissing) {
    if (!create_folder(dir, &failure)) {
      *error = shown + ": cannot create the folder: " + failure.reason;
      return false;
    }
    *created = true;
    opened = open_folder(dir, &folder, &failure);
  }
  if (!opened) {
    *error = shown +
             (failure.kind == OsFailure::kNotFolder ? ": is not a folder" : ": " + failure.reason);
    // The caller gets no handle on this path and returns at once, so the new folder has to be
    // removed here.
    if (*created) remove_folder(dir);
    return false;
  }
  if (!*created) {
    bool empty = false;
    std::string reason;
    if (!folder_is_empty(folder, &empty, &reason)) {
      *error = shown + ": cannot list the folder: " + reason;
      return false;
    }
    if (!empty) {
      *error = shown +
               ": the folder is not empty (extract writes only into a missing or "
               "empty folder)";
      return false;
    }
  }
  *out = std::move(folder);
  return true;
}

// Writes `bytes` at `offset` in the file.
bool write_all(const FileHandle& file, uint64_t offset, std::span<const uint8_t> bytes,
               const InterruptNote& note, std::string* error) {
  for (size_t done = 0; done < bytes.size();) {
    if (note.noted() != 0) {
      *error = "interrupted";
      return false;
    }
    const size_t n = std::min(WRITE_PIECE, bytes.size() - done);
    if (!write_at(file, offset + done, bytes.subspan(done, n), error)) return false;
    done += n;
  }
  return true;
}

// Creates the entry's file and any folders above it, all noted in *made; *shown is its path as
// messages show it.
bool create_entry_file(const FileHandle& root, const fs::path& dir,
                       const std::vector<std::string>& components, std::vector<Made>* made,
                       ExtractTotals* totals, FileHandle* file, std::string* shown,
                       std::string* error) {
  const size_t before = made->size();
  FileHandle parent;
  const bool top = components.size() == 1;
  if (!top && !open_below(root, dir, components, components.size() - 1, made, &parent, error)) {
    return false;
  }
  totals->folders += made->size() - before;
  *shown = shown_path(dir, components, components.size());
  OsFailure failure;
  if (!create_child_file(top ? root : parent, components.back(), file, &failure)) {
    *error = *shown + ": cannot create the file: " + failure.reason;
    return false;
  }
  made->push_back({components, false});
  return true;
}

// Decodes, checks and writes one entry of the per-file kind; the file and any folders made go
// to *made.
bool extract_entry(const FileHandle& root, const fs::path& dir, const BinEntry& entry,
                   const std::vector<std::string>& components, const InterruptNote& note,
                   std::vector<Made>* made, ExtractTotals* totals, std::string* error) {
  const std::string name = printable(entry.name);
  ByteBuffer content;
  if (brotli_decode(entry.data, &content) != BrotliResult::kSuccess) {
    *error = name + ": the stream does not decode";
    return false;
  }
  const std::string problem = digest_problem(entry.md5, md5_hex(content.bytes()));
  if (!problem.empty()) {
    *error = name + ": " + problem;
    return false;
  }
  FileHandle file;
  std::string shown;
  if (!create_entry_file(root, dir, components, made, totals, &file, &shown, error)) return false;
  if (!write_all(file, 0, content.bytes(), note, error) || !close_file(&file, error)) {
    *error = shown + ": " + *error;
    return false;
  }
  totals->files += 1;
  totals->bytes += content.size;
  return true;
}

// The same for the next entry of a solid payload, `index`, from the walk over its blocks: its
// file takes each piece as it is decoded and is checked at its end. After the last entry, with
// `index` past it, decodes the rest of the last block.
bool extract_solid_entry(const FileHandle& root, const fs::path& dir, SolidWalk* walk, size_t index,
                         const std::vector<std::string>* components, const InterruptNote& note,
                         std::vector<Made>* made, ExtractTotals* totals, std::string* error) {
  const std::vector<SolidEntry>& entries = walk->payload->entries;
  FileHandle file;
  std::string shown;
  if (components != nullptr &&
      !create_entry_file(root, dir, *components, made, totals, &file, &shown, error)) {
    return false;
  }
  Md5 md5;
  uint64_t written = 0;
  SolidOut out;
  for (;;) {
    switch (solid_walk_next(walk, &out)) {
      case SolidStep::kPiece:
        if (!write_all(file, written, out.bytes, note, error)) {
          *error = shown + ": " + *error;
          return false;
        }
        md5.update(out.bytes);
        written += out.bytes.size();
        break;
      case SolidStep::kBadBlock:
        *error = printable(entries[out.entry].name) + ": " + out.problem;
        return false;
      case SolidStep::kEntryEnd: {
        const std::string name = printable(entries[index].name);
        if (!out.problem.empty()) {
          *error = name + ": " + out.problem;
          return false;
        }
        const std::string problem = digest_problem(entries[index].digest, hex_digest(md5.finish()));
        if (!problem.empty()) {
          *error = name + ": " + problem;
          return false;
        }
        if (!close_file(&file, error)) {
          *error = shown + ": " + *error;
          return false;
        }
        totals->files += 1;
        totals->bytes += written;
        return true;
      }
      case SolidStep::kEnd:
        return true;
    }
  }
}

}  // namespace

std::vector<std::string> layout_problems(std::span<const PayloadEntry> entries) {
  std::vector<std::string> problems;
  // Keys: path_key's, as Windows compares names, of each entry's file and of its folders.
  std::map<std::string, size_t> files, folders;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string name = printable(entries[i].name);
    const EntryPath path = resolve_entry_name(entries[i].name);
    if (!path.problem.empty()) {
      problems.push_back(name + ": " + path.problem);
      continue;
    }
    auto other = [&](size_t j) { return printable(entries[j].name); };
    std::string key, clash;
    for (size_t c = 0; c + 1 < path.components.size() && clash.empty(); ++c) {
      key += (c == 0 ? "" : "\\") + path_key(path.components[c]);
      if (auto at = files.find(key); at != files.end()) {
        clash = name + ": its folder " + path.components[c] + " is the file " + other(at->second);
      }
      folders.emplace(key, i);
    }
    if (!clash.empty()) {
      problems.push_back(clash);
      continue;
    }
    key += (key.empty() ? "" : "\\") + path_key(path.components.back());
    if (auto at = folders.find(key); at != folders.end()) {
      problems.push_back(name + ": is also a folder, of " + other(at->second));
      continue;
    }
    auto [at, inserted] = files.emplace(key, i);
    if (!inserted) {
      // Names that differ only where the system drops trailing dots and spaces are told so.
      const PayloadEntry& first = entries[at->second];
      std::string mine, theirs;
      const bool dots = relative_path_of(entries[i].name, &mine) &&
                        relative_path_of(first.name, &theirs) && mine == theirs &&
                        resolve_entry_name(first.name).components != path.components;
      problems.push_back(name + ": the same file as " + other(at->second) +
                         (dots ? " (Windows drops the trailing dots and spaces of names)"
                               : " (letter case aside, as Windows compares names)"));
    }
  }
  return problems;
}

bool extract_payload(const LoadedPayload& payload, const fs::path& dir, bool progress,
                     ExtractTotals* totals, std::vector<std::string>* errors) {
  const auto started = std::chrono::steady_clock::now();
  const std::vector<PayloadEntry> entries = payload_entries(payload);
  *errors = layout_problems(entries);
  if (!errors->empty()) return false;

  std::vector<std::vector<std::string>> paths;
  for (const PayloadEntry& e : entries) paths.push_back(resolve_entry_name(e.name).components);

  const InterruptNote note;
  FileHandle root;
  bool created = false;
  std::string error;
  if (!open_output_folder(dir, &root, &created, &error)) {
    errors->push_back(error);
    return false;
  }
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  double shown_at = -1;
  std::vector<Made> made;
  std::optional<SolidWalk> walk;
  if (payload.solid) walk.emplace(payload.blocks);
  bool ok = true;
  for (size_t i = 0; ok && i < entries.size(); ++i) {
    ok = payload.solid
             ? extract_solid_entry(root, dir, &*walk, i, &paths[i], note, &made, totals, &error)
             : extract_entry(root, dir, payload.per_file.entries[i], paths[i], note, &made, totals,
                             &error);
    if (ok && note.noted() != 0) {
      error = text_of(dir) + ": interrupted";
      ok = false;
    }
    if (progress && (elapsed() - shown_at >= 0.1 || i + 1 == entries.size())) {
      shown_at = elapsed();
      char line[160];
      std::snprintf(line, sizeof line, "extracting: %zu of %zu files, %s, %.1f s", totals->files,
                    entries.size(), mib(totals->bytes).c_str(), shown_at);
      show_progress(line);
    }
  }
  // The last block's stream may go on after the last entry's bytes.
  if (ok && payload.solid) {
    ok = extract_solid_entry(root, dir, &*walk, entries.size(), nullptr, note, &made, totals,
                             &error);
  }
  if (progress) show_progress("");
  totals->seconds = elapsed();
  if (ok) return true;

  totals->signal = note.noted();
  errors->push_back(error);
  take_back(root, dir, made);
  root = FileHandle();
  if (created) remove_folder(dir);
  return false;
}
