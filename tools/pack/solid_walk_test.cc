#include "pack/solid_walk.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "shared/md5.h"

namespace {

constexpr uint64_t S = SOLID_MIN_BLOCK_SIZE;

// Bytes that compress, different at every offset.
std::string content_of(uint64_t size, int seed) {
  std::string s;
  for (int i = 0; s.size() < size; ++i) s += std::to_string(i * seed) + " ";
  s.resize(size);
  return s;
}

std::vector<uint8_t> brotli(std::string_view in) {
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(in.size()) + 16);
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, 18, BROTLI_MODE_GENERIC, in.size(),
                                    reinterpret_cast<const uint8_t*>(in.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

struct File {
  std::string name;
  std::string content;
};

// A solid block of `files` at the least block size, with each block's stream as `change` makes
// it from the block's own bytes and index.
template <typename Change>
std::vector<uint8_t> solid_block(const std::vector<File>& files, Change change) {
  std::string joined;
  std::vector<std::string> digests;
  for (const File& f : files) {
    joined += f.content;
    digests.push_back(
        md5_hex({reinterpret_cast<const uint8_t*>(f.content.data()), f.content.size()}));
  }
  std::vector<SolidEntryRecord> records;
  for (size_t i = 0; i < files.size(); ++i) {
    records.push_back({files[i].name, digests[i], files[i].content.size()});
  }
  std::vector<std::vector<uint8_t>> streams;
  for (uint64_t b = 0; b < solid_block_count(joined.size(), S); ++b) {
    streams.push_back(change(b, std::string_view(joined).substr(b * S, S)));
  }
  const std::vector<std::span<const uint8_t>> spans(streams.begin(), streams.end());
  return write_solid_payload(S, records, spans, ".\\app.exe");
}

// What a whole walk handed out: each entry's bytes and end, the damaged blocks, in order.
struct Walked {
  std::vector<std::string> bytes;     // by entry
  std::vector<std::string> problems;  // by entry, at its end
  std::vector<std::string> damaged;   // "BLOCK ENTRY PROBLEM" for each kBadBlock
  std::vector<std::string> faults;    // anything out of order
};

Walked walk_all(const SolidPayload& payload) {
  Walked w;
  w.bytes.resize(payload.entries.size());
  SolidWalk walk(payload);
  SolidOut out;
  size_t ended = 0;
  SolidStep step;
  while ((step = solid_walk_next(&walk, &out)) != SolidStep::kEnd) {
    if (step == SolidStep::kPiece) {
      if (out.entry != ended || out.bytes.empty())
        w.faults.push_back("piece of entry " + std::to_string(out.entry));
      // Until a block is damaged, every byte comes, so the bytes so far give the block.
      const uint64_t at = payload.entries[out.entry].offset + w.bytes[out.entry].size();
      if (w.damaged.empty() && out.block != at / S) w.faults.push_back("piece of another block");
      w.bytes[out.entry].append(out.bytes.begin(), out.bytes.end());
    } else if (step == SolidStep::kEntryEnd) {
      if (out.entry != ended) w.faults.push_back("entry " + std::to_string(out.entry) + " ended");
      ended += 1;
      w.problems.push_back(out.problem);
    } else {
      w.damaged.push_back(std::to_string(out.block) + " " + std::to_string(out.entry) + " " +
                          out.problem);
    }
  }
  if (ended != payload.entries.size()) w.faults.push_back("not every entry ended");
  return w;
}

// Empty entries first, on a block boundary and last, one entry across three blocks and one
// ending on a block's end: every entry gets its own bytes, whole, in order.
TEST(SolidWalk, HandsOutEachEntrysBytesAcrossBlocks) {
  const std::vector<File> files = {
      {".\\a-empty", ""},
      {".\\across", content_of(2 * S + 100, 3)},  // blocks 0 to 2
      {".\\edge", content_of(S - 100, 5)},        // ends on block 2's end
      {".\\boundary-empty", ""},                  // at block 3's start
      {".\\app.exe", content_of(300, 7)},         // block 3
      {".\\across", content_of(S, 11)},           // the same name again; blocks 3 and 4
      {".\\z-empty", ""},
  };
  const std::vector<uint8_t> block =
      solid_block(files, [](uint64_t, std::string_view bytes) { return brotli(bytes); });
  SolidPayload payload;
  std::string error;
  ASSERT_TRUE(parse_solid_payload(block, &payload, &error)) << error;
  ASSERT_EQ(payload.blocks.size(), 5u);
  const Walked w = walk_all(payload);
  EXPECT_EQ(w.faults, std::vector<std::string>());
  EXPECT_EQ(w.damaged, std::vector<std::string>());
  ASSERT_EQ(w.bytes.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(w.bytes[i], files[i].content) << i;
    EXPECT_EQ(w.problems[i], "") << i;
  }
}

// A damaged block drops its bytes from where it failed and costs the entries that held any; the
// blocks after it are decoded as before.
TEST(SolidWalk, ADamagedBlockCostsTheEntriesItHolds) {
  // a: block 0; b: blocks 0 to 2; c: empty inside block 2; d: block 2; e: the last block alone.
  const std::vector<File> files = {
      {".\\a", content_of(S / 2, 3)}, {".\\b", content_of(2 * S, 5)}, {".\\c", ""},
      {".\\d", content_of(S / 2, 7)}, {".\\e", content_of(100, 11)},
  };
  // Every byte 0xff: a 24-bit window, then a last empty meta-block with non-zero fill bits.
  const std::vector<uint8_t> invalid(8, 0xff);
  struct Case {
    std::string label;
    uint64_t block;
    std::vector<uint8_t> (*stream)(std::string_view bytes, const std::vector<uint8_t>& invalid);
    std::string damaged;                // kBadBlock's "BLOCK ENTRY PROBLEM"
    std::vector<std::string> problems;  // each entry's at its end
  };
  const std::string lost1 = "solid block 1 does not decode";
  const std::string short0 = "solid block 0 decodes to 65500 bytes, not its 65536";
  const std::string long3 = "solid block 3 decodes to more than its 100 bytes";
  const Case cases[] = {
      {"a stream that does not decode",
       1,
       [](std::string_view, const std::vector<uint8_t>& bad) { return bad; },
       "1 1 " + lost1,
       {"", lost1, "", "", ""}},
      {"a block that ends short",
       0,
       [](std::string_view bytes, const std::vector<uint8_t>&) {
         return brotli(bytes.substr(0, bytes.size() - 36));
       },
       "0 1 " + short0,
       {"", short0, "", "", ""}},
      {"a block that decodes to more",
       3,
       [](std::string_view bytes, const std::vector<uint8_t>&) {
         return brotli(std::string(bytes) + "more");
       },
       "3 4 " + long3,
       {"", "", "", "", long3}},
      // The decoder hands out nothing of the last meta-block when bytes follow it.
      {"a byte after the stream's end",
       3,
       [](std::string_view bytes, const std::vector<uint8_t>&) {
         std::vector<uint8_t> s = brotli(bytes);
         s.push_back(0);
         return s;
       },
       "3 4 solid block 3 does not decode",
       {"", "", "", "", "solid block 3 does not decode"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<uint8_t> block = solid_block(files, [&](uint64_t b, std::string_view bytes) {
      return b == c.block ? c.stream(bytes, invalid) : brotli(bytes);
    });
    SolidPayload payload;
    std::string error;
    ASSERT_TRUE(parse_solid_payload(block, &payload, &error)) << error;
    const Walked w = walk_all(payload);
    EXPECT_EQ(w.faults, std::vector<std::string>());
    EXPECT_EQ(w.damaged, std::vector<std::string>{c.damaged});
    EXPECT_EQ(w.problems, c.problems);
    for (size_t i = 0; i < files.size(); ++i) {
      if (c.problems[i].empty()) {
        EXPECT_EQ(w.bytes[i], files[i].content) << i;
      }
    }
  }
}

}  // namespace
