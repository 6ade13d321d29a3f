// The solid payload block's layout, its writer and its reader, in one place for both sides. The
// per-file kind (payload_format.h) gives every file a Brotli stream of its own; the solid kind
// concatenates the files' contents and cuts them into blocks of a fixed uncompressed size, each an
// independent Brotli stream, so that the compressor sees across files and a large file can be
// decoded by several threads. The block starts with a marker of its own, so a reader tells the
// kinds apart from the block's first 8 bytes, without the settings record.
//
// Block (integers big-endian, as in the per-file kind):
//   SOLID_MARKER
//   u32 format version, SOLID_VERSION
//   u32 block size S, SOLID_MIN_BLOCK_SIZE to SOLID_MAX_BLOCK_SIZE
//   u32 entry count E, u32 block count B, u64 total uncompressed size T
//   u32 length and the bytes of the main executable's name
//   E entries, in payload order: u32 name length N (at least 1), N name bytes,
//     PAYLOAD_DIGEST_SIZE lowercase hex digits of the content's MD5, u64 size, u64 offset of the
//     content in the concatenation of all contents; each offset is the sum of the sizes before
//     it, and T the sum of all sizes
//   B blocks: u32 compressed length C (at least 1), C bytes of one Brotli stream that decodes to
//     S bytes (the last block to T - (B - 1) * S); B is T / S rounded up, 0 when T is 0
//   SOLID_MARKER again, and nothing after it.
// Portable: bytes only. The reader decodes no stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bin_reader/payload/payload_format.h"

// Not a prefix of PAYLOAD_MARKER nor it of this one, and as long, so the first 8 bytes decide.
inline constexpr std::string_view SOLID_MARKER = "vtxsolid";
static_assert(SOLID_MARKER.size() == PAYLOAD_MARKER.size());
inline constexpr uint32_t SOLID_VERSION = 1;
// Below 64 KiB a block's own stream overhead and the lost context cost more than solid gains;
// above 256 MiB one block's output buffer is more than a Launcher may hold.
inline constexpr uint64_t SOLID_MIN_BLOCK_SIZE = uint64_t{64} << 10;
inline constexpr uint64_t SOLID_MAX_BLOCK_SIZE = uint64_t{256} << 20;
// The marker, the five fixed fields and the main executable name's length field.
inline constexpr uint64_t SOLID_HEAD_SIZE = 8 + 4 + 4 + 4 + 4 + 8 + 4;
// An entry with a one-byte name and a block with a one-byte stream: the least each count can
// take, so that a count is checked against the block's length before anything is allocated.
inline constexpr uint64_t SOLID_MIN_ENTRY_SIZE = 4 + 1 + PAYLOAD_DIGEST_SIZE + 8 + 8;
inline constexpr uint64_t SOLID_MIN_STORED_BLOCK_SIZE = 4 + 1;

// Whether `block` is of the solid kind: it starts with SOLID_MARKER. Anything else goes to the
// per-file reader, which gives its own message for a block of neither kind.
bool is_solid_payload(std::span<const uint8_t> block);

// The number of blocks that hold `total_size` bytes in blocks of `block_size`: rounded up, 0 for
// no bytes. `block_size` is not 0.
uint64_t solid_block_count(uint64_t total_size, uint64_t block_size);

// Writer. A block is solid_payload_head(...), then for each of the solid_block_count(T, S) blocks
// solid_block_head(C) and the C stream bytes, then solid_payload_tail(). Pieces rather than one
// buffer, so that the packer streams blocks to its output file. The head's size depends on the
// names alone, not on the digests, so a packer may keep its room and fill it in afterwards.
// The writer computes the offsets, T and B from the sizes, so it cannot write them inconsistent.
// The caller keeps to the limits: S within its bounds, names not empty, every count and length at
// most PAYLOAD_MAX_LENGTH.
struct SolidEntryRecord {
  std::string_view name;
  std::string_view digest;  // PAYLOAD_DIGEST_SIZE lowercase hex digits
  uint64_t size = 0;        // uncompressed
};
std::vector<uint8_t> solid_payload_head(uint64_t block_size,
                                        std::span<const SolidEntryRecord> entries,
                                        std::string_view exe_name);
std::vector<uint8_t> solid_block_head(uint64_t stream_size);
std::span<const uint8_t> solid_payload_tail();

// A whole block at once from the entries and the blocks' streams, built from the pieces above
// (tests, small blocks). `streams` must number solid_block_count of the sizes' sum.
std::vector<uint8_t> write_solid_payload(uint64_t block_size,
                                         std::span<const SolidEntryRecord> entries,
                                         std::span<const std::span<const uint8_t>> streams,
                                         std::string_view exe_name);

// Reader.
struct SolidEntry {
  std::string name;                 // decode_text of the stored name, as the per-file kind has it
  std::span<const uint8_t> digest;  // the stored PAYLOAD_DIGEST_SIZE digits, in the block
  uint64_t size = 0;
  uint64_t offset = 0;  // in the concatenation of all contents
};

struct SolidBlock {
  std::span<const uint8_t> stream;  // one Brotli stream, inside the block
  uint64_t size = 0;                // what it must decode to
};

struct SolidPayload {
  std::string exe_name;  // decode_text of the stored name
  uint64_t block_size = 0;
  uint64_t total_size = 0;
  std::vector<SolidEntry> entries;  // payload order, nothing merged or dropped
  std::vector<SolidBlock> blocks;
};

// Parses `block`, which must outlive the result. Every length, count and offset is checked
// before it is used, so no block makes it read outside `block` or allocate more than a small
// multiple of its length. A malformed block gives false, with a message of its own for each
// check in *error naming the entry (its index, and its name once read) or the block (its index)
// found damaged, and leaves *out as it was.
bool parse_solid_payload(std::span<const uint8_t> block, SolidPayload* out, std::string* error);

// The blocks that hold the `size` bytes at `offset` of the joined contents (an entry's, or a
// part of them): blocks [first, end), the first byte at `start` in block `first`. No bytes are in
// none: end == first, start 0. For ranges within what parse_solid_payload accepted, with the
// payload's block size.
struct SolidBlockRange {
  uint64_t first = 0;
  uint64_t end = 0;
  uint64_t start = 0;
};
SolidBlockRange solid_block_range(uint64_t offset, uint64_t size, uint64_t block_size);
