#include "pack/pack.h"

#include <brotli/encode.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "bin_reader/bin_reader.h"
#include "bin_reader/entry_name.h"
#include "bin_reader/launcher_settings.h"
#include "bin_reader/md5.h"
#include "main/lowercase.h"
#include "main/text.h"
#include "pack/icon.h"
#include "pack/le_bytes.h"
#include "pack/os.h"
#include "pack/output_file.h"
#include "pack/pieces.h"
#include "pack/resources.h"
#include "threads/job_board.h"
#include "threads/std_sync.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t MAX_FIELD = PAYLOAD_MAX_LENGTH;
constexpr size_t READ_SIZE = 1 << 20;
// Finished streams may wait for their turn up to this many bytes: enough that one slow large
// file does not stall the others, bounded however large the folder is.
constexpr uint64_t HELD_STREAM_BUDGET = 128 << 20;

bool is_utf8(std::string_view s) {
  return decode_text({reinterpret_cast<const uint8_t*>(s.data()), s.size()}) == s;
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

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

  // Windows folds letter case: two such names would become one file.
  std::map<std::string, const Child*> folded;
  for (const Child& c : packed) {
    auto [at, inserted] = folded.emplace(to_lower_full(c.name), &c);
    if (!inserted) {
      walk.errors.push_back(text_of(at->second->path) + " and " + text_of(c.path) +
                            ": the names differ only in letter case, which Windows ignores");
    }
  }
  return tree_files;
}

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// One job's share of the work: a whole file, or one piece of a file that is cut.
struct Job {
  size_t entry = 0;
  size_t piece = 0;   // its index among the file's pieces
  size_t pieces = 1;  // how many pieces the file is cut into
  Piece range;
};

// What a job gives the writer.
struct Compressed {
  std::vector<uint8_t> stream;
  std::string md5;  // the file's digest, from the job of its last piece
  uint64_t size_in = 0;
  std::string error;
  bool changed = false;  // the file changed while this job read it
  FileState state;
};

// The work that the workers and the writer share, under one lock: which jobs have started, each
// cut file's digest as it goes from piece to piece, and the finished parts waiting for the writer.
using Board = JobBoard<StdSync, Job, Compressed>;

// Brotli's encoder allocates and frees its hash tables, ring buffer and command arrays for every
// file. Where the allocator maps and unmaps such blocks each time (glibc above its mmap threshold,
// the sanitizers' allocator always), that costs more than compressing a small file. Each worker
// keeps the blocks its encoders free, by size class, and hands them out again; only small blocks
// and a few MiB in all, so that large files do not hold memory for nothing. The allocator only
// places memory, so the streams are the same byte for byte.
struct EncoderPool {
  static constexpr size_t HEADER = 16;  // keeps the class and Brotli's 16-byte alignment
  static constexpr size_t CLASSES = 8 * 64;
  static constexpr size_t MAX_CACHED_BLOCK = 2 << 20;
  static constexpr size_t MAX_CACHED = 8 << 20;
  std::vector<void*> free_blocks[CLASSES];
  size_t cached = 0;  // bytes in free_blocks

  EncoderPool() = default;
  EncoderPool(const EncoderPool&) = delete;
  EncoderPool& operator=(const EncoderPool&) = delete;
  ~EncoderPool() {
    for (std::vector<void*>& blocks : free_blocks) {
      for (void* b : blocks) std::free(b);
    }
  }
};

// Classes of eight steps per power of two, (8 + j) << k bytes for class 8k + j: a block is at
// most an eighth larger than asked for.
size_t class_size(size_t c) { return size_t(8 + (c & 7)) << (c >> 3); }

size_t class_of(size_t n) {
  size_t k = 0;
  while ((size_t(16) << k) <= n) ++k;  // now n < 16 << k
  size_t c = 8 * k;
  while (class_size(c) < n) ++c;
  return c;
}

void* pool_alloc(void* opaque, size_t size) {
  auto* pool = static_cast<EncoderPool*>(opaque);
  if (size > SIZE_MAX / 4) stop_out_of_memory("the compressor's allocation failed");
  const size_t c = class_of(size + EncoderPool::HEADER);
  void* block;
  if (!pool->free_blocks[c].empty()) {
    block = pool->free_blocks[c].back();
    pool->free_blocks[c].pop_back();
    pool->cached -= class_size(c);
  } else {
    block = std::malloc(class_size(c));
    if (block == nullptr) stop_out_of_memory("the compressor's allocation failed");
  }
  *static_cast<size_t*>(block) = c;
  return static_cast<uint8_t*>(block) + EncoderPool::HEADER;
}

void pool_free(void* opaque, void* address) {
  if (address == nullptr) return;
  auto* pool = static_cast<EncoderPool*>(opaque);
  void* block = static_cast<uint8_t*>(address) - EncoderPool::HEADER;
  const size_t c = *static_cast<size_t*>(block);
  const size_t size = class_size(c);
  if (size > EncoderPool::MAX_CACHED_BLOCK || pool->cached + size > EncoderPool::MAX_CACHED) {
    std::free(block);
    return;
  }
  pool->free_blocks[c].push_back(block);
  pool->cached += size;
}

UniqueEncoder new_encoder(EncoderPool* pool) {
  UniqueEncoder encoder(BrotliEncoderCreateInstance(pool_alloc, pool_free, pool));
  if (encoder == nullptr) stop_out_of_memory("the compressor could not be created");
  return encoder;
}

// A file that is not cut: read and compressed a piece of READ_SIZE at a time.
void compress_file(const PackEntry& entry, const PackSettings& settings, EncoderPool* pool,
                   Compressed* out) {
  const std::string shown = text_of(entry.path);
  FileHandle f;
  FileState before;
  std::string reason;
  if (!open_input(entry.path, &f, &before, &reason)) {
    out->error = shown + ": cannot read: " + reason;
    return;
  }
  const UniqueEncoder encoder = new_encoder(pool);
  if (!start_piece(encoder.get(), settings.quality, settings.window, 0, entry.size)) {
    out->error = shown + ": the compressor refused its settings";
    return;
  }
  std::vector<uint8_t> buffer(std::min<uint64_t>(READ_SIZE, entry.size + 1));
  Md5 md5;
  for (bool at_end = false; !at_end;) {
    size_t n = 0;
    if (!read_at(f, out->size_in, buffer, &n, &reason)) {
      out->error = shown + ": cannot read: " + reason;
      break;
    }
    at_end = n < buffer.size();
    md5.update(std::span(buffer.data(), n));
    out->size_in += n;
    if (out->size_in > MAX_FIELD) {
      out->error = shown + ": the file grew past the format's limit of " +
                   std::to_string(MAX_FIELD) + " bytes";
      break;
    }
    if (!encode_into(encoder.get(), std::span(buffer.data(), n),
                     at_end ? PieceEnd::kFinish : PieceEnd::kMore, &out->stream)) {
      out->error = shown + ": the compressor failed";
      break;
    }
  }
  if (!out->error.empty()) {
    out->stream = {};
    return;
  }
  out->changed =
      out->size_in != entry.size || !file_state(f, &out->state) || !(before == out->state);
  out->md5 = hex_digest(md5.finish());
}

// One piece of a file that is cut: read whole, fed to the file's digest in its turn, then
// compressed by an encoder told where the piece lies in the stream.
void compress_piece(const PackEntry& entry, const Job& job, const PackSettings& settings,
                    EncoderPool* pool, Board* board, Compressed* out) {
  const std::string shown = text_of(entry.path);
  std::vector<uint8_t> data;
  FileHandle f;
  FileState before;
  std::string reason;
  if (!open_input(entry.path, &f, &before, &reason)) {
    out->error = shown + ": cannot read: " + reason;
  } else {
    data.resize(job.range.size);
    size_t n = 0;
    if (!read_at(f, job.range.offset, data, &n, &reason)) {
      out->error = shown + ": cannot read: " + reason;
    } else if (n != data.size()) {
      // The pieces after this one are told offsets that a shorter file would not have.
      out->error = shown + ": the file became shorter while it was packed";
    }
    out->size_in = data.size();
    out->changed =
        !file_state(f, &out->state) || !(before == out->state) || before.size != entry.size;
  }
  // Every piece hands the digest on, a failed one too, so that the pieces after it never wait
  // for ever.
  Md5 md5 = board->digest_turn(job);
  md5.update(data);
  const bool last = job.piece + 1 == job.pieces;
  if (last) out->md5 = hex_digest(md5.finish());
  board->pass_digest(job, md5);
  if (!out->error.empty()) return;
  const UniqueEncoder encoder = new_encoder(pool);
  if (!start_piece(encoder.get(), settings.quality, settings.window, job.range.offset,
                   job.range.size) ||
      !encode_into(encoder.get(), data, last ? PieceEnd::kFinish : PieceEnd::kFlush,
                   &out->stream)) {
    out->error = shown + ": the compressor failed";
    out->stream = {};
  }
}

std::string mib(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", double(bytes) / (1 << 20));
  return text;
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

std::string windows_program_problem(const fs::path& path) {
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
    const std::string problem = windows_program_problem(e.path);
    if (!problem.empty()) {
      walk.warnings.push_back(text_of(e.path) +
                              ": the main executable is not a Windows x86-64 program (" + problem +
                              "); the Launcher will fail to start it");
    }
  }
  plan->entries = std::move(walk.entries);
  plan->exe_name = exe_name;
  plan->warnings = std::move(walk.warnings);
  return true;
}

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

// Rewrites *stub with `resources` (the icon's and the version's), the stub's manifest and the
// settings' record as its whole resource section. Whatever else the stub carried, a settings
// record of an earlier pack included, is dropped.
bool rebuild_resources(std::vector<Resource> resources, StubResources stub_resources,
                       const LauncherSettings& settings, const std::string& stub_name,
                       std::vector<uint8_t>* stub, std::string* error) {
  if (stub_resources.has_manifest) {
    Resource& manifest = stub_resources.manifest;
    manifest.id = (manifest.id & RESOURCE_NAMED) != 0 ? 1 : manifest.id;
    resources.push_back(std::move(manifest));
  }
  resources.push_back(
      {LAUNCHER_SETTINGS_TYPE, LAUNCHER_SETTINGS_ID, 0, write_launcher_settings(settings)});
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

bool write_packed(const PackPlan& plan, std::span<const uint8_t> stub,
                  const PayloadPlacement& placement, const fs::path& output,
                  const PackSettings& settings, PackTotals* totals, std::string* error) {
  const auto started = std::chrono::steady_clock::now();
  OutputFile out;
  if (!out.open(output, error)) return false;
  // The checksum covers every byte: summed as the bytes go out, the headers' at the end.
  PeChecksum checksum;
  auto emit = [&](std::span<const uint8_t> bytes) {
    checksum.add(out.size, bytes);
    return out.write(bytes, error);
  };
  // The headers depend on the block's length: written now as a placeholder, set at the end.
  if (!out.write(placement.headers(stub, 1), error) ||
      !emit(stub.subspan(placement.headers_size, placement.keep_size - placement.headers_size)) ||
      !out.write_zeros(placement.raw_offset - placement.keep_size, error)) {
    return false;
  }

  const size_t count = plan.entries.size();
  std::vector<Job> jobs;
  for (size_t i = 0; i < count; ++i) {
    const std::vector<Piece> pieces = cut_into_pieces(plan.entries[i].size, settings.chunk_size);
    for (size_t k = 0; k < pieces.size(); ++k) jobs.push_back({i, k, pieces.size(), pieces[k]});
  }
  // The largest work first, so that no long job is left to run alone at the end. A file's pieces
  // have one weight, so they stay together and in order, as its digest takes them.
  std::stable_sort(jobs.begin(), jobs.end(), [&](const Job& a, const Job& b) {
    return plan.entries[a.entry].size / a.pieces > plan.entries[b.entry].size / b.pieces;
  });
  const auto threads_wanted =
      unsigned(std::clamp<size_t>(settings.jobs, 1, std::max<size_t>(jobs.size(), 1)));
  Board board(std::move(jobs), count, HELD_STREAM_BUDGET);
  std::atomic<uint64_t> done_files = 0, done_in = 0, done_out = 0;

  auto worker = [&] {
    EncoderPool pool;
    Job job;
    while (board.take(&job)) {
      const PackEntry& entry = plan.entries[job.entry];
      Compressed c;
      if (job.pieces == 1) {
        compress_file(entry, settings, &pool, &c);
      } else {
        compress_piece(entry, job, settings, &pool, &board, &c);
      }
      done_in += c.size_in;
      done_out += c.stream.size();
      const uint64_t held = c.stream.size();
      if (board.finish(job, std::move(c), held)) done_files += 1;
    }
  };
  using Worker = decltype(worker);
  // Declared after the board: the threads are joined before it goes.
  ThreadOwner<StdSync> threads;
  // Declared after the threads, so that however this function is left (an exception from the
  // writer's side included), the board stops first and no worker waits for a writer that is
  // gone while the threads are joined.
  struct StopOnExit {
    Board* board;
    ~StopOnExit() { board->stop(); }
  } stop_on_exit{&board};
  std::string thread_error;
  for (unsigned t = 0; t < threads_wanted; ++t) {
    // A system out of threads gives fewer jobs, not a crash that leaves the temporary file.
    if (!threads.start([](void* w) { (*static_cast<Worker*>(w))(); }, &worker, &thread_error)) {
      break;
    }
  }
  if (threads.empty()) {
    *error = text_of(output) + ": cannot start a compression thread: " + thread_error;
    return false;
  }

  auto progress = [&](bool final) {
    if (!settings.progress) return;
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    char line[160];
    std::snprintf(line, sizeof line, "packing: %zu of %zu files, %s in, %s out, %.1f s",
                  size_t(done_files), count, mib(done_in).c_str(), mib(done_out).c_str(), elapsed);
    show_progress(line);
    if (final) show_progress("");
  };

  uint64_t block = 0;
  bool ok = emit(payload_head());
  block += payload_head().size();
  for (size_t i = 0; ok && i < count; ++i) {
    std::vector<Compressed> parts;
    while (!board.collect(i, settings.progress, &parts)) progress(false);
    const PackEntry& e = plan.entries[i];
    uint64_t size_in = 0, stream_size = 0;
    bool changed = false;
    for (const Compressed& c : parts) {
      if (!c.error.empty() && ok) {
        *error = c.error;
        ok = false;
      }
      size_in += c.size_in;
      stream_size += c.stream.size();
      changed = changed || c.changed || !(c.state == parts[0].state);
    }
    if (!ok) break;
    if (stream_size > MAX_FIELD) {
      *error = text_of(e.path) + ": compressed, the file is " + std::to_string(stream_size) +
               " bytes; the format holds at most " + std::to_string(MAX_FIELD);
      ok = false;
      break;
    }
    if (changed) {
      totals->warnings.push_back(text_of(e.path) +
                                 ": the file changed while it was packed; stored as read (" +
                                 std::to_string(size_in) + " bytes)");
    }
    ok = emit(payload_record_head(e.name, stream_size));
    for (const Compressed& c : parts) ok = ok && emit(c.stream);
    ok = ok && emit(bytes_of(parts.back().md5));
    block += payload_record_size(e.name.size(), stream_size);
    totals->bytes_in += size_in;
  }
  board.stop();
  threads.join();
  progress(true);
  if (!ok) return false;

  const std::vector<uint8_t> tail = payload_tail(plan.exe_name);
  ok = emit(tail);
  block += tail.size();
  if (!ok) return false;
  if (block > placement.max_block_size()) {
    *error = text_of(output) + ": the payload is " + std::to_string(block) +
             " bytes, more than the " + std::to_string(placement.max_block_size()) +
             " that the Launcher's image can hold";
    return false;
  }
  if (!out.write_zeros(placement.padding_after(block), error)) return false;
  std::vector<uint8_t> headers = placement.headers(stub, block);
  checksum.add(0, headers);
  const uint32_t sum = checksum.value(out.size);
  for (uint32_t i = 0; i < 4; ++i) headers[placement.checksum_offset + i] = uint8_t(sum >> (8 * i));
  if (!out.write_at(0, headers, error)) return false;
  totals->output_size = out.size;
  if (!out.commit(error)) return false;
  totals->block_size = block;
  totals->seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return true;
}
