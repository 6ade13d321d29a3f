// Decoder for the Brotli compressed data format (RFC 7932), used by the Launcher to unpack its
// payload and by the packer to verify what it wrote. Portable: no OS calls, no global state.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "shared/byte_buffer.h"

enum class BrotliResult { kSuccess, kInvalidData, kOverBudget, kNoMemory };

// Output bytes that decodes running at the same time may still take, shared between threads. A
// decode that is given one takes each meta-block's length from it before its output grows by
// that much, and gives back everything it took unless it succeeds; the caller then owns the
// output's size in it until it gives that back.
struct DecodeBudget {
  std::atomic<size_t> available{0};

  bool take(size_t n) {
    size_t now = available.load(std::memory_order_relaxed);
    while (now >= n) {
      if (available.compare_exchange_weak(now, now - n, std::memory_order_relaxed)) return true;
    }
    return false;
  }
  void give(size_t n) { available.fetch_add(n, std::memory_order_relaxed); }
};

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
  kTruncated,              // the input ends before the stream does
  kTrailingBytes,          // bytes follow the end of the stream
  kLargeWindow,            // window bits pattern of the large-window extension
  kNonZeroPadding,         // fill bits before a byte boundary or after the last meta-block
  kReservedBit,            // reserved bit of a metadata block header
  kMetadataLength,         // metadata length whose last byte is zero
  kMetaBlockLength,        // meta-block length whose last nibble is zero
  kSimpleCodeSymbol,       // simple prefix code symbol outside the alphabet, or repeated
  kCodeLengthCode,         // the code-length code is over-subscribed or incomplete
  kCodeLengthRepeat,       // a repeat code runs past the alphabet
  kPrefixCodeSpace,        // symbol code lengths over-subscribe or leave the code incomplete
  kContextMapRepeat,       // a context map zero run runs past the map
  kInsertTooLong,          // literals to insert exceed the meta-block length
  kCopyTooLong,            // a backward copy exceeds the meta-block length
  kDistanceNotPositive,    // a last-distance code resolves to zero or below
  kDictionaryLength,       // dictionary reference with a copy length outside 4..24
  kDictionaryTransform,    // dictionary reference past the last transform
  kDictionaryWordTooLong,  // transformed dictionary word exceeds the meta-block length
  kOverBudget,             // the output would grow beyond what the budget had left
  kNoMemory,               // the output could not grow: memory ran out
  kBeyondCapacity          // a meta-block runs past the output a prefix decode was given
};

// As brotli_decode, and also stores the reason for a failure (kNone on success) in *why.
BrotliResult brotli_decode(std::span<const uint8_t> in, ByteBuffer* out, BrotliFailure* why);
BrotliResult brotli_decode(std::span<const uint8_t> in, std::vector<uint8_t>* out,
                           BrotliFailure* why);

// Decoding one stream piece by piece, for callers that must not hold a whole file (the packer's
// verify hashes each piece and drops it). The rules are brotli_decode's: the same streams succeed
// and fail, and the pieces joined are its output.
struct BrotliStream {
  struct State;
  std::unique_ptr<State> state;

  // `in` must outlive the stream.
  explicit BrotliStream(std::span<const uint8_t> in);
  BrotliStream(const BrotliStream&) = delete;
  BrotliStream& operator=(const BrotliStream&) = delete;
  ~BrotliStream();
};

enum class BrotliStep { kOutput, kEnd, kInvalidData };

// Decodes the next meta-block. kOutput: *piece holds its bytes (possibly none), valid until the
// next call. kEnd: the stream ended well; every piece has been handed out. kInvalidData: the
// stream is not valid (pieces already handed out were part of it), and stays so.
//
// Memory: the decoded bytes held are the window the stream declares (at most 16 MiB), as many
// again (at least 1 MiB) before they are dropped, and one meta-block (at most 16 MiB), in a
// buffer grown by half again at most: under 72 MiB for any stream, about 36 MiB for a 4 MiB
// window; plus the state and tables described at brotli_decode. The stream's total length does
// not count.
BrotliStep brotli_stream_next(BrotliStream* stream, std::span<const uint8_t>* piece);

// Why the stream failed (kNone while it has not). For tests and diagnostics.
BrotliFailure brotli_stream_failure(const BrotliStream& stream);

// As brotli_decode into a ByteBuffer, with the output's growth taken from *budget (null: no
// limit). kOverBudget, with *out empty and nothing kept from *budget, when a meta-block declares
// more than *budget has left; *declared (if not null) then receives the output length that the
// stream had declared by then, a lower bound of what a retry needs. A stream that is malformed
// before that point gives kInvalidData as without a budget. On kSuccess out->size bytes stay
// taken from *budget. Memory that cannot be had, for the output or for the decoder's own state and
// tables, is no stop here: kNoMemory, with *out empty, nothing kept from *budget and *declared
// the size that could not be had. Such a decode allocates nothing through operator new.
BrotliResult brotli_decode(std::span<const uint8_t> in, ByteBuffer* out, DecodeBudget* budget,
                           size_t* declared);

// Decoding one stream into one buffer that keeps every byte, as far as asked and a meta-block at
// a time, for a solid block whose files are wanted one after another: the walk decodes a block
// only as far as the last file it needs, and goes on from there if a later one is needed too.
// The buffer is given its whole room up front, so the bytes out never move, and other threads
// may read those already out while the decode goes on. All memory is of the kind that may be
// refused: a worker's thread may run it.
struct BrotliPrefix {
  struct State;
  State* state = nullptr;  // none before brotli_prefix_start, and after a refusal

  BrotliPrefix() = default;
  BrotliPrefix(const BrotliPrefix&) = delete;
  BrotliPrefix& operator=(const BrotliPrefix&) = delete;
  ~BrotliPrefix();
};

// Starts decoding `in` into *out, with room for `capacity` bytes made in *out now: false when the
// memory for it or for the decoder cannot be had. `in` and *out must outlive the decode, and *out
// must not be resized meanwhile.
bool brotli_prefix_start(BrotliPrefix* prefix, std::span<const uint8_t> in, ByteBuffer* out,
                         size_t capacity);

// Decodes meta-blocks until at least `through` bytes are out or the stream ends (SIZE_MAX: to its
// end, past any meta-blocks that add nothing), and gives in *out_size how many are out and sound.
// kOutput: *out_size >= through, and the stream goes on. kEnd: the stream ended well (every rule of
// brotli_decode kept); *out_size is all of it. kInvalidData: the stream is not valid, or declares
// more than `capacity` (kBeyondCapacity), or its tables could not be had (kNoMemory); *out_size
// bytes, those of the meta-blocks before, are what a whole decode would have given first. Once
// ended or failed it stays so.
BrotliStep brotli_prefix_decode(BrotliPrefix* prefix, size_t through, size_t* out_size);

// Why the prefix decode failed (kNone while it has not).
BrotliFailure brotli_prefix_failure(const BrotliPrefix& prefix);
