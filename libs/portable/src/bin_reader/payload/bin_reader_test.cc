#include "bin_reader/payload/bin_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "shared/fatal.h"
#include "shared/fatal_testing.h"

namespace {

using Bytes = std::vector<uint8_t>;

const std::string DIGEST = "0123456789abcdef0123456789abcdef";

void append(Bytes* b, std::string_view s) { b->insert(b->end(), s.begin(), s.end()); }

void append_u32_be(Bytes* b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b->push_back(static_cast<uint8_t>(v >> shift));
}

void append_record(Bytes* b, std::string_view name, std::string_view data,
                   std::string_view digest = DIGEST) {
  append_u32_be(b, static_cast<uint32_t>(name.size()));
  append(b, name);
  append_u32_be(b, static_cast<uint32_t>(data.size()));
  append(b, data);
  append(b, digest);
}

struct Record {
  std::string name;
  std::string data;
};

Bytes block_of(const std::vector<Record>& records, std::string_view tail) {
  Bytes b;
  append(&b, PAYLOAD_MARKER);
  for (const Record& r : records) append_record(&b, r.name, r.data);
  append(&b, PAYLOAD_MARKER);
  append(&b, tail);
  return b;
}

// The opening marker and the given records, with no end marker.
Bytes records_only(const std::vector<Record>& records) {
  Bytes b;
  append(&b, PAYLOAD_MARKER);
  for (const Record& r : records) append_record(&b, r.name, r.data);
  return b;
}

std::string text(std::span<const uint8_t> s) { return std::string(s.begin(), s.end()); }

bool inside(std::span<const uint8_t> view, const Bytes& block) {
  return view.data() >= block.data() && view.data() + view.size() <= block.data() + block.size();
}

BinReader parse_ok(const Bytes& block) {
  BinReader reader;
  std::string error;
  EXPECT_TRUE(parse_payload(block, &reader, &error)) << error;
  return reader;
}

TEST(ParsePayload, WellFormedBlock) {
  Bytes block =
      block_of({{".\\vantolex.exe", "exe-stream"}, {".\\data\\a.txt", "a"}}, ".\\vantolex.exe");
  BinReader r = parse_ok(block);
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].name, ".\\vantolex.exe");
  EXPECT_EQ(text(r.entries[0].data), "exe-stream");
  EXPECT_EQ(text(r.entries[0].md5), DIGEST);
  EXPECT_EQ(r.entries[1].name, ".\\data\\a.txt");
  EXPECT_EQ(text(r.entries[1].data), "a");
  EXPECT_EQ(r.exe_name, ".\\vantolex.exe");
  // Views into the block, not copies.
  for (const BinEntry& e : r.entries) {
    EXPECT_TRUE(inside(e.data, block));
    EXPECT_TRUE(inside(e.md5, block));
  }
  EXPECT_EQ(r.entries[0].data.data(), block.data() + 8 + 4 + 14 + 4);
}

TEST(ParsePayload, EmptyListsAndTails) {
  BinReader r = parse_ok(block_of({}, ".\\app.exe"));
  EXPECT_TRUE(r.entries.empty());
  EXPECT_EQ(r.exe_name, ".\\app.exe");

  r = parse_ok(block_of({}, ""));
  EXPECT_TRUE(r.entries.empty());
  EXPECT_EQ(r.exe_name, "");

  // Every byte up to the end belongs to the tail.
  EXPECT_EQ(parse_ok(block_of({}, std::string("a.exe\0", 6))).exe_name, std::string("a.exe\0", 6));
  EXPECT_EQ(parse_ok(block_of({}, "a.exe\n")).exe_name, "a.exe\n");
  EXPECT_EQ(parse_ok(block_of({}, "a.exe\r\n")).exe_name, "a.exe\r\n");
  // The tail may itself hold the marker.
  EXPECT_EQ(parse_ok(block_of({}, "vantolex")).exe_name, "vantolex");
}

TEST(ParsePayload, MarkerTextInsideRecordsIsContent) {
  Bytes block = block_of({{"vantolex", "vantolex"}, {"x\\vantolex\\y", "..vantolex.."}}, "t");
  BinReader r = parse_ok(block);
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].name, "vantolex");
  EXPECT_EQ(text(r.entries[0].data), "vantolex");
  EXPECT_EQ(r.entries[1].name, "x\\vantolex\\y");
  EXPECT_EQ(text(r.entries[1].data), "..vantolex..");

  // A digest made of marker bytes is content too.
  Bytes b;
  append(&b, PAYLOAD_MARKER);
  append_record(&b, "n", "d", "vantolexvantolexvantolexvantolex");
  append(&b, PAYLOAD_MARKER);
  r = parse_ok(b);
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(text(r.entries[0].md5), "vantolexvantolexvantolexvantolex");
}

TEST(ParsePayload, DuplicatesAndZeroLengthsAreKept) {
  Bytes block = block_of({{"a", "1"}, {"", ""}, {"a", "2"}}, "a");
  BinReader r = parse_ok(block);
  ASSERT_EQ(r.entries.size(), 3u);
  EXPECT_EQ(r.entries[0].name, "a");
  EXPECT_EQ(text(r.entries[0].data), "1");
  EXPECT_EQ(r.entries[1].name, "");
  EXPECT_TRUE(r.entries[1].data.empty());
  EXPECT_EQ(text(r.entries[1].md5), DIGEST);
  EXPECT_EQ(r.entries[2].name, "a");
  EXPECT_EQ(text(r.entries[2].data), "2");
}

TEST(ParsePayload, IllFormedNamesAndTailGetReplacementCharacters) {
  const std::string ff_between = std::string("a\xFF") + "b";
  Bytes block = block_of({{ff_between, "d"}, {"\xC3", "d"}}, "x\xE2\x82.exe");
  BinReader r = parse_ok(block);
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].name, std::string("a\xEF\xBF\xBD") + "b");
  EXPECT_EQ(r.entries[1].name, "\xEF\xBF\xBD");
  EXPECT_EQ(r.exe_name, "x\xEF\xBF\xBD.exe");
}

// One malformed block per failure row, with the message it must produce.
struct Malformed {
  const char* what;
  Bytes block;
  std::string message;
};

std::string overrun(uint64_t end, uint64_t length) {
  return "payload index " + std::to_string(end) + " is out of range for a payload of length " +
         std::to_string(length);
}

std::vector<Malformed> malformed_blocks() {
  std::vector<Malformed> cases;
  const std::string NOT_VALID = "bin file is not valid!";

  cases.push_back({"empty block", {}, overrun(8, 0)});
  cases.push_back({"shorter than the marker", Bytes{'v', 'a', 'n', 't'}, overrun(8, 4)});
  cases.push_back({"upper-case marker", block_of({}, "x"), NOT_VALID});
  std::copy_n("VANTOLEX", 8, cases.back().block.begin());
  for (size_t i = 0; i < 8; ++i) {
    Bytes b = block_of({}, "");
    b[i] ^= 0x01;
    cases.push_back({"marker differs in one byte", b, NOT_VALID});
  }
  // Only 7 of the 8 bytes where the first record or the end marker should start.
  Bytes b = block_of({}, "");
  b.pop_back();
  cases.push_back({"end marker cut short", b, overrun(16, 15)});
  cases.push_back({"opening marker alone", records_only({}), overrun(16, 8)});

  // Records that fill the block exactly, with no end marker: p + 8 where p == L.
  b = records_only({{"a", "d"}});
  cases.push_back({"records fill the block exactly", b, overrun(b.size() + 8, b.size())});
  b = records_only({{"a", "d"}});
  append(&b, "vant");
  cases.push_back({"partial end marker after a record", b, overrun(b.size() - 4 + 8, b.size())});

  // Name range: ends exactly at L passes that test and fails at the data-length field (L);
  // one more byte fails at the name test (L + 1).
  b = records_only({});
  append_u32_be(&b, 6);
  append(&b, "abcdef");
  cases.push_back({"name ends exactly at the end", b, overrun(b.size(), b.size())});
  b = records_only({});
  append_u32_be(&b, 7);
  append(&b, "abcdef");
  cases.push_back({"name one byte past the end", b, overrun(b.size() + 1, b.size())});
  b = records_only({});
  append_u32_be(&b, 0xFFFFFFFF);
  append(&b, "abcd");
  cases.push_back(
      {"largest name length does not wrap", b, overrun(8 + 4 + uint64_t{0xFFFFFFFF}, b.size())});

  // Data-length field partly present.
  b = records_only({});
  append_u32_be(&b, 1);
  append(&b, "n");
  b.push_back(0);
  b.push_back(0);
  b.push_back(0);
  cases.push_back({"data-length field cut short", b, overrun(b.size(), b.size())});

  // Data range.
  b = records_only({});
  append_u32_be(&b, 1);
  append(&b, "n");
  append_u32_be(&b, 100);
  append(&b, "some data");
  cases.push_back({"data past the end", b, overrun(8 + 4 + 1 + 4 + 100, b.size())});
  b = records_only({});
  append_u32_be(&b, 1);
  append(&b, "n");
  append_u32_be(&b, 0xFFFFFFFF);
  cases.push_back({"largest data length does not wrap", b,
                   overrun(8 + 4 + 1 + 4 + uint64_t{0xFFFFFFFF}, b.size())});

  // Digest range: data fits, digest cut short (and digest missing entirely).
  b = records_only({});
  append_u32_be(&b, 1);
  append(&b, "n");
  append_u32_be(&b, 2);
  append(&b, "dd");
  append(&b, DIGEST.substr(0, 31));
  cases.push_back({"digest one byte short", b, overrun(8 + 4 + 1 + 4 + 2 + 32, b.size())});
  b = records_only({});
  append_u32_be(&b, 1);
  append(&b, "n");
  append_u32_be(&b, 2);
  append(&b, "dd");
  cases.push_back({"digest missing", b, overrun(b.size() + 32, b.size())});

  // A good record first: the second one is the one reported.
  b = records_only({{"good", "data"}});
  uint64_t second = b.size();
  append_u32_be(&b, 50);
  append(&b, "short");
  cases.push_back({"second record's name past the end", b, overrun(second + 4 + 50, b.size())});
  return cases;
}

TEST(ParsePayload, EveryMalformedBlockGivesItsMessage) {
  for (const Malformed& c : malformed_blocks()) {
    BinReader reader;
    std::string error;
    EXPECT_FALSE(parse_payload(c.block, &reader, &error)) << c.what;
    EXPECT_EQ(error, c.message) << c.what;
  }
}

TEST(BinReaderDeathTest, ParseStopsOnEveryMalformedBlock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Malformed& c : malformed_blocks()) {
    EXPECT_EXIT(BinReader::parse(c.block), ended_by_fatal_stop, only_line(c.message)) << c.what;
  }
}

TEST(BinReader, ParseReturnsTheWellFormedResult) {
  Bytes block = block_of({{"a", "x"}, {"b", "y"}}, "b");
  BinReader r = BinReader::parse(block);
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[1].name, "b");
  EXPECT_EQ(r.exe_name, "b");
}

// A solid block reads into the same entries, its blocks beside them, each entry's share of the
// compressed bytes in proportion to its content and the shares adding up to the streams exactly;
// a damaged one stops with its reader's message.
TEST(BinReader, ParseReadsTheSolidKind) {
  const std::string d = "0123456789abcdef0123456789abcdef";
  const std::vector<SolidEntryRecord> records = {
      {".\\a", d, 70000}, {".\\empty", d, 0}, {".\\b", d, 3}, {".\\c", d, 70001}};
  const std::vector<uint8_t> s0(1000, 1), s1(333, 2), s2(7, 3);
  const std::vector<std::span<const uint8_t>> streams = {s0, s1, s2};
  const std::vector<uint8_t> block =
      write_solid_payload(SOLID_MIN_BLOCK_SIZE, records, streams, ".\\c");
  const BinReader r = BinReader::parse(block);
  ASSERT_EQ(r.entries.size(), 4u);
  EXPECT_EQ(r.exe_name, ".\\c");
  EXPECT_EQ(r.block_size, SOLID_MIN_BLOCK_SIZE);
  ASSERT_EQ(r.blocks.size(), 3u);
  EXPECT_EQ(r.blocks[2].size, 140004 - 2 * SOLID_MIN_BLOCK_SIZE);
  uint64_t shares = 0;
  for (const BinEntry& e : r.entries) {
    EXPECT_TRUE(e.data.empty()) << e.name;
    shares += progress_bytes(e);
  }
  EXPECT_EQ(shares, 1340u);
  EXPECT_EQ(r.entries[1].compressed_share, 0u);
  EXPECT_EQ(r.entries[2].offset, 70000u);
  EXPECT_EQ(r.entries[3].size, 70001u);
  EXPECT_NEAR(static_cast<double>(r.entries[0].compressed_share), 1340.0 * 70000 / 140004, 1);

  std::vector<uint8_t> damaged = block;
  damaged[13] = 0;  // the block size, now 0
  std::string error;
  SolidPayload ignored;
  ASSERT_FALSE(parse_solid_payload(damaged, &ignored, &error));
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(BinReader::parse(damaged), ended_by_fatal_stop, only_line(error));
}

}  // namespace
