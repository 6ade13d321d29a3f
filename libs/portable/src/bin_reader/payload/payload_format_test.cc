// The packer's writer against the Launcher's reader: whatever the writer frames, the reader gives
// back exactly, and the record size the packer accounts for is the bytes written.
#include "bin_reader/payload/payload_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bin_reader/payload/bin_reader.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string text(std::span<const uint8_t> s) { return std::string(s.begin(), s.end()); }

struct Case {
  const char* what;
  std::vector<std::pair<std::string, std::string>> records;  // name, stream
  std::string exe_name;
};

TEST(PayloadFormat, WriterAndReaderAgree) {
  const std::string digest_a = "0123456789abcdef0123456789abcdef";
  const std::string digest_b = "ffeeddccbbaa99887766554433221100";
  const Case cases[] = {
      {"no records", {}, ".\\app.exe"},
      {"one record", {{".\\app.exe", "\x0b\x02\x80hello\x03"}}, ".\\app.exe"},
      {"empty name, empty stream and an empty tail", {{"", ""}}, ""},
      {"non-ASCII name and a stream holding the marker",
       {{".\\d\xc3\xa4ta\\\xe6\x96\x87.txt", "xxvantolexvantolexyy"},
        {".\\b", std::string(70000, 'z')}},
       ".\\b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<PayloadRecord> records;
    uint64_t expected_size = payload_head().size();
    for (size_t i = 0; i < c.records.size(); ++i) {
      records.push_back(
          {c.records[i].first, bytes_of(c.records[i].second), i % 2 == 0 ? digest_a : digest_b});
      expected_size += payload_record_size(c.records[i].first.size(), c.records[i].second.size());
    }
    const Bytes block = write_payload(records, c.exe_name);
    EXPECT_EQ(block.size(), expected_size + payload_tail(c.exe_name).size());

    BinReader reader;
    std::string error;
    ASSERT_TRUE(parse_payload(block, &reader, &error)) << error;
    ASSERT_EQ(reader.entries.size(), records.size());
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(reader.entries[i].name, records[i].name);
      EXPECT_EQ(text(reader.entries[i].data), text(records[i].stream));
      EXPECT_EQ(text(reader.entries[i].md5), records[i].digest);
    }
    EXPECT_EQ(reader.exe_name, c.exe_name);
  }
}

// The field widths are the reader's too: a name length the writer puts at its largest value
// reads back as that value, big-endian.
TEST(PayloadFormat, LengthFieldsAreBigEndianAndFullWidth) {
  const Bytes head = payload_record_head("ab", PAYLOAD_MAX_LENGTH);
  ASSERT_EQ(head.size(), 2 * PAYLOAD_LENGTH_SIZE + 2);
  EXPECT_EQ(payload_read_length(head, 0), 2u);
  EXPECT_EQ(payload_read_length(head, PAYLOAD_LENGTH_SIZE + 2), PAYLOAD_MAX_LENGTH);
  const Bytes small = payload_record_head("", 0x01020304);
  EXPECT_EQ(small, (Bytes{0, 0, 0, 0, 1, 2, 3, 4}));
}

}  // namespace
