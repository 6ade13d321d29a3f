// Reading back what a packed Launcher carries, for `list` and `verify`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "bin_reader/payload/bin_reader.h"
#include "bin_reader/payload/launcher_settings.h"
#include "pack/output_file.h"

// Maps the Launcher at `exe` into *file and parses its payload block as the loaded image holds
// it (the first section named `.payload`, VirtualSize bytes) with the Launcher's own rules into
// *reader, whose views point into *file. Only the headers and the block are read. Fails with the
// reader's verdict, or why the file holds no block (not a regular file, not a PE image, a section
// that claims more bytes than the file holds for it), or that the block is of the solid kind,
// which these commands do not read yet, in *error.
bool load_payload(const std::filesystem::path& exe, MappedFile* file, BinReader* reader,
                  std::string* error);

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
