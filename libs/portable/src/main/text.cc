#include "main/text.h"
std::string decode_text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }
bool utf16_to_utf8(std::u16string_view, std::string* out, size_t*) { out->clear(); return true; }
std::string display_text(std::u16string_view) { return {}; }
std::u16string utf8_to_utf16(std::string_view) { return {}; }
std::string quote_literal(std::u16string_view) { return {}; }
