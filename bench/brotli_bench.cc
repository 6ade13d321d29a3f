// Decoding speed of our Brotli decoder against the reference library (libbrotlidec), measured in
// the same run on the same streams: MB/s of decoded output for each and their ratio, for real
// Windows binaries (what the Launcher carries) and for text.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../tests/brotli/corpus.h"
#include "../tests/brotli/reference.h"
#include "bin_reader/decoder/brotli_decoder.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

struct Stream {
  std::string name;
  Bytes compressed;
  size_t size;  // decoded
};

struct Totals {
  double bytes = 0;
  double ours = 0;  // seconds
  double theirs = 0;
};

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Best of `rounds` for each decoder, alternating so that both see the same machine state.
void measure(const Stream& s, int rounds, Totals* group, Totals* all) {
  ByteBuffer ours;  // what the Launcher decodes into
  Bytes theirs(s.size);
  double best_ours = 1e9, best_theirs = 1e9;
  for (int r = 0; r < rounds; ++r) {
    Clock::time_point t = Clock::now();
    if (brotli_decode(s.compressed, &ours) != BrotliResult::kSuccess || ours.size != s.size) {
      std::fprintf(stderr, "%s: our decoder failed\n", s.name.c_str());
      std::exit(1);
    }
    best_ours = std::min(best_ours, seconds_since(t));
    t = Clock::now();
    size_t n = theirs.size();
    if (BrotliDecoderDecompress(s.compressed.size(), s.compressed.data(), &n, theirs.data()) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        n != s.size) {
      std::fprintf(stderr, "%s: reference decoder failed\n", s.name.c_str());
      std::exit(1);
    }
    best_theirs = std::min(best_theirs, seconds_since(t));
  }
  if (!std::equal(ours.bytes().begin(), ours.bytes().end(), theirs.begin(), theirs.end())) {
    std::fprintf(stderr, "%s: outputs differ\n", s.name.c_str());
    std::exit(1);
  }
  const double mb = static_cast<double>(s.size) / 1e6;
  std::printf("  %-28s %8.1f MB %9.1f MB/s %9.1f MB/s %7.3f\n", s.name.c_str(), mb, mb / best_ours,
              mb / best_theirs, best_theirs / best_ours);
  for (Totals* t : {group, all}) {
    t->bytes += static_cast<double>(s.size);
    t->ours += best_ours;
    t->theirs += best_theirs;
  }
}

void print_totals(const char* label, const Totals& t) {
  const double mb = t.bytes / 1e6;
  std::printf("%-30s %8.1f MB %9.1f MB/s %9.1f MB/s %7.3f\n", label, mb, mb / t.ours, mb / t.theirs,
              t.theirs / t.ours);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  struct Input {
    const char* name;
    Bytes data;
  };
  const std::vector<Input> binaries = {
      {"notepad.exe", wine_pe("notepad.exe")},   {"regedit.exe", wine_pe("regedit.exe")},
      {"msvcrt.dll", wine_pe("msvcrt.dll")},     {"ntdll.dll", wine_pe("ntdll.dll")},
      {"comctl32.dll", wine_pe("comctl32.dll")},
  };
  const std::vector<Input> texts = {
      {"english text", english_text()},
      {"multilingual text", multilingual_text()},
  };
  // Quality 11 with a 4 MiB window is what a packer aiming for size writes; 5 and 9 are the
  // faster settings. Quality 11 is slow to encode, so large inputs get their first 4 MiB there.
  struct Setting {
    int quality;
    int window;
  };
  const Setting settings[] = {{5, 22}, {9, 22}, {11, 22}};
  auto streams_of = [&](const std::vector<Input>& inputs, bool text) {
    std::vector<Stream> out;
    for (const Input& in : inputs) {
      for (const Setting& s : settings) {
        const size_t n =
            s.quality >= 10 ? std::min(in.data.size(), size_t{4} << 20) : in.data.size();
        const Bytes data(in.data.begin(), in.data.begin() + static_cast<long>(n));
        out.push_back({std::string(in.name) + " q" + std::to_string(s.quality) + " w" +
                           std::to_string(s.window),
                       reference_encode(data, s.quality, s.window, text), n});
      }
    }
    return out;
  };
  std::printf("Brotli decoding, best of %d rounds: ours, reference (libbrotlidec), ratio\n",
              rounds);
  Totals all, bin, txt;
  std::printf("real binaries (Wine PE files)\n");
  for (const Stream& s : streams_of(binaries, false)) measure(s, rounds, &bin, &all);
  std::printf("text\n");
  for (const Stream& s : streams_of(texts, true)) measure(s, rounds, &txt, &all);
  print_totals("real binaries", bin);
  print_totals("text", txt);
  print_totals("overall", all);
  return 0;
}
