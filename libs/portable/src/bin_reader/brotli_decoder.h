// Decoder for the Brotli compressed data format (RFC 7932), used by the Launcher to unpack its
// payload and by the packer to verify what it wrote. Portable: no OS calls, no global state.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "bin_reader/byte_buffer.h"

enum class BrotliResult { kSuccess, kInvalidData };

// Decodes one complete stream held in `in`, replacing the content of *out with the decoded bytes.
//
// kSuccess: `in` is exactly one well-formed stream and *out holds its decoded bytes.
// kInvalidData: anything else, and then *out is empty. That covers every violation of the format
//   (reserved bits, non-zero padding, over-subscribed or incomplete prefix codes, distances beyond
//   the window and the dictionary, lengths beyond the meta-block, the large-window extension...),
//   input that ends before the stream does (including empty input), and bytes left over after
//   the stream's end: a stream must fill `in` to its last byte, so that a payload entry whose
//   stored size is wrong is caught rather than silently cut.
//
// Memory: *out grows one meta-block at a time by the length that meta-block declares, so it never
// holds more than the stream has declared so far, never a total claimed up front. Besides *out:
// about 32 KiB of state plus the prefix-code tables of the current meta-block, whose size
// follows the number of codes it declares: 60-420 KiB on the reference encoder's output for text
// and PE files up to 1.4 MiB, about 0.7 MiB for multi-MiB PE files (256 literal and ~200 distance
// codes); a hostile stream declaring the most and deepest codes the format allows could make it
// about 15 MiB. Time is linear in the input and output sizes; never reads or writes outside `in`
// and *out.
BrotliResult brotli_decode(std::span<const uint8_t> in, ByteBuffer* out);

// The same into a vector, which receives a copy of the decoded bytes (for the tests and the
// packer, where a second copy of one file is affordable).
BrotliResult brotli_decode(std::span<const uint8_t> in, std::vector<uint8_t>* out);

// Why a decode failed: the first check that rejected the stream. For tests and diagnostics only;
// callers that act on the outcome need nothing but BrotliResult.
enum class BrotliFailure : uint8_t {
  kNone,
  kTruncated,             // the input ends before the stream does
  kTrailingBytes,         // bytes follow the end of the stream
  kLargeWindow,           // window bits pattern of the large-window extension
  kNonZeroPadding,        // fill bits before a byte boundary or after the last meta-block
  kReservedBit,           // reserved bit of a metadata block header
  kMetadataLength,        // metadata length whose last byte is zero
  kMetaBlockLength,       // meta-block length whose last nibble is zero
  kSimpleCodeSymbol,      // simple prefix code symbol outside the alphabet, or repeated
  kCodeLengthCode,        // the code-length code is over-subscribed or incomplete
  kCodeLengthRepeat,      // a repeat code runs past the alphabet
  kPrefixCodeSpace,       // symbol code lengths over-subscribe or leave the code incomplete
  kContextMapRepeat,      // a context map zero run runs past the map
  kInsertTooLong,         // literals to insert exceed the meta-block length
  kCopyTooLong,           // a backward copy exceeds the meta-block length
  kDistanceNotPositive,   // a last-distance code resolves to zero or below
  kDictionaryLength,      // dictionary reference with a copy length outside 4..24
  kDictionaryTransform,   // dictionary reference past the last transform
  kDictionaryWordTooLong  // transformed dictionary word exceeds the meta-block length
};

// As brotli_decode, and also stores the reason for a failure (kNone on success) in *why.
BrotliResult brotli_decode(std::span<const uint8_t> in, ByteBuffer* out, BrotliFailure* why);
BrotliResult brotli_decode(std::span<const uint8_t> in, std::vector<uint8_t>* out,
                           BrotliFailure* why);
