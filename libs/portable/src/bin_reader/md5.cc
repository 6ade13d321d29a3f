#include "bin_reader/md5.h"
void Md5::update(std::span<const uint8_t>) {}
std::array<uint8_t, 16> Md5::finish() { return {}; }
std::string hex_digest(const std::array<uint8_t, 16>&) { return {}; }
std::string md5_hex(std::span<const uint8_t>) { return {}; }
