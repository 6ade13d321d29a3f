// Portable cases for the Brotli decoder: small streams built field by field, each exercising one
// part of the format or one way of being invalid, plus two short streams from a reference encoder.
// They need no library beyond the decoder, so they run in the Windows tree as well.
#include "bin_reader/decoder/brotli_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

// Packs fields as the format does: integers least-significant bit first, prefix codes
// most-significant bit first.
struct BitWriter {
  std::vector<uint8_t> bytes;
  size_t bits = 0;

  BitWriter& put(uint64_t value, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i, ++bits) {
      if (bits % 8 == 0) bytes.push_back(0);
      bytes.back() |= static_cast<uint8_t>(((value >> i) & 1) << (bits % 8));
    }
    return *this;
  }
  BitWriter& code(uint32_t code, uint32_t len) {
    for (uint32_t i = len; i-- > 0;) put((code >> i) & 1, 1);
    return *this;
  }
  BitWriter& raw(std::string_view data) {
    bits = bytes.size() * 8;
    bytes.insert(bytes.end(), data.begin(), data.end());
    bits += data.size() * 8;
    return *this;
  }
};

// Window bits 16, the shortest header.
BitWriter stream() { return BitWriter().put(0, 1); }

BitWriter& last_empty(BitWriter& w) { return w.put(1, 1).put(1, 1); }

BitWriter& meta_block_length(BitWriter& w, uint32_t mlen) {
  const uint32_t nibbles = mlen - 1 < (1u << 16) ? 4 : mlen - 1 < (1u << 20) ? 5 : 6;
  return w.put(nibbles - 4, 2).put(mlen - 1, 4 * nibbles);
}

// A last compressed meta-block of `mlen` bytes, written up to its prefix codes: one block type
// per category, NPOSTFIX and NDIRECT zero (64 distance symbols), one literal and one distance
// prefix code.
BitWriter compressed_header(uint32_t mlen) {
  BitWriter w = stream();
  w.put(1, 1).put(0, 1);  // ISLAST, not empty
  meta_block_length(w, mlen);
  w.put(0, 1).put(0, 1).put(0, 1);  // one block type for literals, commands, distances
  w.put(0, 2).put(0, 4);            // NPOSTFIX, NDIRECT
  w.put(0, 2);                      // context mode LSB6
  w.put(0, 1).put(0, 1);            // one literal tree, one distance tree
  return w;
}

BitWriter& simple_code(BitWriter& w, const std::vector<uint32_t>& symbols, uint32_t bits) {
  w.put(1, 2).put(symbols.size() - 1, 2);
  for (uint32_t s : symbols) w.put(s, bits);
  if (symbols.size() == 4) w.put(0, 1);  // tree-select: all lengths 2
  return w;
}

// compressed_header followed by simple literal, insert-and-copy and distance codes.
BitWriter simple_block(uint32_t mlen, const std::vector<uint32_t>& literals,
                       const std::vector<uint32_t>& commands,
                       const std::vector<uint32_t>& distances) {
  BitWriter w = compressed_header(mlen);
  simple_code(w, literals, 8);
  simple_code(w, commands, 10);
  simple_code(w, distances, 6);
  return w;
}

// Insert-and-copy symbols for insert length codes 0..7 (= lengths 0..5 below code 6) and copy
// length codes 0..7 (= lengths 2..9).
uint32_t command(uint32_t insert_code, uint32_t copy_code) {
  return 128 + (insert_code << 3) + copy_code;
}
uint32_t command_last_distance(uint32_t insert_code, uint32_t copy_code) {
  return (insert_code << 3) + copy_code;
}

// Distance symbol and extra bits of `distance` when NPOSTFIX and NDIRECT are zero.
struct DistanceBits {
  uint32_t symbol;
  uint32_t extra;
  uint32_t nbits;
};
DistanceBits distance_bits(uint32_t distance) {
  for (uint32_t x = 0; x < 48; ++x) {
    const uint32_t nbits = 1 + (x >> 1);
    const uint32_t offset = ((2 + (x & 1)) << nbits) - 4;
    if (distance - 1 >= offset && distance - 1 - offset < (1u << nbits)) {
      return {16 + x, distance - 1 - offset, nbits};
    }
  }
  return {0, 0, 0};
}

// Lengths 0..5 of a code-length code, in the fixed code they are written with.
BitWriter& code_length_lengths(BitWriter& w, const std::vector<uint32_t>& lengths) {
  static constexpr uint32_t kPattern[6] = {0, 7, 3, 2, 1, 15};
  static constexpr uint32_t kBits[6] = {2, 4, 3, 2, 2, 4};
  for (uint32_t len : lengths) w.put(kPattern[len], kBits[len]);
  return w;
}

// What the format text's trivial compressor produces: a metadata block, uncompressed
// meta-blocks of at most 64 KiB, an empty last meta-block.
std::vector<uint8_t> trivial_stream(std::string_view u) {
  if (u.empty()) return {6};
  std::vector<uint8_t> c = {12};
  size_t i = 0;
  for (; i + 65535 < u.size(); i += 65536) {
    c.insert(c.end(), {248, 255, 15});
    c.insert(c.end(), u.begin() + i, u.begin() + i + 65536);
  }
  if (i < u.size()) {
    const size_t r = u.size() - i - 1;
    c.push_back(static_cast<uint8_t>((r & 31) << 3));
    c.push_back(static_cast<uint8_t>(r >> 5));
    c.push_back(static_cast<uint8_t>(8 + (r >> 13)));
    c.insert(c.end(), u.begin() + i, u.end());
  }
  c.push_back(3);
  return c;
}

std::string decode_ok(const std::vector<uint8_t>& in) {
  std::vector<uint8_t> out;
  BrotliFailure why = BrotliFailure::kNone;
  EXPECT_EQ(brotli_decode(in, &out, &why), BrotliResult::kSuccess);
  EXPECT_EQ(why, BrotliFailure::kNone);
  return std::string(out.begin(), out.end());
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

constexpr std::string_view kSample = R"(<html><head><title>The Launcher</title></head>
<body><p>The Launcher carries an application folder inside itself. When it starts, it
checks every file of that folder against the copy on disk, writes the ones that are
missing or changed, and then runs the application. Nothing is written for a file
that is already up to date, so the second start is as quick as reading the files once.</p>
<p>Each file is stored compressed. The decoder that unpacks them is small, it uses
no system calls, and it is tested against the reference implementation with text,
with binaries, with random data and with streams that have been cut short or changed
at random. A stream that does not decode stops the Launcher before the file is
touched, so a damaged payload never leaves a half-written file behind.</p>
<ul><li>Quick to start.</li><li>Safe to interrupt.</li><li>Easy to verify.</li></ul>
</body></html>
)";

// kSample compressed by the reference encoder: quality 11, window 22 (complex prefix codes,
// context maps, block switches, dictionary words) and quality 5, window 10.
constexpr uint8_t kSampleQ11W22[] = {
    0x1b, 0x7c, 0x03, 0x00, 0x8c, 0xc3, 0x38, 0x16, 0xfc, 0xd7, 0xad, 0x42, 0xcf, 0xb6, 0x66, 0xb7,
    0xa4, 0xa7, 0xff, 0x16, 0xe2, 0xc3, 0x52, 0x74, 0x3f, 0x07, 0x07, 0x3f, 0x15, 0xf5, 0xc3, 0x5a,
    0x81, 0x87, 0x0a, 0x8d, 0x3d, 0x7f, 0xaa, 0x06, 0x54, 0x73, 0xef, 0x2e, 0x6b, 0xd3, 0x1f, 0x18,
    0xa0, 0x6a, 0x36, 0x50, 0x5a, 0xa3, 0x3e, 0xa6, 0x5b, 0xd4, 0xa7, 0xab, 0x00, 0x1c, 0x46, 0x2a,
    0x2a, 0x1a, 0xe1, 0x05, 0x4f, 0x0c, 0x2d, 0xf9, 0x23, 0xfe, 0x25, 0xe1, 0x49, 0xe0, 0xe1, 0xd4,
    0x6f, 0xfd, 0x40, 0x99, 0x7a, 0xbe, 0x59, 0x39, 0x8b, 0xfa, 0xfd, 0x62, 0x34, 0x0b, 0x61, 0x7e,
    0xc4, 0xe5, 0xb8, 0x88, 0x71, 0x35, 0x7a, 0x14, 0xbd, 0xb0, 0xd9, 0x95, 0xc2, 0x25, 0x05, 0xbe,
    0xaa, 0x2e, 0x73, 0xc7, 0x0b, 0xa4, 0xc6, 0x1a, 0xfe, 0x60, 0x0d, 0x1e, 0x75, 0xee, 0x44, 0xfc,
    0xaa, 0x2b, 0x87, 0x10, 0x0f, 0x19, 0x2d, 0xda, 0x97, 0xbe, 0x78, 0x81, 0xa9, 0x94, 0x61, 0x7c,
    0x72, 0x99, 0x20, 0xe7, 0x1b, 0x11, 0xd9, 0xb2, 0x58, 0x52, 0xf3, 0x63, 0xd5, 0x34, 0xb5, 0xf0,
    0xca, 0x99, 0x07, 0x0f, 0x0f, 0x4f, 0x97, 0xaf, 0x34, 0x96, 0xd0, 0xd2, 0x5c, 0x9f, 0xb0, 0xa5,
    0xe7, 0x5c, 0xee, 0x34, 0xed, 0xff, 0x81, 0xe0, 0x1f, 0xaf, 0xd9, 0xcb, 0x9f, 0x7c, 0x18, 0xda,
    0x20, 0x11, 0xf9, 0x79, 0x74, 0x80, 0x71, 0xda, 0x57, 0xc2, 0xbd, 0xd3, 0x23, 0x70, 0x6b, 0xe2,
    0x3d, 0xa7, 0xad, 0xd8, 0x09, 0x3b, 0x5e, 0x9c, 0x07, 0xaf, 0xbd, 0x13, 0xca, 0xee, 0x28, 0x90,
    0x9a, 0x21, 0x8f, 0xd1, 0x4c, 0xee, 0xe7, 0x91, 0x44, 0x7e, 0xfb, 0xae, 0x39, 0xd7, 0xfa, 0x10,
    0x3e, 0x10, 0x10, 0x67, 0xee, 0xac, 0x6e, 0x6f, 0x28, 0x07, 0x24, 0xfb, 0x5e, 0x32, 0xbe, 0x70,
    0x4f, 0x6a, 0x3b, 0x88, 0xd0, 0x0f, 0xa6, 0x40, 0x7e, 0xee, 0x62, 0x4f, 0x2f, 0x60, 0x89, 0xc4,
    0x75, 0x9d, 0x78, 0xb6, 0xeb, 0x64, 0x76, 0x39, 0x45, 0xf0, 0xc5, 0x61, 0x0b, 0x47, 0xb0, 0xe5,
    0x98, 0x77, 0xa5, 0x17, 0x7d, 0xbc, 0x9a, 0x68, 0x75, 0x96, 0x07, 0x28, 0x2d, 0x9b, 0xbb, 0x3b,
    0xe7, 0x9f, 0xc2, 0x8c, 0x61, 0x67, 0xd6, 0x22, 0x41, 0x8a, 0xed, 0x01, 0x6c, 0xb6, 0x54, 0x5a,
    0x04, 0x97, 0xcf, 0xbd, 0x86, 0x0b, 0xc3, 0x40, 0x6e, 0x29, 0x83, 0x6c, 0xba, 0x7f, 0x5e, 0xd8,
    0x07, 0x97, 0x85, 0xe8, 0xfe, 0x42, 0x4b, 0x22, 0xb6, 0x0b, 0xb9, 0xf9, 0xa3, 0xfa, 0xca, 0xe6,
    0x1e, 0x57, 0xe7, 0x5d, 0x51, 0xac, 0x00,
};

constexpr uint8_t kSampleQ5W10[] = {
    0xa1, 0xe0, 0x1b, 0x00, 0x20, 0xf0, 0xf4, 0x5b, 0x9a, 0xc7, 0xa8, 0xff, 0xfc, 0x16, 0x61, 0x48,
    0xae, 0xbb, 0x52, 0x85, 0x99, 0x83, 0xc9, 0x2d, 0x29, 0xd0, 0xaf, 0x58, 0x74, 0x29, 0xe8, 0x03,
    0x3f, 0x10, 0xce, 0xcd, 0x7e, 0xdb, 0xbb, 0xaf, 0xa9, 0xd5, 0x4a, 0xb3, 0xd2, 0x2c, 0x01, 0x4b,
    0x30, 0x1a, 0xe3, 0x20, 0xc4, 0xe6, 0x12, 0x93, 0xce, 0x2c, 0xfb, 0xed, 0xd1, 0xa8, 0x54, 0xee,
    0x80, 0xed, 0x83, 0x06, 0x9e, 0x92, 0x90, 0xee, 0xcf, 0x7e, 0x93, 0xbe, 0xbf, 0x3e, 0x37, 0xe5,
    0x51, 0x46, 0x74, 0x9b, 0xd6, 0x53, 0xc2, 0x02, 0xe0, 0x78, 0x24, 0xc4, 0xfb, 0xde, 0xe6, 0x81,
    0x8e, 0xb0, 0xf7, 0x81, 0x44, 0xf2, 0x0c, 0xea, 0x1c, 0x2a, 0xcb, 0xb3, 0x80, 0x61, 0x59, 0x8f,
    0x84, 0xd0, 0x6e, 0xe8, 0xac, 0xac, 0x68, 0xd3, 0xa5, 0x46, 0xe1, 0xaa, 0x81, 0x96, 0x92, 0x5c,
    0xe1, 0x28, 0x95, 0xae, 0x21, 0x5d, 0xcc, 0x1d, 0x96, 0x60, 0xc3, 0x23, 0xc1, 0x0f, 0xaa, 0x09,
    0x3e, 0xb4, 0x75, 0x02, 0x5f, 0xce, 0x9c, 0x4b, 0x55, 0x53, 0x46, 0xd9, 0x2a, 0x7e, 0x93, 0x6a,
    0x1e, 0xcd, 0x83, 0x4f, 0x81, 0x59, 0x44, 0xea, 0x88, 0xef, 0xdb, 0x25, 0x4f, 0x17, 0x9e, 0x93,
    0x49, 0x75, 0x09, 0x4d, 0x74, 0xd9, 0x55, 0x8d, 0x6e, 0x45, 0x96, 0xa5, 0x46, 0xba, 0x14, 0xa7,
    0x07, 0x0e, 0x9a, 0xff, 0x6c, 0x0f, 0x0f, 0xd0, 0xeb, 0x13, 0xa5, 0xc2, 0xd5, 0x14, 0x5e, 0xa9,
    0x9d, 0x19, 0x5e, 0x35, 0xf8, 0xc4, 0x0d, 0x26, 0xe2, 0x01, 0x18, 0x0b, 0x99, 0xbf, 0x34, 0x52,
    0x74, 0xba, 0xd8, 0x35, 0xef, 0x8d, 0xcd, 0xfb, 0x07, 0x71, 0x9b, 0xfa, 0xc3, 0xd0, 0x38, 0x0e,
    0xb0, 0xeb, 0xd2, 0x85, 0xf4, 0x89, 0xfa, 0x05, 0xcc, 0x4b, 0xaf, 0xbc, 0xd9, 0xaa, 0x67, 0x39,
    0xa2, 0x75, 0x1a, 0x4d, 0xf4, 0x32, 0x0f, 0xae, 0x0d, 0x44, 0x13, 0x8c, 0x67, 0x66, 0x62, 0x82,
    0xe5, 0x25, 0x4e, 0xce, 0xe7, 0x70, 0x16, 0x6e, 0x6a, 0x9f, 0xf4, 0x88, 0xfb, 0xec, 0x71, 0x35,
    0xce, 0xbe, 0xd6, 0xe8, 0x14, 0x27, 0x27, 0x8d, 0x30, 0xb6, 0x7d, 0xba, 0xfe, 0xf5, 0xc9, 0xdc,
    0x4e, 0xbe, 0x42, 0x14, 0xba, 0xe5, 0xff, 0x11, 0x0d, 0x1f, 0x40, 0xa8, 0x3c, 0xc4, 0x74, 0xd0,
    0xa0, 0x85, 0x8e, 0x9b, 0x30, 0x31, 0x75, 0xa3, 0x63, 0x9f, 0xb7, 0xb4, 0xf4, 0x8d, 0x74, 0x39,
    0xfd, 0x85, 0x9b, 0xc9, 0x6c, 0xa1, 0x47, 0x50, 0x71, 0xc0, 0x62, 0x33, 0x6d, 0xa1, 0xe5, 0xd1,
    0xbf, 0x42, 0x50, 0x0f, 0x09, 0xcd, 0xf4, 0x34, 0xdc, 0xc6, 0xf6, 0xb2, 0x25, 0x84, 0x1f, 0xde,
    0x63, 0xb2, 0xfc, 0x9f, 0x93, 0x78, 0x3c, 0x56, 0x09, 0x2a, 0x93, 0x86, 0xe0, 0x8a, 0xd9, 0xdc,
    0xf0, 0x62, 0x68, 0x11, 0x5e, 0x8e, 0xc6, 0x79, 0x6f, 0xcf, 0x61, 0xff, 0x46, 0x62, 0xad, 0x27,
    0x66, 0xdd, 0x52, 0x01, 0x20, 0xfa, 0x26, 0x1f, 0x72, 0xd0, 0x16, 0x6c, 0xca, 0xff, 0x5a, 0x47,
    0xfe, 0xfa, 0x0f, 0xd2, 0xfe, 0x19, 0x5f, 0xe5, 0xf3, 0x6d, 0x1d, 0xe7, 0xbd, 0x49, 0x4e, 0xaf,
    0xec, 0xea, 0x79, 0x89, 0x01,
};

// A three-symbol literal code (lengths 1, 2, 2), a distance with extra bits, then a command that
// reuses the last distance without coding it: "abcabcabc".
BitWriter abc_stream() {
  const DistanceBits three = distance_bits(3);
  BitWriter w = simple_block(9, {'a', 'b', 'c'}, {command_last_distance(0, 1), command(3, 1)},
                             {three.symbol});
  w.code(1, 1).code(0, 1).code(2, 2).code(3, 2).put(three.extra, three.nbits).code(0, 1);
  return w;
}

std::vector<uint8_t> bytes_of(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

TEST(BrotliDecoder, DecodesUncompressedAndMetadataBlocks) {
  // Empty, one byte, short, and two meta-blocks with the second one partial.
  for (const std::string& u :
       {std::string(), std::string("a"), std::string("hello, world"), pattern(65536 + 4000)}) {
    EXPECT_EQ(decode_ok(trivial_stream(u)), u) << u.size() << " bytes";
  }
  // Metadata with content is skipped; a metadata block may also be the last one.
  BitWriter w = stream();
  w.put(0, 1).put(3, 2).put(0, 1).put(1, 2).put(2, 8).raw("xyz");
  last_empty(w);
  EXPECT_EQ(decode_ok(w.bytes), "");
  BitWriter last = stream();
  last.put(1, 1).put(0, 1).put(3, 2).put(0, 1).put(0, 2);
  EXPECT_EQ(decode_ok(last.bytes), "");
}

TEST(BrotliDecoder, AcceptsEveryWindowSize) {
  for (uint32_t wbits = 10; wbits <= 24; ++wbits) {
    BitWriter w;
    if (wbits == 16) {
      w.put(0, 1);
    } else if (wbits == 17) {
      w.put(1, 1).put(0, 3).put(0, 3);
    } else if (wbits > 17) {
      w.put(1, 1).put(wbits - 17, 3);
    } else {
      w.put(1, 1).put(0, 3).put(wbits - 8, 3);
    }
    last_empty(w);
    EXPECT_EQ(decode_ok(w.bytes), "") << "window bits " << wbits;
  }
}

TEST(BrotliDecoder, DecodesHandMadeCompressedBlocks) {
  struct Case {
    const char* name;
    BitWriter stream;
    std::string expected;
  };
  std::vector<Case> cases;

  // Two literals, then a copy of 8 overlapping its own output, at "last distance - 2" = 2.
  BitWriter abab = simple_block(10, {'a', 'b'}, {command(2, 6)}, {6});
  abab.code(0, 1).code(1, 1);
  cases.push_back({"overlapping copy", abab, "ababababab"});

  cases.push_back({"implicit last distance", abc_stream(), "abcabcabc"});

  // Dictionary references: at output position 0 every distance is one. Word 3 of length 4 is
  // "left"; the transform is word_id >> 10.
  struct Word {
    uint32_t transform;
    const char* text;
  };
  for (const Word& word : {Word{0, "left"}, Word{9, "Left"}, Word{44, "LEFT"}, Word{3, "eft"},
                           Word{12, "lef"}, Word{73, " the left of the "}}) {
    const DistanceBits d = distance_bits(word.transform * 1024 + 3 + 1);
    BitWriter w = simple_block(static_cast<uint32_t>(std::string_view(word.text).size()), {0},
                               {command(0, 2)}, {d.symbol});
    w.put(d.extra, d.nbits);
    cases.push_back({word.text, w, word.text});
  }

  for (const Case& c : cases) EXPECT_EQ(decode_ok(c.stream.bytes), c.expected) << c.name;
}

TEST(BrotliDecoder, DecodesReferenceEncoderStreams) {
  EXPECT_EQ(decode_ok(bytes_of(kSampleQ11W22)), kSample);
  EXPECT_EQ(decode_ok(bytes_of(kSampleQ5W10)), kSample);
}

TEST(BrotliDecoder, RejectsInvalidStreams) {
  struct Case {
    const char* name;
    BitWriter stream;
    BrotliFailure expected;
  };
  using F = BrotliFailure;
  std::vector<Case> cases;
  auto add = [&](const char* name, const BitWriter& w, F f) { cases.push_back({name, w, f}); };

  add("empty input", BitWriter(), F::kTruncated);
  add("large-window marker", BitWriter().put(1, 1).put(0, 3).put(1, 3), F::kLargeWindow);
  BitWriter padded = stream();
  last_empty(padded).put(1, 1);
  add("padding after the last meta-block", padded, F::kNonZeroPadding);
  BitWriter trailing = stream();
  last_empty(trailing).raw(std::string(1, '\0'));
  add("byte after the stream", trailing, F::kTrailingBytes);

  add("metadata reserved bit", stream().put(0, 1).put(3, 2).put(1, 1), F::kReservedBit);
  add("metadata length ending in a zero byte",
      stream().put(0, 1).put(3, 2).put(0, 1).put(2, 2).put(5, 8).put(0, 8), F::kMetadataLength);
  add("metadata past the input",
      stream().put(0, 1).put(3, 2).put(0, 1).put(1, 2).put(9, 8).raw("abc"), F::kTruncated);
  add("length ending in a zero nibble", stream().put(0, 1).put(1, 2).put(0xffff, 20),
      F::kMetaBlockLength);
  BitWriter fill = stream().put(0, 1);
  meta_block_length(fill, 3).put(1, 1).put(1, 1).raw("abc");
  last_empty(fill);
  add("uncompressed fill bits", fill, F::kNonZeroPadding);
  BitWriter short_raw = stream().put(0, 1);
  meta_block_length(short_raw, 3).put(1, 1).raw("ab");
  add("uncompressed data past the input", short_raw, F::kTruncated);

  BitWriter range = compressed_header(1);
  simple_code(range, {'a'}, 8);
  simple_code(range, {1000}, 10);
  add("simple code symbol past the alphabet", range, F::kSimpleCodeSymbol);
  BitWriter twice = compressed_header(1);
  simple_code(twice, {'a', 'a'}, 8);
  add("simple code symbol repeated", twice, F::kSimpleCodeSymbol);

  // Complex codes, in the literal code's place. The code-length code lengths are given for
  // symbols in the order 1, 2, 3, 4, 0, 5, 17, ...
  BitWriter over = compressed_header(1).put(0, 2);
  code_length_lengths(over, {1, 2, 1});
  add("over-subscribed code-length code", over, F::kCodeLengthCode);
  BitWriter under = compressed_header(1).put(0, 2);
  code_length_lengths(under, {1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  add("incomplete code-length code", under, F::kCodeLengthCode);
  // Code-length symbols 1 and 17, codes 0 and 1: one length 1, then zero runs of 10, 74, 586.
  BitWriter runs = compressed_header(1).put(0, 2);
  code_length_lengths(runs, {1, 0, 0, 0, 0, 0, 1});
  runs.code(0, 1).code(1, 1).put(7, 3).code(1, 1).put(7, 3).code(1, 1).put(7, 3);
  add("zero run past the alphabet", runs, F::kCodeLengthRepeat);
  // Code-length symbols 1 and 2, codes 0 and 1: lengths 2, 1, 1.
  BitWriter three_ones = compressed_header(1).put(0, 2);
  code_length_lengths(three_ones, {1, 1});
  three_ones.code(1, 1).code(0, 1).code(0, 1);
  add("over-subscribed prefix code", three_ones, F::kPrefixCodeSpace);
  // A distance code (64 symbols) with a single length-1 code: 1, then zero runs of 9 and 54.
  BitWriter one = compressed_header(1);
  simple_code(one, {'a'}, 8);
  simple_code(one, {command(1, 0)}, 10).put(0, 2);
  code_length_lengths(one, {1, 0, 0, 0, 0, 0, 1});
  one.code(0, 1).code(1, 1).put(6, 3).code(1, 1).put(4, 3);
  add("incomplete prefix code", one, F::kPrefixCodeSpace);

  // Two literal trees: context map with RLEMAX 6 and a zero run of 64 + 1 in a 64-entry map.
  BitWriter cmap = stream().put(1, 1).put(0, 1);
  meta_block_length(cmap, 10).put(0, 3).put(0, 6).put(0, 2);
  cmap.put(1, 1).put(0, 3).put(1, 1).put(5, 4);
  simple_code(cmap, {6}, 3).put(1, 6);
  add("context map run past the map", cmap, F::kContextMapRepeat);

  add("insert past the meta-block", simple_block(1, {'a'}, {command(2, 0)}, {0}),
      F::kInsertTooLong);
  BitWriter copy = simple_block(5, {'a', 'b'}, {command(2, 6)}, {6});
  copy.code(0, 1).code(1, 1);
  add("copy past the meta-block", copy, F::kCopyTooLong);
  // Distance 1 (symbol 16, extra bit 0), then "last distance - 3".
  BitWriter negative = simple_block(100, {'a'}, {command(1, 0)}, {8, 16});
  negative.code(1, 1).put(0, 1).code(0, 1);
  add("last distance - 3 below one", negative, F::kDistanceNotPositive);
  add("dictionary word of length 2", simple_block(10, {'a'}, {command(0, 0)}, {0}),
      F::kDictionaryLength);
  const DistanceBits far = distance_bits(121 * 1024 + 1);
  BitWriter transform = simple_block(10, {'a'}, {command(0, 2)}, {far.symbol});
  transform.put(far.extra, far.nbits);
  add("dictionary transform 121", transform, F::kDictionaryTransform);
  add("dictionary word past the meta-block", simple_block(3, {'a'}, {command(0, 2)}, {0}),
      F::kDictionaryWordTooLong);
  // The dictionary word "left" at distance 4: 71 bits.
  const DistanceBits four = distance_bits(4);
  BitWriter tail = simple_block(4, {'a'}, {command(0, 2)}, {four.symbol});
  tail.put(four.extra, four.nbits);
  ASSERT_NE(tail.bits % 8, 0u);
  tail.put(1, 1);
  add("padding after a compressed meta-block", tail, F::kNonZeroPadding);

  for (const Case& c : cases) {
    std::vector<uint8_t> out = {1, 2, 3};
    BrotliFailure why = BrotliFailure::kNone;
    EXPECT_EQ(brotli_decode(c.stream.bytes, &out, &why), BrotliResult::kInvalidData) << c.name;
    EXPECT_EQ(why, c.expected) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
  }
}

TEST(BrotliDecoder, RejectsEveryTruncation) {
  for (std::span<const uint8_t> full :
       {std::span<const uint8_t>(kSampleQ11W22), std::span<const uint8_t>(kSampleQ5W10)}) {
    for (size_t n = 0; n < full.size(); ++n) {
      std::vector<uint8_t> out;
      EXPECT_EQ(brotli_decode(full.first(n), &out), BrotliResult::kInvalidData) << n;
    }
  }
}

// The output grows by what each meta-block declares, as it comes: a stream cut short inside a
// meta-block has grown the buffer by no more than the lengths declared so far (plus, in the
// Launcher, less than one 64 KiB commit step), and one cut inside a meta-block header not at all.
TEST(BrotliDecoder, GrowsTheOutputOnlyByDeclaredLengths) {
  constexpr uint32_t kLarge = 1u << 20;
  constexpr size_t kSlack = size_t{64} << 10;
  BitWriter one = stream();  // an uncompressed meta-block of kLarge bytes, 3 of them present
  one.put(0, 1);
  meta_block_length(one, kLarge);
  one.put(1, 1).raw("abc");
  BitWriter two = stream();  // 1000 bytes whole, then the same cut meta-block
  two.put(0, 1);
  meta_block_length(two, 1000);
  two.put(1, 1).raw(pattern(1000)).put(0, 1);
  meta_block_length(two, kLarge);
  two.put(1, 1).raw("abc");
  BitWriter header = stream();  // four length nibbles, the last one missing
  header.put(0, 1).put(0, 2).put(0xfff, 12);
  const struct {
    const BitWriter& stream;
    size_t declared;
  } cases[] = {{one, kLarge}, {two, 1000 + kLarge}, {header, 0}};
  for (const auto& c : cases) {
    ByteBuffer out;
    BrotliFailure why = BrotliFailure::kNone;
    EXPECT_EQ(brotli_decode(c.stream.bytes, &out, &why), BrotliResult::kInvalidData);
    EXPECT_EQ(why, BrotliFailure::kTruncated);
    EXPECT_TRUE(out.empty());
    if (c.declared == 0) {
      EXPECT_EQ(out.committed, 0u);
    } else {
      EXPECT_LT(out.committed, c.declared + kSlack) << c.declared;
    }
  }
}

// With a budget the output takes each meta-block's length from it as it comes: a stream that
// fits keeps exactly its size taken; one that outgrows what is left gives kOverBudget with the
// length declared so far, and keeps nothing; a malformed stream is still reported as such.
TEST(BrotliDecoder, TakesTheOutputFromABudget) {
  const std::string text = pattern(3 * 65536 + 100);  // four uncompressed meta-blocks
  const std::vector<uint8_t> in = trivial_stream(text);
  const struct {
    size_t available;
    BrotliResult result;
    size_t left;      // in the budget afterwards
    size_t declared;  // with kOverBudget
  } cases[] = {
      {text.size(), BrotliResult::kSuccess, 0, 0},
      {text.size() + 7, BrotliResult::kSuccess, 7, 0},
      {text.size() - 1, BrotliResult::kOverBudget, text.size() - 1, text.size()},
      {65536 + 10, BrotliResult::kOverBudget, 65536 + 10, 2 * 65536},
      {0, BrotliResult::kOverBudget, 0, 65536},
  };
  for (const auto& c : cases) {
    DecodeBudget budget;
    budget.give(c.available);
    ByteBuffer out;
    size_t declared = 0;
    EXPECT_EQ(brotli_decode(in, &out, &budget, &declared), c.result) << c.available;
    EXPECT_EQ(budget.available.load(), c.left) << c.available;
    if (c.result == BrotliResult::kSuccess) {
      EXPECT_EQ(std::string(out.bytes().begin(), out.bytes().end()), text);
    } else {
      EXPECT_TRUE(out.empty());
      EXPECT_EQ(declared, c.declared) << c.available;
    }
  }
  DecodeBudget budget;
  budget.give(size_t{1} << 30);
  ByteBuffer out;
  EXPECT_EQ(
      brotli_decode(std::span<const uint8_t>(in).first(in.size() - 1), &out, &budget, nullptr),
      BrotliResult::kInvalidData);
  EXPECT_EQ(budget.available.load(), size_t{1} << 30);
}

TEST(BrotliDecoder, ReplacesTheOutput) {
  std::vector<uint8_t> out = {9, 9, 9};
  ASSERT_EQ(brotli_decode(trivial_stream("ok"), &out), BrotliResult::kSuccess);
  EXPECT_EQ(std::string(out.begin(), out.end()), "ok");

  ByteBuffer buffer;
  const std::vector<uint8_t> ok = trivial_stream("ok");
  ASSERT_EQ(brotli_decode(trivial_stream(pattern(5000)), &buffer), BrotliResult::kSuccess);
  ASSERT_EQ(brotli_decode(ok, &buffer), BrotliResult::kSuccess);
  EXPECT_EQ(std::string(buffer.bytes().begin(), buffer.bytes().end()), "ok");
  EXPECT_EQ(brotli_decode(std::span<const uint8_t>(ok).first(ok.size() - 1), &buffer),
            BrotliResult::kInvalidData);
  EXPECT_TRUE(buffer.empty());
}

// A prefix decode goes a meta-block at a time as far as asked, never moves the bytes out, and
// joined up gives the whole decode; what it reports sound before a damaged meta-block is that.
TEST(BrotliDecoder, DecodesAPrefixAndGoesOn) {
  const std::string u = pattern(3 * 65536 + 100);  // four meta-blocks, the last short
  const std::vector<uint8_t> whole = trivial_stream(u);
  ByteBuffer out;
  BrotliPrefix prefix;
  ASSERT_TRUE(brotli_prefix_start(&prefix, whole, &out, u.size()));
  const uint8_t* data = out.data;
  size_t size = 0;
  EXPECT_EQ(brotli_prefix_decode(&prefix, 0, &size), BrotliStep::kOutput);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(brotli_prefix_decode(&prefix, 1, &size), BrotliStep::kOutput);
  EXPECT_EQ(size, 65536u);
  EXPECT_EQ(brotli_prefix_decode(&prefix, 65536, &size), BrotliStep::kOutput);
  EXPECT_EQ(size, 65536u);
  EXPECT_EQ(brotli_prefix_decode(&prefix, 65537, &size), BrotliStep::kOutput);
  EXPECT_EQ(size, 2u * 65536);
  EXPECT_EQ(brotli_prefix_decode(&prefix, u.size(), &size), BrotliStep::kOutput);
  EXPECT_EQ(size, u.size());
  // The stream's end is read only when asked for.
  EXPECT_EQ(brotli_prefix_decode(&prefix, SIZE_MAX, &size), BrotliStep::kEnd);
  EXPECT_EQ(size, u.size());
  EXPECT_EQ(out.data, data);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data), size), u);
  EXPECT_EQ(brotli_prefix_failure(prefix), BrotliFailure::kNone);

  struct Case {
    const char* name;
    std::vector<uint8_t> stream;
    size_t capacity;
    size_t sound;  // reported with the failure
    BrotliFailure failure;
  };
  std::vector<uint8_t> cut = whole;
  cut.resize(cut.size() - 50);  // inside the last meta-block
  std::vector<uint8_t> trailing = whole;
  trailing.push_back(0);
  const std::vector<Case> cases = {
      {"cut short", cut, u.size(), 3 * 65536, BrotliFailure::kTruncated},
      {"bytes after the end", trailing, u.size(), u.size(), BrotliFailure::kTrailingBytes},
      {"more than the room", whole, 2 * 65536 + 1, 2 * 65536, BrotliFailure::kBeyondCapacity},
      {"empty", {}, 10, 0, BrotliFailure::kTruncated},
  };
  for (const Case& c : cases) {
    ByteBuffer buffer;
    BrotliPrefix bad;
    ASSERT_TRUE(brotli_prefix_start(&bad, c.stream, &buffer, c.capacity)) << c.name;
    EXPECT_EQ(brotli_prefix_decode(&bad, SIZE_MAX, &size), BrotliStep::kInvalidData) << c.name;
    EXPECT_EQ(size, c.sound) << c.name;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data), size), u.substr(0, c.sound))
        << c.name;
    EXPECT_EQ(brotli_prefix_failure(bad), c.failure) << c.name;
    // It stays failed.
    EXPECT_EQ(brotli_prefix_decode(&bad, 1, &size), BrotliStep::kInvalidData) << c.name;
  }
}

}  // namespace
