// The payload block's layout, in one place for both sides: the Launcher reads it (bin_reader.cc)
// and the packer writes it (with the writer below).
//
// Block: PAYLOAD_MARKER, then records (u32be N, N name bytes, u32be D, D bytes of one Brotli
// stream, PAYLOAD_DIGEST_SIZE lowercase hex digits of the content's MD5), then PAYLOAD_MARKER
// again where the next record would start, then the main executable's name up to the end of the
// block. Portable: bytes only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

inline constexpr std::string_view PAYLOAD_MARKER = "vantolex";
// Both length fields of a record are 32-bit big-endian.
inline constexpr size_t PAYLOAD_LENGTH_SIZE = 4;
inline constexpr uint64_t PAYLOAD_MAX_LENGTH = UINT32_MAX;
inline constexpr size_t PAYLOAD_DIGEST_SIZE = 32;
// The PE section that holds the block in a Launcher's image; the packer adds it, the Launcher
// finds it in its own loaded image.
inline constexpr char PAYLOAD_SECTION_NAME[8] = {'.', 'p', 'a', 'y', 'l', 'o', 'a', 'd'};

// The length field at `at`; the caller has checked that its PAYLOAD_LENGTH_SIZE bytes are there.
uint64_t payload_read_length(std::span<const uint8_t> block, uint64_t at);

// Writer. A block is payload_head(), then for each record payload_record_head(name, D), the D
// stream bytes and the digest's PAYLOAD_DIGEST_SIZE characters, then payload_tail(exe_name).
// Pieces rather than one buffer, so that the packer streams records to its output file.
// Lengths must be at most PAYLOAD_MAX_LENGTH; the packer refuses larger ones before it writes.
std::span<const uint8_t> payload_head();
std::vector<uint8_t> payload_record_head(std::string_view name, uint64_t stream_size);
std::vector<uint8_t> payload_tail(std::string_view exe_name);
// The bytes that one record takes in the block.
uint64_t payload_record_size(uint64_t name_size, uint64_t stream_size);

// A whole block from its records at once, built from the pieces above (tests, small blocks).
struct PayloadRecord {
  std::string_view name;
  std::span<const uint8_t> stream;
  std::string_view digest;  // PAYLOAD_DIGEST_SIZE lowercase hex digits
};
std::vector<uint8_t> write_payload(std::span<const PayloadRecord> records,
                                   std::string_view exe_name);
