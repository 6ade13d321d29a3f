#include "shared/lowercase.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
  const char* what;
  std::string in;
  std::string want;
};

TEST(ToLowerFull, MapsEveryCharacter) {
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"ascii", "Setup-Install.EXE", "setup-install.exe"},
      {"digits and punctuation unchanged", "A1_b-2.C", "a1_b-2.c"},
      {"Latin-1", "\xC3\x89\xC3\x80\xC3\x9E", "\xC3\xA9\xC3\xA0\xC3\xBE"},  // ÉÀÞ
      {"Latin Extended-A, every other code point", "\xC4\x80\xC4\x81\xC4\x82",
       "\xC4\x81\xC4\x81\xC4\x83"},
      {"Cyrillic", "\xD0\x96\xD0\x81", "\xD0\xB6\xD1\x91"},  // ЖЁ
      {"Greek with tonos", "\xCE\x86", "\xCE\xAC"},          // Ά
      {"dotted capital I becomes two characters", "\xC4\xB0", "i\xCC\x87"},
      {"dotless small i stays", "\xC4\xB1", "\xC4\xB1"},
      {"sharp s stays; capital sharp s lowers", "\xC3\x9F\xE1\xBA\x9E", "\xC3\x9F\xC3\x9F"},
      {"Kelvin sign", "\xE2\x84\xAA", "k"},
      {"Ohm sign", "\xE2\x84\xA6", "\xCF\x89"},
      {"titlecase digraph", "\xC7\x85", "\xC7\x86"},  // ǅ -> ǆ
      {"Deseret, outside the BMP", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},
      {"full-width", "\xEF\xBC\xA1", "\xEF\xBD\x81"},
      {"CJK unchanged", "\xE4\xB8\xAD", "\xE4\xB8\xAD"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_lower_full(c.in), c.want) << c.what;
}

// Σ is U+03A3 (CE A3); σ is CF 83, final ς is CF 82.
TEST(ToLowerFull, CapitalSigmaAtTheEndOfAWordBecomesFinalSigma) {
  const std::vector<Case> cases = {
      {"word end", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},
      {"two words", "\xCE\xA3\xCE\x91\xCE\xA3 \xCE\xA3\xCE\x91",
       "\xCF\x83\xCE\xB1\xCF\x82 \xCF\x83\xCE\xB1"},
      {"alone: no cased letter before", "\xCE\xA3", "\xCF\x83"},
      {"after a space only", " \xCE\xA3", " \xCF\x83"},
      {"before a space", "A\xCE\xA3 x", "a\xCF\x82 x"},
      // The full stop is case-ignorable (a word-internal punctuation mark), so the letter after
      // it continues the word.
      {"before a full stop and a letter", "A\xCE\xA3.exe", "a\xCF\x83.exe"},
      {"before a full stop at the end", "A\xCE\xA3.", "a\xCF\x82."},
      {"inside a word",
       "A\xCE\xA3"
       "B",
       "a\xCF\x83"
       "b"},
      {"case-ignorable before it is skipped", "A'\xCE\xA3", "a'\xCF\x82"},
      {"case-ignorable then a letter after it", "A\xCE\xA3'B", "a\xCF\x83'b"},
      {"combining mark after it, then the end", "A\xCE\xA3\xCC\x81", "a\xCF\x82\xCC\x81"},
      {"combining mark before it", "A\xCC\x81\xCE\xA3", "a\xCC\x81\xCF\x82"},
      {"a digit is not cased", "1\xCE\xA3", "1\xCF\x83"},
      {"a digit ends the word",
       "A\xCE\xA3"
       "1",
       "a\xCF\x82"
       "1"},
      {"two capital sigmas", "A\xCE\xA3\xCE\xA3", "a\xCF\x83\xCF\x82"},
      // U+0345 is both cased and case-ignorable: before the sigma it counts as the letter.
      {"cased and case-ignorable before", "\xCD\x85\xCE\xA3", "\xCD\x85\xCF\x82"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_lower_full(c.in), c.want) << c.what;
}

}  // namespace
