// MD5 digests of file contents, as the payload stores them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

struct Md5 {
  uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  uint64_t length = 0;       // bytes fed so far
  uint8_t pending[64] = {};  // a partial block
  size_t pending_size = 0;

  // Feeds more bytes; any split of the input gives the same digest.
  void update(std::span<const uint8_t> bytes);
  // The 16-byte digest; the record must not be updated afterwards.
  std::array<uint8_t, 16> finish();
};

// 32 lowercase hexadecimal digits of a digest.
using HexDigest = std::array<char, 32>;
HexDigest hex_digest_chars(const std::array<uint8_t, 16>& digest);

// The same digits as text.
std::string hex_digest(const std::array<uint8_t, 16>& digest);

// The MD5 of `bytes` as 32 lowercase hexadecimal digits.
std::string md5_hex(std::span<const uint8_t> bytes);
