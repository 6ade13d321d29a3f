// Full lower-case mapping over the generated tables: per-character mappings, the one-to-many
// entries, and the final sigma, which depends on the characters around it.
#include "shared/lowercase.h"

#include <string>

#include "shared/lowercase_table.h"
#include "shared/text.h"

namespace {

uint32_t run_first(const LowerRun& r) { return r.packed & 0x1FFFFF; }
uint32_t run_stride(const LowerRun& r) { return ((r.packed >> 21) & 1) + 1; }
uint32_t run_count(const LowerRun& r) { return (r.packed >> 22) + 1; }

char32_t simple_lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  // The last run starting at or before c is the only one that can hold it.
  size_t lo = 0;
  size_t hi = LOWER_RUN_COUNT;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (run_first(LOWER_RUNS[mid]) <= c)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo == 0) return c;
  const LowerRun& r = LOWER_RUNS[lo - 1];
  uint32_t offset = c - run_first(r);
  if (offset % run_stride(r) != 0 || offset / run_stride(r) >= run_count(r)) return c;
  return static_cast<char32_t>(static_cast<int32_t>(c) + r.delta);
}

bool in_ranges(const uint32_t* ranges, size_t count, char32_t c) {
  size_t lo = 0;
  size_t hi = count;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if ((ranges[mid] & 0x1FFFFF) <= c)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo == 0) return false;
  uint32_t r = ranges[lo - 1];
  return c - (r & 0x1FFFFF) <= (r >> 21);
}

bool is_cased(char32_t c) { return in_ranges(CASED_RANGES, CASED_RANGE_COUNT, c); }
bool is_case_ignorable(char32_t c) {
  return in_ranges(CASE_IGNORABLE_RANGES, CASE_IGNORABLE_RANGE_COUNT, c);
}

// Final_Sigma: a cased letter, then any case-ignorable characters, before position i; and not a
// run of case-ignorable characters followed by a cased letter after it. Cased is tested before
// case-ignorable because some characters are both, and such a character counts as the letter.
bool is_final_sigma(const std::u32string& text, size_t i) {
  bool cased_before = false;
  for (size_t k = i; k-- > 0;) {
    if (is_cased(text[k])) {
      cased_before = true;
      break;
    }
    if (!is_case_ignorable(text[k])) break;
  }
  if (!cased_before) return false;
  for (size_t k = i + 1; k < text.size(); ++k) {
    if (is_cased(text[k])) return false;
    if (!is_case_ignorable(text[k])) break;
  }
  return true;
}

std::u32string to_code_points(std::string_view text) {
  std::u16string units = utf8_to_utf16(text);
  std::u32string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t u = units[i];
    // utf8_to_utf16 gives well-formed UTF-16: a high surrogate is always followed by a low one.
    if (u >= 0xD800 && u <= 0xDBFF) u = 0x10000 + ((u - 0xD800) << 10) + (units[++i] - 0xDC00);
    out.push_back(u);
  }
  return out;
}

void append_code_point(std::u16string* out, char32_t c) {
  if (c < 0x10000) {
    out->push_back(static_cast<char16_t>(c));
  } else {
    out->push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
  }
}

}  // namespace

std::string to_lower_full(std::string_view text) {
  std::u32string chars = to_code_points(text);
  std::u16string lowered;
  lowered.reserve(chars.size() + 2);
  for (size_t i = 0; i < chars.size(); ++i) {
    char32_t c = chars[i];
    if (c == FINAL_SIGMA_FROM && is_final_sigma(chars, i)) {
      append_code_point(&lowered, FINAL_SIGMA_TO);
      continue;
    }
    bool special = false;
    for (size_t s = 0; s < LOWER_SPECIAL_COUNT; ++s) {
      if (LOWER_SPECIALS[s].from != c) continue;
      for (char32_t to : LOWER_SPECIALS[s].to)
        if (to != 0) append_code_point(&lowered, to);
      special = true;
      break;
    }
    if (!special) append_code_point(&lowered, simple_lower(c));
  }
  std::string out;
  utf16_to_utf8(lowered, &out);  // built from whole code points: cannot fail
  return out;
}
