// Our Brotli decoder against the reference library: byte-identical output on everything the
// reference encoder produces across qualities, windows and modes, and the same verdict on every
// truncation and on random mutations of valid streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bin_reader/decoder/brotli_decoder.h"
#include "corpus.h"
#include "pack/pieces.h"
#include "reference.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Index of the first differing byte, or -1 when equal (vectors of megabytes are not printed).
long first_difference(const Bytes& a, const Bytes& b) {
  const auto m = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  if (m.first == a.end() && m.second == b.end()) return -1;
  return static_cast<long>(m.first - a.begin());
}

// Our decoder piece by piece (as the packer's verify uses it), the pieces joined.
bool stream_decode(std::span<const uint8_t> in, Bytes* out) {
  out->clear();
  BrotliStream stream(in);
  std::span<const uint8_t> piece;
  BrotliStep step;
  while ((step = brotli_stream_next(&stream, &piece)) == BrotliStep::kOutput) {
    out->insert(out->end(), piece.begin(), piece.end());
  }
  return step == BrotliStep::kEnd;
}

struct Item {
  const char* name;
  Bytes (*make)();
};

const Item kItems[] = {
    {"english_text", english_text},
    {"multilingual_text", multilingual_text},
    {"notepad_exe", [] { return wine_pe("notepad.exe"); }},
    {"regedit_exe", [] { return wine_pe("regedit.exe"); }},
    {"msvcrt_dll", [] { return wine_pe("msvcrt.dll"); }},
    {"random", [] { return random_bytes(300000, 1); }},
    {"long_runs", long_runs},
    {"empty", [] { return Bytes(); }},
    {"one_byte", [] { return Bytes{'x'}; }},
};

// Names the item in test names and messages.
void PrintTo(const Item& item, std::ostream* os) { *os << item.name; }

// Qualities 10 and 11 are slow to encode; they get a prefix of the item.
constexpr size_t kSlowQualityLimit = 256 * 1024;

// Compresses `data` as given, checks that both decoders accept it and return it exactly.
void expect_round_trip(const Bytes& data, int quality, int window, bool text) {
  SCOPED_TRACE("quality " + std::to_string(quality) + " window " + std::to_string(window) +
               (text ? " text" : " generic"));
  const Bytes stream = reference_encode(data, quality, window, text);
  ASSERT_FALSE(stream.empty());
  Bytes ours, theirs;
  BrotliFailure why = BrotliFailure::kNone;
  EXPECT_EQ(brotli_decode(stream, &ours, &why), BrotliResult::kSuccess)
      << "failure " << static_cast<int>(why);
  ASSERT_TRUE(reference_decode(stream, &theirs));
  EXPECT_EQ(first_difference(ours, data), -1) << ours.size() << " vs " << data.size() << " bytes";
  EXPECT_EQ(first_difference(theirs, data), -1);
  Bytes pieces;
  EXPECT_TRUE(stream_decode(stream, &pieces));
  EXPECT_EQ(first_difference(pieces, data), -1) << "piece by piece";
}

class RoundTrip : public testing::TestWithParam<Item> {};

// Every quality, each with two windows and both modes; the windows rotate with the quality and
// the item so that all of 10..24 occur, small windows with large inputs included.
TEST_P(RoundTrip, MatchesTheReference) {
  const Bytes data = GetParam().make();
  const int salt = static_cast<int>(&GetParam() - kItems);
  for (int quality = 0; quality <= 11; ++quality) {
    const Bytes input = quality >= 10 && data.size() > kSlowQualityLimit
                            ? Bytes(data.begin(), data.begin() + kSlowQualityLimit)
                            : data;
    for (int k = 0; k < 2; ++k) {
      const int window = 10 + (quality * 4 + k * 7 + salt) % 15;
      expect_round_trip(input, quality, window, k == 1);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, RoundTrip, testing::ValuesIn(kItems),
                         [](const testing::TestParamInfo<Item>& param_info) {
                           return std::string(param_info.param.name);
                         });

// Output over 16 MiB, so that the 24-bit window and the largest meta-blocks are really used.
TEST(BrotliDifferential, OutputOverSixteenMiB) {
  const Bytes data = wine_pe("mshtml.dll");
  ASSERT_GT(data.size(), size_t{16} << 20);
  expect_round_trip(data, 1, 24, false);
  // A small window over many MiB: decoding piece by piece drops old output many times.
  expect_round_trip(data, 5, 16, false);
  expect_round_trip(data, 5, 24, false);
  expect_round_trip(data, 9, 24, true);
}

// Streams joined from pieces that encoders told their offset made, as the packer writes a file
// it cuts: every piece but the last ends in a flush, whose empty block pads it to a byte. A solid
// block is the same with one piece: files' contents joined, encoded whole at its block size's
// window.
struct JoinedCase {
  const char* what;
  Bytes (*make)();
  int quality, window;
  std::vector<Piece> (*cut)(uint64_t size);
};

std::vector<Piece> cut_by(uint64_t size, uint64_t chunk) { return cut_into_pieces(size, chunk); }

Bytes prefix(Bytes data, size_t n) {
  data.resize(std::min(n, data.size()));
  return data;
}

std::vector<Piece> whole(uint64_t size) { return {{0, size}}; }

// A solid block's input of `size` bytes: files as the packer joins them, a text and a binary's
// little-endian tables (462 KB together), then unrelated ones (incompressible like an image, long
// runs like a zeroed section) up to `reach`, where the text and the tables come again (one
// library in two folders), so that the block's matches reach `reach` bytes back across files.
Bytes joined_files(size_t size, size_t reach) {
  const Bytes text = multilingual_text();
  Bytes tables;
  for (uint32_t i = 0; i < 65536; ++i) {
    const uint32_t v = 0x10000 + i * 24 + i % 7;
    for (int k = 0; k < 4; ++k) tables.push_back(static_cast<uint8_t>(v >> (8 * k)));
  }
  const Bytes runs = prefix(long_runs(), 48 << 10);
  Bytes out;
  uint32_t seed = 11;
  bool incompressible = true;
  auto add = [&](const Bytes& file) { out.insert(out.end(), file.begin(), file.end()); };
  add(text);
  add(tables);
  while (out.size() < reach) {
    add(incompressible ? random_bytes(std::min<size_t>(16 << 10, reach - out.size()), seed++)
                       : prefix(runs, reach - out.size()));
    incompressible = !incompressible;
  }
  while (out.size() < size) {
    add(text);
    add(tables);
    add(random_bytes(20000, seed++));
  }
  return prefix(std::move(out), size);
}

const JoinedCase kJoined[] = {
    {"text in 4 KiB pieces, q11", english_text, 11, 16, [](uint64_t n) { return cut_by(n, 4096); }},
    {"text in 3001-byte pieces, q2", english_text, 2, 16,
     [](uint64_t n) { return cut_by(n, 3001); }},
    {"multilingual in 16 KiB pieces, q5", multilingual_text, 5, 18,
     [](uint64_t n) { return cut_by(n, 16384); }},
    {"binary in 64 KiB pieces, q10", [] { return prefix(wine_pe("notepad.exe"), 256 << 10); }, 10,
     22, [](uint64_t n) { return cut_by(n, 65536); }},
    {"binary in 64 KiB pieces, q11", [] { return prefix(wine_pe("notepad.exe"), 256 << 10); }, 11,
     24, [](uint64_t n) { return cut_by(n, 65536); }},
    // Pieces far past a small window: the offsets told are clamped to it.
    {"binary in 700 KiB pieces past a 1 KiB window, q0", [] { return wine_pe("msvcrt.dll"); }, 0,
     10, [](uint64_t n) { return cut_by(n, 700 << 10); }},
    {"binary in 512 KiB pieces, q4, 16 MiB window", [] { return wine_pe("msvcrt.dll"); }, 4, 24,
     [](uint64_t n) { return cut_by(n, 512 << 10); }},
    {"random in 50000-byte pieces, q9 (uncompressed blocks)",
     [] { return random_bytes(300000, 3); }, 9, 18, [](uint64_t n) { return cut_by(n, 50000); }},
    {"long runs in 100 KiB pieces, q7", long_runs, 7, 20,
     [](uint64_t n) { return cut_by(n, 100 << 10); }},
    {"a piece of one byte in the middle, q11", english_text, 11, 16,
     [](uint64_t n) {
       return std::vector<Piece>{{0, 1000}, {1000, 1}, {1001, n - 1001}};
     }},
    {"a piece of one byte first, q1", english_text, 1, 12,
     [](uint64_t n) {
       return std::vector<Piece>{{0, 1}, {1, n - 1}};
     }},
    {"every byte its own piece, q11", [] { return prefix(english_text(), 300); }, 11, 22,
     [](uint64_t n) { return cut_by(n, 1); }},
    {"an empty last piece, q11", english_text, 11, 22,
     [](uint64_t n) {
       return std::vector<Piece>{{0, n / 2}, {n / 2, n - n / 2}, {n, 0}};
     }},
    {"an empty last piece, q0", english_text, 0, 16,
     [](uint64_t n) {
       return std::vector<Piece>{{0, n}, {n, 0}};
     }},
    // Solid blocks, whose window the packer gives by the block size: the most window 22 holds,
    // matches 5 MiB back that only window 23 reaches (the encoder uses them: its stream is 6 %
    // smaller there than at window 22), and a short last block in window 24; each at quality 5
    // and, smaller so that it encodes in under a second, at quality 11. The odd lengths are a
    // multiple of nothing the encoder or the decoder works in, so the last meta-block and the
    // last piece of output are ragged.
    {"solid block of 4 MiB less 16 bytes, q5, window 22",
     [] { return joined_files((4 << 20) - 16, 3 << 20); }, 5, 22, whole},
    {"solid block of odd length reaching 5 MiB back, q5, window 23",
     [] { return joined_files((5 << 20) + 300001, 5 << 20); }, 5, 23, whole},
    {"solid last block of odd length, q5, window 24", [] { return joined_files(1000001, 600000); },
     5, 24, whole},
    {"solid block of odd length, q11, window 22", [] { return joined_files(600001, 500000); }, 11,
     22, whole},
    {"solid block of odd length, q11, window 23", [] { return joined_files(600001, 500000); }, 11,
     23, whole},
    {"solid last block of odd length, q11, window 24", [] { return joined_files(600001, 500000); },
     11, 24, whole},
};

void PrintTo(const JoinedCase& c, std::ostream* os) { *os << c.what; }

class Joined : public testing::TestWithParam<JoinedCase> {};

// Both decoders return the data whole; a stream that stops at the end of any piece but the last
// (whole blocks, byte-aligned, but no last block) is refused by both.
TEST_P(Joined, DecodesLikeTheReference) {
  const JoinedCase& c = GetParam();
  const Bytes data = c.make();
  const std::vector<Piece> pieces = c.cut(data.size());
  std::vector<size_t> ends;
  const Bytes stream = compress_in_pieces(data, c.quality, c.window, pieces, &ends);
  ASSERT_FALSE(stream.empty());
  ASSERT_EQ(ends.size(), pieces.size());
  Bytes ours, theirs, pieces_out;
  BrotliFailure why = BrotliFailure::kNone;
  EXPECT_EQ(brotli_decode(stream, &ours, &why), BrotliResult::kSuccess)
      << "failure " << static_cast<int>(why);
  ASSERT_TRUE(reference_decode(stream, &theirs));
  EXPECT_EQ(first_difference(theirs, data), -1) << theirs.size() << " vs " << data.size();
  EXPECT_EQ(first_difference(ours, data), -1) << ours.size() << " vs " << data.size();
  EXPECT_TRUE(stream_decode(stream, &pieces_out));
  EXPECT_EQ(first_difference(pieces_out, data), -1) << "piece by piece";
  for (size_t k = 0; k + 1 < ends.size(); ++k) {
    const std::span<const uint8_t> cut(stream.data(), ends[k]);
    Bytes out;
    EXPECT_EQ(brotli_decode(cut, &out), BrotliResult::kInvalidData) << "ends after piece " << k;
    EXPECT_FALSE(stream_decode(cut, &out)) << "ends after piece " << k;
    EXPECT_FALSE(reference_decode(cut, &out)) << "ends after piece " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Pieces, Joined, testing::ValuesIn(kJoined),
                         [](const testing::TestParamInfo<JoinedCase>& param_info) {
                           std::string name;
                           for (const char* p = param_info.param.what; *p != 0; ++p) {
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

// A few small streams of different make-up: complex codes and many block switches, a binary
// with a small window, uncompressed meta-blocks, a single-literal run.
std::vector<Bytes> small_streams() {
  const Bytes text = english_text();
  const Bytes pe = wine_pe("notepad.exe");
  return {
      reference_encode(Bytes(text.begin(), text.begin() + 12000), 11, 16, true),
      reference_encode(Bytes(pe.begin() + 4096, pe.begin() + 4096 + 16000), 9, 10, false),
      reference_encode(Bytes(pe.begin() + 30000, pe.begin() + 30000 + 20000), 3, 18, false),
      reference_encode(random_bytes(3000, 2), 5, 16, false),
      reference_encode(Bytes(100000, 'z'), 7, 20, false),
  };
}

TEST(BrotliDifferential, RejectsEveryTruncationAndTrailingBytes) {
  for (const Bytes& stream : small_streams()) {
    ASSERT_FALSE(stream.empty());
    Bytes out;
    for (size_t n = 0; n < stream.size(); ++n) {
      const std::span<const uint8_t> cut(stream.data(), n);
      ASSERT_EQ(brotli_decode(cut, &out), BrotliResult::kInvalidData)
          << n << " of " << stream.size();
      ASSERT_FALSE(stream_decode(cut, &out)) << n;
      ASSERT_FALSE(reference_decode(cut, &out)) << n;
    }
    for (uint8_t extra : {uint8_t{0x00}, uint8_t{0x03}, uint8_t{0xff}}) {
      Bytes longer = stream;
      longer.push_back(extra);
      EXPECT_EQ(brotli_decode(longer, &out), BrotliResult::kInvalidData);
      EXPECT_FALSE(stream_decode(longer, &out));
      EXPECT_FALSE(reference_decode(longer, &out));
    }
  }
}

// Random edits of valid streams for a few seconds: whatever the reference decides, we decide the
// same, and when it accepts, we produce the same bytes. BROTLI_MUTATION_SEED repeats a run.
TEST(BrotliDifferential, MutationsGetTheReferenceVerdict) {
  const char* env = std::getenv("BROTLI_MUTATION_SEED");
  const uint32_t seed = env != nullptr ? static_cast<uint32_t>(std::strtoul(env, nullptr, 10))
                                       : static_cast<uint32_t>(std::random_device()());
  std::printf("mutation seed %u\n", seed);
  std::mt19937 rng(seed);
  const std::vector<Bytes> seeds = small_streams();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  long runs = 0, accepted = 0, mismatches = 0;
  Bytes ours, theirs, pieces;
  while (std::chrono::steady_clock::now() < deadline && mismatches < 5) {
    Bytes s = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !s.empty(); ++e) {
      const size_t at = rng() % s.size();
      switch (rng() % 4) {
        case 0:
        case 1:
          s[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
          break;
        case 2:
          s[at] = static_cast<uint8_t>(rng());
          break;
        default:
          s.insert(s.begin() + static_cast<long>(at), static_cast<uint8_t>(rng()));
          break;
      }
    }
    const bool ours_ok = brotli_decode(s, &ours) == BrotliResult::kSuccess;
    const bool theirs_ok = reference_decode(s, &theirs);
    const bool pieces_ok = stream_decode(s, &pieces);
    ++runs;
    accepted += theirs_ok;
    if (ours_ok != theirs_ok || ours != theirs || pieces_ok != ours_ok ||
        (pieces_ok && pieces != ours)) {
      ++mismatches;
      std::string hex;
      for (uint8_t b : s) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
      ADD_FAILURE() << "ours " << ours_ok << ", piece by piece " << pieces_ok << ", reference "
                    << theirs_ok << " on " << hex;
    }
  }
  std::printf("%ld mutated streams, %ld accepted by the reference\n", runs, accepted);
  EXPECT_GT(runs, 1000);
}

}  // namespace
