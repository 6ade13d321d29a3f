// UTF-8 / UTF-16 conversions. Pure code: no OS calls, no locale.
#include "shared/text.h"

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

bool is_high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

void append_utf8(std::string* out, char32_t c) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Writes `c` at out as one or two units; returns how many.
size_t put_utf16(char16_t* out, char32_t c) {
  if (c < 0x10000) {
    out[0] = static_cast<char16_t>(c);
    return 1;
  }
  c -= 0x10000;
  out[0] = static_cast<char16_t>(0xD800 | (c >> 10));
  out[1] = static_cast<char16_t>(0xDC00 | (c & 0x3FF));
  return 2;
}

// Decodes the character at bytes[i] and advances i past it. An ill-formed sequence yields one
// U+FFFD and advances past its maximal subpart only: the lead byte and those continuation bytes
// that could still have begun a well-formed sequence. The byte that broke the sequence is then
// read afresh as a possible lead, exactly as the WHATWG decoder re-processes it.
char32_t next_char(const uint8_t* bytes, size_t size, size_t* i) {
  uint8_t lead = bytes[(*i)++];
  if (lead < 0x80) return lead;
  size_t needed;
  char32_t c;
  uint8_t lower = 0x80;
  uint8_t upper = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    if (lead == 0xE0) lower = 0xA0;  // overlong three-byte forms
    if (lead == 0xED) upper = 0x9F;  // encoded surrogates
    needed = 2;
    c = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    if (lead == 0xF0) lower = 0x90;  // overlong four-byte forms
    if (lead == 0xF4) upper = 0x8F;  // beyond U+10FFFF
    needed = 3;
    c = lead & 0x07;
  } else {
    return REPLACEMENT;  // continuation byte, C0, C1 or F5..FF
  }
  for (; needed > 0; --needed) {
    if (*i >= size) return REPLACEMENT;
    uint8_t b = bytes[*i];
    if (b < lower || b > upper) return REPLACEMENT;
    lower = 0x80;
    upper = 0xBF;
    c = (c << 6) | (b & 0x3F);
    ++*i;
  }
  return c;
}

// Reads the character at in[*i] and advances *i past it: a surrogate pair gives one character;
// an unpaired surrogate is given back as its own unit value with *unpaired set.
char32_t next_char16(std::u16string_view in, size_t* i, bool* unpaired) {
  char16_t u = in[(*i)++];
  *unpaired = false;
  if (is_high_surrogate(u) && *i < in.size() && is_low_surrogate(in[*i])) {
    return 0x10000 + ((char32_t(u) - 0xD800) << 10) + (in[(*i)++] - 0xDC00);
  }
  *unpaired = is_high_surrogate(u) || is_low_surrogate(u);
  return u;
}

constexpr char HEX_DIGITS[] = "0123456789abcdef";

void append_hex_escape(std::string* out, uint32_t value) {
  char buffer[8];
  int n = 0;
  do {
    buffer[n++] = HEX_DIGITS[value & 0xF];
    value >>= 4;
  } while (value != 0);
  out->append("\\u{");
  while (n > 0) out->push_back(buffer[--n]);
  out->push_back('}');
}

}  // namespace

std::string decode_text(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) append_utf8(&out, next_char(bytes.data(), bytes.size(), &i));
  return out;
}

bool is_utf8(std::string_view text) {
  return decode_text({reinterpret_cast<const uint8_t*>(text.data()), text.size()}) == text;
}

bool utf16_to_utf8(std::u16string_view in, std::string* out, size_t* bad_index) {
  out->clear();
  out->reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    size_t at = i;
    bool unpaired;
    char32_t c = next_char16(in, &i, &unpaired);
    if (unpaired) {
      if (bad_index != nullptr) *bad_index = at;
      return false;
    }
    append_utf8(out, c);
  }
  return true;
}

std::string display_text(std::u16string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    bool unpaired;
    char32_t c = next_char16(in, &i, &unpaired);
    append_utf8(&out, unpaired ? REPLACEMENT : c);
  }
  return out;
}

size_t utf8_to_utf16_into(std::string_view in, std::span<char16_t> out) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(in.data());
  size_t i = 0, n = 0;
  while (i < in.size() && n < out.size()) {
    char16_t units[2];
    const size_t k = put_utf16(units, next_char(bytes, in.size(), &i));
    for (size_t j = 0; j < k && n < out.size(); ++j) out[n++] = units[j];
  }
  return n;
}

std::u16string utf8_to_utf16(std::string_view in) {
  std::u16string out(in.size(), u'\0');
  out.resize(utf8_to_utf16_into(in, out));
  return out;
}

std::string printable(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto b = uint8_t(c);
    if (b < 0x20 || b == 0x7f) {
      out += "\\x";
      out += HEX_DIGITS[b >> 4];
      out += HEX_DIGITS[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

std::string quote_literal(std::u16string_view in) {
  std::string out = "\"";
  size_t i = 0;
  while (i < in.size()) {
    bool unpaired;
    char32_t c = next_char16(in, &i, &unpaired);
    if (unpaired || c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      append_hex_escape(&out, c);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      append_utf8(&out, c);
    }
  }
  out.push_back('"');
  return out;
}
