// libFuzzer target: the solid payload's reader on any bytes. It must never read outside the
// block nor allocate beyond what the block's length bounds, and whatever it accepts must hold
// together as the walk will rely on it (views inside the block, entries contiguous up to the
// total, each entry's blocks among the blocks, the blocks' sizes adding up to the total) and,
// when no name needed a replacement character, write back to the same bytes, so that the packer
// and the Launcher can never disagree on a block.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bin_reader/payload/solid_format.h"

namespace {

bool inside(std::span<const uint8_t> view, std::span<const uint8_t> block) {
  return view.data() >= block.data() && view.data() + view.size() <= block.data() + block.size();
}

bool has_replacement(std::string_view name) {
  return name.find("\xEF\xBF\xBD") != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> block(data, size);
  SolidPayload payload;
  std::string error;
  if (!parse_solid_payload(block, &payload, &error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  bool replaced = has_replacement(payload.exe_name);
  uint64_t offset = 0;
  std::vector<SolidEntryRecord> records;
  for (const SolidEntry& e : payload.entries) {
    if (e.name.empty() || !inside(e.digest, block) || e.offset != offset) std::abort();
    const SolidBlockRange range = solid_block_range(e.offset, e.size, payload.block_size);
    if (range.end > payload.blocks.size() || (e.size != 0 && range.first >= range.end)) {
      std::abort();
    }
    offset += e.size;
    replaced = replaced || has_replacement(e.name);
    records.push_back(
        {e.name, std::string_view(reinterpret_cast<const char*>(e.digest.data()), e.digest.size()),
         e.size});
  }
  if (offset != payload.total_size) std::abort();
  uint64_t held = 0;
  std::vector<std::span<const uint8_t>> streams;
  for (const SolidBlock& b : payload.blocks) {
    if (b.stream.empty() || !inside(b.stream, block) || b.size == 0 ||
        b.size > payload.block_size) {
      std::abort();
    }
    held += b.size;
    streams.push_back(b.stream);
  }
  if (held != payload.total_size) std::abort();
  if (replaced) return 0;
  const std::vector<uint8_t> written =
      write_solid_payload(payload.block_size, records, streams, payload.exe_name);
  if (!std::equal(written.begin(), written.end(), block.begin(), block.end())) std::abort();
  return 0;
}
