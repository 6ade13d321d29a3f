// Reading back what a packed Launcher carries, for `list`, `verify`, `info`, `extract` and `diff`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bin_reader/payload/bin_reader.h"
#include "bin_reader/payload/launcher_settings.h"
#include "bin_reader/payload/solid_format.h"
#include "pack/output_file.h"
#include "pack/solid_walk.h"

// A payload block read with the reader of its kind, which the block's own first bytes decide
// (is_solid_payload), never the settings record.
struct LoadedPayload {
  bool solid = false;
  BinReader per_file;   // the per-file kind's entries, when not solid
  SolidPayload blocks;  // the solid kind's, when solid
};

// Maps the Launcher at `exe` into *file and parses its payload block as the loaded image holds
// it (the first section named `.payload`, VirtualSize bytes) into *payload, whose views point
// into *file: the per-file kind with the Launcher's own rules, the solid kind with
// parse_solid_payload. Only the headers and the block are read. Fails with the reader's verdict,
// or why the file holds no block (not a regular file, not a PE image, a section that claims more
// bytes than the file holds for it), in *error.
bool load_payload(const std::filesystem::path& exe, MappedFile* file, LoadedPayload* payload,
                  std::string* error);

// An entry of either kind as the commands that do not decode it see it. Views into the
// LoadedPayload, which must outlive them and stay where it is.
struct PayloadEntry {
  std::string_view name;
  std::span<const uint8_t> digest;  // the stored PAYLOAD_DIGEST_SIZE digits
};
std::vector<PayloadEntry> payload_entries(const LoadedPayload& payload);
const std::string& payload_exe_name(const LoadedPayload& payload);

// The bytes of the payload's Brotli streams: the entries' of the per-file kind, the blocks' of
// the solid one (an entry of a solid block has no compressed size of its own).
uint64_t payload_compressed_size(const LoadedPayload& payload);

// "B blocks of S": the solid payload's block count and block size (in MiB or KiB when it is a
// whole number of them), as list, verify and info show them.
std::string solid_blocks_text(const SolidPayload& payload);

// Why content whose MD5 is `actual` (lowercase hex) is not an entry's whose stored digest is
// `stored`, as verify and extract say it: "" when the two are the same.
std::string digest_problem(std::span<const uint8_t> stored, const std::string& actual);

struct EntryCheck {
  bool ok = false;
  bool decoded = false;  // the stream decoded, so unpacked_size is known
  uint64_t unpacked_size = 0;
  std::string problem;  // why not ok
};

// Decodes the entry's stream with the Launcher's decoder, hashing the content piece by piece
// (memory: see brotli_stream_next, whatever the file's size), and compares its MD5 with the
// stored digest.
EntryCheck check_entry(const BinEntry& entry);

// The same for the next entry of a solid payload, from the walk over its blocks: its bytes hashed
// as they are decoded, its digest compared; an entry that a damaged block cost fails with the
// block's problem. Each damaged block found on the way adds its problem to *damaged. Called once
// per entry, in payload order, then once more after the last, which decodes the rest of the last
// block and gives an empty check.
EntryCheck check_solid_entry(SolidWalk* walk, std::vector<std::string>* damaged);

// The lines of `info` that the headers and resources of a Launcher give, each "NAME: value":
// the subsystem, the icon's images, the version fields, the manifest's settings, the stored and
// the computed checksum and whether a signature is present. A resource that cannot be read gets a
// line saying why, as its value. Fails only when `file` is not a PE image.
bool describe_image(std::span<const uint8_t> file, std::vector<std::string>* lines,
                    std::string* error);

// A Launcher's settings record, read from its resources as the Launcher reads it.
struct SettingsCheck {
  LauncherSettings settings;  // the defaults when none is stored
  bool stored = false;        // the image carries a record
  std::string problem;        // why the record cannot be used (the Launcher stops); "" when fine
};
SettingsCheck check_settings(std::span<const uint8_t> file);

// Where the settings put the application: "%LOCALAPPDATA%\" and the install folder.
std::string install_folder_text(const LauncherSettings& settings);

// The install folder's line of list, verify and info: install_folder_text, "(no setting
// stored)" after it for a Launcher without a record, or "DAMAGED: " and the reason.
std::string install_folder_line(const SettingsCheck& check);
