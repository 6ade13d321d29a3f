// vantolex-pack: the command line over the payload builder, the PE section append and the
// payload reader.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#if __has_include(<unistd.h>)
#include <unistd.h>
#endif

#include "bin_reader/bin_reader.h"
#include "bin_reader/entry_name.h"
#include "main/text.h"
#include "pack/diff.h"
#include "pack/extract.h"
#include "pack/inspect.h"
#include "pack/output_file.h"
#include "pack/pack.h"
#include "pack/pe.h"
#include "pack/stub_path.h"
#include "pack/version.h"

namespace fs = std::filesystem;

namespace {

constexpr char VERSION[] = "vantolex-pack 1.0";
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILURE_ = 1;
constexpr int EXIT_USAGE = 2;

std::string g_program_path;  // argv[0], to find the default stub

// Messages carry names from the folder or from a damaged file: control characters are escaped,
// as list and verify show them, so that no name can drive the terminal.
void print_error(const std::string& message) {
  std::fprintf(stderr, "vantolex-pack: error: %s\n", printable(message).c_str());
}

void print_warning(const std::string& message) {
  std::fprintf(stderr, "vantolex-pack: warning: %s\n", printable(message).c_str());
}

int usage_error(std::string_view command, const std::string& message) {
  std::fprintf(stderr, "vantolex-pack: %s\nTry 'vantolex-pack %s%s--help'.\n",
               printable(message).c_str(), std::string(command).c_str(),
               command.empty() ? "" : " ");
  return EXIT_USAGE;
}

// The folder of this program, or empty when it cannot be told.
fs::path program_folder() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec && g_program_path.find('/') != std::string::npos) self = fs::absolute(g_program_path, ec);
  if (ec || self.empty()) return {};
  return self.parent_path();
}

// The first of the places stub_candidates() lists that holds a file.
fs::path default_stub() {
  const fs::path folder = program_folder();
  if (folder.empty()) return "launcher.exe";
  const std::vector<fs::path> candidates = stub_candidates(folder);
  std::error_code ec;
  for (const fs::path& candidate : candidates) {
    if (fs::exists(candidate, ec)) return candidate;
  }
  // None there: the message names the place of the layout this packer sits in.
  for (const fs::path& candidate : candidates) {
    if (fs::is_directory(candidate.parent_path(), ec)) return candidate;
  }
  return candidates.front();
}

unsigned default_jobs() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

// The options of one subcommand: "--name VALUE", "--name=VALUE" or a flag; plus positionals.
struct Options {
  std::map<std::string, std::string> values;
  std::map<std::string, std::vector<std::string>> lists;  // options that may be given again
  std::vector<std::string> positionals;
  bool help = false;

  bool has(const std::string& name) const { return values.count(name) != 0; }
  std::string get(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
  }
};

// Parses args against the named value options and flags; false with *error on a usage error.
bool parse_options(const std::vector<std::string>& args, const std::vector<std::string>& valued,
                   const std::vector<std::string>& flags, Options* out, std::string* error,
                   const std::vector<std::string>& repeatable = {}) {
  auto listed = [](const std::vector<std::string>& names, const std::string& n) {
    return std::find(names.begin(), names.end(), n) != names.end();
  };
  bool only_positionals = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (only_positionals || arg.size() < 2 || arg[0] != '-') {
      out->positionals.push_back(arg);
      continue;
    }
    if (arg == "--") {
      only_positionals = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      out->help = true;
      continue;
    }
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    if (listed(flags, name)) {
      if (eq != std::string::npos) {
        *error = "option " + name + " takes no value";
        return false;
      }
      out->values[name] = "";
      continue;
    }
    if (!listed(valued, name) && !listed(repeatable, name)) {
      *error = "unknown option " + name;
      return false;
    }
    if (out->has(name) && !listed(repeatable, name)) {
      *error = "option " + name + " given twice";
      return false;
    }
    if (eq != std::string::npos) {
      out->values[name] = arg.substr(eq + 1);
    } else if (i + 1 < args.size() && !(args[i + 1].size() >= 2 && args[i + 1][0] == '-')) {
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
    if (out->values[name].empty()) {
      *error = name + " is empty";
      return false;
    }
    if (listed(repeatable, name)) out->lists[name].push_back(out->values[name]);
  }
  for (const std::string& p : out->positionals) {
    if (p.empty()) {
      *error = "an argument is empty";
      return false;
    }
  }
  return true;
}

bool parse_number(const std::string& text, long low, long high, long* out) {
  long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    return false;
  }
  *out = value;
  return true;
}

bool valid_utf8(const std::string& s) {
  return decode_text(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size())) == s;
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
    if (!valid_utf8(s)) {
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

void print_tool_help() {
  std::printf(
      "vantolex-pack: turns an application folder into one Windows executable, the Launcher,\n"
      "which unpacks the folder into %%LOCALAPPDATA%%\\vantolex on each start (writing only\n"
      "what is missing or changed) and then runs the application's main executable.\n"
      "\n"
      "Usage:\n"
      "  vantolex-pack pack --input-dir DIR [--exe REL] --output OUT.exe [options]\n"
      "  vantolex-pack list OUT.exe\n"
      "  vantolex-pack verify OUT.exe\n"
      "  vantolex-pack info EXE\n"
      "  vantolex-pack extract OUT.exe --output-dir DIR [--quiet]\n"
      "  vantolex-pack diff OUT.exe DIR\n"
      "  vantolex-pack embed --block FILE [--stub PATH] --output OUT.exe\n"
      "  vantolex-pack COMMAND --help\n"
      "  vantolex-pack --help | --version\n"
      "\n"
      "Commands:\n"
      "  pack    pack a folder into a new Launcher\n"
      "  list    show the files a Launcher carries\n"
      "  verify  decode every file a Launcher carries and check its digest\n"
      "  info    show a Launcher's icon, version information, manifest, checksum, signature\n"
      "          and payload\n"
      "  extract write the files a Launcher carries into a folder, as it lays them out\n"
      "  diff    compare a folder, such as a copied install folder, with a Launcher's files\n"
      "  embed   write a ready-made payload block into a Launcher (for testing)\n"
      "\n"
      "Exit status: 0 on success, 2 on a usage error, 1 on any other failure (a failed write\n"
      "to standard output included), 3 when memory ran out (the temporary output is removed\n"
      "first; verify stops with 7 when it runs out inside the Launcher's own decoder).\n");
}

void print_pack_help() {
  std::printf(
      "Usage: vantolex-pack pack --input-dir DIR [--exe REL] --output OUT.exe [options]\n"
      "\n"
      "Packs every file under DIR, each compressed with Brotli and stored with the MD5 of its\n"
      "content, into a copy of the Launcher stub and writes it as OUT.exe.\n"
      "\n"
      "  --input-dir DIR   the application folder\n"
      "  --exe REL         the main executable, relative to DIR: app.exe, bin/app.exe or\n"
      "                    .\\app.exe; when left out, the one .exe at DIR's top level\n"
      "  --output OUT.exe  the Launcher to write; an existing file is replaced only once the\n"
      "                    new one is complete\n"
      "  --stub PATH       the Launcher without payload; default: launcher.exe beside this\n"
      "                    program, else ../windows/launcher.exe from its folder (where the\n"
      "                    build puts it); here %s\n"
      "  --icon FILE.ico   the icon the Launcher shows: the images of FILE.ico; default: the\n"
      "                    main executable's first icon group, or the Launcher's own icon\n"
      "                    when it has none\n"
      "  --file-version A.B.C.D     the version resource's file version, in its fixed part and\n"
      "                    its FileVersion string; each part 0 to 65535\n"
      "  --product-version A.B.C.D  the same for the product version and ProductVersion\n"
      "  --version-string NAME=VALUE  sets the string NAME (FileDescription, ProductName,\n"
      "                    CompanyName, LegalCopyright, OriginalFilename or any other) in every\n"
      "                    string table; may be given again for more names\n"
      "  --quality 0-11    Brotli quality (default 11)\n"
      "  --window 10-24    Brotli window size in bits (default 22)\n"
      "  --jobs N          compression threads (default: the number of cores, here %u); the\n"
      "                    output is the same for every N\n"
      "  --chunk-size MiB  0-4095: a file of at least twice this size is cut into pieces of\n"
      "                    at least this size that compress on several threads as parts of\n"
      "                    its one stream, at a small cost in size (default %llu); 0 cuts no\n"
      "                    file, for the smallest output\n"
      "  --quiet           no progress line and no summary line\n"
      "\n"
      "Files are stored as .\\ plus their path with backslashes, a folder's own files first\n"
      "(names compared with ASCII letters upper-cased), then its subfolders in the same order.\n"
      "Symbolic links are followed. Empty folders cannot be stored and are left out with a\n"
      "warning, as is OUT.exe itself when it lies in DIR; a main executable that is not a\n"
      "Windows x86-64 program, and a file that changes while it is read, get a warning too.\n"
      "\n"
      "The output's version resource is the main executable's first, in its language, copied\n"
      "as it is; the version options change its fields, or make one (US English, UTF-16) when\n"
      "the main executable has none. A damaged version resource gets a warning and is not\n"
      "copied. The output always carries the Launcher's own manifest (asInvoker, Windows 7 to\n"
      "11, longPathAware); the application's manifest is never copied, since it would decide\n"
      "how the Launcher, not the application, starts. A version option's bad value is a usage\n"
      "error (exit status 2) and nothing is written.\n"
      "\n"
      "Nothing is written, and the exit status is 1, when DIR is missing or holds no files, a\n"
      "file cannot be read, is not a regular file or is 4 GiB or larger, two names in a folder\n"
      "differ only in letter case, a name is not valid UTF-8 or cannot be a Windows name\n"
      "(<>:\"/\\|?*, control characters, a trailing dot or space, the device names CON, PRN,\n"
      "AUX, NUL, CONIN$, CONOUT$, COM0-9, LPT0-9, COM or LPT with a superscript 1-3, also\n"
      "before an extension), a symbolic link dangles or loops, --exe names no file in DIR,\n"
      "--icon names no well-formed .ico, OUT.exe exists but is not a regular file, or the\n"
      "stub is unusable (not a regular file, not a PE32+ x86-64 image, a DLL, signed,\n"
      "unstripped, bytes after its last section).\n"
      "OUT.exe is written under a temporary name beside it, flushed to the disk and renamed\n"
      "into place; on any failure or catchable signal the temporary file is removed.\n"
      "\n"
      "On a terminal a progress line is shown on stderr; at the end one summary line on stdout.\n",
      default_stub().string().c_str(), default_jobs(),
      static_cast<unsigned long long>(DEFAULT_CHUNK_MIB));
}

void print_list_help() {
  std::printf(
      "Usage: vantolex-pack list OUT.exe\n"
      "\n"
      "Reads the payload of a packed Launcher with the Launcher's own rules and prints one row\n"
      "per file in payload order (compressed size, stored MD5 digest, name), the name of the\n"
      "executable it starts, and a total line. A name that would not land on a file inside the\n"
      "install folder (absolute, a drive, a UNC or device prefix, '..' above the folder, a\n"
      "component of only dots and spaces or named like a device such as CON, a NUL, empty, or\n"
      "naming a folder) is marked UNSAFE with the reason. A damaged payload is reported, with\n"
      "the Launcher's verdict, and gives exit status 1.\n");
}

void print_verify_help() {
  std::printf(
      "Usage: vantolex-pack verify OUT.exe\n"
      "\n"
      "As list, and also decodes every file with the Launcher's own decoder and compares the\n"
      "MD5 of the result with the stored digest; each row shows the unpacked size and \"ok\" or\n"
      "\"FAILED\" with the reason. An entry whose name list marks UNSAFE fails. The\n"
      "executable's name must be one of the files. Exit status 1 when anything fails; every\n"
      "failing entry is named.\n"
      "\n"
      "Each file is hashed while it is decoded and never held whole: the decoded bytes kept are\n"
      "at most twice the stream's window and one meta-block (about 36 MiB for the default\n"
      "4 MiB window, under 72 MiB for any stream).\n");
}

void print_info_help() {
  std::printf(
      "Usage: vantolex-pack info EXE\n"
      "\n"
      "Shows what Windows will show of a packed Launcher (or of any PE image), one NAME: value\n"
      "per line so that grep finds each:\n"
      "\n"
      "  file, size                    the file and its length in bytes\n"
      "  icon                          the first icon group's images, WIDTHxHEIGHT BITS-bit\n"
      "  version file, version product the fixed part's file and product versions\n"
      "  version table                 the first string table's language and code page\n"
      "  version NAME                  each string of that table (FileDescription, ...)\n"
      "  manifest execution level      requestedExecutionLevel (asInvoker, ...)\n"
      "  manifest supported OS         each supportedOS Id\n"
      "  manifest long path aware      longPathAware\n"
      "  checksum stored, computed     the header's checksum and the file's own\n"
      "  signature                     present, with the certificate table's size, or none\n"
      "  payload entries, payload compressed bytes, payload executable\n"
      "                                from the payload block (verify decodes and checks it)\n"
      "\n"
      "A part the file does not have is \"none\"; one that cannot be read says why. Exit status 1\n"
      "when EXE cannot be read or is not a PE image.\n");
}

void print_extract_help() {
  std::printf(
      "Usage: vantolex-pack extract OUT.exe --output-dir DIR [--quiet]\n"
      "\n"
      "Writes every file a packed Launcher carries under DIR as the Launcher lays it out in its\n"
      "install folder: backslashes become folders and the leading .\\ names DIR itself. Each\n"
      "file is decoded with the Launcher's own decoder and its MD5 checked before it is written.\n"
      "\n"
      "  --output-dir DIR  where the files go; it must be missing (it is created, its parent\n"
      "                    must exist) or an empty folder\n"
      "  --quiet           no progress line and no summary line\n"
      "\n"
      "Nothing is written, and the exit status is 1, when a name would not land on a file inside\n"
      "DIR (absolute, a drive, a UNC or device prefix, '..' climbing above DIR, a component of\n"
      "only dots and spaces or named like a device such as CON, a NUL, empty, or naming a\n"
      "folder), when two names are the same file (letter case aside, as Windows compares them)\n"
      "or one is a folder of another; every such name is listed. Folders and files are created\n"
      "inside DIR without following any symbolic link and never over anything that exists. A\n"
      "stream that does not decode, a digest that does not match, a write that fails or an\n"
      "interruption removes everything written so far.\n"
      "\n"
      "On a terminal a progress line is shown on stderr; at the end one summary line on stdout.\n");
}

void print_diff_help() {
  std::printf(
      "Usage: vantolex-pack diff OUT.exe DIR\n"
      "\n"
      "Compares DIR, for example an install folder copied from a user's machine, with the files\n"
      "a packed Launcher carries, as the Launcher would on its next start: by the MD5 of each\n"
      "file against the stored digest (streams are not decoded; verify checks those). One line\n"
      "per entry in payload order, then one per file in DIR that no entry names:\n"
      "\n"
      "  ok         NAME\n"
      "  missing    NAME\n"
      "  different  NAME: stored DIGEST, found DIGEST\n"
      "  unsafe     NAME: why the name would not land on a file inside the folder\n"
      "  unreadable NAME: why the file could not be read\n"
      "  extra      NAME\n"
      "\n"
      "and a total line. Names are shown as stored, .\\ and backslashes. Exit status 1 when an\n"
      "entry is missing, different, unsafe or unreadable, or DIR cannot be read; extra files\n"
      "alone leave it 0.\n");
}

void print_embed_help() {
  std::printf(
      "Usage: vantolex-pack embed --block FILE [--stub PATH] --output OUT.exe\n"
      "\n"
      "Writes FILE's bytes unchanged as the stub's new last section .payload (a .payload section\n"
      "that is already the stub's last is replaced); no other byte of the stub changes except\n"
      "the section count, the image size and the checksum. FILE is not checked: any bytes will\n"
      "do, which is what tests of the Launcher's reader need.\n"
      "\n"
      "  --block FILE      the payload block\n"
      "  --stub PATH       the Launcher without payload (default as for pack: %s)\n"
      "  --output OUT.exe  the Launcher to write; replaced only once complete\n"
      "\n"
      "The stub must be a PE32+ x86-64 image without a certificate table, COFF symbol table or\n"
      "bytes after its last section, and with room for one more section header.\n",
      default_stub().string().c_str());
}

// Reads the stub and checks that it can take a payload. `given`: named with --stub. The check
// runs on the mapped file first, so a large file that is no stub is refused unread.
bool load_stub(const fs::path& path, bool given, std::vector<uint8_t>* stub,
               PayloadPlacement* placement, std::string* error) {
  std::error_code ec;
  if (!given && !fs::exists(path, ec)) {
    *error = "no stub given and none at " + path.string() +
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
    *error = "stub " + path.string() + ": " + why;
    return false;
  }
  stub->assign(file.bytes().begin(), file.bytes().end());
  return true;
}

int run_embed(const std::vector<std::string>& args) {
  Options o;
  std::string error;
  if (!parse_options(args, {"--block", "--stub", "--output"}, {}, &o, &error)) {
    return usage_error("embed", error);
  }
  if (o.help) {
    print_embed_help();
    return EXIT_OK;
  }
  if (!o.positionals.empty())
    return usage_error("embed", "unexpected argument " + o.positionals[0]);
  if (!o.has("--block")) return usage_error("embed", "--block FILE is required");
  if (!o.has("--output")) return usage_error("embed", "--output OUT.exe is required");
  const fs::path stub_path = o.has("--stub") ? fs::path(o.get("--stub")) : default_stub();

  std::vector<uint8_t> stub, image;
  MappedFile block;
  PayloadPlacement placement;
  if (!check_output_path(o.get("--output"), &error) ||
      !load_stub(stub_path, o.has("--stub"), &stub, &placement, &error) ||
      !map_file(o.get("--block"), &block, &error)) {
    print_error(error);
    return EXIT_FAILURE_;
  }
  if (!embed_payload(stub, block.bytes(), &image, &error)) {
    print_error(o.get("--block") + ": " + error);
    return EXIT_FAILURE_;
  }
  OutputFile out;
  if (!out.open(o.get("--output"), &error) || !out.write(image, &error) || !out.commit(&error)) {
    print_error(error);
    return EXIT_FAILURE_;
  }
  return EXIT_OK;
}

int run_pack(const std::vector<std::string>& args) {
  Options o;
  std::string error;
  if (!parse_options(args,
                     {"--input-dir", "--exe", "--stub", "--output", "--icon", "--quality",
                      "--window", "--jobs", "--chunk-size", "--file-version", "--product-version"},
                     {"--quiet"}, &o, &error, {"--version-string"})) {
    return usage_error("pack", error);
  }
  if (o.help) {
    print_pack_help();
    return EXIT_OK;
  }
  if (!o.positionals.empty()) return usage_error("pack", "unexpected argument " + o.positionals[0]);
  if (!o.has("--input-dir")) return usage_error("pack", "--input-dir DIR is required");
  if (!o.has("--output")) return usage_error("pack", "--output OUT.exe is required");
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
  VersionOverrides version;
  if (!parse_version_options(o, &version, &error)) return usage_error("pack", error);
  const bool quiet = o.has("--quiet");
#if __has_include(<unistd.h>)
  settings.progress = !quiet && isatty(2) == 1;
#endif
  const fs::path stub_path = o.has("--stub") ? fs::path(o.get("--stub")) : default_stub();
  const fs::path output = o.get("--output");

  std::vector<uint8_t> stub;
  PayloadPlacement placement;
  if (!check_output_path(output, &error) ||
      !load_stub(stub_path, o.has("--stub"), &stub, &placement, &error)) {
    print_error(error);
    return EXIT_FAILURE_;
  }
  PackPlan plan;
  std::vector<std::string> errors;
  if (!plan_pack(o.get("--input-dir"), o.get("--exe"), output, &plan, &errors)) {
    for (const std::string& e : errors) print_error(e);
    std::fprintf(stderr, "vantolex-pack: nothing written\n");
    return EXIT_FAILURE_;
  }
  if (!apply_resources(plan, o.get("--icon"), version, stub_path, &stub, &plan.warnings, &error) ||
      !place_payload(stub, &placement, &error)) {
    print_error(error);
    std::fprintf(stderr, "vantolex-pack: nothing written\n");
    return EXIT_FAILURE_;
  }
  for (const std::string& w : plan.warnings) print_warning(w);
  PackTotals totals;
  const bool written = write_packed(plan, stub, placement, output, settings, &totals, &error);
  for (const std::string& w : totals.warnings) print_warning(w);
  if (!written) {
    print_error(error);
    std::fprintf(stderr, "vantolex-pack: nothing written\n");
    return EXIT_FAILURE_;
  }
  if (!quiet) {
    const double ratio =
        totals.bytes_in == 0 ? 0.0 : 100.0 * double(totals.block_size) / double(totals.bytes_in);
    std::printf("%s: %zu %s, %llu bytes in, %llu bytes out (%.1f %%), %.1f s\n",
                output.string().c_str(), plan.entries.size(),
                plan.entries.size() == 1 ? "entry" : "entries",
                static_cast<unsigned long long>(totals.bytes_in),
                static_cast<unsigned long long>(totals.block_size), ratio, totals.seconds);
  }
  return EXIT_OK;
}

// list and verify: the same rows, verify with the decoding result.
int run_inspect(const std::string& command, const std::vector<std::string>& args) {
  const bool verify = command == "verify";
  Options o;
  std::string error;
  if (!parse_options(args, {}, {}, &o, &error)) return usage_error(command, error);
  if (o.help) {
    verify ? print_verify_help() : print_list_help();
    return EXIT_OK;
  }
  if (o.positionals.size() != 1) return usage_error(command, "give exactly one OUT.exe");
  const fs::path exe = o.positionals[0];

  MappedFile file;
  BinReader reader;
  if (!load_payload(exe, &file, &reader, &error)) {
    print_error(error);
    return EXIT_FAILURE_;
  }
  if (verify) {
    std::printf("%10s  %10s  %-32s  %-6s  %s\n", "compressed", "unpacked", "digest", "result",
                "name");
  } else {
    std::printf("%10s  %-32s  %s\n", "compressed", "digest", "name");
  }
  uint64_t compressed = 0, unpacked = 0;
  std::vector<std::string> failed;
  bool exe_found = false;
  for (const BinEntry& e : reader.entries) {
    const std::string name = printable(e.name);
    const std::string digest = printable(decode_text(e.md5));
    compressed += e.data.size();
    exe_found = exe_found || e.name == reader.exe_name;
    const std::string unsafe = resolve_entry_name(e.name).problem;
    if (!verify) {
      std::printf("%10zu  %-32s  %s%s\n", e.data.size(), digest.c_str(), name.c_str(),
                  unsafe.empty() ? "" : ("  UNSAFE: " + unsafe).c_str());
      continue;
    }
    EntryCheck check = check_entry(e);
    if (!unsafe.empty()) {
      check.problem = "unsafe name: " + unsafe + (check.ok ? "" : "; " + check.problem);
      check.ok = false;
    }
    unpacked += check.unpacked_size;
    const std::string size = check.decoded ? std::to_string(check.unpacked_size) : "-";
    if (check.ok) {
      std::printf("%10zu  %10s  %-32s  ok      %s\n", e.data.size(), size.c_str(), digest.c_str(),
                  name.c_str());
    } else {
      std::printf("%10zu  %10s  %-32s  FAILED  %s: %s\n", e.data.size(), size.c_str(),
                  digest.c_str(), name.c_str(), check.problem.c_str());
      failed.push_back(name);
    }
  }
  const std::string exe_name = printable(reader.exe_name);
  if (verify && !exe_found) {
    std::printf("executable: %s  FAILED: no entry has this name\n", exe_name.c_str());
  } else {
    std::printf("executable: %s\n", exe_name.c_str());
  }
  if (!verify) {
    std::printf("total: %zu entries, %llu bytes compressed\n", reader.entries.size(),
                static_cast<unsigned long long>(compressed));
    return EXIT_OK;
  }
  std::printf("total: %zu entries, %llu bytes compressed, %llu bytes unpacked: %s\n",
              reader.entries.size(), static_cast<unsigned long long>(compressed),
              static_cast<unsigned long long>(unpacked),
              failed.empty() && exe_found ? "all verified" : "verification FAILED");
  if (!failed.empty()) {
    std::string names;
    for (const std::string& n : failed) names += (names.empty() ? "" : ", ") + n;
    print_error(exe.string() + ": " + std::to_string(failed.size()) + " of " +
                std::to_string(reader.entries.size()) + " entries failed: " + names);
  }
  if (!exe_found) {
    print_error(exe.string() + ": the executable " + exe_name + " is not among the entries");
  }
  return failed.empty() && exe_found ? EXIT_OK : EXIT_FAILURE_;
}

int run_info(const std::vector<std::string>& args) {
  Options o;
  std::string error;
  if (!parse_options(args, {}, {}, &o, &error)) return usage_error("info", error);
  if (o.help) {
    print_info_help();
    return EXIT_OK;
  }
  if (o.positionals.size() != 1) return usage_error("info", "give exactly one EXE");
  const fs::path exe = o.positionals[0];
  MappedFile file;
  std::vector<std::string> lines;
  if (!map_file(exe, &file, &error)) {
    print_error(error);
    return EXIT_FAILURE_;
  }
  if (!describe_image(file.bytes(), &lines, &error)) {
    print_error(exe.string() + ": not a PE image: " + error);
    return EXIT_FAILURE_;
  }
  std::printf("file: %s\nsize: %zu\n", printable(exe.string()).c_str(), file.bytes().size());
  for (const std::string& line : lines) std::printf("%s\n", line.c_str());
  MappedFile again;
  BinReader reader;
  if (!load_payload(exe, &again, &reader, &error)) {
    std::printf("payload: none (%s)\n", printable(error).c_str());
    return EXIT_OK;
  }
  uint64_t compressed = 0;
  for (const BinEntry& e : reader.entries) compressed += e.data.size();
  std::printf("payload entries: %zu\npayload compressed bytes: %llu\npayload executable: %s\n",
              reader.entries.size(), static_cast<unsigned long long>(compressed),
              printable(reader.exe_name).c_str());
  return EXIT_OK;
}

int run_extract(const std::vector<std::string>& args) {
  Options o;
  std::string error;
  if (!parse_options(args, {"--output-dir"}, {"--quiet"}, &o, &error)) {
    return usage_error("extract", error);
  }
  if (o.help) {
    print_extract_help();
    return EXIT_OK;
  }
  if (o.positionals.size() != 1) return usage_error("extract", "give exactly one OUT.exe");
  if (!o.has("--output-dir")) return usage_error("extract", "--output-dir DIR is required");
  if (o.get("--output-dir").empty()) return usage_error("extract", "--output-dir is empty");
  const fs::path exe = o.positionals[0], dir = o.get("--output-dir");
  const bool quiet = o.has("--quiet");

  MappedFile file;
  BinReader reader;
  if (!load_payload(exe, &file, &reader, &error)) {
    print_error(error);
    return EXIT_FAILURE_;
  }
  ExtractTotals totals;
  std::vector<std::string> errors;
  bool progress = false;
#if __has_include(<unistd.h>)
  progress = !quiet && isatty(2) == 1;
#endif
  if (!extract_payload(reader, dir, progress, &totals, &errors)) {
    for (const std::string& e : errors) print_error(e);
    std::fprintf(stderr, "vantolex-pack: nothing written to %s\n", dir.string().c_str());
    if (totals.signal != 0) {
      std::signal(totals.signal, SIG_DFL);
      std::raise(totals.signal);
    }
    return EXIT_FAILURE_;
  }
  if (!quiet) {
    std::printf("%s: %zu %s, %zu %s, %llu bytes written, %.1f s\n", dir.string().c_str(),
                totals.files, totals.files == 1 ? "file" : "files", totals.folders,
                totals.folders == 1 ? "folder" : "folders",
                static_cast<unsigned long long>(totals.bytes), totals.seconds);
  }
  return EXIT_OK;
}

int run_diff(const std::vector<std::string>& args) {
  Options o;
  std::string error;
  if (!parse_options(args, {}, {}, &o, &error)) return usage_error("diff", error);
  if (o.help) {
    print_diff_help();
    return EXIT_OK;
  }
  if (o.positionals.size() != 2) return usage_error("diff", "give OUT.exe and DIR");
  const fs::path exe = o.positionals[0], dir = o.positionals[1];

  MappedFile file;
  BinReader reader;
  std::vector<DiffLine> lines;
  if (!load_payload(exe, &file, &reader, &error) || !diff_folder(reader, dir, &lines, &error)) {
    print_error(error);
    return EXIT_FAILURE_;
  }
  size_t counts[6] = {};
  for (const DiffLine& line : lines) {
    std::printf("%s\n", diff_line_text(line).c_str());
    counts[size_t(line.state)] += 1;
  }
  const size_t extra = counts[size_t(DiffState::kExtra)];
  std::printf(
      "total: %zu entries: %zu ok, %zu missing, %zu different, %zu unsafe, "
      "%zu unreadable; %zu extra %s\n",
      reader.entries.size(), counts[size_t(DiffState::kOk)], counts[size_t(DiffState::kMissing)],
      counts[size_t(DiffState::kDifferent)], counts[size_t(DiffState::kUnsafe)],
      counts[size_t(DiffState::kUnreadable)], extra, extra == 1 ? "file" : "files");
  return counts[size_t(DiffState::kOk)] + extra == lines.size() ? EXIT_OK : EXIT_FAILURE_;
}

int run(int argc, char** argv) {
  remove_output_on_interrupt();
  std::vector<std::string> args(argv + std::min(argc, 2), argv + argc);
  const std::string command = argc >= 2 ? argv[1] : "";
  if (command.empty()) return usage_error("", "no command given");
  if (command == "-h" || command == "--help" || command == "help") {
    print_tool_help();
    return EXIT_OK;
  }
  if (command == "--version") {
    std::printf("%s\n", VERSION);
    return EXIT_OK;
  }
  if (command == "pack") return run_pack(args);
  if (command == "embed") return run_embed(args);
  if (command == "list" || command == "verify") return run_inspect(command, args);
  if (command == "extract") return run_extract(args);
  if (command == "info") return run_info(args);
  if (command == "diff") return run_diff(args);
  return usage_error("", "unknown command " + command);
}

}  // namespace

int main(int argc, char** argv) {
  g_program_path = argc > 0 ? argv[0] : "";
  const int status = run(argc, argv);
  // A listing cut off by a full disk or a closed pipe is a failure, not a success.
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    print_error(std::string("standard output: ") +
                (errno != 0 ? std::strerror(errno) : "a write failed"));
    return status == EXIT_OK ? EXIT_FAILURE_ : status;
  }
  return status;
}
