// The payload block built into the Launcher (layout in payload_format.h) and its reader.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bin_reader/payload/payload_format.h"

struct BinEntry {
  std::string name;               // decode_text of the record's name
  std::span<const uint8_t> md5;   // the stored digest's PAYLOAD_DIGEST_SIZE bytes, in the block
  std::span<const uint8_t> data;  // the Brotli stream, inside the block
};

struct BinReader {
  std::vector<BinEntry> entries;  // payload order, nothing merged or dropped
  std::string exe_name;           // decode_text of the tail

  // Parses `block`, which must outlive the result. A malformed block is a fatal stop:
  // "bin file is not valid!" or the overrun stop naming the offset needed and the block length.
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
