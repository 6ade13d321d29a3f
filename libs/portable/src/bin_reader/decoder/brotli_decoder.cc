#include "bin_reader/decoder/brotli_decoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include "bin_reader/decoder/brotli_tables.h"

// The whole stream is in memory and the output is kept (piece by piece: at least the window), so
// the decoder is a straight recursive-descent reader: no ring buffer (the window is the output
// itself) and no suspension points within a meta-block. Every check that can reject a stream stores
// its own BrotliFailure and returns false; the callers only propagate.

namespace {

using Failure = BrotliFailure;

// ---------------------------------------------------------------------------------------------
// Bit reader. Bits are consumed least-significant first. `buf` holds `count` valid bits; when the
// input is exhausted, zero bytes are fed instead and counted in `pad`, so decoding never reads
// outside the input and a stream that needed them is found out by `overrun`.

struct BitReader {
  const uint8_t* begin;
  const uint8_t* next;  // next byte not yet in buf
  const uint8_t* end;
  uint64_t buf;
  uint32_t count;  // valid bits in buf, always < 64
  uint32_t pad;    // zero bytes fed past the end of the input
};

inline uint64_t load_le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) {
    uint64_t r = 0;
    for (int i = 0; i < 8; ++i) r |= ((v >> (8 * i)) & 0xff) << (56 - 8 * i);
    v = r;
  }
  return v;
}

// Taken and returned by value, like every hot caller's reader, so that no reader's address
// escapes: the decoding loops keep theirs in registers even across byte stores to the output.
BitReader refill_slow(BitReader br) {
  while (br.count < 56) {
    uint64_t byte = 0;
    if (br.next < br.end) {
      byte = *br.next++;
    } else {
      ++br.pad;
    }
    br.buf |= byte << br.count;
    br.count += 8;
  }
  return br;
}

// Afterwards at least 56 bits are available. Bits above `count` in buf are either zero or the
// true next input bits, so OR-ing a whole word in again is harmless.
inline void refill(BitReader& br) {
  if (br.end - br.next >= 8) {
    br.buf |= load_le64(br.next) << br.count;
    br.next += (63 - br.count) >> 3;
    br.count |= 56;
  } else {
    br = refill_slow(br);
  }
}

inline void drop_bits(BitReader& br, uint32_t n) {
  br.buf >>= n;
  br.count -= n;
}

// n <= 24.
inline uint32_t read_bits(BitReader& br, uint32_t n) {
  if (br.count < n) refill(br);
  uint32_t v = static_cast<uint32_t>(br.buf & ((uint64_t{1} << n) - 1));
  drop_bits(br, n);
  return v;
}

// True once more bits have been consumed than the input holds.
inline bool overrun(const BitReader& br) { return br.pad * 8 > br.count; }

// Bits consumed so far.
inline uint64_t bit_position(const BitReader& br) {
  return static_cast<uint64_t>(br.next - br.begin + br.pad) * 8 - br.count;
}

// ---------------------------------------------------------------------------------------------
// Prefix codes: a root table indexed by the next R input bits, plus second-level tables for
// longer codes. A root entry with bits > R points to a second-level table of 2^(bits - R)
// entries at `value` (relative to the root); any other entry is a symbol and its code length.
// R is fixed per alphabet: wide roots save second-level lookups on long literal and command
// codes but cost more to build, and streams rebuild their tables every meta-block.

struct HuffEntry {
  uint8_t bits;
  uint16_t value;
};

// The same in two bytes, for literal tables, which are the most numerous: bits in the low 4
// (codes are at most 15 bits, and a second-level pointer's bits are root + depth <= 15 too),
// value in the high 12. With a 9-bit root a literal table has fewer than 4096 entries: a
// second-level table of depth d (<= 6) needs at least d + 1 of the 256 symbols, and 2^d / (d + 1)
// <= 64 / 7, so all of them together hold at most 256 * 64 / 7 < 2342 entries.
struct PackedEntry {
  uint16_t v;
};

template <typename E>
E make_entry(uint32_t bits, uint32_t value);
template <>
inline HuffEntry make_entry<HuffEntry>(uint32_t bits, uint32_t value) {
  return {static_cast<uint8_t>(bits), static_cast<uint16_t>(value)};
}
template <>
inline PackedEntry make_entry<PackedEntry>(uint32_t bits, uint32_t value) {
  return {static_cast<uint16_t>((value << 4) | bits)};
}
inline uint32_t entry_bits(HuffEntry e) { return e.bits; }
inline uint32_t entry_value(HuffEntry e) { return e.value; }
inline uint32_t entry_bits(PackedEntry e) { return e.v & 15u; }
inline uint32_t entry_value(PackedEntry e) { return e.v >> 4; }

constexpr uint32_t kLiteralRootBits = 9;
constexpr uint32_t kCommandRootBits = 10;
constexpr uint32_t kDistanceRootBits = 8;
constexpr uint32_t kSmallRootBits = 8;       // block types and counts, context maps
constexpr uint32_t kCodeLengthRootBits = 5;  // the code-length code: lengths up to 5
constexpr uint32_t kMaxRootBits = 10;
constexpr uint32_t kMaxCodeLength = 15;
constexpr uint32_t kMaxAlphabet = 704;  // insert-and-copy alphabet, the largest one
static_assert(kLiteralRootBits <= 9 && (1u << kLiteralRootBits) + 2342 <= 4096,
              "literal tables must fit PackedEntry");

// Storage for the tables of one meta-block. Entries are not initialised: a table is only built
// from a complete code, which fills every entry. Held in fallible heap memory: a decode whose
// memory may run out (a helper thread's) gets a failure here, never a stop.
template <typename E>
struct TablePool {
  E* data = nullptr;
  size_t size = 0;
  size_t capacity = 0;
  bool fallible = false;  // memory that runs out fails grow instead of stopping
  size_t refused = 0;     // bytes that grow could not have, once it failed

  TablePool() = default;
  TablePool(const TablePool&) = delete;
  TablePool& operator=(const TablePool&) = delete;
  ~TablePool() { fallible_free(data); }

  // Appends n entries; *at receives their offset. Invalidates earlier pointers into the pool.
  // False (fallible pools only) when the memory cannot be had.
  bool grow(size_t n, uint32_t* at) {
    if (size + n > capacity) {
      const size_t cap = std::max({capacity + capacity / 2, size + n, size_t{4096}});
      E* bigger = static_cast<E*>(fallible_allocate(cap * sizeof(E)));
      if (bigger == nullptr) {
        if (!fallible) fatal_allocation_failed(cap * sizeof(E));
        refused = cap * sizeof(E);
        return false;
      }
      if (size != 0) std::memcpy(bigger, data, size * sizeof(E));
      fallible_free(data);
      data = bigger;
      capacity = cap;
    }
    *at = static_cast<uint32_t>(size);
    size += n;
    return true;
  }
};

constexpr std::array<uint8_t, 256> make_reversed_bytes() {
  std::array<uint8_t, 256> t{};
  for (uint32_t v = 0; v < 256; ++v) {
    for (uint32_t i = 0; i < 8; ++i) t[v] |= static_cast<uint8_t>(((v >> i) & 1) << (7 - i));
  }
  return t;
}
constexpr auto kReversedBytes = make_reversed_bytes();

// The low `len` bits of `code` in reverse order (len <= 16).
inline uint32_t reverse_bits(uint32_t code, uint32_t len) {
  const uint32_t r16 =
      (uint32_t{kReversedBytes[code & 0xff]} << 8) | kReversedBytes[(code >> 8) & 0xff];
  return r16 >> (16 - len);
}

// Appends to `pool` the table of the canonical code given by `lengths` (alphabet `n`), which
// must be complete (Kraft sum exactly 1; the readers check that first), and returns its offset.
template <typename E>
bool build_table(TablePool<E>& pool, const uint8_t* lengths, uint32_t n, uint32_t root_bits,
                 uint32_t* offset) {
  uint16_t count[kMaxCodeLength + 1] = {};
  for (uint32_t s = 0; s < n; ++s) ++count[lengths[s]];
  count[0] = 0;
  uint16_t next[kMaxCodeLength + 1];
  next[1] = 0;
  for (uint32_t l = 1; l < kMaxCodeLength; ++l) next[l + 1] = next[l] + count[l];
  const uint32_t nsym = next[kMaxCodeLength] + count[kMaxCodeLength];
  uint16_t sorted[kMaxAlphabet];
  for (uint32_t s = 0; s < n; ++s) {
    if (lengths[s] != 0) sorted[next[lengths[s]]++] = static_cast<uint16_t>(s);
  }
  const uint32_t root_size = 1u << root_bits;

  // Reversed canonical codes in (length, symbol) order. Codes longer than the root share a
  // second-level table with those of the same first root_bits bits; in this order they are
  // contiguous and the last of them is the deepest.
  struct Group {
    uint16_t prefix;
    uint8_t bits;
    uint16_t offset;
  };
  Group groups[1u << kMaxRootBits];
  uint32_t ngroups = 0;
  uint16_t codes[kMaxAlphabet];
  uint32_t code = 0;
  uint32_t prev_len = nsym != 0 ? lengths[sorted[0]] : 0;
  uint32_t total = root_size;
  for (uint32_t i = 0; i < nsym; ++i) {
    const uint32_t len = lengths[sorted[i]];
    code <<= len - prev_len;
    prev_len = len;
    codes[i] = static_cast<uint16_t>(reverse_bits(code++, len));
    if (len > root_bits) {
      const uint32_t prefix = codes[i] & (root_size - 1);
      if (ngroups == 0 || groups[ngroups - 1].prefix != prefix) {
        if (ngroups != 0) total += 1u << groups[ngroups - 1].bits;
        groups[ngroups++] = {static_cast<uint16_t>(prefix), 0, 0};
      }
      groups[ngroups - 1].bits = static_cast<uint8_t>(len - root_bits);
    }
  }
  if (ngroups != 0) total += 1u << groups[ngroups - 1].bits;

  uint32_t base;
  if (!pool.grow(total, &base)) return false;
  E* table = pool.data + base;
  uint32_t next_sub = root_size;
  for (uint32_t g = 0; g < ngroups; ++g) {
    groups[g].offset = static_cast<uint16_t>(next_sub);
    table[groups[g].prefix] = make_entry<E>(root_bits + groups[g].bits, next_sub);
    next_sub += 1u << groups[g].bits;
  }
  uint32_t g = 0;
  for (uint32_t i = 0; i < nsym; ++i) {
    const uint32_t len = lengths[sorted[i]];
    const uint32_t rev = codes[i];
    if (len <= root_bits) {
      const E e = make_entry<E>(len, sorted[i]);
      for (uint32_t k = rev; k < root_size; k += 1u << len) table[k] = e;
    } else {
      if (groups[g].prefix != (rev & (root_size - 1))) ++g;
      E* sub = table + groups[g].offset;
      const uint32_t sub_size = 1u << groups[g].bits;
      const E e = make_entry<E>(len - root_bits, sorted[i]);
      for (uint32_t k = rev >> root_bits; k < sub_size; k += 1u << (len - root_bits)) sub[k] = e;
    }
  }
  *offset = base;
  return true;
}

// A code with one symbol: zero-length, reads no bits.
template <typename E>
bool build_single(TablePool<E>& pool, uint32_t symbol, uint32_t root_bits, uint32_t* offset) {
  if (!pool.grow(1u << root_bits, offset)) return false;
  std::fill_n(pool.data + *offset, 1u << root_bits, make_entry<E>(0, symbol));
  return true;
}

// Needs at least 15 bits in the reader.
template <uint32_t R, typename E>
inline uint32_t read_symbol(const E* table, BitReader& br) {
  E e = table[br.buf & ((1u << R) - 1)];
  if (entry_bits(e) > R) {
    drop_bits(br, R);
    e = table[entry_value(e) + (br.buf & ((1u << (entry_bits(e) - R)) - 1))];
  }
  drop_bits(br, entry_bits(e));
  return entry_value(e);
}

template <uint32_t R, typename E>
inline uint32_t decode_symbol(const E* table, BitReader& br) {
  if (br.count < kMaxCodeLength) refill(br);
  return read_symbol<R>(table, br);
}

// ---------------------------------------------------------------------------------------------
// Fixed tables of the format.

// Insert length codes: extra bits; bases follow by accumulation.
constexpr uint8_t kInsertExtra[24] = {0, 0, 0, 0, 0, 0, 1, 1, 2,  2,  3,  3,
                                      4, 4, 5, 5, 6, 7, 8, 9, 10, 12, 14, 24};
constexpr uint8_t kCopyExtra[24] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2,  2,
                                    3, 3, 4, 4, 5, 5, 6, 7, 8, 9, 10, 24};
constexpr uint8_t kBlockCountExtra[26] = {2, 2, 2, 2, 3, 3, 3, 3, 4,  4,  4,  4,  5,
                                          5, 5, 5, 6, 6, 7, 8, 9, 10, 11, 12, 13, 24};

template <size_t N>
constexpr std::array<uint32_t, N> accumulate_bases(const uint8_t (&extra)[N], uint32_t first) {
  std::array<uint32_t, N> base{};
  base[0] = first;
  for (size_t i = 1; i < N; ++i) base[i] = base[i - 1] + (1u << extra[i - 1]);
  return base;
}
constexpr auto kInsertBase = accumulate_bases(kInsertExtra, 0);
constexpr auto kCopyBase = accumulate_bases(kCopyExtra, 2);
constexpr auto kBlockCountBase = accumulate_bases(kBlockCountExtra, 1);
static_assert(kInsertBase[23] == 22594 && kCopyBase[23] == 2118 && kBlockCountBase[25] == 16625);

struct CommandCode {
  uint32_t insert_base;
  uint32_t copy_base;
  uint8_t insert_extra;
  uint8_t copy_extra;
  bool last_distance;  // the distance is implicitly the last one, and not coded
};

constexpr std::array<CommandCode, 704> make_command_codes() {
  // First insert and copy length codes of each 64-code cell.
  constexpr uint8_t kCellInsert[11] = {0, 0, 0, 0, 8, 8, 0, 16, 8, 16, 16};
  constexpr uint8_t kCellCopy[11] = {0, 8, 0, 8, 0, 8, 16, 0, 16, 8, 16};
  std::array<CommandCode, 704> t{};
  for (uint32_t c = 0; c < 704; ++c) {
    const uint32_t cell = c >> 6;
    const uint32_t ins = kCellInsert[cell] + ((c >> 3) & 7);
    const uint32_t cpy = kCellCopy[cell] + (c & 7);
    t[c] = {kInsertBase[ins], kCopyBase[cpy], kInsertExtra[ins], kCopyExtra[cpy], c < 128};
  }
  return t;
}
constexpr auto kCommandCodes = make_command_codes();

// Order in which the code-length code lengths appear.
constexpr uint8_t kCodeLengthOrder[18] = {1, 2, 3, 4,  0,  5,  17, 6,  16,
                                          7, 8, 9, 10, 11, 12, 13, 14, 15};

// The fixed variable-length code for code-length code lengths, indexed by the next 4 bits:
// length in the low byte, bits used in the high byte.
constexpr std::array<uint16_t, 16> make_code_length_code() {
  std::array<uint16_t, 16> t{};
  for (uint32_t v = 0; v < 16; ++v) {
    uint32_t sym = 0;
    uint32_t bits = 2;
    switch (v & 3) {
      case 0:
        sym = 0;
        break;
      case 1:
        sym = 4;
        break;
      case 2:
        sym = 3;
        break;
      default:
        if ((v & 4) == 0) {
          sym = 2;
          bits = 3;
        } else {
          sym = (v & 8) ? 5 : 1;
          bits = 4;
        }
    }
    t[v] = static_cast<uint16_t>(sym | (bits << 8));
  }
  return t;
}
constexpr auto kCodeLengthCode = make_code_length_code();

// Last-distance codes 0..15: which of the four last distances, and the delta applied.
constexpr uint8_t kDistanceRingIndex[16] = {0, 1, 2, 3, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1};
constexpr int8_t kDistanceDelta[16] = {0, 0, 0, 0, -1, 1, -2, 2, -3, 3, -1, 1, -2, 2, -3, 3};

constexpr uint32_t kMaxDistanceAlphabet = 16 + 120 + (48 << 3);
constexpr uint32_t kNoSwitch = 1u << 30;  // block count of a category with a single block type

// ---------------------------------------------------------------------------------------------
// Decoder state.

struct BlockCategory {
  uint32_t ntypes;
  uint32_t type;
  uint32_t prev_type;
  uint32_t count;  // elements left in the current block
  uint32_t type_tree;
  uint32_t count_tree;
};

struct DistanceCode {
  uint32_t base;
  uint8_t extra;
};

struct Decoder {
  BitReader br;
  ByteBuffer* out;
  size_t pos;  // bytes decoded so far (piece by piece: those that *out still holds)
  size_t window;
  int64_t dist_ring[4];  // last distances; dist_ring[ring_pos & 3] is the last one
  uint32_t ring_pos;
  Failure failure;
  DecodeBudget* budget;  // null: the output grows without limit
  size_t taken;          // bytes taken from *budget so far
  bool fallible;         // memory that runs out fails the decode instead of stopping
  size_t refused;        // with Failure::kNoMemory: the size that could not be had
  size_t capacity;       // the output may not grow beyond this (a prefix decode's room)

  // Per meta-block.
  TablePool<HuffEntry> pool;
  TablePool<PackedEntry> lit_pool;
  BlockCategory cat[3];  // literals, insert-and-copy, distances
  uint32_t npostfix;
  uint32_t ndirect;
  uint32_t ntrees_lit;
  uint32_t ntrees_dist;
  uint8_t context_mode[256];
  uint8_t lit_cmap[64 * 256];
  uint8_t dist_cmap[4 * 256];
  uint32_t lit_tree_off[256];
  uint32_t cmd_tree_off[256];
  uint32_t dist_tree_off[256];
  const PackedEntry* lit_trees[256];
  const PackedEntry* lit_ctx_trees[64];  // per context ID, for the current literal block type
  const HuffEntry* cmd_trees[256];
  const HuffEntry* dist_trees[256];
  DistanceCode dist_codes[kMaxDistanceAlphabet];
  uint8_t lengths[kMaxAlphabet];
};

constexpr int kLiteral = 0;
constexpr int kCommand = 1;
constexpr int kDistance = 2;

size_t input_size(const Decoder& d) { return static_cast<size_t>(d.br.end - d.br.begin); }

bool fail(Decoder& d, Failure f) {
  d.failure = f;
  return false;
}

// Memory for `size` bytes could not be had (only in a fallible decode).
bool no_memory(Decoder& d, size_t size) {
  d.refused = size;
  return fail(d, Failure::kNoMemory);
}

// Skips to the next byte boundary; the skipped bits must be zero.
bool align_to_byte(Decoder& d) {
  const uint32_t n = d.br.count & 7;
  if (read_bits(d.br, n) != 0) return fail(d, Failure::kNonZeroPadding);
  return true;
}

// After align_to_byte: the byte position in the input, or false if that is past its end.
bool byte_position(Decoder& d, size_t* at) {
  if (overrun(d.br)) return fail(d, Failure::kTruncated);
  *at = static_cast<size_t>(bit_position(d.br) / 8);
  return true;
}

void seek_byte(Decoder& d, size_t at) {
  d.br.next = d.br.begin + at;
  d.br.buf = 0;
  d.br.count = 0;
  d.br.pad = 0;
}

// 1..7 bits: window bits 10..24.
bool read_window(Decoder& d) {
  uint32_t wbits = 16;
  if (read_bits(d.br, 1)) {
    const uint32_t n = read_bits(d.br, 3);
    if (n != 0) {
      wbits = 17 + n;
    } else {
      const uint32_t m = read_bits(d.br, 3);
      if (m == 1) return fail(d, Failure::kLargeWindow);
      wbits = m == 0 ? 17 : 8 + m;
    }
  }
  d.window = (size_t{1} << wbits) - 16;
  return true;
}

// 1..11 bits: a count 1..256 (block types, prefix trees).
uint32_t read_count_256(BitReader& br) {
  if (read_bits(br, 1) == 0) return 1;
  const uint32_t n = read_bits(br, 3);
  if (n == 0) return 2;
  return (1u << n) + read_bits(br, n) + 1;
}

uint32_t alphabet_bits(uint32_t alphabet) {
  return static_cast<uint32_t>(std::bit_width(alphabet - 1));
}

// Reads the symbol code lengths of a complex prefix code into d.lengths[0..alphabet).
bool read_code_lengths(Decoder& d, uint32_t hskip, uint32_t alphabet) {
  BitReader& br = d.br;
  uint8_t clen[18] = {};
  int32_t space = 32;
  uint32_t nonzero = 0;
  for (uint32_t i = hskip; i < 18; ++i) {
    if (br.count < 4) refill(br);
    const uint16_t e = kCodeLengthCode[br.buf & 15];
    drop_bits(br, e >> 8);
    const uint32_t len = e & 0xff;
    clen[kCodeLengthOrder[i]] = static_cast<uint8_t>(len);
    if (len != 0) {
      space -= 32 >> len;
      ++nonzero;
      if (space <= 0) break;
    }
  }
  if (!(nonzero == 1 || space == 0)) return fail(d, Failure::kCodeLengthCode);

  // The code-length code's table lives at the end of the pool only while the lengths are read.
  const size_t mark = d.pool.size;
  uint32_t off;
  bool built;
  if (nonzero == 1) {
    const uint8_t* one = std::find_if(clen, clen + 18, [](uint8_t v) { return v != 0; });
    built = build_single(d.pool, static_cast<uint32_t>(one - clen), kCodeLengthRootBits, &off);
  } else {
    built = build_table(d.pool, clen, 18, kCodeLengthRootBits, &off);
  }
  if (!built) return no_memory(d, d.pool.refused);
  const HuffEntry* table = d.pool.data + off;

  int32_t lspace = 32768;
  uint32_t prev_len = 8;    // last non-zero length, repeated by code 16
  uint32_t repeat = 0;      // count of the run being extended, 0 if none
  uint32_t repeat_len = 0;  // length of that run
  uint32_t i = 0;
  while (i < alphabet && lspace > 0) {
    if (br.count < 8) refill(br);
    const uint32_t sym = read_symbol<kCodeLengthRootBits>(table, br);
    if (sym < 16) {
      repeat = 0;
      d.lengths[i++] = static_cast<uint8_t>(sym);
      if (sym != 0) {
        prev_len = sym;
        lspace -= 32768 >> sym;
      }
      continue;
    }
    const uint32_t extra_bits = sym == 16 ? 2 : 3;
    const uint32_t len = sym == 16 ? prev_len : 0;
    if (repeat_len != len) repeat = 0;
    const uint32_t old = repeat;
    if (repeat > 0) repeat = (repeat - 2) << extra_bits;
    repeat += read_bits(br, extra_bits) + 3;
    const uint32_t delta = repeat - old;
    if (delta > alphabet - i) return fail(d, Failure::kCodeLengthRepeat);
    std::memset(d.lengths + i, static_cast<int>(len), delta);
    i += delta;
    repeat_len = len;
    if (len != 0) lspace -= static_cast<int32_t>(delta * (32768u >> len));
  }
  d.pool.size = mark;
  if (lspace != 0) return fail(d, Failure::kPrefixCodeSpace);
  std::memset(d.lengths + i, 0, alphabet - i);
  return true;
}

// Reads one prefix code over `alphabet` symbols and appends its table, with a root of
// `root_bits`, to `pool`.
template <typename E>
bool read_prefix_code(Decoder& d, TablePool<E>& pool, uint32_t alphabet, uint32_t root_bits,
                      uint32_t* offset) {
  BitReader& br = d.br;
  const uint32_t hskip = read_bits(br, 2);
  if (hskip != 1) {
    if (!read_code_lengths(d, hskip, alphabet)) return false;
    return build_table(pool, d.lengths, alphabet, root_bits, offset) || no_memory(d, pool.refused);
  }
  const uint32_t nsym = read_bits(br, 2) + 1;
  const uint32_t abits = alphabet_bits(alphabet);
  uint32_t syms[4];
  for (uint32_t i = 0; i < nsym; ++i) {
    syms[i] = read_bits(br, abits);
    if (syms[i] >= alphabet) return fail(d, Failure::kSimpleCodeSymbol);
    for (uint32_t j = 0; j < i; ++j) {
      if (syms[j] == syms[i]) return fail(d, Failure::kSimpleCodeSymbol);
    }
  }
  if (nsym == 1)
    return build_single(pool, syms[0], root_bits, offset) || no_memory(d, pool.refused);
  static constexpr uint8_t kSimpleLengths[5][4] = {
      {1, 1, 0, 0}, {1, 2, 2, 0}, {2, 2, 2, 2}, {1, 2, 3, 3}, {0, 0, 0, 0}};
  const uint8_t* lens = kSimpleLengths[nsym - 2];
  if (nsym == 4 && read_bits(br, 1)) lens = kSimpleLengths[3];
  std::memset(d.lengths, 0, alphabet);
  for (uint32_t i = 0; i < nsym; ++i) d.lengths[syms[i]] = lens[i];
  return build_table(pool, d.lengths, alphabet, root_bits, offset) || no_memory(d, pool.refused);
}

inline uint32_t read_block_count(const HuffEntry* table, BitReader& br) {
  const uint32_t code = decode_symbol<kSmallRootBits>(table, br);
  return kBlockCountBase[code] + read_bits(br, kBlockCountExtra[code]);
}

bool read_context_map(Decoder& d, uint32_t ntrees, uint8_t* map, uint32_t size) {
  BitReader& br = d.br;
  const uint32_t rlemax = read_bits(br, 1) ? read_bits(br, 4) + 1 : 0;
  const size_t mark = d.pool.size;
  uint32_t off;
  if (!read_prefix_code(d, d.pool, ntrees + rlemax, kSmallRootBits, &off)) return false;
  const HuffEntry* table = d.pool.data + off;
  for (uint32_t i = 0; i < size;) {
    const uint32_t sym = decode_symbol<kSmallRootBits>(table, br);
    if (sym == 0) {
      map[i++] = 0;
    } else if (sym <= rlemax) {
      const uint32_t run = (1u << sym) + read_bits(br, sym);
      if (run > size - i) return fail(d, Failure::kContextMapRepeat);
      std::memset(map + i, 0, run);
      i += run;
    } else {
      map[i++] = static_cast<uint8_t>(sym - rlemax);
    }
  }
  d.pool.size = mark;
  if (read_bits(br, 1)) {
    // Inverse move-to-front.
    uint8_t mtf[256];
    for (uint32_t i = 0; i < 256; ++i) mtf[i] = static_cast<uint8_t>(i);
    for (uint32_t i = 0; i < size; ++i) {
      const uint32_t index = map[i];
      const uint8_t value = mtf[index];
      map[i] = value;
      std::memmove(mtf + 1, mtf, index);
      mtf[0] = value;
    }
  }
  return true;
}

bool read_meta_block_header(Decoder& d) {
  BitReader& br = d.br;
  d.pool.size = 0;
  d.lit_pool.size = 0;
  for (BlockCategory& c : d.cat) {
    c.ntypes = read_count_256(br);
    c.type = 0;
    c.prev_type = 1;
    c.count = kNoSwitch;
    if (c.ntypes >= 2) {
      if (!read_prefix_code(d, d.pool, c.ntypes + 2, kSmallRootBits, &c.type_tree)) return false;
      if (!read_prefix_code(d, d.pool, 26, kSmallRootBits, &c.count_tree)) return false;
      c.count = read_block_count(d.pool.data + c.count_tree, br);
    }
  }
  d.npostfix = read_bits(br, 2);
  d.ndirect = read_bits(br, 4) << d.npostfix;
  for (uint32_t t = 0; t < d.cat[kLiteral].ntypes; ++t) {
    d.context_mode[t] = static_cast<uint8_t>(read_bits(br, 2));
  }
  d.ntrees_lit = read_count_256(br);
  const uint32_t lit_map_size = 64 * d.cat[kLiteral].ntypes;
  if (d.ntrees_lit >= 2) {
    if (!read_context_map(d, d.ntrees_lit, d.lit_cmap, lit_map_size)) return false;
  } else {
    std::memset(d.lit_cmap, 0, lit_map_size);
  }
  d.ntrees_dist = read_count_256(br);
  const uint32_t dist_map_size = 4 * d.cat[kDistance].ntypes;
  if (d.ntrees_dist >= 2) {
    if (!read_context_map(d, d.ntrees_dist, d.dist_cmap, dist_map_size)) return false;
  } else {
    std::memset(d.dist_cmap, 0, dist_map_size);
  }
  for (uint32_t i = 0; i < d.ntrees_lit; ++i) {
    if (!read_prefix_code(d, d.lit_pool, 256, kLiteralRootBits, &d.lit_tree_off[i])) return false;
  }
  for (uint32_t i = 0; i < d.cat[kCommand].ntypes; ++i) {
    if (!read_prefix_code(d, d.pool, 704, kCommandRootBits, &d.cmd_tree_off[i])) return false;
  }
  const uint32_t dist_alphabet = 16 + d.ndirect + (48u << d.npostfix);
  for (uint32_t i = 0; i < d.ntrees_dist; ++i) {
    if (!read_prefix_code(d, d.pool, dist_alphabet, kDistanceRootBits, &d.dist_tree_off[i])) {
      return false;
    }
  }
  // The pool no longer grows in this meta-block: offsets become pointers.
  const HuffEntry* pool = d.pool.data;
  for (uint32_t i = 0; i < d.ntrees_lit; ++i) {
    d.lit_trees[i] = d.lit_pool.data + d.lit_tree_off[i];
  }
  for (uint32_t i = 0; i < d.cat[kCommand].ntypes; ++i) d.cmd_trees[i] = pool + d.cmd_tree_off[i];
  for (uint32_t i = 0; i < d.ntrees_dist; ++i) d.dist_trees[i] = pool + d.dist_tree_off[i];

  // Distance codes from 16 on: direct distances, then codes with extra bits.
  for (uint32_t c = 16; c < dist_alphabet; ++c) {
    if (c < 16 + d.ndirect) {
      d.dist_codes[c] = {c - 15, 0};
      continue;
    }
    const uint32_t x = c - d.ndirect - 16;
    const uint32_t ndistbits = 1 + (x >> (d.npostfix + 1));
    const uint32_t hcode = x >> d.npostfix;
    const uint32_t lcode = x & ((1u << d.npostfix) - 1);
    const uint32_t offset = ((2 + (hcode & 1)) << ndistbits) - 4;
    d.dist_codes[c] = {(offset << d.npostfix) + lcode + d.ndirect + 1,
                       static_cast<uint8_t>(ndistbits)};
  }
  return true;
}

// Reads the block-switch command of a category whose block count ran out. Always inlined, so
// that the caller's reader stays in registers.
[[gnu::always_inline]] inline void switch_block(BitReader& br, const HuffEntry* pool,
                                                BlockCategory& c) {
  if (c.ntypes < 2) {
    c.count = kNoSwitch;
    return;
  }
  const uint32_t sym = decode_symbol<kSmallRootBits>(pool + c.type_tree, br);
  uint32_t type;
  if (sym == 0) {
    type = c.prev_type;
  } else if (sym == 1) {
    type = c.type + 1 == c.ntypes ? 0 : c.type + 1;
  } else {
    type = sym - 2;
  }
  c.prev_type = c.type;
  c.type = type;
  c.count = read_block_count(pool + c.count_tree, br);
}

// Makes `type` the current literal block type: its context row in *lut and its tree per context
// ID in d.lit_ctx_trees. Returns the tree when all contexts of the type share one (then the
// context need not be computed), else nullptr.
const PackedEntry* select_literal_block(Decoder& d, uint32_t type, const uint8_t** lut) {
  *lut = kBrotliContextLookup[d.context_mode[type]];
  const uint8_t* map = d.lit_cmap + 64 * type;
  bool one_tree = true;
  for (uint32_t i = 0; i < 64; ++i) {
    d.lit_ctx_trees[i] = d.lit_trees[map[i]];
    one_tree &= map[i] == map[0];
  }
  return one_tree ? d.lit_ctx_trees[0] : nullptr;
}

// Copies a dictionary word, transformed, to out[pos...]; the copy length is `len`.
bool copy_dictionary_word(Decoder& d, uint8_t* out, size_t pos, size_t end, uint32_t len,
                          uint64_t word_id, size_t* produced) {
  if (len < 4 || len > 24) return fail(d, Failure::kDictionaryLength);
  const uint32_t nbits = kBrotliDictionarySizeBits[len];
  const uint64_t index = word_id & ((uint64_t{1} << nbits) - 1);
  const uint64_t transform_id = word_id >> nbits;
  if (transform_id >= kBrotliTransformCount) return fail(d, Failure::kDictionaryTransform);
  const BrotliTransform& t = kBrotliTransforms[transform_id];
  const uint8_t* word = kBrotliDictionary + kBrotliDictionaryOffsets[len] + index * len;

  uint8_t buf[8 + 24 + 8];
  uint32_t n = 0;
  std::memcpy(buf, t.prefix, t.prefix_len);
  n += t.prefix_len;
  uint32_t wlen = len;
  if (t.elementary >= kBrotliOmitLast1) {
    const uint32_t k = t.elementary - kBrotliOmitLast1 + 1;
    wlen = wlen > k ? wlen - k : 0;
  } else if (t.elementary >= kBrotliOmitFirst1) {
    const uint32_t k = t.elementary - kBrotliOmitFirst1 + 1;
    word += std::min(k, wlen);
    wlen = wlen > k ? wlen - k : 0;
  }
  uint8_t* w = buf + n;
  std::memcpy(w, word, wlen);
  n += wlen;
  if (t.elementary == kBrotliFermentFirst || t.elementary == kBrotliFermentAll) {
    // Upper-cases ASCII letters; for a UTF-8 lead byte, flips a case bit of a following byte.
    for (uint32_t i = 0; i < wlen;) {
      uint32_t step;
      if (w[i] < 192) {
        if (w[i] >= 'a' && w[i] <= 'z') w[i] ^= 32;
        step = 1;
      } else if (w[i] < 224) {
        if (i + 1 < wlen) w[i + 1] ^= 32;
        step = 2;
      } else {
        if (i + 2 < wlen) w[i + 2] ^= 5;
        step = 3;
      }
      if (t.elementary == kBrotliFermentFirst) break;
      i += step;
    }
  }
  std::memcpy(buf + n, t.suffix, t.suffix_len);
  n += t.suffix_len;
  if (n > end - pos) return fail(d, Failure::kDictionaryWordTooLong);
  std::memcpy(out + pos, buf, n);
  *produced = n;
  return true;
}

// Copies `len` bytes from `distance` back; the source may overlap the destination, in which case
// the bytes repeat. `room` is how many bytes may be written at dst (>= len).
inline void copy_backward(uint8_t* dst, size_t distance, size_t len, size_t room) {
  const uint8_t* src = dst - distance;
  if (distance >= 16 && room >= len + 16) {
    // Whole 16-byte blocks, possibly writing up to 15 bytes past the copy: still inside the
    // meta-block, and overwritten later.
    for (size_t i = 0; i < len; i += 16) std::memcpy(dst + i, src + i, 16);
  } else if (distance == 1) {
    std::memset(dst, *src, len);
  } else if (distance >= len) {
    std::memcpy(dst, src, len);
  } else {
    for (size_t i = 0; i < len; ++i) dst[i] = src[i];
  }
}

// Decodes the commands of a compressed meta-block filling out[pos..end).
bool decode_commands(Decoder& d, size_t end) {
  BitReader br = d.br;  // local: see refill_slow
  const HuffEntry* pool = d.pool.data;
  uint8_t* out = d.out->data;
  size_t pos = d.pos;
  BlockCategory& lit = d.cat[kLiteral];
  BlockCategory& cmd = d.cat[kCommand];
  BlockCategory& dst = d.cat[kDistance];

  const uint8_t* lit_lut;
  const PackedEntry* lit_tree = select_literal_block(d, 0, &lit_lut);
  const uint8_t* dist_map = d.dist_cmap;
  const HuffEntry* cmd_tree = d.cmd_trees[0];
  uint32_t p1 = pos >= 1 ? out[pos - 1] : 0;
  uint32_t p2 = pos >= 2 ? out[pos - 2] : 0;

  while (pos < end) {
    // Every command reads at least one bit or writes at least one byte, so this bounds the
    // work done on a stream that runs past the input's end.
    if (br.pad >= 8) return fail(d, Failure::kTruncated);
    if (cmd.count == 0) {
      switch_block(br, pool, cmd);
      cmd_tree = d.cmd_trees[cmd.type];
    }
    --cmd.count;
    const CommandCode& cc = kCommandCodes[decode_symbol<kCommandRootBits>(cmd_tree, br)];
    if (br.count < 48) refill(br);
    size_t insert = cc.insert_base + read_bits(br, cc.insert_extra);
    const uint32_t copy = cc.copy_base + read_bits(br, cc.copy_extra);
    if (insert > end - pos) return fail(d, Failure::kInsertTooLong);

    while (insert > 0) {
      if (lit.count == 0) {
        switch_block(br, pool, lit);
        lit_tree = select_literal_block(d, lit.type, &lit_lut);
      }
      const size_t n = std::min<size_t>(insert, lit.count);
      lit.count -= static_cast<uint32_t>(n);
      insert -= n;
      if (lit_tree != nullptr) {
        for (size_t i = 0; i < n; ++i) {
          if (br.count < kMaxCodeLength) refill(br);
          out[pos++] = static_cast<uint8_t>(read_symbol<kLiteralRootBits>(lit_tree, br));
        }
        p1 = out[pos - 1];
        p2 = pos >= 2 ? out[pos - 2] : 0;
        continue;
      }
      for (size_t i = 0; i < n; ++i) {
        if (br.count < kMaxCodeLength) refill(br);
        const PackedEntry* tree = d.lit_ctx_trees[lit_lut[p1] | lit_lut[256 + p2]];
        p2 = p1;
        p1 = read_symbol<kLiteralRootBits>(tree, br);
        out[pos++] = static_cast<uint8_t>(p1);
      }
    }
    if (pos == end) break;

    uint32_t dcode = 0;
    int64_t distance;
    if (cc.last_distance) {
      distance = d.dist_ring[d.ring_pos & 3];
    } else {
      if (dst.count == 0) {
        switch_block(br, pool, dst);
        dist_map = d.dist_cmap + 4 * dst.type;
      }
      --dst.count;
      const uint32_t ctx = copy > 4 ? 3 : copy - 2;
      dcode = decode_symbol<kDistanceRootBits>(d.dist_trees[dist_map[ctx]], br);
      if (dcode < 16) {
        distance =
            d.dist_ring[(d.ring_pos - kDistanceRingIndex[dcode]) & 3] + kDistanceDelta[dcode];
        if (distance <= 0) return fail(d, Failure::kDistanceNotPositive);
      } else {
        const DistanceCode& dc = d.dist_codes[dcode];
        distance = dc.base + (static_cast<int64_t>(read_bits(br, dc.extra)) << d.npostfix);
      }
    }

    const size_t max_distance = std::min(pos, d.window);
    if (static_cast<uint64_t>(distance) > max_distance) {
      size_t produced;
      if (!copy_dictionary_word(d, out, pos, end, copy,
                                static_cast<uint64_t>(distance) - max_distance - 1, &produced)) {
        return false;
      }
      pos += produced;
    } else {
      if (dcode != 0) d.dist_ring[++d.ring_pos & 3] = distance;
      if (copy > end - pos) return fail(d, Failure::kCopyTooLong);
      copy_backward(out + pos, static_cast<size_t>(distance), copy, end - pos);
      pos += copy;
    }
    p1 = pos >= 1 ? out[pos - 1] : 0;
    p2 = pos >= 2 ? out[pos - 2] : 0;
  }
  d.pos = pos;
  d.br = br;
  return true;
}

// Decodes the next meta-block; *last is set once the stream's last one has been read.
bool decode_meta_block(Decoder& d, bool* last) {
  BitReader& br = d.br;
  const bool is_last = read_bits(br, 1);
  *last = is_last;
  if (is_last && read_bits(br, 1)) return true;  // ISLASTEMPTY
  const uint32_t mnibbles = read_bits(br, 2);
  if (mnibbles == 3) {
    // Metadata: skipped, not part of the output or the window.
    if (read_bits(br, 1) != 0) return fail(d, Failure::kReservedBit);
    const uint32_t skip_bytes = read_bits(br, 2);
    size_t skip = 0;
    for (uint32_t i = 0; i < skip_bytes; ++i) {
      const uint32_t b = read_bits(br, 8);
      if (i + 1 == skip_bytes && skip_bytes > 1 && b == 0) {
        return fail(d, Failure::kMetadataLength);
      }
      skip |= size_t{b} << (8 * i);
    }
    if (skip_bytes > 0) ++skip;
    size_t at;
    if (!align_to_byte(d) || !byte_position(d, &at)) return false;
    if (skip > input_size(d) - at) return fail(d, Failure::kTruncated);
    seek_byte(d, at + skip);
    return true;
  }
  const uint32_t nibbles = 4 + mnibbles;
  size_t mlen = 0;
  for (uint32_t i = 0; i < nibbles; ++i) {
    const uint32_t nib = read_bits(br, 4);
    if (i + 1 == nibbles && nibbles > 4 && nib == 0) return fail(d, Failure::kMetaBlockLength);
    mlen |= size_t{nib} << (4 * i);
  }
  ++mlen;
  const bool uncompressed = !is_last && read_bits(br, 1);
  // Checked before the output grows, so zero bits fed past the input cannot declare it.
  if (overrun(br)) return fail(d, Failure::kTruncated);
  const size_t end = d.pos + mlen;
  if (end > d.capacity) return fail(d, Failure::kBeyondCapacity);
  if (d.budget != nullptr) {
    if (!d.budget->take(mlen)) {
      d.pos = end;  // what the stream has declared, for the caller's retry
      return fail(d, Failure::kOverBudget);
    }
    d.taken += mlen;
  }
  // The last meta-block fixes the length: a stream of one meta-block, as a small file's is,
  // reserves no more than its content needs.
  if (d.fallible) {
    if (!d.out->try_resize(end, is_last)) return no_memory(d, end);
  } else if (is_last) {
    d.out->resize_last(end);
  } else {
    d.out->resize(end);
  }
  if (uncompressed) {
    size_t at;
    if (!align_to_byte(d) || !byte_position(d, &at)) return false;
    if (mlen > input_size(d) - at) return fail(d, Failure::kTruncated);
    std::memcpy(d.out->data + d.pos, d.br.begin + at, mlen);
    d.pos = end;
    seek_byte(d, at + mlen);
    return true;
  }
  return read_meta_block_header(d) && decode_commands(d, end);
}

// After the last meta-block: the rest of the last byte must be zero, and the stream must end the
// input.
bool finish_stream(Decoder& d) {
  size_t at;
  if (!align_to_byte(d) || !byte_position(d, &at)) return false;
  if (at != input_size(d)) return fail(d, Failure::kTrailingBytes);
  return true;
}

bool decode_stream(Decoder& d) {
  if (!read_window(d)) return false;
  for (bool last = false; !last;) {
    if (!decode_meta_block(d, &last)) return false;
  }
  return finish_stream(d);
}

void start_decoder(Decoder& d, std::span<const uint8_t> in, ByteBuffer* out) {
  d.br = {in.data(), in.data(), in.data() + in.size(), 0, 0, 0};
  d.out = out;
  d.pos = 0;
  d.dist_ring[0] = 16;
  d.dist_ring[1] = 15;
  d.dist_ring[2] = 11;
  d.dist_ring[3] = 4;
  d.ring_pos = 3;
  d.failure = in.empty() ? Failure::kTruncated : Failure::kNone;
  d.budget = nullptr;
  d.taken = 0;
  d.fallible = false;
  d.refused = 0;
  d.capacity = SIZE_MAX;
  d.pool.fallible = false;
  d.lit_pool.fallible = false;
}

}  // namespace

namespace {

// The decoder's state, in fallible heap memory like its tables.
struct DecoderDelete {
  void operator()(Decoder* d) const {
    d->~Decoder();
    fallible_free(d);
  }
};

BrotliResult decode_into(std::span<const uint8_t> in, ByteBuffer* out, BrotliFailure* why,
                         DecodeBudget* budget, size_t* declared, bool fallible) {
  out->resize(0);
  void* memory = fallible_allocate(sizeof(Decoder));
  if (memory == nullptr) {
    if (!fallible) fatal_allocation_failed(sizeof(Decoder));
    if (why != nullptr) *why = Failure::kNoMemory;
    if (declared != nullptr) *declared = sizeof(Decoder);
    return BrotliResult::kNoMemory;
  }
  std::unique_ptr<Decoder, DecoderDelete> d(new (memory) Decoder());
  start_decoder(*d, in, out);
  d->budget = budget;
  d->fallible = fallible;
  d->pool.fallible = fallible;
  d->lit_pool.fallible = fallible;
  const bool ok = !in.empty() && decode_stream(*d);
  if (why != nullptr) *why = d->failure;
  if (!ok) {
    out->resize(0);
    if (budget != nullptr) budget->give(d->taken);
    if (d->failure == Failure::kOverBudget || d->failure == Failure::kNoMemory) {
      if (declared != nullptr) *declared = d->failure == Failure::kNoMemory ? d->refused : d->pos;
      return d->failure == Failure::kOverBudget ? BrotliResult::kOverBudget
                                                : BrotliResult::kNoMemory;
    }
    return BrotliResult::kInvalidData;
  }
  return BrotliResult::kSuccess;
}

}  // namespace

BrotliResult brotli_decode(std::span<const uint8_t> in, ByteBuffer* out, BrotliFailure* why) {
  return decode_into(in, out, why, nullptr, nullptr, false);
}

BrotliResult brotli_decode(std::span<const uint8_t> in, ByteBuffer* out, DecodeBudget* budget,
                           size_t* declared) {
  return decode_into(in, out, nullptr, budget, declared, true);
}

BrotliResult brotli_decode(std::span<const uint8_t> in, ByteBuffer* out) {
  return brotli_decode(in, out, nullptr);
}

BrotliResult brotli_decode(std::span<const uint8_t> in, std::vector<uint8_t>* out,
                           BrotliFailure* why) {
  ByteBuffer decoded;
  const BrotliResult result = brotli_decode(in, &decoded, why);
  const std::span<const uint8_t> bytes = decoded.bytes();
  out->assign(bytes.begin(), bytes.end());
  return result;
}

BrotliResult brotli_decode(std::span<const uint8_t> in, std::vector<uint8_t>* out) {
  return brotli_decode(in, out, nullptr);
}

struct BrotliStream::State {
  Decoder d;
  ByteBuffer out;
  bool started = false;
  bool finished = false;
  bool failed = false;
};

BrotliStream::BrotliStream(std::span<const uint8_t> in) : state(std::make_unique<State>()) {
  start_decoder(state->d, in, &state->out);
}

BrotliStream::~BrotliStream() = default;

BrotliStep brotli_stream_next(BrotliStream* stream, std::span<const uint8_t>* piece) {
  BrotliStream::State& s = *stream->state;
  Decoder& d = s.d;
  *piece = {};
  if (s.failed) return BrotliStep::kInvalidData;
  if (s.finished) return BrotliStep::kEnd;
  if (!s.started) {
    s.started = true;
    if (d.br.begin == d.br.end || !read_window(d)) {
      s.failed = true;
      return BrotliStep::kInvalidData;
    }
  }
  // Only the window can still be copied from: the bytes before it go, once they are as many as
  // the window (at least 1 MiB), so that each decoded byte is moved at most once. A whole window
  // stays, so pos never falls below it and every distance resolves as if nothing had gone.
  const size_t slack = std::max<size_t>(d.window, 1 << 20);
  if (d.pos > d.window + slack) {
    std::memmove(s.out.data, s.out.data + (d.pos - d.window), d.window);
    d.pos = d.window;
    s.out.resize(d.window);
  }
  const size_t from = d.pos;
  bool last = false;
  if (!decode_meta_block(d, &last) || (last && !finish_stream(d))) {
    s.failed = true;
    return BrotliStep::kInvalidData;
  }
  s.finished = last;
  *piece = {s.out.data + from, d.pos - from};
  return BrotliStep::kOutput;
}

BrotliFailure brotli_stream_failure(const BrotliStream& stream) { return stream.state->d.failure; }

struct BrotliPrefix::State {
  Decoder d;
  size_t sound = 0;  // the bytes out before the meta-block being decoded
  bool started = false;
  bool finished = false;
  bool failed = false;
};

BrotliPrefix::~BrotliPrefix() {
  if (state == nullptr) return;
  state->~State();
  fallible_free(state);
}

bool brotli_prefix_start(BrotliPrefix* prefix, std::span<const uint8_t> in, ByteBuffer* out,
                         size_t capacity) {
  if (!out->try_resize(capacity, true)) return false;
  out->resize(0);
  void* memory = fallible_allocate(sizeof(BrotliPrefix::State));
  if (memory == nullptr) return false;
  BrotliPrefix::State* s = new (memory) BrotliPrefix::State();
  start_decoder(s->d, in, out);
  s->d.fallible = true;
  s->d.pool.fallible = true;
  s->d.lit_pool.fallible = true;
  s->d.capacity = capacity;
  prefix->~BrotliPrefix();
  prefix->state = s;
  return true;
}

BrotliStep brotli_prefix_decode(BrotliPrefix* prefix, size_t through, size_t* out_size) {
  BrotliPrefix::State& s = *prefix->state;
  Decoder& d = s.d;
  while (!s.failed && !s.finished && s.sound < through) {
    if (!s.started) {
      s.started = true;
      if (d.br.begin == d.br.end || !read_window(d)) {
        s.failed = true;
        break;
      }
    }
    bool last = false;
    if (!decode_meta_block(d, &last) || (last && !finish_stream(d))) {
      s.failed = true;
      break;
    }
    s.sound = d.pos;
    s.finished = last;
  }
  *out_size = s.sound;
  if (s.failed) return BrotliStep::kInvalidData;
  return s.finished ? BrotliStep::kEnd : BrotliStep::kOutput;
}

BrotliFailure brotli_prefix_failure(const BrotliPrefix& prefix) {
  return prefix.state == nullptr ? BrotliFailure::kNoMemory : prefix.state->d.failure;
}
