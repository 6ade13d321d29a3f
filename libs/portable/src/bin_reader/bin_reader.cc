/*
 * Parsing through BinReader::parse hands parse_payload's error text to fatal_stop, while direct
 * callers of parse_payload must check its bool.
 */
#include "bin_reader/bin_reader.h"
#include "main/fatal.h"
bool parse_payload(std::span<const uint8_t>, BinReader*, std::string* e) { *e = "todo"; return false; }
BinReader BinReader::parse(std::span<const uint8_t> b) { BinReader r; std::string e; if (!parse_payload(b, &r, &e)) fatal_stop(e); return r; }
std::vector<uint8_t> decompress(std::span<const uint8_t>) { return {}; }
