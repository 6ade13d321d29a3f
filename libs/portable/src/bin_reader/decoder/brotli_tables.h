// Constant tables of the Brotli format (RFC 7932) that are too large to type in. Their
// definitions are generated at build time by tools/gen/gen_brotli_tables.py from the format text,
// which checks each table against the CRC-32 the text publishes for it.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t kBrotliDictionarySize = 122784;
inline constexpr int kBrotliTransformCount = 121;

// The static dictionary: all words of length 4..24, grouped by length, each group sorted by index.
// One extra zero byte ends the array (it is emitted as a string literal).
extern const uint8_t kBrotliDictionary[kBrotliDictionarySize + 1];
// Byte offset of the first word of each length (index = length, 0..24).
extern const uint32_t kBrotliDictionaryOffsets[25];
// log2 of the number of words of each length; 0 for lengths 0..3, which have no words.
extern const uint8_t kBrotliDictionarySizeBits[25];

// Elementary word transforms, numbered as in the format's check-value serialisation.
inline constexpr uint8_t kBrotliIdentity = 0;
inline constexpr uint8_t kBrotliFermentFirst = 1;
inline constexpr uint8_t kBrotliFermentAll = 2;
inline constexpr uint8_t kBrotliOmitFirst1 = 3;  // 3..11: omit the first 1..9 bytes
inline constexpr uint8_t kBrotliOmitLast1 = 12;  // 12..20: omit the last 1..9 bytes
inline constexpr uint8_t kBrotliOmitLast9 = 20;

// One dictionary word transform: prefix + elementary(word) + suffix. Affixes are at most 8 bytes;
// the unused tail of each slot is zero.
struct BrotliTransform {
  uint8_t elementary;
  uint8_t prefix_len;
  uint8_t suffix_len;
  uint8_t prefix[8];
  uint8_t suffix[8];
};
extern const BrotliTransform kBrotliTransforms[kBrotliTransformCount];

// Literal context lookup, one 512-byte row per context mode (LSB6, MSB6, UTF8, Signed): the
// context ID of a literal is row[p1] | row[256 + p2], where p1 is the last and p2 the
// second-to-last output byte. Always in 0..63.
extern const uint8_t kBrotliContextLookup[4][512];
