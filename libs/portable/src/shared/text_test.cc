#include "shared/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string decode(std::string_view bytes) {
  return decode_text({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

const std::string FFFD = "\xEF\xBF\xBD";

struct DecodeCase {
  const char* what;
  std::string in;
  std::string want;
};

// Expected outputs follow the WHATWG UTF-8 decoder: one U+FFFD per maximal subpart, and the
// byte that breaks a sequence is read again as the start of the next one.
TEST(DecodeText, MaximalSubparts) {
  const std::vector<DecodeCase> cases = {
      {"empty", "", ""},
      {"ascii", "abc", "abc"},
      {"all lengths well-formed", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"boundaries well-formed",
       "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
       "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {"lone FF between letters",
       "a\xFF"
       "b",
       "a" + FFFD + "b"},
      {"lone continuation", "\x80", FFFD},
      {"two continuations", "\x80\xBF", FFFD + FFFD},
      {"truncated 2-byte at end", "a\xC3", "a" + FFFD},
      {"truncated 3-byte at end", "\xE2\x82", FFFD},
      {"truncated 4-byte at end", "\xF0\x9F\x98", FFFD},
      {"truncated 3-byte then ascii", "\xE2\x82x", FFFD + "x"},
      {"truncated 4-byte then lead", "\xF0\x9F\xC3\xA9", FFFD + "\xC3\xA9"},
      {"overlong C0", "\xC0\x80", FFFD + FFFD},
      {"overlong C1", "\xC1\xBF", FFFD + FFFD},
      {"overlong E0", "\xE0\x80\x80", FFFD + FFFD + FFFD},
      {"overlong E0 9F", "\xE0\x9F\xBF", FFFD + FFFD + FFFD},
      {"overlong F0", "\xF0\x80\x80\x80", FFFD + FFFD + FFFD + FFFD},
      {"overlong F0 8F", "\xF0\x8F\xBF\xBF", FFFD + FFFD + FFFD + FFFD},
      {"encoded surrogate D800", "\xED\xA0\x80", FFFD + FFFD + FFFD},
      {"encoded surrogate DFFF", "\xED\xBF\xBF", FFFD + FFFD + FFFD},
      {"last before surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"above U+10FFFF via F4 90", "\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},
      {"F5 lead", "\xF5\x80\x80\x80", FFFD + FFFD + FFFD + FFFD},
      {"F8 lead", "\xF8\x88\x80\x80\x80", FFFD + FFFD + FFFD + FFFD + FFFD},
      {"FE FF", "\xFE\xFF", FFFD + FFFD},
      {"3-byte broken by continuation out of range", "\xE1\x80\x41", FFFD + "A"},
      {"4-byte broken at third byte", "\xF1\x80\x80\xE1\x80\xC0",
       FFFD + FFFD + FFFD},  // F1 80 80 | E1 80 | C0
      {"NUL passes", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const DecodeCase& c : cases) EXPECT_EQ(decode(c.in), c.want) << c.what;
}

TEST(Utf16ToUtf8, ConvertsPairsAndRejectsUnpairedSurrogates) {
  std::string out;
  size_t bad = 99;
  ASSERT_TRUE(utf16_to_utf8(u"a\u00e9\u20ac\U0001F600", &out, &bad));
  EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(bad, 99u);

  ASSERT_TRUE(utf16_to_utf8(u"", &out));
  EXPECT_EQ(out, "");

  struct Bad {
    std::u16string in;
    size_t index;
  };
  const std::vector<Bad> bad_cases = {
      {u"ab\xD800", 2},            // high surrogate at the end
      {u"\xDC00x", 0},             // low surrogate alone
      {u"a\xD800x", 1},            // high surrogate before a non-surrogate
      {u"\xDBFF\xDBFF\xDC00", 0},  // two highs: the first one is unpaired
      {u"\U0001F600\xDFFF", 2},    // a good pair, then a stray low
  };
  for (const Bad& c : bad_cases) {
    EXPECT_FALSE(utf16_to_utf8(c.in, &out, &bad));
    EXPECT_EQ(bad, c.index);
  }
  EXPECT_FALSE(utf16_to_utf8(u"\xD800", &out));  // no index wanted
}

TEST(DisplayText, ShowsUnpairedSurrogatesAsReplacement) {
  EXPECT_EQ(display_text(u"C:\\a\xD800"
                         u"b\U0001F600\xDC01"),
            "C:\\a" + FFFD + "b\xF0\x9F\x98\x80" + FFFD);
}

TEST(Utf8ToUtf16, RoundTripsAndReplacesIllFormed) {
  EXPECT_EQ(utf8_to_utf16("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), u"a\u00e9\u20ac\U0001F600");
  EXPECT_EQ(utf8_to_utf16(""), u"");
  EXPECT_EQ(utf8_to_utf16("a\xFF"
                          "b\xE2\x82"),
            u"a\xFFFD"
            u"b\xFFFD");
  EXPECT_EQ(utf8_to_utf16("\xED\xA0\x80"), u"\xFFFD\xFFFD\xFFFD");
}

TEST(QuoteLiteral, EscapesQuotesBackslashesControlsAndSurrogates) {
  struct Case {
    std::u16string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {u"", "\"\""},
      {u"plain", "\"plain\""},
      {u"say \"hi\"", "\"say \\\"hi\\\"\""},
      {u"C:\\dir\\", "\"C:\\\\dir\\\\\""},
      {u"a\xD800"
       u"b",
       "\"a\\u{d800}b\""},
      {u"\xDFFF", "\"\\u{dfff}\""},
      {u"tab\there\n", "\"tab\\u{9}here\\u{a}\""},
      {u"\x7F\x9F", "\"\\u{7f}\\u{9f}\""},
      {u"\u00e9\U0001F600", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quote_literal(c.in), c.want);
}

// What sets printable apart from quote_literal: \xNN, control characters below 0x20 and 0x7F
// only, no quotes, and a backslash, a quote, U+009F and bytes that are not UTF-8 as they are.
TEST(Printable, ShowsControlCharactersAsHexAndLeavesEverythingElse) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {".\\lib\\x.dll", ".\\lib\\x.dll"},
      {"say \"hi\"", "say \"hi\""},
      {"tab\there\n", "tab\\x09here\\x0a"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x1b[2J\x1f\x7f", "\\x1b[2J\\x1f\\x7f"},
      {"\xc2\x9f\xc3\xa9\xff", "\xc2\x9f\xc3\xa9\xff"},
  };
  for (const Case& c : cases) EXPECT_EQ(printable(c.in), c.want) << c.want;
}

}  // namespace
