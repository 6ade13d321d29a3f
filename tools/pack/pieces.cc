#include "pack/pieces.h"

#include <algorithm>

std::vector<Piece> cut_into_pieces(uint64_t file_size, uint64_t chunk_size) {
  const uint64_t count = chunk_size == 0 ? 1 : std::max<uint64_t>(file_size / chunk_size, 1);
  std::vector<Piece> pieces;
  pieces.reserve(count);
  // Files are below 4 GiB, so k * file_size cannot overflow.
  for (uint64_t k = 0; k < count; ++k) {
    const uint64_t begin = k * file_size / count, end = (k + 1) * file_size / count;
    pieces.push_back({begin, end - begin});
  }
  return pieces;
}

bool start_piece(BrotliEncoderState* encoder, int quality, int window, uint64_t offset,
                 uint64_t size) {
  // The encoder treats every offset from its window up alike and refuses those above 2^30.
  const auto told_offset = uint32_t(std::min<uint64_t>(offset, 1u << 30));
  return BrotliEncoderSetParameter(encoder, BROTLI_PARAM_MODE, BROTLI_MODE_GENERIC) &&
         BrotliEncoderSetParameter(encoder, BROTLI_PARAM_QUALITY, uint32_t(quality)) &&
         BrotliEncoderSetParameter(encoder, BROTLI_PARAM_LGWIN, uint32_t(window)) &&
         BrotliEncoderSetParameter(encoder, BROTLI_PARAM_SIZE_HINT,
                                   uint32_t(std::min<uint64_t>(size, 1u << 30))) &&
         BrotliEncoderSetParameter(encoder, BROTLI_PARAM_STREAM_OFFSET, told_offset);
}

namespace {

// Runs one operation and takes what it gives; returns the number of bytes taken, or -1.
long step(BrotliEncoderState* encoder, BrotliEncoderOperation op, size_t* available,
          const uint8_t** next, std::vector<uint8_t>* stream) {
  size_t no_output = 0;
  if (!BrotliEncoderCompressStream(encoder, op, available, next, &no_output, nullptr, nullptr)) {
    return -1;
  }
  long taken = 0;
  while (BrotliEncoderHasMoreOutput(encoder)) {
    size_t size = 0;
    const uint8_t* bytes = BrotliEncoderTakeOutput(encoder, &size);
    stream->insert(stream->end(), bytes, bytes + size);
    taken += long(size);
  }
  return taken;
}

}  // namespace

bool encode_into(BrotliEncoderState* encoder, std::span<const uint8_t> in, PieceEnd end,
                 std::vector<uint8_t>* stream) {
  size_t available = in.size();
  const uint8_t* next = in.data();
  if (end == PieceEnd::kFinish) {
    for (;;) {
      if (step(encoder, BROTLI_OPERATION_FINISH, &available, &next, stream) < 0) return false;
      if (available == 0 && BrotliEncoderIsFinished(encoder)) return true;
    }
  }
  while (available != 0) {
    if (step(encoder, BROTLI_OPERATION_PROCESS, &available, &next, stream) < 0) return false;
  }
  if (end == PieceEnd::kMore) return true;
  // Told an offset, libbrotlienc 1.0.9 puts a piece's first bytes in a block of their own. A
  // flush asked for while input is still to go in looks complete after that block (no input
  // left, no output waiting) with the rest of the piece still inside the encoder, so the input
  // goes in first and the flush is repeated until a call gives nothing.
  for (;;) {
    const long taken = step(encoder, BROTLI_OPERATION_FLUSH, &available, &next, stream);
    if (taken < 0) return false;
    if (taken == 0) return true;
  }
}

std::vector<uint8_t> compress_in_pieces(std::span<const uint8_t> data, int quality, int window,
                                        const std::vector<Piece>& pieces,
                                        std::vector<size_t>* ends) {
  std::vector<uint8_t> stream;
  for (size_t k = 0; k < pieces.size(); ++k) {
    const UniqueEncoder encoder(BrotliEncoderCreateInstance(nullptr, nullptr, nullptr));
    const Piece& p = pieces[k];
    if (encoder == nullptr || !start_piece(encoder.get(), quality, window, p.offset, p.size) ||
        !encode_into(encoder.get(), data.subspan(p.offset, p.size),
                     k + 1 == pieces.size() ? PieceEnd::kFinish : PieceEnd::kFlush, &stream)) {
      return {};
    }
    if (ends != nullptr) ends->push_back(stream.size());
  }
  return stream;
}
