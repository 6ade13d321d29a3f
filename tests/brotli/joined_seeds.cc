// Writes the fuzzer's seeds of joined streams: small inputs cut into pieces that encoders told
// their offset compress, as the packer writes a file it cuts. Built and run by tools/fuzz.sh:
// joined_seeds OUT_DIR INPUT...
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pack/pieces.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: joined_seeds OUT_DIR INPUT...\n");
    return 2;
  }
  const std::string out = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    const std::vector<uint8_t> data{std::istreambuf_iterator<char>(in), {}};
    const std::string name = std::to_string(i - 1);
    struct Cut {
      const char* what;
      std::vector<Piece> pieces;
    };
    const uint64_t n = data.size();
    const Cut cuts[] = {
        {"in3", cut_into_pieces(n, n / 3)},
        {"in7", cut_into_pieces(n, n / 7)},
        {"one-byte", {{0, n / 2}, {n / 2, 1}, {n / 2 + 1, n - n / 2 - 1}}},
        {"empty-last", {{0, n / 2}, {n / 2, n - n / 2}, {n, 0}}},
        {"bytes", cut_into_pieces(std::min<uint64_t>(n, 64), 1)},
    };
    for (const Cut& cut : cuts) {
      for (int quality : {0, 2, 5, 9, 11}) {
        for (int window : {10, 16, 22}) {
          const std::vector<uint8_t> stream = compress_in_pieces(data, quality, window, cut.pieces);
          if (stream.empty()) {
            std::fprintf(stderr, "joined_seeds: %s: the encoder failed\n", argv[i]);
            return 1;
          }
          const std::string path = out + "/joined-" + name + "-" + cut.what + "-q" +
                                   std::to_string(quality) + "-w" + std::to_string(window) + ".br";
          std::ofstream(path, std::ios::binary)
              .write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size()));
        }
      }
    }
  }
  return 0;
}
