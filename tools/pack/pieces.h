// Where a file is cut so that its parts compress on several threads, and the encoding of one part
// so that the parts, joined, are one stream.
#pragma once

#include <brotli/encode.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

struct EncoderDestroyer {
  void operator()(BrotliEncoderState* s) const { BrotliEncoderDestroyInstance(s); }
};
using UniqueEncoder = std::unique_ptr<BrotliEncoderState, EncoderDestroyer>;

// The bytes [offset, offset + size) of a file.
struct Piece {
  uint64_t offset = 0;
  uint64_t size = 0;
};

// The pieces a file of `file_size` bytes is compressed in: one when `chunk_size` is 0 or the file
// is smaller than twice it, else floor(file_size / chunk_size) pieces of sizes that differ by at
// most one byte (each at least `chunk_size`). They depend on the two sizes alone, so the output
// is the same however many threads compress them.
std::vector<Piece> cut_into_pieces(uint64_t file_size, uint64_t chunk_size);

// Sets `encoder`, fresh, up for the piece that starts `offset` bytes into the stream and holds
// `size` bytes. Every piece of one stream must get the same quality and window.
bool start_piece(BrotliEncoderState* encoder, int quality, int window, uint64_t offset,
                 uint64_t size);

enum class PieceEnd {
  kMore,    // more of the piece follows
  kFlush,   // the piece ends here and another one follows it in the stream
  kFinish,  // the stream ends here
};

// Feeds `in` to `encoder` and appends what it gives to *stream; false when the encoder fails.
bool encode_into(BrotliEncoderState* encoder, std::span<const uint8_t> in, PieceEnd end,
                 std::vector<uint8_t>* stream);

// `data` as one stream made of `pieces` (in order, covering it), each by an encoder of its own,
// as the packer makes it; for the tests and the fuzzer's seeds. *ends, when given, gets where
// each piece's part of the stream ends. Empty when an encoder fails.
std::vector<uint8_t> compress_in_pieces(std::span<const uint8_t> data, int quality, int window,
                                        const std::vector<Piece>& pieces,
                                        std::vector<size_t>* ends = nullptr);
