// libFuzzer target: on any input, our decoder's verdict and output must equal the reference
// decoder's (libbrotlidec). Built and run by tools/fuzz.sh, under AddressSanitizer and UBSan.
#include <cstdio>
#include <cstdlib>

#include "bin_reader/decoder/brotli_decoder.h"
#include "reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  std::vector<uint8_t> ours, theirs;
  const bool ours_ok = brotli_decode(in, &ours) == BrotliResult::kSuccess;
  const bool theirs_ok = reference_decode(in, &theirs);
  if (ours_ok != theirs_ok || ours != theirs) {
    std::fprintf(stderr, "verdict mismatch: ours %d (%zu bytes), reference %d (%zu bytes)\n",
                 ours_ok, ours.size(), theirs_ok, theirs.size());
    std::abort();
  }
  return 0;
}
