// The payload block built into the Launcher (layout in payload_format.h) and its reader.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bin_reader/payload/payload_format.h"
#include "bin_reader/payload/solid_format.h"

struct BinEntry {
  std::string name;               // decode_text of the record's name
  std::span<const uint8_t> md5;   // the stored digest's PAYLOAD_DIGEST_SIZE bytes, in the block
  std::span<const uint8_t> data;  // the Brotli stream, inside the block; none in a solid payload
  // In a solid payload: the content's size, where it starts in the blocks' concatenation, and
  // its share of the blocks' compressed bytes (see progress_bytes).
  uint64_t size = 0;
  uint64_t offset = 0;
  uint64_t compressed_share = 0;
};

// The compressed bytes an entry counts for in the start's progress: its stream's, or in a solid
// payload, where the streams are shared, its share of them in proportion to its content, the
// shares adding up to the blocks' streams exactly.
inline uint64_t progress_bytes(const BinEntry& entry) {
  return entry.data.empty() ? entry.compressed_share : entry.data.size();
}

struct BinReader {
  std::vector<BinEntry> entries;  // payload order, nothing merged or dropped
  std::string exe_name;           // decode_text of the tail
  // A solid payload's blocks (solid_format.h), in the block; block_size 0 for the per-file kind.
  uint64_t block_size = 0;
  std::vector<SolidBlock> blocks;

  // Parses `block`, of either kind, which must outlive the result. A malformed block is a fatal
  // stop: for the per-file kind "bin file is not valid!" or the overrun stop naming the offset
  // needed and the block length; for the solid kind its reader's message naming the entry or
  // block found damaged.
  static BinReader parse(std::span<const uint8_t> block);
};

// The text of the overrun stop: `end`, the first offset that was needed and the block does not
// hold (for a range, its end), and the block's length, both in decimal. The packer reports an
// overrun with the same words.
std::string payload_overrun_message(uint64_t end, uint64_t length);

// The same checks, in the same order, as BinReader::parse, but a malformed block gives false
// with the stop's message in *error instead of stopping; for the packer's list and verify.
bool parse_payload(std::span<const uint8_t> block, BinReader* out, std::string* error);

// The failed-operation stop's description when an entry's stream does not decode: the run stops
// with the file as it was.
inline constexpr std::string_view UNDECODABLE_STREAM = "Invalid Data";
