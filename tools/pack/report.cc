// What the packer prints, and the reports of list, verify, info, extract and diff.
#include "pack/report.h"

#include <cstdarg>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bin_reader/payload/bin_reader.h"
#include "pack/diff.h"
#include "pack/extract.h"
#include "pack/inspect.h"
#include "pack/os.h"
#include "pack/pe.h"
#include "shared/entry_name.h"
#include "shared/text.h"

namespace fs = std::filesystem;

namespace {

std::string formatted(const char* format, va_list args) {
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  std::string text(n > 0 ? size_t(n) : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

}  // namespace

void out(const char* format, ...) {
  va_list args;
  va_start(args, format);
  print_out(formatted(format, args));
  va_end(args);
}

void err(const char* format, ...) {
  va_list args;
  va_start(args, format);
  print_err(formatted(format, args));
  va_end(args);
}

// Messages carry names from the folder or from a damaged file.
void print_error(const std::string& message) {
  err("vantolex-pack: error: %s\n", printable(message).c_str());
}

void print_warning(const std::string& message) {
  err("vantolex-pack: warning: %s\n", printable(message).c_str());
}

int list_or_verify(const fs::path& exe, bool verify) {
  std::string error;

  MappedFile file;
  LoadedPayload payload;
  if (!load_payload(exe, &file, &payload, &error)) {
    print_error(error);
    return EXIT_FAILURE_;
  }
  if (verify) {
    out("%10s  %10s  %-32s  %-6s  %s\n", "compressed", "unpacked", "digest", "result", "name");
  } else {
    out("%10s  %-32s  %s\n", "compressed", "digest", "name");
  }
  const std::vector<PayloadEntry> entries = payload_entries(payload);
  const std::string& stored_exe = payload_exe_name(payload);
  std::optional<SolidWalk> walk;
  if (verify && payload.solid) walk.emplace(payload.blocks);
  uint64_t unpacked = 0;
  std::vector<std::string> failed, damaged;
  bool exe_found = false;
  for (size_t i = 0; i < entries.size(); ++i) {
    const PayloadEntry& e = entries[i];
    const std::string name = printable(e.name);
    const std::string digest = printable(decode_text(e.digest));
    // A solid block's entries are compressed together: none has a size of its own.
    const std::string compressed =
        payload.solid ? "-" : std::to_string(payload.per_file.entries[i].data.size());
    exe_found = exe_found || e.name == stored_exe;
    const std::string unsafe = resolve_entry_name(e.name).problem;
    if (!verify) {
      out("%10s  %-32s  %s%s\n", compressed.c_str(), digest.c_str(), name.c_str(),
          unsafe.empty() ? "" : ("  UNSAFE: " + unsafe).c_str());
      continue;
    }
    EntryCheck check = payload.solid ? check_solid_entry(&*walk, &damaged)
                                     : check_entry(payload.per_file.entries[i]);
    if (!unsafe.empty()) {
      check.problem = "unsafe name: " + unsafe + (check.ok ? "" : "; " + check.problem);
      check.ok = false;
    }
    unpacked += check.unpacked_size;
    const std::string size = check.decoded ? std::to_string(check.unpacked_size) : "-";
    if (check.ok) {
      out("%10s  %10s  %-32s  ok      %s\n", compressed.c_str(), size.c_str(), digest.c_str(),
          name.c_str());
    } else {
      out("%10s  %10s  %-32s  FAILED  %s: %s\n", compressed.c_str(), size.c_str(), digest.c_str(),
          name.c_str(), check.problem.c_str());
      failed.push_back(name);
    }
  }
  // The last block's stream may go on after the last entry's bytes.
  if (verify && payload.solid) check_solid_entry(&*walk, &damaged);
  const std::string exe_name = printable(stored_exe);
  if (verify && !exe_found) {
    out("executable: %s  FAILED: no entry has this name\n", exe_name.c_str());
  } else {
    out("executable: %s\n", exe_name.c_str());
  }
  const SettingsCheck settings = check_settings(file.bytes());
  out("%s\n", install_folder_line(settings).c_str());
  const std::string compressed = std::to_string(payload_compressed_size(payload)) +
                                 " bytes compressed" +
                                 (payload.solid ? " in " + solid_blocks_text(payload.blocks) : "");
  if (!verify) {
    out("total: %zu entries, %s\n", entries.size(), compressed.c_str());
    return EXIT_OK;
  }
  const bool ok = failed.empty() && damaged.empty() && exe_found && settings.problem.empty();
  out("total: %zu entries, %s, %llu bytes unpacked: %s\n", entries.size(), compressed.c_str(),
      static_cast<unsigned long long>(unpacked), ok ? "all verified" : "verification FAILED");
  for (const std::string& d : damaged) print_error(text_of(exe) + ": " + d);
  if (!failed.empty()) {
    std::string names;
    for (const std::string& n : failed) names += (names.empty() ? "" : ", ") + n;
    print_error(text_of(exe) + ": " + std::to_string(failed.size()) + " of " +
                std::to_string(entries.size()) + " entries failed: " + names);
  }
  if (!exe_found) {
    print_error(text_of(exe) + ": the executable " + exe_name + " is not among the entries");
  }
  if (!settings.problem.empty()) {
    print_error(text_of(exe) +
                ": the Launcher's settings are damaged, so it stops before it "
                "installs anything: " +
                settings.problem);
  }
  return ok ? EXIT_OK : EXIT_FAILURE_;
}

int show_info(const fs::path& exe) {
  std::string error;
  MappedFile file;
  std::vector<std::string> lines;
  if (!map_file(exe, &file, &error)) {
    print_error(error);
    return EXIT_FAILURE_;
  }
  if (!describe_image(file.bytes(), &lines, &error)) {
    print_error(text_of(exe) + ": not a PE image: " + error);
    return EXIT_FAILURE_;
  }
  out("file: %s\nsize: %zu\n", printable(text_of(exe)).c_str(), file.bytes().size());
  for (const std::string& line : lines) out("%s\n", line.c_str());
  MappedFile again;
  LoadedPayload payload;
  if (!load_payload(exe, &again, &payload, &error)) {
    out("payload: none (%s)\n", printable(error).c_str());
    return EXIT_OK;
  }
  out("payload kind: %s\n",
      payload.solid ? ("solid, " + solid_blocks_text(payload.blocks)).c_str() : "per-file");
  out("payload entries: %zu\npayload compressed bytes: %llu\npayload executable: %s\n",
      payload_entries(payload).size(),
      static_cast<unsigned long long>(payload_compressed_size(payload)),
      printable(payload_exe_name(payload)).c_str());
  const SettingsCheck settings = check_settings(again.bytes());
  out("%s\n", install_folder_line(settings).c_str());
  if (!settings.problem.empty()) return EXIT_OK;
  const LauncherSettings& s = settings.settings;
  out("launcher path variable: %s\n", s.launcher_path_variable ? "VANTOLEX_LAUNCHER" : "none");
  out("progress window: %s\n", s.progress_window ? "after 1 s" : "none");
  if (s.progress_window || !s.display_name.empty()) {
    out("display name: %s\n", printable(s.display_name).c_str());
  }
  // A Launcher without a record ends with 0, where a pack without options passes the
  // application's status on: the note says why.
  out("exit status: %s%s\n", s.pass_exit_status ? "the application's" : "0",
      settings.stored ? "" : " (no setting stored)");
  // The lines are a console Launcher's choice only: a windows one prints them whatever the
  // record says.
  PeImage image;
  const bool console =
      read_pe_image(again.bytes(), &image, &error) && image.subsystem == PE_SUBSYSTEM_WINDOWS_CUI;
  const char* own_lines = s.launcher_lines ? "on" : "off";
  if (!console) own_lines = "on (a windows Launcher always prints them)";
  out("launcher lines: %s\n", own_lines);
  // A Launcher without a record keeps no install list, and so removes nothing, as every one of
  // earlier releases.
  out("old files: %s%s\n", s.keep_old_files || !settings.stored ? "kept" : "removed",
      settings.stored ? "" : " (no setting stored)");
  return EXIT_OK;
}

int extract_launcher(const fs::path& exe, const fs::path& dir, bool quiet) {
  std::string error;

  MappedFile file;
  LoadedPayload payload;
  if (!load_payload(exe, &file, &payload, &error)) {
    print_error(error);
    return EXIT_FAILURE_;
  }
  ExtractTotals totals;
  std::vector<std::string> errors;
  bool progress = false;
  progress = !quiet && stderr_is_terminal();
  if (!extract_payload(payload, dir, progress, &totals, &errors)) {
    for (const std::string& e : errors) print_error(e);
    err("vantolex-pack: nothing written to %s\n", text_of(dir).c_str());
    if (totals.signal != 0) end_as_interrupted(totals.signal);
    return EXIT_FAILURE_;
  }
  if (!quiet) {
    out("%s: %zu %s, %zu %s, %llu bytes written, %.1f s\n", text_of(dir).c_str(), totals.files,
        totals.files == 1 ? "file" : "files", totals.folders,
        totals.folders == 1 ? "folder" : "folders", static_cast<unsigned long long>(totals.bytes),
        totals.seconds);
  }
  return EXIT_OK;
}

int show_diff(const fs::path& exe, const fs::path& dir) {
  std::string error;

  MappedFile file;
  LoadedPayload payload;
  std::vector<DiffLine> lines;
  if (!load_payload(exe, &file, &payload, &error)) {
    print_error(error);
    return EXIT_FAILURE_;
  }
  const std::vector<PayloadEntry> entries = payload_entries(payload);
  if (!diff_folder(entries, dir, &lines, &error)) {
    print_error(error);
    return EXIT_FAILURE_;
  }
  size_t counts[size_t(DiffState::kCount)] = {};
  for (const DiffLine& line : lines) {
    out("%s\n", diff_line_text(line).c_str());
    counts[size_t(line.state)] += 1;
  }
  const size_t extra = counts[size_t(DiffState::kExtra)];
  out("total: %zu entries: %zu ok, %zu missing, %zu different, %zu unsafe, "
      "%zu unreadable; %zu extra %s\n",
      entries.size(), counts[size_t(DiffState::kOk)], counts[size_t(DiffState::kMissing)],
      counts[size_t(DiffState::kDifferent)], counts[size_t(DiffState::kUnsafe)],
      counts[size_t(DiffState::kUnreadable)], extra, extra == 1 ? "file" : "files");
  return counts[size_t(DiffState::kOk)] + extra == lines.size() ? EXIT_OK : EXIT_FAILURE_;
}
