// The solid kind's writer against its reader, the blocks that hold an entry, and the reader's
// refusals: each field of a small block at its limit and one beyond, every truncation, and the
// ends. The reader decodes no stream, so any bytes serve as one.
#include "bin_reader/payload/solid_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "bin_reader/payload/bin_reader.h"
#include "shared/text.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The smallest block size allowed, 65536, keeps the sizes and expected numbers below small. The
// contents themselves are never built, only their sizes are recorded.
constexpr uint64_t S = SOLID_MIN_BLOCK_SIZE;
// 32 digits, as many as PAYLOAD_DIGEST_SIZE, holding all 16 lowercase hex digits, so the reader's
// digit check meets the ends of both ranges: 0, 9, a and f.
const std::string DIGEST = "0123456789abcdef0123456789abcdef";

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string text(std::span<const uint8_t> s) { return std::string(s.begin(), s.end()); }

// Compares addresses, not contents: it tells a view into `block` from a view of a copy, which
// would hold the same bytes elsewhere.
bool inside(std::span<const uint8_t> view, const Bytes& block) {
  return view.data() >= block.data() && view.data() + view.size() <= block.data() + block.size();
}

// Overwrites four bytes in place, highest first, so 65536 becomes 00 01 00 00. Only the low 32
// bits of `v` are kept, and `at + 4` must not pass the end of `b`, since nothing checks it.
void put_u32(Bytes* b, uint64_t at, uint64_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + uint64_t(i)] = uint8_t(v >> (24 - 8 * i));
}

void put_u64(Bytes* b, uint64_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) (*b)[at + uint64_t(i)] = uint8_t(v >> (56 - 8 * i));
}

// A block written for `entries`, with block j's stream "stream-j".
Bytes write_block(uint64_t block_size, const std::vector<SolidEntryRecord>& entries,
                  std::string_view exe_name) {
  // The number of streams must be solid_block_count of this sum, so it is worked out before any
  // stream is made.
  uint64_t total = 0;
  for (const SolidEntryRecord& e : entries) total += e.size;
  std::vector<std::string> texts;
  for (uint64_t j = 0; j < solid_block_count(total, block_size); ++j) {
    texts.push_back("stream-" + std::to_string(j));
  }
  // Views are taken only once `texts` is complete. Taking them while it grows would leave them
  // dangling, because a reallocation moves the strings and short ones keep their characters inside
  // the string object.
  std::vector<std::span<const uint8_t>> streams;
  for (const std::string& t : texts) streams.push_back(bytes_of(t));
  return write_solid_payload(block_size, entries, streams, exe_name);
}

// One set of files with the ranges expected for them, written out by hand rather than computed, so
// that solid_block_range is not checked against itself.
struct RoundTrip {
  const char* what;
  uint64_t block_size;
  std::vector<std::pair<std::string, uint64_t>> files;  // name, size
  std::vector<SolidBlockRange> ranges;                  // one per file
};

TEST(SolidFormat, WriterAndReaderAgree) {
  // In the spanning case "big" starts at 100 and ends at 3 * S + 100, so it touches blocks 0 to 3
  // and gives {0, 4, 100}; "c" follows at 100 in block 3. On the boundaries, "b" ends exactly at
  // S, so its end is 1 and not 2. An empty file gets start 0 even where its offset is not:
  // ".\\empty.txt" lies at 10 and gives {0, 0, 0}.
  const RoundTrip cases[] = {
      {"nothing at all", S, {}, {}},
      {"only empty files", S, {{"a", 0}, {"b", 0}}, {{0, 0, 0}, {0, 0, 0}}},
      {"small files in one block",
       S,
       {{".\\app.exe", 10}, {".\\empty.txt", 0}, {".\\b", 20}},
       {{0, 1, 0}, {0, 0, 0}, {0, 1, 10}}},
      {"a file spanning several blocks",
       S,
       {{"a", 100}, {"big", 3 * S}, {"c", 1}},
       {{0, 1, 0}, {0, 4, 100}, {3, 4, 100}}},
      {"files ending exactly on block boundaries",
       S,
       {{"a", S - 50}, {"b", 50}, {"c", S}, {"d", 0}},
       {{0, 1, 0}, {0, 1, S - 50}, {1, 2, 0}, {2, 2, 0}}},
      {"the largest block size", SOLID_MAX_BLOCK_SIZE, {{"a", 5}}, {{0, 1, 0}}},
  };
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<SolidEntryRecord> entries;
    uint64_t total = 0;
    // Bound by reference, because the record keeps only a view of the name: it must point into
    // `cases`, which outlives the block's writing.
    for (const auto& [name, size] : c.files) {
      entries.push_back({name, DIGEST, size});
      total += size;
    }
    const Bytes block = write_block(c.block_size, entries, ".\\app.exe");
    EXPECT_TRUE(is_solid_payload(block));

    SolidPayload payload;
    std::string error;
    ASSERT_TRUE(parse_solid_payload(block, &payload, &error)) << error;
    EXPECT_EQ(payload.exe_name, ".\\app.exe");
    EXPECT_EQ(payload.block_size, c.block_size);
    EXPECT_EQ(payload.total_size, total);
    ASSERT_EQ(payload.entries.size(), c.files.size());
    // The expected offset is summed here from the sizes read, so a gap or an overlap between
    // entries shows up at the first entry after it.
    uint64_t offset = 0;
    for (size_t i = 0; i < c.files.size(); ++i) {
      const SolidEntry& e = payload.entries[i];
      EXPECT_EQ(e.name, c.files[i].first);
      EXPECT_EQ(text(e.digest), DIGEST);
      // The digest must be a view into the block, not a copy, which is why the block has to
      // outlive the payload.
      EXPECT_TRUE(inside(e.digest, block));
      EXPECT_EQ(e.size, c.files[i].second);
      EXPECT_EQ(e.offset, offset);
      offset += e.size;
      const SolidBlockRange range = solid_block_range(e.offset, e.size, payload.block_size);
      EXPECT_EQ(range.first, c.ranges[i].first) << i;
      EXPECT_EQ(range.end, c.ranges[i].end) << i;
      EXPECT_EQ(range.start, c.ranges[i].start) << i;
      // At most, not less than: `end` is exclusive, and an empty file after a full last block,
      // such as "d" at 2 * S, has first and end both equal to the block count 2.
      EXPECT_LE(range.end, payload.blocks.size()) << i;
    }
    // Every block full but the last, and the blocks hold T bytes exactly.
    ASSERT_EQ(payload.blocks.size(), solid_block_count(total, c.block_size));
    uint64_t held = 0;
    for (size_t j = 0; j < payload.blocks.size(); ++j) {
      EXPECT_EQ(text(payload.blocks[j].stream), "stream-" + std::to_string(j));
      EXPECT_TRUE(inside(payload.blocks[j].stream, block));
      // The last block is left out because it may be shorter. Its size is still pinned down by the
      // sum after the loop: with 30 bytes in total, the single block must be 30.
      if (j + 1 < payload.blocks.size()) {
        EXPECT_EQ(payload.blocks[j].size, c.block_size);
      }
      EXPECT_GT(payload.blocks[j].size, 0u);
      held += payload.blocks[j].size;
    }
    EXPECT_EQ(held, total);
  }
}

// A walk that reads either kind must see the same names: both readers decode them alike.
TEST(SolidFormat, NamesDecodeAsInThePerFileKind) {
  // One valid name with a two-byte and a three-byte character, then broken ones: a byte that UTF-8
  // never uses, a two-byte character without its second byte, and a three-byte one without its
  // third. The second name is joined from two literals because in "\xFFb" the b would be read as
  // another hex digit.
  const std::string names[] = {".\\d\xc3\xa4ta\\\xe6\x96\x87.txt", std::string("a\xFF") + "b",
                               "\xC3", "x\xE2\x82.exe"};
  std::vector<SolidEntryRecord> solid;
  std::vector<PayloadRecord> per_file;
  for (const std::string& name : names) {
    solid.push_back({name, DIGEST, 1});
    per_file.push_back({name, bytes_of("s"), DIGEST});
  }
  SolidPayload payload;
  BinReader reader;
  std::string error;
  // The block is a temporary, gone after this statement, so the payload's digest and stream views
  // must not be read below. The names are strings of their own and stay valid.
  ASSERT_TRUE(parse_solid_payload(write_block(S, solid, names[3]), &payload, &error)) << error;
  ASSERT_TRUE(parse_payload(write_payload(per_file, names[3]), &reader, &error)) << error;
  ASSERT_EQ(payload.entries.size(), reader.entries.size());
  for (size_t i = 0; i < reader.entries.size(); ++i) {
    EXPECT_EQ(payload.entries[i].name, reader.entries[i].name);
  }
  EXPECT_EQ(payload.exe_name, reader.exe_name);
  // Comparing the readers with each other would miss a mistake both share, so one result is
  // spelled out: the two bytes E2 82 of the unfinished character become a single U+FFFD, not two.
  EXPECT_EQ(payload.exe_name, "x\xEF\xBF\xBD.exe");
}

TEST(SolidFormat, TheKindIsTheFirstEightBytes) {
  EXPECT_TRUE(is_solid_payload(write_block(S, {}, "")));
  EXPECT_FALSE(is_solid_payload(write_payload({}, "")));
  // Seven of the marker's eight bytes: a block shorter than the marker is answered with false, as
  // is the empty one below.
  EXPECT_FALSE(is_solid_payload(bytes_of("vtxsoli")));
  EXPECT_FALSE(is_solid_payload({}));
}

// The table's block: a long first name, so that the later entries' own checks come before the
// entry count's; two blocks, the last one shorter.
const std::string LONG_NAME = ".\\" + std::string(98, 'n');
const std::string NAME_1 = ".\\data\\b.bin";
const std::string EXE = ".\\app.exe";

// Byte positions in the block, worked out from the layout rather than taken from the parser, so
// that the damage and the positions in the messages do not depend on the code under test.
struct Fixture {
  Bytes block;
  uint64_t entry[2];   // where each entry starts
  uint64_t blocks;     // where the first block starts
  uint64_t stream[2];  // block j's stream length
};

// With names of 100, 12 and 9 bytes, the entries start at 45 and 197 and the blocks at 261. Each
// stored block takes 4 + 8 bytes, so the end marker starts at 285 and the block is 293 bytes long.
// The total size is S + 15, which takes two blocks.
Fixture fixture() {
  Fixture f;
  f.block = write_block(S, {{LONG_NAME, DIGEST, 10}, {NAME_1, DIGEST, S + 5}}, EXE);
  f.entry[0] = SOLID_HEAD_SIZE + EXE.size();
  f.entry[1] = f.entry[0] + 4 + LONG_NAME.size() + PAYLOAD_DIGEST_SIZE + 16;
  f.blocks = f.entry[1] + 4 + NAME_1.size() + PAYLOAD_DIGEST_SIZE + 16;
  // One length serves for both, since "stream-0" and "stream-1" are 8 bytes each.
  f.stream[0] = f.stream[1] = std::string("stream-0").size();
  return f;
}

// Where entry i's fields are.
uint64_t digest_at(const Fixture& f, int i) {
  // For entry 1 this is 197 + 4 + 12 = 213, which puts its size at 245 and its offset at 253,
  // ending at 261 where the blocks start.
  return f.entry[i] + 4 + (i == 0 ? LONG_NAME : NAME_1).size();
}
uint64_t size_at(const Fixture& f, int i) { return digest_at(f, i) + PAYLOAD_DIGEST_SIZE; }
uint64_t offset_at(const Fixture& f, int i) { return size_at(f, i) + 8; }
uint64_t block_at(const Fixture& f, int j) { return f.blocks + (j == 0 ? 0 : 4 + f.stream[0]); }

// Takes the block by value, so the caller's stays whole for the next case.
Bytes cut(Bytes b, uint64_t size) {
  b.resize(size);
  return b;
}

// The message is compared whole, so a case also proves which check refused the block, and not
// merely that one did.
struct Damaged {
  std::string what;
  Bytes block;
  std::string message;  // empty: accepted
};

// `end` is where the field would have ended. It is 64 bits wide, so a start plus UINT32_MAX is
// printed in full and a reader that wrapped at 32 bits would not match.
std::string past(uint64_t end, uint64_t length) {
  return " past the end (byte " + std::to_string(end) + " of " + std::to_string(length) + ")";
}

std::vector<Damaged> damaged_blocks() {
  const Fixture f = fixture();
  const uint64_t L = f.block.size();
  const std::string e0 = "solid payload entry 0 (" + LONG_NAME + ")";
  const std::string e1 = "solid payload entry 1 (" + NAME_1 + ")";
  std::vector<Damaged> cases;
  // Changes a fresh copy of the fixture's block, so the cases do not add up and their order does
  // not matter.
  auto with = [&](const char* what, auto change, std::string message) {
    Bytes b = f.block;
    change(&b);
    cases.push_back({what, std::move(b), std::move(message)});
  };
  // The inner lambda captures by value because it is returned and runs after `at` and `v` are
  // gone.
  auto u32 = [](uint64_t at, uint64_t v) { return [=](Bytes* b) { put_u32(b, at, v); }; };
  auto u64 = [](uint64_t at, uint64_t v) { return [=](Bytes* b) { put_u64(b, at, v); }; };

  // Must be accepted: otherwise a refusal below could come from the fixture and not from the
  // damage.
  cases.push_back({"the block as written", f.block, ""});

  // The head.
  const std::string NO_MARKER = "solid payload does not start with its marker";
  with(
      "the per-file marker", [](Bytes* b) { std::copy_n("vantolex", 8, b->begin()); }, NO_MARKER);
  // Flipping 0x20 changes a letter's case, so this also shows that the comparison is
  // case-sensitive, in all eight positions.
  for (uint64_t i = 0; i < 8; ++i) {
    with(
        "marker differs in one byte", [i](Bytes* b) { (*b)[i] ^= 0x20; }, NO_MARKER);
  }
  cases.push_back({"the head cut short", cut(f.block, SOLID_HEAD_SIZE - 1),
                   "solid payload of length 35 ends inside its head of 36 bytes"});
  with("version 0", u32(8, 0), "solid payload of format version 0: only version 1 is read");
  with("version 2", u32(8, 2), "solid payload of format version 2: only version 1 is read");
  with("block size one below the least", u32(12, S - 1),
       "solid payload's block size 65535 is outside 65536 to 268435456");
  with("block size one above the most", u32(12, SOLID_MAX_BLOCK_SIZE + 1),
       "solid payload's block size 268435457 is outside 65536 to 268435456");
  const std::string T = std::to_string(S + 15);
  with("one block too many", u32(20, 3),
       "solid payload's block count 3 is not the 2 that its total size " + T +
           " takes in blocks of 65536");
  with("one block too few", u32(20, 1),
       "solid payload's block count 1 is not the 2 that its total size " + T +
           " takes in blocks of 65536");
  // Rounding up with (T + S - 1) / S would wrap here and give 0 blocks; the right answer is 2^48.
  with("the largest total size does not wrap", u64(24, UINT64_MAX),
       "solid payload's block count 2 is not the 281474976710656 that its total size "
       "18446744073709551615 takes in blocks of 65536");

  // The main executable's name: ending at the end passes its own check.
  with("exe name ends at the end", u32(32, L - SOLID_HEAD_SIZE),
       "solid payload's entry count 2 needs at least 106 bytes, more than the 0 after its head");
  with("exe name one byte past the end", u32(32, L - SOLID_HEAD_SIZE + 1),
       "solid payload's main executable name of " + std::to_string(L - SOLID_HEAD_SIZE + 1) +
           " bytes runs" + past(L + 1, L));
  with("largest exe name length does not wrap", u32(32, UINT32_MAX),
       "solid payload's main executable name of 4294967295 bytes runs" +
           past(SOLID_HEAD_SIZE + UINT32_MAX, L));

  // The entry count against the bytes left: a huge count is refused before anything is
  // allocated for it.
  const uint64_t left = L - f.entry[0];
  // At its limit the count passes its own check, and the third entry is read from the blocks.
  with("most entries the bytes left hold", u32(16, left / SOLID_MIN_ENTRY_SIZE),
       "solid payload entry 2 (stream-0): its digest, size and offset run" +
           past(f.blocks + 4 + f.stream[0] + PAYLOAD_DIGEST_SIZE + 16, L));
  // 248 bytes are left and an entry takes at least 53, so four pass with 212 and five are refused
  // with 265.
  with("one entry more than the bytes left hold", u32(16, left / SOLID_MIN_ENTRY_SIZE + 1),
       "solid payload's entry count " + std::to_string(left / SOLID_MIN_ENTRY_SIZE + 1) +
           " needs at least " +
           std::to_string((left / SOLID_MIN_ENTRY_SIZE + 1) * SOLID_MIN_ENTRY_SIZE) +
           " bytes, more than the " + std::to_string(left) + " after its head");
  with("largest entry count", u32(16, UINT32_MAX),
       "solid payload's entry count 4294967295 needs at least " +
           std::to_string(uint64_t{UINT32_MAX} * SOLID_MIN_ENTRY_SIZE) + " bytes, more than the " +
           std::to_string(left) + " after its head");

  // An entry's fields.
  with("empty name", u32(f.entry[1], 0), "solid payload entry 1: its name is empty");
  with("largest name length does not wrap", u32(f.entry[1], UINT32_MAX),
       "solid payload entry 1: its name of 4294967295 bytes runs" +
           past(f.entry[1] + 4 + UINT32_MAX, L));
  cases.push_back(
      {"cut inside a name length", cut(f.block, f.entry[1] + 2),
       "solid payload entry 1: its name length runs" + past(f.entry[1] + 4, f.entry[1] + 2)});
  cases.push_back(
      {"cut inside a name", cut(f.block, f.entry[1] + 5),
       "solid payload entry 1: its name of 12 bytes runs" + past(digest_at(f, 1), f.entry[1] + 5)});
  // The name has been read by now, so the message carries it; in the cuts before, only the index
  // was known.
  cases.push_back(
      {"cut after a name", cut(f.block, digest_at(f, 1)),
       e1 + ": its digest, size and offset run" + past(offset_at(f, 1) + 8, digest_at(f, 1))});
  cases.push_back(
      {"cut one byte before the offset's end", cut(f.block, offset_at(f, 1) + 7),
       e1 + ": its digest, size and offset run" + past(offset_at(f, 1) + 8, offset_at(f, 1) + 7)});
  // The neighbours of the accepted ranges: / and : around 0 to 9, ` and g around a to f, and an
  // uppercase A. The last of the 32 digits is changed, so a check that stops early is caught.
  for (char c : std::string("/:`gA")) {
    with(
        "a digest digit just outside the digits' ranges",
        [&, c](Bytes* b) { (*b)[digest_at(f, 1) + 31] = uint8_t(c); },
        e1 + ": its digest is not 32 lowercase hex digits");
  }
  with("offset one past where the entries before end", u64(offset_at(f, 1), 11),
       e1 + ": its offset 11 is not 10, where the entries before it end");
  // An offset of 9 would still fit within the total size, so only the exact comparison with the
  // sum of the sizes before it finds the overlap.
  with("offset one before", u64(offset_at(f, 1), 9),
       e1 + ": its offset 9 is not 10, where the entries before it end");
  with("first offset not 0", u64(offset_at(f, 0), 1),
       e0 + ": its offset 1 is not 0, where the entries before it end");
  with(
      "size one past the total", u64(size_at(f, 1), S + 6),
      e1 + ": its size " + std::to_string(S + 6) + " from offset 10 runs past the total size " + T);
  // Refused at entry 0, before the size is added to an offset; a sum that wrapped could slip under
  // the total size.
  with("largest size does not wrap", u64(size_at(f, 0), UINT64_MAX),
       e0 + ": its size 18446744073709551615 from offset 0 runs past the total size " + T);
  with("sizes one short of the total", u64(size_at(f, 1), S + 4),
       "solid payload's entries end at " + std::to_string(S + 14) + ", not at its total size " + T);
  // S + 14 bytes still take two blocks, so the head passes and the damage is only found at entry
  // 1, whose end is S + 15.
  with("total one short of the sizes", u64(24, S + 14),
       e1 + ": its size " + std::to_string(S + 5) + " from offset 10 runs past the total size " +
           std::to_string(S + 14));

  // The block count against the bytes left: the largest count a 32-bit field holds, with a total
  // and sizes that agree with it, is refused before anything is allocated for it.
  const uint64_t huge_total = uint64_t{UINT32_MAX} * S;
  // The three fields change together so that the earlier checks pass: the total is exactly
  // UINT32_MAX full blocks, and entry 1 stretches to end at it. Only the 32 bytes after the
  // entries then contradict the count.
  with(
      "largest block count",
      [&](Bytes* b) {
        put_u32(b, 20, UINT32_MAX);
        put_u64(b, 24, huge_total);
        put_u64(b, size_at(f, 1), huge_total - 10);
      },
      "solid payload's block count 4294967295 and end marker need at least " +
          std::to_string(uint64_t{UINT32_MAX} * SOLID_MIN_STORED_BLOCK_SIZE + 8) +
          " bytes, more than the " + std::to_string(L - f.blocks) + " after its entries");

  // The blocks.
  with("empty stream", u32(block_at(f, 0), 0), "solid payload block 0: its stream is empty");
  with("largest stream length does not wrap", u32(block_at(f, 0), UINT32_MAX),
       "solid payload block 0: its stream of 4294967295 bytes runs" +
           past(block_at(f, 0) + 4 + UINT32_MAX, L));
  // Block 0's stream now ends two bytes before the block's end, at 291, so the four bytes of the
  // next length would end at L + 2.
  with("a stream that leaves the next length cut", u32(block_at(f, 0), L - block_at(f, 0) - 6),
       "solid payload block 1: its length runs" + past(L + 2, L));
  // The stream itself fits, ending at L - 1, which leaves a single byte for the end marker.
  with("last stream up to the end marker's last byte", u32(block_at(f, 1), f.stream[1] + 7),
       "solid payload's end marker runs" + past(L + 7, L));
  // Two bytes longer than the case before, so the stream itself ends at L + 1 and is refused
  // before the end marker is looked at.
  with("last stream one past the end", u32(block_at(f, 1), f.stream[1] + 9),
       "solid payload block 1: its stream of " + std::to_string(f.stream[1] + 9) + " bytes runs" +
           past(L + 1, L));

  // The end.
  const std::string NO_END = "solid payload has no end marker after its last block";
  with(
      "the per-file marker at the end", [&](Bytes* b) { std::copy_n("vantolex", 8, b->end() - 8); },
      NO_END);
  for (uint64_t i = 0; i < 8; ++i) {
    with(
        "end marker differs in one byte", [&, i](Bytes* b) { (*b)[L - 8 + i] ^= 0x20; }, NO_END);
  }
  // The marker is intact and in its place; what is refused is a block that goes on after it.
  with(
      "one byte after the end marker", [](Bytes* b) { b->push_back(0); },
      "solid payload's end marker ends at byte " + std::to_string(L) + ", not at its length " +
          std::to_string(L + 1));
  with(
      "a second end marker", [](Bytes* b) { b->insert(b->end(), b->end() - 8, b->end()); },
      "solid payload's end marker ends at byte " + std::to_string(L) + ", not at its length " +
          std::to_string(L + 8));
  return cases;
}

TEST(SolidFormat, EveryDamagedBlockGivesItsMessage) {
  for (const Damaged& c : damaged_blocks()) {
    SolidPayload payload;
    // A value no parse would give, so that a refusal which had already written to the result is
    // noticed.
    payload.exe_name = "untouched";
    std::string error;
    const bool ok = parse_solid_payload(c.block, &payload, &error);
    if (c.message.empty()) {
      EXPECT_TRUE(ok) << c.what << ": " << error;
      continue;
    }
    EXPECT_FALSE(ok) << c.what;
    EXPECT_EQ(error, c.message) << c.what;
    EXPECT_EQ(payload.exe_name, "untouched") << c.what;
    EXPECT_TRUE(payload.entries.empty()) << c.what;
  }
}

TEST(SolidFormat, EveryTruncationIsRefused) {
  const Bytes block = fixture().block;
  // Starts at 0, so the empty block is covered, and stops one byte short of the whole. Here only a
  // refusal with some message is asked for; the wording is checked by the cases above.
  for (uint64_t size = 0; size < block.size(); ++size) {
    // A copy of exactly `size` bytes, so that the sanitizer sees any read past it.
    const Bytes prefix(block.begin(), block.begin() + static_cast<ptrdiff_t>(size));
    SolidPayload payload;
    payload.exe_name = "untouched";
    std::string error;
    EXPECT_FALSE(parse_solid_payload(prefix, &payload, &error)) << size;
    EXPECT_FALSE(error.empty()) << size;
    EXPECT_EQ(payload.exe_name, "untouched") << size;
  }
}

}  // namespace
