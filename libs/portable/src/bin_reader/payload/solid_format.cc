#include "bin_reader/payload/solid_format.h"

#include <cstring>
#include <utility>

#include "shared/text.h"

namespace {

void append(std::vector<uint8_t>* out, std::string_view s) {
  out->insert(out->end(), s.begin(), s.end());
}

void append_u32(std::vector<uint8_t>* out, uint64_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(uint8_t(v >> shift));
}

void append_u64(std::vector<uint8_t>* out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out->push_back(uint8_t(v >> shift));
}

uint64_t read_u64(std::span<const uint8_t> block, uint64_t at) {
  return (payload_read_length(block, at) << 32) | payload_read_length(block, at + 4);
}

bool is_marker_at(std::span<const uint8_t> block, uint64_t at) {
  return std::memcmp(block.data() + at, SOLID_MARKER.data(), SOLID_MARKER.size()) == 0;
}

// The packer writes hex_digest's digits; anything else in a digest is damage, which a later
// comparison with a file's digest could only show as a changed file.
bool is_lower_hex(std::span<const uint8_t> digits) {
  for (uint8_t c : digits) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string past_end(uint64_t end, uint64_t length) {
  return " past the end (byte " + std::to_string(end) + " of " + std::to_string(length) + ")";
}

}  // namespace

bool is_solid_payload(std::span<const uint8_t> block) {
  return block.size() >= SOLID_MARKER.size() && is_marker_at(block, 0);
}

uint64_t solid_block_count(uint64_t total_size, uint64_t block_size) {
  // Not (T + S - 1) / S, which wraps for a T near 2^64 that a damaged head may hold.
  return total_size / block_size + (total_size % block_size != 0 ? 1 : 0);
}

std::vector<uint8_t> solid_payload_head(uint64_t block_size,
                                        std::span<const SolidEntryRecord> entries,
                                        std::string_view exe_name) {
  uint64_t total = 0;
  for (const SolidEntryRecord& e : entries) total += e.size;
  std::vector<uint8_t> out;
  append(&out, SOLID_MARKER);
  append_u32(&out, SOLID_VERSION);
  append_u32(&out, block_size);
  append_u32(&out, entries.size());
  append_u32(&out, solid_block_count(total, block_size));
  append_u64(&out, total);
  append_u32(&out, exe_name.size());
  append(&out, exe_name);
  uint64_t offset = 0;
  for (const SolidEntryRecord& e : entries) {
    append_u32(&out, e.name.size());
    append(&out, e.name);
    append(&out, e.digest);
    append_u64(&out, e.size);
    append_u64(&out, offset);
    offset += e.size;
  }
  return out;
}

std::vector<uint8_t> solid_block_head(uint64_t stream_size) {
  std::vector<uint8_t> out;
  append_u32(&out, stream_size);
  return out;
}

std::span<const uint8_t> solid_payload_tail() {
  return {reinterpret_cast<const uint8_t*>(SOLID_MARKER.data()), SOLID_MARKER.size()};
}

std::vector<uint8_t> write_solid_payload(uint64_t block_size,
                                         std::span<const SolidEntryRecord> entries,
                                         std::span<const std::span<const uint8_t>> streams,
                                         std::string_view exe_name) {
  std::vector<uint8_t> block = solid_payload_head(block_size, entries, exe_name);
  for (std::span<const uint8_t> stream : streams) {
    const std::vector<uint8_t> head = solid_block_head(stream.size());
    block.insert(block.end(), head.begin(), head.end());
    block.insert(block.end(), stream.begin(), stream.end());
  }
  const std::span<const uint8_t> tail = solid_payload_tail();
  block.insert(block.end(), tail.begin(), tail.end());
  return block;
}

bool parse_solid_payload(std::span<const uint8_t> block, SolidPayload* out, std::string* error) {
  // Offsets are 64-bit and at most the block's length, and every length read is 32-bit, so no
  // offset plus a length wraps. The 64-bit sizes are compared by subtraction instead.
  const uint64_t length = block.size();
  auto fail = [&](std::string message) {
    *error = std::move(message);
    return false;
  };

  if (!is_solid_payload(block)) return fail("solid payload does not start with its marker");
  if (length < SOLID_HEAD_SIZE) {
    return fail("solid payload of length " + std::to_string(length) + " ends inside its head of " +
                std::to_string(SOLID_HEAD_SIZE) + " bytes");
  }
  const uint64_t version = payload_read_length(block, 8);
  if (version != SOLID_VERSION) {
    return fail("solid payload of format version " + std::to_string(version) + ": only version " +
                std::to_string(SOLID_VERSION) + " is read");
  }
  SolidPayload payload;
  payload.block_size = payload_read_length(block, 12);
  if (payload.block_size < SOLID_MIN_BLOCK_SIZE || payload.block_size > SOLID_MAX_BLOCK_SIZE) {
    return fail("solid payload's block size " + std::to_string(payload.block_size) +
                " is outside " + std::to_string(SOLID_MIN_BLOCK_SIZE) + " to " +
                std::to_string(SOLID_MAX_BLOCK_SIZE));
  }
  const uint64_t entry_count = payload_read_length(block, 16);
  const uint64_t block_count = payload_read_length(block, 20);
  payload.total_size = read_u64(block, 24);
  const uint64_t blocks_needed = solid_block_count(payload.total_size, payload.block_size);
  if (block_count != blocks_needed) {
    return fail("solid payload's block count " + std::to_string(block_count) + " is not the " +
                std::to_string(blocks_needed) + " that its total size " +
                std::to_string(payload.total_size) + " takes in blocks of " +
                std::to_string(payload.block_size));
  }
  const uint64_t exe_name_size = payload_read_length(block, 32);
  uint64_t p = SOLID_HEAD_SIZE + exe_name_size;
  if (p > length) {
    return fail("solid payload's main executable name of " + std::to_string(exe_name_size) +
                " bytes runs" + past_end(p, length));
  }
  payload.exe_name = decode_text(block.subspan(SOLID_HEAD_SIZE, exe_name_size));

  // Both counts are 32-bit, so neither product wraps.
  if (entry_count * SOLID_MIN_ENTRY_SIZE > length - p) {
    return fail("solid payload's entry count " + std::to_string(entry_count) + " needs at least " +
                std::to_string(entry_count * SOLID_MIN_ENTRY_SIZE) + " bytes, more than the " +
                std::to_string(length - p) + " after its head");
  }
  payload.entries.reserve(entry_count);
  uint64_t content_end = 0;  // where the entries so far end in the concatenation
  for (uint64_t i = 0; i < entry_count; ++i) {
    const std::string entry = "solid payload entry " + std::to_string(i);
    if (p + 4 > length) return fail(entry + ": its name length runs" + past_end(p + 4, length));
    const uint64_t name_size = payload_read_length(block, p);
    if (name_size == 0) return fail(entry + ": its name is empty");
    const uint64_t name_end = p + 4 + name_size;
    if (name_end > length) {
      return fail(entry + ": its name of " + std::to_string(name_size) + " bytes runs" +
                  past_end(name_end, length));
    }
    SolidEntry e;
    e.name = decode_text(block.subspan(p + 4, name_size));
    const std::string named = entry + " (" + printable(e.name) + ")";
    const uint64_t fields_end = name_end + PAYLOAD_DIGEST_SIZE + 8 + 8;
    if (fields_end > length) {
      return fail(named + ": its digest, size and offset run" + past_end(fields_end, length));
    }
    e.digest = block.subspan(name_end, PAYLOAD_DIGEST_SIZE);
    if (!is_lower_hex(e.digest)) {
      return fail(named + ": its digest is not " + std::to_string(PAYLOAD_DIGEST_SIZE) +
                  " lowercase hex digits");
    }
    e.size = read_u64(block, name_end + PAYLOAD_DIGEST_SIZE);
    e.offset = read_u64(block, name_end + PAYLOAD_DIGEST_SIZE + 8);
    if (e.offset != content_end) {
      return fail(named + ": its offset " + std::to_string(e.offset) + " is not " +
                  std::to_string(content_end) + ", where the entries before it end");
    }
    // content_end <= total_size here, so the subtraction does not wrap.
    if (e.size > payload.total_size - content_end) {
      return fail(named + ": its size " + std::to_string(e.size) + " from offset " +
                  std::to_string(e.offset) + " runs past the total size " +
                  std::to_string(payload.total_size));
    }
    content_end += e.size;
    payload.entries.push_back(std::move(e));
    p = fields_end;
  }
  if (content_end != payload.total_size) {
    return fail("solid payload's entries end at " + std::to_string(content_end) +
                ", not at its total size " + std::to_string(payload.total_size));
  }

  if (block_count * SOLID_MIN_STORED_BLOCK_SIZE + SOLID_MARKER.size() > length - p) {
    return fail("solid payload's block count " + std::to_string(block_count) +
                " and end marker need at least " +
                std::to_string(block_count * SOLID_MIN_STORED_BLOCK_SIZE + SOLID_MARKER.size()) +
                " bytes, more than the " + std::to_string(length - p) + " after its entries");
  }
  payload.blocks.reserve(block_count);
  for (uint64_t j = 0; j < block_count; ++j) {
    const std::string stored = "solid payload block " + std::to_string(j);
    if (p + 4 > length) return fail(stored + ": its length runs" + past_end(p + 4, length));
    const uint64_t stream_size = payload_read_length(block, p);
    if (stream_size == 0) return fail(stored + ": its stream is empty");
    const uint64_t stream_end = p + 4 + stream_size;
    if (stream_end > length) {
      return fail(stored + ": its stream of " + std::to_string(stream_size) + " bytes runs" +
                  past_end(stream_end, length));
    }
    const uint64_t size = j + 1 < block_count
                              ? payload.block_size
                              : payload.total_size - (block_count - 1) * payload.block_size;
    payload.blocks.push_back(SolidBlock{block.subspan(p + 4, stream_size), size});
    p = stream_end;
  }
  if (p + SOLID_MARKER.size() > length) {
    return fail("solid payload's end marker runs" + past_end(p + SOLID_MARKER.size(), length));
  }
  if (!is_marker_at(block, p)) return fail("solid payload has no end marker after its last block");
  p += SOLID_MARKER.size();
  if (p != length) {
    return fail("solid payload's end marker ends at byte " + std::to_string(p) +
                ", not at its length " + std::to_string(length));
  }
  *out = std::move(payload);
  return true;
}

SolidBlockRange solid_block_range(uint64_t offset, uint64_t size, uint64_t block_size) {
  const uint64_t first = offset / block_size;
  if (size == 0) return {first, first, 0};
  // offset + size is at most the total size, so the last byte's offset does not wrap.
  const uint64_t last_byte = offset + size - 1;
  return {first, last_byte / block_size + 1, offset % block_size};
}
