// The reference Brotli library (Debian's libbrotlienc/libbrotlidec) as an encoder and as the
// oracle that our decoder's verdicts are compared with, in tests, the fuzzer and the benchmark.
#pragma once

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <cstdint>
#include <span>
#include <vector>

// Decodes `in` with the reference decoder under the same contract as brotli_decode: true only
// for one complete stream that fills `in` exactly (bytes after its end count as a failure). On
// failure *out is empty. Uses the streaming interface because the output size is not known.
inline bool reference_decode(std::span<const uint8_t> in, std::vector<uint8_t>* out) {
  out->clear();
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  size_t avail_in = in.size();
  const uint8_t* next_in = in.data();
  bool ok = false;
  for (;;) {
    uint8_t chunk[1 << 16];
    size_t avail_out = sizeof chunk;
    uint8_t* next_out = chunk;
    const BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out->insert(out->end(), chunk, next_out);
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    ok = r == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0;
    break;
  }
  BrotliDecoderDestroyInstance(state);
  if (!ok) out->clear();
  return ok;
}

// Compresses with the reference encoder; `text` selects its text mode instead of the generic one.
inline std::vector<uint8_t> reference_encode(std::span<const uint8_t> data, int quality,
                                             int window_bits, bool text) {
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()) + 16);
  size_t size = out.size();
  if (!BrotliEncoderCompress(quality, window_bits, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC,
                             data.size(), data.data(), &size, out.data())) {
    out.clear();
    return out;
  }
  out.resize(size);
  return out;
}
