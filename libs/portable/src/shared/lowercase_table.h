// The generated Unicode lower-case data (tools/gen/gen_lowercase.py); used only by lowercase.cc.
#pragma once

#include <cstddef>
#include <cstdint>

// Code points first, first + stride, ... (count of them) lower-case to themselves plus delta.
// packed: first (21 bits) | (stride == 2) << 21 | (count - 1) << 22. Sorted by first; the runs'
// spans do not overlap.
struct LowerRun {
  uint32_t packed;
  int32_t delta;
};

// A code point whose full lower-case form is several code points (unused slots are 0).
struct LowerSpecial {
  char32_t from;
  char32_t to[3];
};

extern const LowerRun LOWER_RUNS[];
extern const size_t LOWER_RUN_COUNT;
extern const LowerSpecial LOWER_SPECIALS[];
extern const size_t LOWER_SPECIAL_COUNT;

// Capital sigma becomes the final sigma at the end of a word.
extern const char32_t FINAL_SIGMA_FROM;
extern const char32_t FINAL_SIGMA_TO;

// Sorted, disjoint ranges: first (21 bits) | (length - 1) << 21.
extern const uint32_t CASED_RANGES[];
extern const size_t CASED_RANGE_COUNT;
extern const uint32_t CASE_IGNORABLE_RANGES[];
extern const size_t CASE_IGNORABLE_RANGE_COUNT;
