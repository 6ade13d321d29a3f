#include "bin_reader/payload/payload_format.h"

namespace {

void append(std::vector<uint8_t>* out, std::string_view s) {
  out->insert(out->end(), s.begin(), s.end());
}

void append_length(std::vector<uint8_t>* out, uint64_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(uint8_t(v >> shift));
}

}  // namespace

uint64_t payload_read_length(std::span<const uint8_t> block, uint64_t at) {
  return (uint64_t{block[at]} << 24) | (uint64_t{block[at + 1]} << 16) |
         (uint64_t{block[at + 2]} << 8) | uint64_t{block[at + 3]};
}

std::span<const uint8_t> payload_head() {
  return {reinterpret_cast<const uint8_t*>(PAYLOAD_MARKER.data()), PAYLOAD_MARKER.size()};
}

std::vector<uint8_t> payload_record_head(std::string_view name, uint64_t stream_size) {
  std::vector<uint8_t> out;
  out.reserve(2 * PAYLOAD_LENGTH_SIZE + name.size());
  append_length(&out, name.size());
  append(&out, name);
  append_length(&out, stream_size);
  return out;
}

std::vector<uint8_t> payload_tail(std::string_view exe_name) {
  std::vector<uint8_t> out;
  append(&out, PAYLOAD_MARKER);
  append(&out, exe_name);
  return out;
}

uint64_t payload_record_size(uint64_t name_size, uint64_t stream_size) {
  return 2 * PAYLOAD_LENGTH_SIZE + name_size + stream_size + PAYLOAD_DIGEST_SIZE;
}

std::vector<uint8_t> write_payload(std::span<const PayloadRecord> records,
                                   std::string_view exe_name) {
  const std::span<const uint8_t> head = payload_head();
  std::vector<uint8_t> block(head.begin(), head.end());
  for (const PayloadRecord& r : records) {
    const std::vector<uint8_t> record_head = payload_record_head(r.name, r.stream.size());
    block.insert(block.end(), record_head.begin(), record_head.end());
    block.insert(block.end(), r.stream.begin(), r.stream.end());
    append(&block, r.digest);
  }
  const std::vector<uint8_t> tail = payload_tail(exe_name);
  block.insert(block.end(), tail.begin(), tail.end());
  return block;
}
