// The solid payload's blocks decoded in order and their bytes handed out entry by entry, for
// verify and extract. The memory held is one block's decoder (brotli_stream_next's bound), never
// a whole block or file, whatever the block size.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bin_reader/decoder/brotli_decoder.h"
#include "bin_reader/payload/solid_format.h"

struct SolidWalk {
  // Bytes of a damaged block that no entry got: [from, to) in the concatenation, and why.
  struct Loss {
    uint64_t from = 0, to = 0;
    std::string problem;
  };

  const SolidPayload* payload = nullptr;
  size_t entry = 0;        // the entry whose bytes come next; entries before it have ended
  uint64_t block = 0;      // the block open or, when none is, the next to open
  uint64_t at = 0;         // the offset in the concatenation of the next byte
  uint64_t block_end = 0;  // where the open block's bytes end
  std::unique_ptr<BrotliStream> stream;  // the open block's; null between blocks
  std::span<const uint8_t> left;         // decoded and not yet handed out
  std::vector<Loss> losses;              // in block order

  // `payload` must outlive the walk.
  explicit SolidWalk(const SolidPayload& p) : payload(&p) {}
};

enum class SolidStep {
  kPiece,     // bytes of `entry`, decoded from `block`, in order; never empty
  kEntryEnd,  // `entry` has had all its bytes, or `problem` says which block lost some
  kBadBlock,  // `block` is damaged (`problem`); `entry` held the byte where it failed
  kEnd,       // every entry has ended and every block has been decoded to its end
};

struct SolidOut {
  size_t entry = 0;
  uint64_t block = 0;
  std::span<const uint8_t> bytes;  // kPiece: valid until the next call
  std::string problem;             // kBadBlock; kEntryEnd: "" when the entry is whole
};

// The next step. Every entry, empty ones included, ends once, in payload order, as soon as its
// last byte has been handed out, with pieces only of its own before. A block is damaged when its
// stream does not decode or decodes to more or fewer bytes than its size; the walk then reports
// it at once, drops the rest of its bytes and goes on with the next block, which is independent
// of it. An entry whose bytes a damaged block dropped ends with that block's problem (the first
// such block's); one whose bytes were all handed out ends whole, even when its block turns out
// damaged after them (a stream left unfinished, say): kBadBlock still comes before kEnd.
SolidStep solid_walk_next(SolidWalk* walk, SolidOut* out);
