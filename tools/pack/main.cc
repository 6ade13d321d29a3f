// vantolex-pack: the command line (one table of the commands, their options and their checks)
// over the packing, the stub's resources and the reports of report.h.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "bin_reader/payload/solid_format.h"
#include "pack/depfile.h"
#include "pack/help.h"
#include "pack/inspect.h"
#include "pack/os.h"
#include "pack/output_file.h"
#include "pack/pack.h"
#include "pack/pe.h"
#include "pack/plan.h"
#include "pack/report.h"
#include "pack/stub_path.h"
#include "pack/stub_resources.h"
#include "pack/version.h"
#include "shared/text.h"

namespace fs = std::filesystem;

namespace {

// From the file VERSION, through the build.
constexpr char VERSION[] = "vantolex-pack " VANTOLEX_VERSION;
// Set by run() before any command starts. program_folder() falls back on it only when
// program_path() gives nothing.
std::string g_program_path;  // argv[0], to find the default stub

// Returns the exit status, so that a caller can report and leave in one statement. With "pack" the
// hint reads 'vantolex-pack pack --help'; with an empty command, where none was recognised, it
// reads 'vantolex-pack --help'.
int usage_error(std::string_view command, const std::string& message) {
  err("vantolex-pack: %s\nTry 'vantolex-pack %s%s--help'.\n", printable(message).c_str(),
      std::string(command).c_str(), command.empty() ? "" : " ");
  return EXIT_USAGE;
}

// The folder of this program, or empty when it cannot be told.
fs::path program_folder() {
  fs::path self = program_path();
  std::error_code ec;
  // argv[0] helps only if it has a separator. A bare name was found through the search path, and
  // making it absolute would wrongly point into the current folder.
  if (self.empty() && g_program_path.find_first_of("/\\") != std::string::npos) {
    self = fs::absolute(path_of(g_program_path), ec);
  }
  if (ec || self.empty()) return {};
  return self.parent_path();
}

// The first of the places stub_candidates() lists that holds a file.
fs::path default_stub() {
  const fs::path folder = program_folder();
  // With no folder to search from, the bare name is looked up in the current folder.
  if (folder.empty()) return "launcher.exe";
  const std::vector<fs::path> candidates = stub_candidates(folder);
  for (const fs::path& candidate : candidates) {
    if (path_kind(candidate, true, nullptr) != FileKind::kMissing) return candidate;
  }
  // None there: the message names the place of the layout this packer sits in.
  for (const fs::path& candidate : candidates) {
    // Picks the first candidate whose parent folder exists, although the stub itself is missing.
    // load_stub() then puts this path in its message.
    if (path_kind(candidate.parent_path(), true, nullptr) == FileKind::kFolder) return candidate;
  }
  // front() needs a non-empty list, so stub_candidates() must return at least one path.
  return candidates.front();
}

unsigned default_jobs() {
  // The cores this process may use, not the machine's: under taskset or a job object, threads
  // beyond them only wait their turn and each holds its encoder's memory.
  unsigned cores = usable_processors();
  if (cores == 0) cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

// What one command was given: "--name VALUE", "--name=VALUE" or a flag; plus positionals.
struct Options {
  // Keyed by the name with its dashes. A flag is stored with an empty value, so ask for it with
  // has() and not by looking at get(). std::less<> allows a lookup by string_view without building
  // a string.
  std::map<std::string, std::string, std::less<>> values;
  // Holds every value of a repeatable option in the order given; `values` keeps just the last one.
  std::map<std::string, std::vector<std::string>, std::less<>> lists;  // repeatable options
  std::vector<std::string> positionals;
  bool help = false;

  bool has(std::string_view name) const { return values.find(name) != values.end(); }
  // An absent option gives an empty string. Since parse_options() refuses empty values, empty
  // means "not given" for an option that takes a value; run_pack passes --exe and --icon on in
  // this way.
  std::string get(std::string_view name) const {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
  }
};

// One command of the packer: what it accepts, what it needs, its help and the function that
// does its work once the command line has passed these checks.
struct Command {
  std::string_view name;
  std::vector<std::string_view> valued = {};      // options with a value, each at most once
  std::vector<std::string_view> repeatable = {};  // options with a value that may be given again
  std::vector<std::string_view> flags = {};       // options without a value, each at most once
  std::vector<std::string_view> required = {};    // "--option WHAT", as the usage error names it
  size_t positionals = 0;
  std::string_view wrong_positionals = {};  // the usage error for another count of positionals
  std::string_view help;                    // {stub}, {jobs}, {chunk_mib}, {block_mib} filled in
  // Returns the exit status of the program.
  int (*run)(const Options&) = nullptr;
};

bool listed(const std::vector<std::string_view>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Parses args against the command's options; false with *error on a usage error.
bool parse_options(const std::vector<std::string>& args, const Command& command, Options* out,
                   std::string* error) {
  bool only_positionals = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" and an empty argument are too short to be options and count as positionals; the
    // empty ones are refused after the loop.
    if (only_positionals || arg.size() < 2 || arg[0] != '-') {
      out->positionals.push_back(arg);
      continue;
    }
    // The first "--" is dropped and ends the options, so that a file whose name begins with a dash
    // can still be given.
    if (arg == "--") {
      only_positionals = true;
      continue;
    }
    // Parsing goes on after --help, so a wrong option elsewhere on the line is still reported in
    // place of the help.
    if (arg == "-h" || arg == "--help") {
      out->help = true;
      continue;
    }
    // Cuts at the first '=' only: "--output=a=b" gives the name "--output" and the value "a=b".
    // Without '=', find() returns npos and substr() takes the whole argument.
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const bool repeatable = listed(command.repeatable, name);
    if (listed(command.flags, name)) {
      if (eq != std::string::npos) {
        *error = "option " + name + " takes no value";
        return false;
      }
      if (out->has(name)) {
        *error = "option " + name + " given twice";
        return false;
      }
      // The empty value just marks the flag as present, for has().
      out->values[name] = "";
      continue;
    }
    if (!listed(command.valued, name) && !repeatable) {
      *error = "unknown option " + name;
      return false;
    }
    // has() is also true for a repeatable option seen before, hence the exception.
    if (out->has(name) && !repeatable) {
      *error = "option " + name + " given twice";
      return false;
    }
    if (eq != std::string::npos) {
      out->values[name] = arg.substr(eq + 1);
    } else if (i + 1 < args.size() && !(args[i + 1].size() >= 2 && args[i + 1][0] == '-')) {
      // Takes the next argument as the value and steps over it, so that the loop doesn't read it
      // again as a positional. A lone "-" passes as a value; "--quality -5" doesn't, and ends in
      // the error below.
      out->values[name] = args[++i];
    } else if (i + 1 < args.size()) {
      // "--output --quiet" is more likely a forgotten value than a file named --quiet.
      *error = "option " + name + " needs a value; " + args[i + 1] +
               " looks like an option (write " + name + "=" + args[i + 1] + " if it is meant)";
      return false;
    } else {
      *error = "option " + name + " needs a value";
      return false;
    }
    // Catches both "--output=" and an empty argument after "--output".
    if (out->values[name].empty()) {
      *error = name + " is empty";
      return false;
    }
    if (repeatable) out->lists[name].push_back(out->values[name]);
  }
  for (const std::string& p : out->positionals) {
    if (p.empty()) {
      *error = "an argument is empty";
      return false;
    }
  }
  return true;
}

void print_help(std::string_view text) {
  const std::pair<std::string_view, std::string> values[] = {
      {"{stub}", text_of(default_stub())},
      {"{jobs}", std::to_string(default_jobs())},
      {"{chunk_mib}", std::to_string(DEFAULT_CHUNK_MIB)},
      {"{block_mib}", std::to_string(DEFAULT_SOLID_BLOCK_MIB)},
  };
  std::string filled(text);
  for (const auto& [placeholder, value] : values) {
    for (size_t at = filled.find(placeholder); at != std::string::npos;
         at = filled.find(placeholder, at + value.size())) {
      filled.replace(at, placeholder.size(), value);
    }
  }
  print_out(filled);
}

// Accepts a decimal number within low..high, both included, and leaves *out alone otherwise.
// from_chars skips no spaces, takes no plus sign and reports overflow, and it must stop at the
// very end of the text: "12" passes, while "12x", " 12" and "" fail.
bool parse_number(const std::string& text, long low, long high, long* out) {
  long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    return false;
  }
  *out = value;
  return true;
}

// --file-version, --product-version and each --version-string NAME=VALUE.
bool parse_version_options(const Options& o, VersionOverrides* out, std::string* error) {
  for (const auto& [name, set, number] :
       {std::tuple{"--file-version", &out->file_version_set, &out->file_version},
        std::tuple{"--product-version", &out->product_version_set, &out->product_version}}) {
    if (!o.has(name)) continue;
    if (!parse_version_number(o.get(name), number)) {
      *error = std::string(name) + " must be four whole numbers from 0 to 65535 as A.B.C.D, not " +
               o.get(name);
      return false;
    }
    *set = true;
  }
  const auto strings = o.lists.find("--version-string");
  if (strings == o.lists.end()) return true;
  size_t total = 0;
  for (const std::string& s : strings->second) {
    const size_t eq = s.find('=');
    if (eq == std::string::npos || eq == 0) {
      *error = "--version-string must be NAME=VALUE, not " + s;
      return false;
    }
    const std::string name = s.substr(0, eq), value = s.substr(eq + 1);
    if (!is_utf8(s)) {
      *error = "--version-string " +
               decode_text(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size())) +
               " is not UTF-8 text";
      return false;
    }
    out->strings.emplace_back(name, value);
    total += name.size() + value.size();
  }
  // The whole resource's length is a 16-bit field; UTF-16 takes at most two bytes per UTF-8 byte.
  if (total > 30000) {
    *error = "the --version-string texts are too long (at most 30000 bytes together)";
    return false;
  }
  return true;
}

// Reads the stub and checks that it can take a payload. `given`: named with --stub. The check
// runs on the mapped file first, so a large file that is no stub is refused unread.
bool load_stub(const fs::path& path, bool given, std::vector<uint8_t>* stub,
               PayloadPlacement* placement, std::string* error) {
  // Only a missing default stub gets the hint on how to build one. A missing file named with
  // --stub is left to map_file() to report.
  if (!given && path_kind(path, true, nullptr) == FileKind::kMissing) {
    *error = "no stub given and none at " + text_of(path) +
             " (build the Launcher with make, or give --stub PATH)";
    return false;
  }
  MappedFile file;
  if (!map_file(path, &file, error)) {
    *error = "stub " + *error;
    return false;
  }
  std::string why;
  if (!place_payload(file.bytes(), placement, &why)) {
    *error = "stub " + text_of(path) + ": " + why;
    return false;
  }
  // Copied out of the mapping, which is local to this function, into a buffer the caller owns and
  // can change; run_pack edits its resources there.
  stub->assign(file.bytes().begin(), file.bytes().end());
  return true;
}

// --subsystem console|windows into *subsystem, which stays as it is without the option; false
// with *error on a usage error.
bool parse_subsystem_option(const Options& o, uint16_t* subsystem, std::string* error) {
  if (!o.has("--subsystem")) return true;
  const std::string value = o.get("--subsystem");
  if (value == "console") {
    *subsystem = PE_SUBSYSTEM_WINDOWS_CUI;
  } else if (value == "windows") {
    *subsystem = PE_SUBSYSTEM_WINDOWS_GUI;
  } else {
    *error = "--subsystem must be console or windows, not " + value;
    return false;
  }
  return true;
}

// The options that embed stores a settings record for; pack always stores one.
constexpr std::string_view SETTINGS_OPTIONS[] = {
    "--install-folder", "--launcher-path-variable", "--progress-window", "--display-name",
    "--exit-status",    "--launcher-lines",         "--keep-old-files"};

// The settings options (SETTINGS_OPTIONS) into *settings; false with *error on a usage error.
bool parse_settings_options(const Options& o, LauncherSettings* settings, std::string* error) {
  settings->launcher_path_variable = o.has("--launcher-path-variable");
  if (o.has("--install-folder") &&
      !parse_install_folder(o.get("--install-folder"), &settings->install_folder, error)) {
    return false;
  }
  settings->progress_window = o.has("--progress-window");
  settings->launcher_lines = o.has("--launcher-lines");
  settings->keep_old_files = o.has("--keep-old-files");
  // The record's default is what Launchers without one do; a pack's is the application's status.
  settings->pass_exit_status = true;
  if (o.has("--exit-status")) {
    const std::string value = o.get("--exit-status");
    if (value != "application" && value != "zero") {
      *error = "--exit-status must be application or zero, not " + value;
      return false;
    }
    settings->pass_exit_status = value == "application";
  }
  if (!o.has("--display-name")) return true;
  const std::string name = o.get("--display-name");
  if (const std::string problem = display_name_problem(name); !problem.empty()) {
    *error = "--display-name " + name + ": " + problem;
    return false;
  }
  settings->display_name = name;
  return true;
}

int run_embed(const Options& o) {
  std::string error;
  uint16_t subsystem = 0;
  if (!parse_subsystem_option(o, &subsystem, &error)) return usage_error("embed", error);
  // A setting only when asked for: a block embedded as it is tests the Launcher without one.
  const bool settings_given = std::any_of(std::begin(SETTINGS_OPTIONS), std::end(SETTINGS_OPTIONS),
                                          [&](std::string_view name) { return o.has(name); });
  LauncherSettings settings;
  if (settings_given && !parse_settings_options(o, &settings, &error)) {
    return usage_error("embed", error);
  }
  const fs::path stub_path = o.has("--stub") ? path_of(o.get("--stub")) : default_stub();

  std::vector<uint8_t> stub, image;
  MappedFile block;
  PayloadPlacement placement;
  if (!check_output_path(path_of(o.get("--output")), &error) ||
      !load_stub(stub_path, o.has("--stub"), &stub, &placement, &error) ||
      !map_file(path_of(o.get("--block")), &block, &error)) {
    print_error(error);
    return EXIT_FAILURE_;
  }
  if ((settings_given && !set_stub_settings(settings, stub_path, &stub, &error)) ||
      (subsystem != 0 && !set_pe_subsystem(&stub, subsystem, &error))) {
    print_error(error);
    return EXIT_FAILURE_;
  }
  if (!embed_payload(stub, block.bytes(), &image, &error)) {
    print_error(o.get("--block") + ": " + error);
    return EXIT_FAILURE_;
  }
  OutputFile out;
  if (!out.open(path_of(o.get("--output")), &error) || !out.write(image, &error) ||
      !out.commit(&error)) {
    print_error(error);
    return EXIT_FAILURE_;
  }
  return EXIT_OK;
}

// The depfile of a pack to `output`: the output as it was given (as a compiler's depfile names
// its -o, which is how the build that runs the step spells it), then every file the pack reads,
// the stub and the icon file included, each by its absolute path (a build may read a relative
// one against another folder).
bool pack_depfile(const PackPlan& plan, const fs::path& output, const fs::path& stub,
                  const fs::path& icon, std::string* text, std::string* error) {
  std::error_code ec;
  auto absolute = [&](const fs::path& p) {
    const fs::path a = fs::absolute(p, ec);
    return text_of(ec ? p : a);
  };
  std::vector<std::string> deps;
  for (const PackEntry& e : plan.entries) deps.push_back(absolute(e.path));
  deps.push_back(absolute(stub));
  if (!icon.empty()) deps.push_back(absolute(icon));
  if (!depfile_text(text_of(output), deps, text, error)) {
    *error = "--depfile: " + *error;
    return false;
  }
  return true;
}

int run_pack(const Options& o) {
  std::string error;
  PackSettings settings;
  long number;
  if (o.has("--quality")) {
    if (!parse_number(o.get("--quality"), 0, 11, &number)) {
      return usage_error("pack", "--quality must be a whole number from 0 to 11");
    }
    settings.quality = int(number);
  }
  if (o.has("--window")) {
    if (!parse_number(o.get("--window"), 10, 24, &number)) {
      return usage_error("pack", "--window must be a whole number from 10 to 24");
    }
    settings.window = int(number);
  }
  settings.jobs = default_jobs();
  if (o.has("--jobs")) {
    if (!parse_number(o.get("--jobs"), 1, 1024, &number)) {
      return usage_error("pack", "--jobs must be a whole number from 1 to 1024");
    }
    settings.jobs = unsigned(number);
  }
  if (o.has("--chunk-size")) {
    // Below 4 GiB, the largest file the format holds.
    if (!parse_number(o.get("--chunk-size"), 0, 4095, &number)) {
      return usage_error("pack", "--chunk-size must be a whole number of MiB from 0 to 4095");
    }
    settings.chunk_size = uint64_t(number) << 20;
  }
  if (o.has("--payload")) {
    const std::string& kind = o.get("--payload");
    if (kind != "solid" && kind != "per-file") {
      return usage_error("pack", "--payload must be solid or per-file, not " + kind);
    }
    settings.solid = kind == "solid";
  }
  if (o.has("--block-size")) {
    constexpr long MIN_MIB = long(std::max<uint64_t>(SOLID_MIN_BLOCK_SIZE >> 20, 1));
    constexpr long MAX_MIB = long(SOLID_MAX_BLOCK_SIZE >> 20);
    if (!parse_number(o.get("--block-size"), MIN_MIB, MAX_MIB, &number)) {
      return usage_error("pack", "--block-size must be a whole number of MiB from " +
                                     std::to_string(MIN_MIB) + " to " + std::to_string(MAX_MIB));
    }
    settings.block_size = uint64_t(number) << 20;
  }
  VersionOverrides version;
  if (!parse_version_options(o, &version, &error)) return usage_error("pack", error);
  LauncherSettings launcher;
  if (!parse_settings_options(o, &launcher, &error)) return usage_error("pack", error);
  uint16_t subsystem = 0;
  if (!parse_subsystem_option(o, &subsystem, &error)) return usage_error("pack", error);
  const bool quiet = o.has("--quiet");
  settings.progress = !quiet && stderr_is_terminal();
  const fs::path stub_path = o.has("--stub") ? path_of(o.get("--stub")) : default_stub();
  const fs::path output = path_of(o.get("--output"));

  std::vector<uint8_t> stub;
  PayloadPlacement placement;
  if (!check_output_path(output, &error) ||
      !load_stub(stub_path, o.has("--stub"), &stub, &placement, &error)) {
    print_error(error);
    return EXIT_FAILURE_;
  }
  PackPlan plan;
  std::vector<std::string> errors;
  if (!plan_pack(path_of(o.get("--input-dir")), o.get("--exe"), output, &plan, &errors)) {
    for (const std::string& e : errors) print_error(e);
    err("vantolex-pack: nothing written\n");
    return EXIT_FAILURE_;
  }
  // Made before any work, so that a name it cannot hold stops the pack with nothing written.
  std::string depfile;
  if (o.has("--depfile") &&
      (!check_output_path(path_of(o.get("--depfile")), &error) ||
       !pack_depfile(plan, output, stub_path, path_of(o.get("--icon")), &depfile, &error))) {
    print_error(error);
    err("vantolex-pack: nothing written\n");
    return EXIT_FAILURE_;
  }
  if (!o.has("--install-folder") &&
      !default_install_folder(plan.exe_name, &launcher.install_folder, &error)) {
    return usage_error("pack", error);
  }
  // The Launcher is the program the shell starts: a console one for a console application, so
  // that the shell waits for it and its console is the application's.
  if (subsystem == 0) {
    subsystem = plan.exe_subsystem == PE_SUBSYSTEM_WINDOWS_CUI ? PE_SUBSYSTEM_WINDOWS_CUI
                                                               : PE_SUBSYSTEM_WINDOWS_GUI;
    if (!plan.exe_problem.empty()) {
      plan.warnings.push_back(plan.exe_problem +
                              "; the Launcher will fail to start it, and is a windows program");
    }
  } else if (!plan.exe_problem.empty()) {
    plan.warnings.push_back(plan.exe_problem + "; the Launcher will fail to start it");
  }
  if (!apply_resources(plan, path_of(o.get("--icon")), version, launcher, stub_path, &stub,
                       &plan.warnings, &error) ||
      !set_pe_subsystem(&stub, subsystem, &error) || !place_payload(stub, &placement, &error)) {
    print_error(error);
    err("vantolex-pack: nothing written\n");
    return EXIT_FAILURE_;
  }
  for (const std::string& w : plan.warnings) print_warning(w);
  PackTotals totals;
  const bool written = write_packed(plan, stub, placement, output, settings, &totals, &error);
  for (const std::string& w : totals.warnings) print_warning(w);
  if (!written) {
    print_error(error);
    err("vantolex-pack: nothing written\n");
    return EXIT_FAILURE_;
  }
  // After the output, so that a depfile never names files of an output that was not made; under
  // a temporary name, so that a failure leaves the old one whole (the build runs the failed step
  // again either way).
  if (o.has("--depfile")) {
    OutputFile out;
    out.executable = false;
    const std::span bytes(reinterpret_cast<const uint8_t*>(depfile.data()), depfile.size());
    if (!out.open(path_of(o.get("--depfile")), &error) || !out.write(bytes, &error) ||
        !out.commit(&error)) {
      print_error(error);
      err("vantolex-pack: %s is written, its depfile is not\n", text_of(output).c_str());
      return EXIT_FAILURE_;
    }
  }
  if (!quiet) {
    const double ratio =
        totals.bytes_in == 0 ? 0.0 : 100.0 * double(totals.block_size) / double(totals.bytes_in);
    out("%s: %zu %s, %llu bytes in, %llu bytes out (%.1f %%), %.1f s, installs into %s, %s "
        "Launcher\n",
        text_of(output).c_str(), plan.entries.size(),
        plan.entries.size() == 1 ? "entry" : "entries",
        static_cast<unsigned long long>(totals.bytes_in),
        static_cast<unsigned long long>(totals.block_size), ratio, totals.seconds,
        install_folder_text(launcher).c_str(), pe_subsystem_name(subsystem).c_str());
  }
  return EXIT_OK;
}

int run_info(const Options& o) { return show_info(path_of(o.positionals[0])); }

int run_extract(const Options& o) {
  return extract_launcher(path_of(o.positionals[0]), path_of(o.get("--output-dir")),
                          o.has("--quiet"));
}

int run_diff(const Options& o) {
  return show_diff(path_of(o.positionals[0]), path_of(o.positionals[1]));
}

int run_list(const Options& o) { return list_or_verify(path_of(o.positionals[0]), false); }
int run_verify(const Options& o) { return list_or_verify(path_of(o.positionals[0]), true); }

const Command COMMANDS[] = {
    {.name = "pack",
     .valued = {"--input-dir", "--exe", "--stub", "--output", "--icon", "--quality", "--window",
                "--jobs", "--chunk-size", "--payload", "--block-size", "--file-version",
                "--product-version", "--install-folder", "--display-name", "--depfile",
                "--subsystem", "--exit-status"},
     .repeatable = {"--version-string"},
     .flags = {"--quiet", "--launcher-path-variable", "--progress-window", "--launcher-lines",
               "--keep-old-files"},
     .required = {"--input-dir DIR", "--output OUT.exe"},
     .help = PACK_HELP,
     .run = run_pack},
    {.name = "list",
     .positionals = 1,
     .wrong_positionals = "give exactly one OUT.exe",
     .help = LIST_HELP,
     .run = run_list},
    {.name = "verify",
     .positionals = 1,
     .wrong_positionals = "give exactly one OUT.exe",
     .help = VERIFY_HELP,
     .run = run_verify},
    {.name = "info",
     .positionals = 1,
     .wrong_positionals = "give exactly one EXE",
     .help = INFO_HELP,
     .run = run_info},
    {.name = "extract",
     .valued = {"--output-dir"},
     .flags = {"--quiet"},
     .required = {"--output-dir DIR"},
     .positionals = 1,
     .wrong_positionals = "give exactly one OUT.exe",
     .help = EXTRACT_HELP,
     .run = run_extract},
    {.name = "diff",
     .positionals = 2,
     .wrong_positionals = "give OUT.exe and DIR",
     .help = DIFF_HELP,
     .run = run_diff},
    {.name = "embed",
     .valued = {"--block", "--stub", "--output", "--install-folder", "--display-name",
                "--subsystem", "--exit-status"},
     .flags = {"--launcher-path-variable", "--progress-window", "--launcher-lines",
               "--keep-old-files"},
     .required = {"--block FILE", "--output OUT.exe"},
     .help = EMBED_HELP,
     .run = run_embed},
};

// Checks the command line in a fixed order: options, help, positionals, required options. Help
// comes before the last two so that "pack --help" works without --input-dir and --output. Once
// `run` is called, the positionals are there in the right number, and the run functions index them
// without a check.
int run_command(const Command& command, const std::vector<std::string>& args) {
  Options o;
  std::string error;
  if (!parse_options(args, command, &o, &error)) return usage_error(command.name, error);
  if (o.help) {
    print_help(command.help);
    return EXIT_OK;
  }
  if (command.positionals == 0 && !o.positionals.empty()) {
    return usage_error(command.name, "unexpected argument " + o.positionals[0]);
  }
  if (o.positionals.size() != command.positionals) {
    return usage_error(command.name, std::string(command.wrong_positionals));
  }
  for (std::string_view required : command.required) {
    // "--output OUT.exe" is cut at the space to "--output" for the lookup, while the error below
    // shows the full text.
    if (!o.has(required.substr(0, required.find(' ')))) {
      return usage_error(command.name, std::string(required) + " is required");
    }
  }
  return command.run(o);
}

int run_tool(const std::vector<std::string>& args) {
  // Comes first, so that it is in place before any command starts its work.
  install_stops();
  const std::string command = args.size() >= 2 ? args[1] : "";
  if (command.empty()) return usage_error("", "no command given");
  if (command == "-h" || command == "--help" || command == "help") {
    print_help(TOOL_HELP);
    return EXIT_OK;
  }
  if (command == "--version") {
    out("%s\n", VERSION);
    return EXIT_OK;
  }
  for (const Command& c : COMMANDS) {
    // begin() + 2 stays within the arguments: `command` is not empty here, so there are at least
    // two.
    if (c.name == command) return run_command(c, {args.begin() + 2, args.end()});
  }
  return usage_error("", "unknown command " + command);
}

}  // namespace

// args: the program's path and its arguments, in UTF-8.
int run(const std::vector<std::string>& args) {
  g_program_path = args.empty() ? "" : args[0];
  const int status = run_tool(args);
  // A listing cut off by a full disk or a closed pipe is a failure, not a success.
  std::string error;
  // Output may be buffered, so a write error can surface as late as this; it must be asked for
  // after the command has finished. A status that already tells of a failure is kept, so a usage
  // error remains 2.
  if (!finish_output(&error)) {
    print_error("standard output: " + error);
    return status == EXIT_OK ? EXIT_FAILURE_ : status;
  }
  return status;
}

// Everything behind this point works on UTF-8 arguments, which program_arguments() supplies in
// place of the raw argv. If it fails, no command runs and the status is that of a usage error.
int main(int argc, char** argv) {
  std::vector<std::string> args;
  std::string error;
  if (!program_arguments(argc, argv, &args, &error)) return usage_error("", error);
  return run(args);
}
