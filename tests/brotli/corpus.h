// Inputs for the Brotli differential tests and the benchmark, built at run time: real text and
// Windows binaries from the machine, plus synthetic data of known character.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

// Where Debian's Wine keeps its 64-bit PE files.
inline const char* const kWinePeDir = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/";

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

inline std::vector<uint8_t> wine_pe(const char* name) {
  return read_file(kWinePeDir + std::string(name));
}

// English prose from Debian's base-files, which every Debian system has.
inline std::vector<uint8_t> english_text() { return read_file("/usr/share/common-licenses/GPL-3"); }

// Text in several scripts, so that UTF-8 context modelling and multi-byte dictionary words get
// exercised as well as ASCII.
inline std::vector<uint8_t> multilingual_text() {
  static const char* const kLines[] = {
      "The quick brown fox jumps over the lazy dog; the dog, of course, does not care.\n",
      "\xd0\x94\xd0\xbe\xd0\xb1\xd1\x80\xd0\xbe \xd0\xbf\xd0\xbe\xd0\xb6\xd0\xb0\xd0\xbb\xd0\xbe"
      "\xd0\xb2\xd0\xb0\xd1\x82\xd1\x8c: \xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb\xd1\x8b \xd0\xbf\xd1\x80"
      "\xd0\xbe\xd0\xb2\xd0\xb5\xd1\x80\xd0\xb5\xd0\xbd\xd1\x8b.\n",
      "\xe0\xa4\xb8\xe0\xa4\xad\xe0\xa5\x80 \xe0\xa4\xab\xe0\xa4\xbc\xe0\xa4\xbe\xe0\xa4\x87"
      "\xe0\xa4\xb2\xe0\xa5\x87\xe0\xa4\x82 \xe0\xa4\xa4\xe0\xa5\x88\xe0\xa4\xaf\xe0\xa4\xbe"
      "\xe0\xa4\xb0 \xe0\xa4\xb9\xe0\xa5\x88\xe0\xa4\x82\xe0\xa5\xa4\n",
      "<a href=\"http://www.example.com/index.html\" class=\"link\">Home</a> | <b>News</b>\n",
      "\xe6\x96\x87\xe4\xbb\xb6\xe5\xb7\xb2\xe7\xbb\x8f\xe5\x86\x99\xe5\x85\xa5\xe3\x80\x82\n",
  };
  std::mt19937 rng(7);
  std::string s;
  while (s.size() < 200000) {
    s += kLines[rng() % std::size(kLines)];
    s += std::to_string(rng() % 1000);
    s += ' ';
  }
  return std::vector<uint8_t>(s.begin(), s.end());
}

inline std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (uint8_t& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Long runs of one byte, of short patterns and of slowly changing little-endian integers.
inline std::vector<uint8_t> long_runs() {
  std::vector<uint8_t> v(1 << 20, 0);
  for (int i = 0; i < 300000; ++i) v.push_back(static_cast<uint8_t>("ab"[i & 1]));
  v.insert(v.end(), 200000, 0xff);
  for (uint32_t i = 0; i < 100000; ++i) {
    const uint32_t x = i / 3;
    for (int k = 0; k < 4; ++k) v.push_back(static_cast<uint8_t>(x >> (8 * k)));
  }
  return v;
}
