#include "pack/solid_walk.h"

#include <algorithm>

namespace {

uint64_t end_of(const SolidEntry& e) { return e.offset + e.size; }

// The entry that holds the byte at `offset`, which some entry holds: the first whose bytes end
// after it (the ends never decrease, so the empty entries before it are passed over).
size_t entry_holding(const SolidPayload& p, uint64_t offset) {
  const auto it = std::partition_point(p.entries.begin(), p.entries.end(),
                                       [&](const SolidEntry& e) { return end_of(e) <= offset; });
  return size_t(it - p.entries.begin());
}

// The problem of the first damaged block that dropped bytes of `e`, or "". The losses are apart
// and in order, so only the first that ends after the entry's start can be the first to hold
// any of its bytes.
std::string lost_in(const SolidWalk& walk, const SolidEntry& e) {
  const auto loss =
      std::partition_point(walk.losses.begin(), walk.losses.end(),
                           [&](const SolidWalk::Loss& l) { return l.to <= e.offset; });
  if (e.size == 0 || loss == walk.losses.end() || loss->from >= end_of(e)) return "";
  return loss->problem;
}

// Closes the open block as damaged: the rest of its bytes are dropped.
SolidStep fail_block(SolidWalk* walk, std::string problem, SolidOut* out) {
  out->block = walk->block;
  out->entry = entry_holding(*walk->payload, std::min(walk->at, walk->block_end - 1));
  out->problem = "solid block " + std::to_string(walk->block) + " " + problem;
  // A stream that fails after its last byte drops none.
  if (walk->at < walk->block_end) {
    walk->losses.push_back({walk->at, walk->block_end, out->problem});
  }
  walk->stream.reset();
  walk->left = {};
  walk->at = walk->block_end;
  walk->block += 1;
  return SolidStep::kBadBlock;
}

}  // namespace

SolidStep solid_walk_next(SolidWalk* walk, SolidOut* out) {
  const SolidPayload& p = *walk->payload;
  *out = SolidOut();
  for (;;) {
    if (walk->entry < p.entries.size() && end_of(p.entries[walk->entry]) <= walk->at) {
      out->entry = walk->entry;
      out->problem = lost_in(*walk, p.entries[walk->entry]);
      walk->entry += 1;
      return SolidStep::kEntryEnd;
    }
    if (!walk->left.empty()) {
      // Entries before walk->entry end at or before walk->at, and it ends after it: the bytes
      // at walk->at are its own.
      const uint64_t n =
          std::min<uint64_t>(walk->left.size(), end_of(p.entries[walk->entry]) - walk->at);
      out->entry = walk->entry;
      out->block = walk->block;
      out->bytes = walk->left.first(size_t(n));
      walk->left = walk->left.subspan(size_t(n));
      walk->at += n;
      return SolidStep::kPiece;
    }
    if (walk->stream == nullptr) {
      if (walk->block == p.blocks.size()) return SolidStep::kEnd;
      const SolidBlock& b = p.blocks[walk->block];
      walk->stream = std::make_unique<BrotliStream>(b.stream);
      walk->block_end = walk->block * p.block_size + b.size;
    }
    std::span<const uint8_t> piece;
    const uint64_t size = p.blocks[walk->block].size;
    switch (brotli_stream_next(walk->stream.get(), &piece)) {
      case BrotliStep::kOutput:
        if (piece.size() > walk->block_end - walk->at) {
          return fail_block(walk, "decodes to more than its " + std::to_string(size) + " bytes",
                            out);
        }
        walk->left = piece;
        break;
      case BrotliStep::kEnd:
        if (walk->at != walk->block_end) {
          return fail_block(walk,
                            "decodes to " + std::to_string(size - (walk->block_end - walk->at)) +
                                " bytes, not its " + std::to_string(size),
                            out);
        }
        walk->stream.reset();
        walk->block += 1;
        break;
      case BrotliStep::kInvalidData:
        return fail_block(walk, "does not decode", out);
    }
  }
}
