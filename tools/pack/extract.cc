#include "pack/extract.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include "bin_reader/brotli_decoder.h"
#include "bin_reader/entry_name.h"
#include "bin_reader/md5.h"
#include "main/lowercase.h"
#include "main/text.h"
#include "pack/inspect.h"

namespace fs = std::filesystem;

namespace {

volatile std::sig_atomic_t g_signal = 0;

extern "C" void note_signal(int signal_number) { g_signal = signal_number; }

// Catches the usual interrupting signals while it lives, so that a run can remove what it made
// before it ends; the handlers that were there come back afterwards.
struct SignalNote {
  static constexpr int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction previous[3] = {};

  SignalNote() {
    g_signal = 0;
    struct sigaction note = {};
    note.sa_handler = note_signal;
    sigemptyset(&note.sa_mask);
    for (size_t i = 0; i < 3; ++i) sigaction(SIGNALS[i], &note, &previous[i]);
  }
  SignalNote(const SignalNote&) = delete;
  SignalNote& operator=(const SignalNote&) = delete;
  ~SignalNote() {
    for (size_t i = 0; i < 3; ++i) sigaction(SIGNALS[i], &previous[i], nullptr);
  }
};

std::string reason(int error_number) { return std::strerror(error_number); }

std::string shown_path(const fs::path& dir, const std::vector<std::string>& components,
                       size_t count) {
  fs::path p = dir;
  for (size_t i = 0; i < count; ++i) p /= components[i];
  return printable(p.string());
}

std::string mib(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", double(bytes) / (1 << 20));
  return text;
}

// What one run has made, in the order made, so that a failed run can take it all back.
struct Made {
  std::vector<std::string> components;
  bool folder = false;
};

// Opens the folder `components[0, count)` below `root`, one level at a time and never through a
// symbolic link; with `made` set, creates the levels that are missing and notes them there.
bool open_folder(int root, const fs::path& dir, const std::vector<std::string>& components,
                 size_t count, std::vector<Made>* made, UniqueFd* out, std::string* error) {
  UniqueFd current(fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (current.fd < 0) {
    *error = dir.string() + ": " + reason(errno);
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    const char* name = components[i].c_str();
    if (made != nullptr) {
      if (mkdirat(current.fd, name, 0777) == 0) {
        made->push_back({{components.begin(), components.begin() + std::ptrdiff_t(i) + 1}, true});
      } else if (errno != EEXIST) {
        *error =
            shown_path(dir, components, i + 1) + ": cannot create the folder: " + reason(errno);
        return false;
      }
    }
    UniqueFd next(openat(current.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) {
      const int e = errno;
      *error = shown_path(dir, components, i + 1) +
               (e == ELOOP || e == ENOTDIR ? ": is not a folder (a symbolic link is not followed)"
                                           : ": " + reason(e));
      return false;
    }
    current = std::move(next);
  }
  *out = std::move(current);
  return true;
}

// Removes what the run made, newest first. Best effort: the run has failed already.
void take_back(int root, const fs::path& dir, const std::vector<Made>& made) {
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    UniqueFd parent;
    std::string ignored;
    if (!open_folder(root, dir, it->components, it->components.size() - 1, nullptr, &parent,
                     &ignored)) {
      continue;
    }
    unlinkat(parent.fd, it->components.back().c_str(), it->folder ? AT_REMOVEDIR : 0);
  }
}

bool folder_is_empty(int fd, const fs::path& dir, std::string* error) {
  DIR* listing = fdopendir(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (listing == nullptr) {
    *error = dir.string() + ": cannot list the folder: " + reason(errno);
    return false;
  }
  bool empty = true;
  while (const dirent* e = readdir(listing)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  closedir(listing);
  if (!empty) {
    *error = dir.string() +
             ": the folder is not empty (extract writes only into a missing or "
             "empty folder)";
  }
  return empty;
}

// Opens `dir`, creating it when it is missing (*created), and checks that it is empty.
bool open_output_folder(const fs::path& dir, UniqueFd* out, bool* created, std::string* error) {
  *created = false;
  UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.fd < 0 && errno == ENOENT) {
    if (mkdir(dir.c_str(), 0777) != 0) {
      *error = dir.string() + ": cannot create the folder: " + reason(errno);
      return false;
    }
    *created = true;
    fd = UniqueFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (fd.fd < 0) {
    const int e = errno;
    *error = dir.string() + (e == ENOTDIR ? ": is not a folder" : ": " + reason(e));
    if (*created) rmdir(dir.c_str());
    return false;
  }
  if (!*created && !folder_is_empty(fd.fd, dir, error)) return false;
  *out = std::move(fd);
  return true;
}

bool write_all(int fd, std::span<const uint8_t> bytes, std::string* error) {
  size_t done = 0;
  while (done < bytes.size()) {
    if (g_signal != 0) {
      *error = "interrupted";
      return false;
    }
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = n < 0 ? reason(errno) : "the write accepted nothing";
      return false;
    }
    done += size_t(n);
  }
  return true;
}

// Decodes, checks and writes one entry; the file and any folders made go to *made.
bool extract_entry(int root, const fs::path& dir, const BinEntry& entry,
                   const std::vector<std::string>& components, std::vector<Made>* made,
                   ExtractTotals* totals, std::string* error) {
  const std::string name = printable(entry.name);
  ByteBuffer content;
  if (brotli_decode(entry.data, &content) != BrotliResult::kSuccess) {
    *error = name + ": the stream does not decode";
    return false;
  }
  const std::string stored = decode_text(entry.md5);
  const std::string actual = md5_hex(content.bytes());
  if (stored != actual) {
    *error = name + ": stored digest " + printable(stored) + ", content's digest " + actual;
    return false;
  }
  const size_t before = made->size();
  UniqueFd parent;
  if (!open_folder(root, dir, components, components.size() - 1, made, &parent, error)) {
    return false;
  }
  totals->folders += made->size() - before;
  const std::string shown = shown_path(dir, components, components.size());
  UniqueFd file(openat(parent.fd, components.back().c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (file.fd < 0) {
    *error = shown + ": cannot create the file: " + reason(errno);
    return false;
  }
  made->push_back({components, false});
  if (!write_all(file.fd, content.bytes(), error)) {
    *error = shown + ": " + *error;
    return false;
  }
  const int closed = close(std::exchange(file.fd, -1));
  if (closed != 0) {
    *error = shown + ": " + reason(errno);
    return false;
  }
  totals->files += 1;
  totals->bytes += content.size;
  return true;
}

}  // namespace

std::vector<std::string> layout_problems(const BinReader& reader) {
  std::vector<std::string> problems;
  // Keys: the folded components joined by '\', as Windows compares names.
  std::map<std::string, size_t> files, folders;
  for (size_t i = 0; i < reader.entries.size(); ++i) {
    const std::string name = printable(reader.entries[i].name);
    const EntryPath path = resolve_entry_name(reader.entries[i].name);
    if (!path.problem.empty()) {
      problems.push_back(name + ": " + path.problem);
      continue;
    }
    auto other = [&](size_t j) { return printable(reader.entries[j].name); };
    std::string key, clash;
    for (size_t c = 0; c + 1 < path.components.size() && clash.empty(); ++c) {
      key += (c == 0 ? "" : "\\") + to_lower_full(path.components[c]);
      if (auto at = files.find(key); at != files.end()) {
        clash = name + ": its folder " + path.components[c] + " is the file " + other(at->second);
      }
      folders.emplace(key, i);
    }
    if (!clash.empty()) {
      problems.push_back(clash);
      continue;
    }
    key += (key.empty() ? "" : "\\") + to_lower_full(path.components.back());
    if (auto at = folders.find(key); at != folders.end()) {
      problems.push_back(name + ": is also a folder, of " + other(at->second));
      continue;
    }
    auto [at, inserted] = files.emplace(key, i);
    if (!inserted) {
      problems.push_back(name + ": the same file as " + other(at->second) +
                         " (letter case aside, as Windows compares names)");
    }
  }
  return problems;
}

bool extract_payload(const BinReader& reader, const fs::path& dir, bool progress,
                     ExtractTotals* totals, std::vector<std::string>* errors) {
  const auto started = std::chrono::steady_clock::now();
  *errors = layout_problems(reader);
  if (!errors->empty()) return false;

  std::vector<std::vector<std::string>> paths;
  for (const BinEntry& e : reader.entries) paths.push_back(resolve_entry_name(e.name).components);

  const SignalNote note;
  UniqueFd root;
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
  bool ok = true;
  for (size_t i = 0; ok && i < reader.entries.size(); ++i) {
    ok = extract_entry(root.fd, dir, reader.entries[i], paths[i], &made, totals, &error);
    if (ok && g_signal != 0) {
      error = dir.string() + ": interrupted";
      ok = false;
    }
    if (progress && (elapsed() - shown_at >= 0.1 || i + 1 == reader.entries.size())) {
      shown_at = elapsed();
      std::fprintf(stderr, "\r\x1b[Kextracting: %zu of %zu files, %s, %.1f s", totals->files,
                   reader.entries.size(), mib(totals->bytes).c_str(), shown_at);
      std::fflush(stderr);
    }
  }
  if (progress) {
    std::fprintf(stderr, "\r\x1b[K");
    std::fflush(stderr);
  }
  totals->seconds = elapsed();
  if (ok) return true;

  totals->signal = g_signal;
  errors->push_back(error);
  take_back(root.fd, dir, made);
  root = UniqueFd();
  if (created) rmdir(dir.c_str());
  return false;
}
