// Unpacking a Launcher's payload, as the Launcher lays it out in its install folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "pack/inspect.h"

// Every reason the entries cannot be laid out under one folder, before anything is written:
// names that resolve_entry_name refuses, two names for the same file (equal path_keys: letter case
// aside, trailing dots and spaces dropped, as Windows compares names) and a name used both as a
// file and as a folder. Each as "NAME: reason".
std::vector<std::string> layout_problems(std::span<const PayloadEntry> entries);

struct ExtractTotals {
  size_t files = 0;
  size_t folders = 0;  // created below the output folder
  uint64_t bytes = 0;  // decoded bytes written
  double seconds = 0;
  int signal = 0;  // the interruption noted (InterruptNote::noted), 0 when none came
};

// Writes every entry of `payload` under `dir`, which must be missing (it is created, not its
// parents) or an empty folder, decoding with the Launcher's decoder and checking each digest: a
// per-file entry's stream is decoded and checked before its file is written; a solid payload's
// blocks are decoded in order (solid_walk.h) and each file written as its bytes come, its digest
// checked at its end, so that no block or file is held whole. Folders and files are created
// relative to the opened folder, never through a symbolic link and never over anything that
// exists. On any failure, a damaged block and an interruption included, everything created is
// removed again and *errors names the problem ("PATH: reason" or "NAME: reason"). `progress`: a
// live line on stderr.
bool extract_payload(const LoadedPayload& payload, const std::filesystem::path& dir, bool progress,
                     ExtractTotals* totals, std::vector<std::string>* errors);
