// Reading back what a packed Launcher carries, for `list` and `verify`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bin_reader/bin_reader.h"

// Reads the payload block of the Launcher at `exe` as the loaded image holds it (the first
// section named `.payload`, VirtualSize bytes, zeros past its raw data) into *block and parses it
// with the Launcher's own rules into *reader, whose views point into *block. Fails with the
// reader's verdict, or why the file holds no block, in *error.
bool load_payload(const std::filesystem::path& exe, std::vector<uint8_t>* block, BinReader* reader,
                  std::string* error);

struct EntryCheck {
  bool ok = false;
  bool decoded = false;  // the stream decoded, so unpacked_size is known
  uint64_t unpacked_size = 0;
  std::string problem;  // why not ok
};

// Decodes the entry's stream with the Launcher's decoder and compares the MD5 of the result with
// the stored digest.
EntryCheck check_entry(const BinEntry& entry);

// `text` with control characters shown as \xNN, for printing names and digests that may have
// come from a damaged or hostile file.
std::string printable(std::string_view text);
