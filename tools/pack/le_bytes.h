// Little-endian fields of a file held whole in memory, for the packer's PE and resource code.
// Reads are checked by the caller with `has` first; none of these checks bounds itself.
#pragma once

#include <cstdint>
#include <span>

// Whether `size` bytes at `offset` lie inside `f`, written so that no sum can wrap.
inline bool has(std::span<const uint8_t> f, uint64_t offset, uint64_t size) {
  return offset <= f.size() && size <= f.size() - offset;
}

inline uint16_t u16(std::span<const uint8_t> f, uint64_t at) {
  return uint16_t(f[at] | f[at + 1] << 8);
}

inline uint32_t u32(std::span<const uint8_t> f, uint64_t at) {
  return uint32_t(f[at]) | uint32_t(f[at + 1]) << 8 | uint32_t(f[at + 2]) << 16 |
         uint32_t(f[at + 3]) << 24;
}

// Stores the low 16 bits of `v`.
inline void put_u16(std::span<uint8_t> f, uint64_t at, uint32_t v) {
  f[at] = uint8_t(v);
  f[at + 1] = uint8_t(v >> 8);
}

inline void put_u32(std::span<uint8_t> f, uint64_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) f[at + uint64_t(i)] = uint8_t(v >> (8 * i));
}

// `value` rounded up to a multiple of `alignment` (not 0).
inline uint64_t align_up(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}
