// Compresses one file as the packer does (in pieces, each by an encoder of its own) and writes the
// stream, for the test that compares the Windows tree's encoder with the installed libbrotlienc.
//
//   brotlienc_encode IN OUT QUALITY WINDOW CHUNK_BYTES
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pack/pieces.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: brotlienc_encode IN OUT QUALITY WINDOW CHUNK_BYTES\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot open\n", argv[1]);
    return 1;
  }
  const std::vector<uint8_t> data{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
  const int quality = std::atoi(argv[3]), window = std::atoi(argv[4]);
  const uint64_t chunk = std::strtoull(argv[5], nullptr, 10);
  const std::vector<uint8_t> stream =
      compress_in_pieces(data, quality, window, cut_into_pieces(data.size(), chunk));
  if (stream.empty()) {
    std::fprintf(stderr, "%s: the encoder failed\n", argv[1]);
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "%s: cannot write\n", argv[2]);
    return 1;
  }
  return 0;
}
