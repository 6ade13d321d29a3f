#include "bin_reader/payload.h"
std::span<const uint8_t> payload_block() { return {}; }
