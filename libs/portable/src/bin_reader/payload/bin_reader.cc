// The payload reader: one forward pass over the records, handing out views into the block.
#include "bin_reader/payload/bin_reader.h"

#include <cstring>
#include <utility>

#include "shared/fatal.h"
#include "shared/text.h"

namespace {

// The marker is plain ASCII, so comparing raw bytes decides exactly what comparing the decoded
// text would: any ill-formed byte would decode to U+FFFD and differ as well.
bool is_marker_at(std::span<const uint8_t> block, uint64_t at) {
  return std::memcmp(block.data() + at, PAYLOAD_MARKER.data(), PAYLOAD_MARKER.size()) == 0;
}

}  // namespace

std::string payload_overrun_message(uint64_t end, uint64_t length) {
  return "payload index " + std::to_string(end) + " is out of range for a payload of length " +
         std::to_string(length);
}

bool parse_payload(std::span<const uint8_t> block, BinReader* out, std::string* error) {
  // Offsets are 64-bit and the lengths read are 32-bit, so no sum below can wrap.
  const uint64_t length = block.size();
  auto overrun = [&](uint64_t end) {
    *error = payload_overrun_message(end, length);
    return false;
  };

  BinReader reader;
  if (length < PAYLOAD_MARKER.size()) return overrun(PAYLOAD_MARKER.size());
  if (!is_marker_at(block, 0)) {
    *error = "bin file is not valid!";
    return false;
  }
  uint64_t p = PAYLOAD_MARKER.size();
  for (;;) {
    // Room for the end marker, which is as long as both length fields together.
    static_assert(PAYLOAD_MARKER.size() == 2 * PAYLOAD_LENGTH_SIZE);
    if (p + PAYLOAD_MARKER.size() > length) return overrun(p + PAYLOAD_MARKER.size());
    // Tested before a name length is read: a record can never look like the marker, since its
    // first four bytes as a length would exceed any block.
    if (is_marker_at(block, p)) {
      reader.exe_name = decode_text(block.subspan(p + PAYLOAD_MARKER.size()));
      *out = std::move(reader);
      return true;
    }
    uint64_t name_length = payload_read_length(block, p);
    uint64_t name_end = p + PAYLOAD_LENGTH_SIZE + name_length;
    if (name_end > length) return overrun(name_end);
    std::string name = decode_text(block.subspan(p + PAYLOAD_LENGTH_SIZE, name_length));
    // name_end <= length here, so the first missing byte of the length field is at `length`.
    if (name_end + PAYLOAD_LENGTH_SIZE > length) return overrun(length);
    uint64_t data_length = payload_read_length(block, name_end);
    uint64_t data_end = name_end + PAYLOAD_LENGTH_SIZE + data_length;
    if (data_end > length) return overrun(data_end);
    uint64_t digest_end = data_end + PAYLOAD_DIGEST_SIZE;
    if (digest_end > length) return overrun(digest_end);
    reader.entries.push_back(BinEntry{std::move(name), block.subspan(data_end, PAYLOAD_DIGEST_SIZE),
                                      block.subspan(name_end + PAYLOAD_LENGTH_SIZE, data_length)});
    p = digest_end;
  }
}

BinReader BinReader::parse(std::span<const uint8_t> block) {
  BinReader reader;
  std::string error;
  if (is_solid_payload(block)) {
    SolidPayload solid;
    if (!parse_solid_payload(block, &solid, &error)) fatal_stop(error);
    uint64_t compressed = 0;
    for (const SolidBlock& b : solid.blocks) compressed += b.stream.size();
    // The share of the compressed bytes up to `at` of the contents: the differences of these
    // cuts add up to `compressed` whatever the rounding.
    auto cut = [&](uint64_t at) {
      return solid.total_size == 0
                 ? 0
                 : static_cast<uint64_t>(static_cast<unsigned __int128>(compressed) * at /
                                         solid.total_size);
    };
    reader.entries.reserve(solid.entries.size());
    for (SolidEntry& e : solid.entries) {
      const uint64_t share = cut(e.offset + e.size) - cut(e.offset);
      reader.entries.push_back(BinEntry{std::move(e.name), e.digest, {}, e.size, e.offset, share});
    }
    reader.exe_name = std::move(solid.exe_name);
    reader.block_size = solid.block_size;
    reader.blocks = std::move(solid.blocks);
    return reader;
  }
  if (!parse_payload(block, &reader, &error)) fatal_stop(error);
  return reader;
}
