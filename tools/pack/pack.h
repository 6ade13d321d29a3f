// The parallel compression that writes a planned folder into a Launcher.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "pack/pe.h"
#include "pack/plan.h"

// Files of at least twice this many MiB are cut into pieces of at least this size that compress
// on several threads, one stream still. Measured at quality 11 (docs/benchmarks.md): at 8 the
// reference corpus's payload grows by 0.5 %; at 4 its 14.8 MB shell32.dll is cut too, whose
// three pieces take 16.7 % more than the whole file, and the payload grows by 3.9 %.
constexpr uint64_t DEFAULT_CHUNK_MIB = 8;
// The solid kind's block size. Measured on Wine's PE folder at quality 11 (docs/benchmarks.md),
// against one stream per file: 4 MiB 0.88 of its size, 8 MiB 0.77, 16 MiB 0.70, 32 MiB 0.66.
// The Launcher holds three 16 MiB blocks decoded at once within its memory bound, but only one
// of 32 MiB, which would leave its first start on one decoding thread.
constexpr uint64_t DEFAULT_SOLID_BLOCK_MIB = 16;

struct PackSettings {
  int quality = 11;                               // Brotli quality 0-11
  int window = 22;                                // Brotli window bits 10-24
  unsigned jobs = 1;                              // compression threads
  uint64_t chunk_size = DEFAULT_CHUNK_MIB << 20;  // bytes; 0: no file is cut (cut_into_pieces)
  bool progress = false;                          // a live progress line on stderr
  // The solid kind (solid_format.h) rather than one stream per file. It takes its window from
  // the block size (solid_window in pack.cc) and cuts no file, so `window` and `chunk_size`
  // apply to the per-file kind alone. The default: about 30 % smaller than one stream per file.
  bool solid = true;
  uint64_t block_size = DEFAULT_SOLID_BLOCK_MIB << 20;  // bytes, for the solid kind
};

struct PackTotals {
  uint64_t bytes_in = 0;     // uncompressed bytes packed
  uint64_t block_size = 0;   // the payload block, framing included
  uint64_t output_size = 0;  // the written executable
  double seconds = 0;
  std::vector<std::string> warnings;  // files that changed while they were read
};

// Compresses every entry of `plan` on `settings.jobs` threads and writes `stub` with the block
// as its `.payload` section to `output`, entries in payload order; the output appears only when
// complete. A file cut into pieces is one job per piece, each piece's stream a part of the
// file's one stream; the largest jobs start first. Memory: each job holds 1 MiB of the file it
// compresses or its whole piece, the compressor's state and its stream, and keeps up to 8 MiB of
// freed compressor memory for the next job; finished streams wait for their turn up to 128 MiB.
// The solid kind is one job per block, each holding its block's input and stream; finished
// blocks wait with both up to the same 128 MiB.
// Fails with "PATH: reason" in *error.
bool write_packed(const PackPlan& plan, std::span<const uint8_t> stub,
                  const PayloadPlacement& placement, const std::filesystem::path& output,
                  const PackSettings& settings, PackTotals* totals, std::string* error);
