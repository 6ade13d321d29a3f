/*
 * Checks the version resource code by round trips, by overrides applied to a sample, and by
 * damaged input. Several cases start from application_version, whose tree goes through build_ok to
 * bytes and through parse_ok back to a tree, so both directions are exercised together. The
 * strings compared come from summarize_version, which reads the first string table only.
 */
#include "pack/version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<uint8_t> build_ok(const VersionNode& root) {
  std::vector<uint8_t> out;
  std::string error;
  EXPECT_TRUE(build_version_info(root, &out, &error)) << error;
  return out;
}

VersionNode parse_ok(const std::vector<uint8_t>& data) {
  VersionNode root;
  std::string error;
  EXPECT_TRUE(parse_version_info(data, &root, &error)) << error;
  return root;
}

// A resource as an application carries one: two string tables, a translation.
VersionNode application_version() {
  VersionNode root = new_version_info(0x0407);
  VersionOverrides o;
  o.file_version_set = true;
  o.file_version = {1, 2, 3, 4};
  o.strings = {{"FileDescription", "Editor"}, {"ProductName", "Suite"}};
  apply_version_overrides(o, &root);
  // A copy, so that the second table has the same strings under another key and an override has
  // two tables to reach.
  VersionNode second = root.children[0].children[0];
  second.key = u"040904B0";
  root.children[0].children.push_back(second);
  return root;
}

TEST(Version, BuildsWhatItParsesByteForByte) {
  const std::vector<uint8_t> built = build_ok(application_version());
  const VersionNode again = parse_ok(built);
  // The tree keeps no lengths or padding, so equal bytes show that the builder restores both.
  EXPECT_EQ(build_ok(again), built);
  // The last node is Translation: 6 bytes of header and 24 of key, padded to 32, then 4 of value,
  // so the whole ends on a multiple of 4.
  EXPECT_EQ(built.size() % 4, 0u);
  EXPECT_EQ(size_t(built[0] | built[1] << 8), built.size());  // the root's length is the whole
  const VersionSummary s = summarize_version(again);
  EXPECT_TRUE(s.has_fixed);
  EXPECT_EQ(s.file_version, (VersionNumber{1, 2, 3, 4}));
  EXPECT_EQ(s.table, "040704B0");
  EXPECT_EQ(
      s.strings,
      (std::vector<std::pair<std::string, std::string>>{
          {"FileVersion", "1.2.3.4"}, {"FileDescription", "Editor"}, {"ProductName", "Suite"}}));
}

TEST(Version, OverridesSetEveryTableAndTheFixedPart) {
  VersionNode root = application_version();
  VersionOverrides o;
  o.product_version_set = true;
  o.product_version = {9, 0, 65535, 1};
  // The lower-case name has to find the stored FileDescription, and the non-ASCII value has to
  // survive the way from UTF-8 to UTF-16 and back.
  o.strings = {{"filedescription", "Änderung"}, {"CompanyName", "Firma"}};
  apply_version_overrides(o, &root);
  const VersionNode read = parse_ok(build_ok(root));
  const VersionSummary s = summarize_version(read);
  EXPECT_EQ(s.file_version, (VersionNumber{1, 2, 3, 4}));  // untouched
  EXPECT_EQ(s.product_version, (VersionNumber{9, 0, 65535, 1}));
  for (const VersionNode& table : read.children[0].children) {
    std::vector<std::pair<std::string, std::string>> strings;
    // Each table is put alone under a root of its own, as the summary would otherwise show just
    // the first. ProductVersion comes before CompanyName since strings made from numbers are set
    // first.
    VersionNode only{
        u"VS_VERSION_INFO", false, read.value, {{u"StringFileInfo", true, {}, {table}}}};
    strings = summarize_version(only).strings;
    EXPECT_EQ(strings,
              (std::vector<std::pair<std::string, std::string>>{{"FileVersion", "1.2.3.4"},
                                                                {"FileDescription", "Änderung"},
                                                                {"ProductName", "Suite"},
                                                                {"ProductVersion", "9.0.65535.1"},
                                                                {"CompanyName", "Firma"}}));
  }
}

TEST(Version, ATableIsMadeForTheTranslationWhenThereIsNone) {
  VersionNode root = new_version_info(0x0407);
  // The translation stays, and its 0x0407 and 0x04b0 give the new table its key.
  root.children[0].children.clear();  // StringFileInfo without a table
  VersionOverrides o;
  o.strings = {{"ProductName", "P"}};
  apply_version_overrides(o, &root);
  const VersionSummary s = summarize_version(parse_ok(build_ok(root)));
  EXPECT_EQ(s.table, "040704B0");
  EXPECT_EQ(s.strings, (std::vector<std::pair<std::string, std::string>>{{"ProductName", "P"}}));
}

TEST(Version, RefusesADamagedResource) {
  const std::vector<uint8_t> good = build_ok(application_version());
  auto changed = [&](size_t at, uint8_t value) {
    std::vector<uint8_t> f = good;
    f[at] = value;
    return f;
  };
  VersionNode wrong_root = application_version();
  wrong_root.key = u"VS_VERSION";
  VersionNode short_fixed = application_version();
  // The builder does not check the fixed part's size, so a 40-byte one can be built for the parser
  // to refuse.
  short_fixed.value.resize(40);
  struct Case {
    std::vector<uint8_t> data;
    const char* message;
  };
  // The root's value length is at offset 2 and its value at 40. With 0xff in byte 3 the length of
  // 52 becomes 0xff34, or 65332 bytes, far past the end of the node.
  const Case cases[] = {
      {{}, "a node's header runs past its parent"},
      {std::vector<uint8_t>(good.begin(), good.end() - 4), "a node's length runs past its parent"},
      {changed(0, 2), "a node's length runs past its parent"},  // shorter than a header
      {changed(4, 7), "a node has type 7, neither text nor binary"},
      {changed(3, 0xff), "the value of VS_VERSION_INFO runs past its node"},
      {changed(40, 0), "its fixed part is not a VS_FIXEDFILEINFO"},  // the signature
      {build_ok(wrong_root), "its root is \"VS_VERSION\", not VS_VERSION_INFO"},
      {build_ok(short_fixed), "its fixed part is not a VS_FIXEDFILEINFO"},
  };
  for (const Case& c : cases) {
    VersionNode root;
    std::string error;
    EXPECT_FALSE(parse_version_info(c.data, &root, &error));
    EXPECT_EQ(error, c.message);
  }
}

// Every truncation and every single-byte change gives a verdict, never a read outside the data
// (the sanitizers watch).
TEST(Version, DamagedResourcesNeverReadOutsideTheData) {
  const std::vector<uint8_t> good = build_ok(application_version());
  for (size_t n = 0; n < good.size(); ++n) {
    VersionNode root;
    std::string error;
    parse_version_info(std::span(good).first(n), &root, &error);
  }
  for (size_t at = 0; at < good.size(); ++at) {
    for (uint8_t value : {uint8_t(0x00), uint8_t(0x03), uint8_t(0x80), uint8_t(0xff)}) {
      std::vector<uint8_t> bad = good;
      bad[at] = value;
      VersionNode root;
      std::string error;
      // Damage inside a string can still parse, so the summary is made from such trees too.
      if (parse_version_info(bad, &root, &error)) summarize_version(root);
    }
  }
}

// Each value takes 901 units, or 1802 bytes, so every string fits its own 16-bit length. Forty of
// them need over 72000 bytes, so the table that holds them is the first node to fail.
TEST(Version, TooLargeToBuild) {
  VersionNode root = new_version_info(0x0409);
  VersionOverrides o;
  for (int i = 0; i < 40; ++i)
    o.strings.emplace_back("Name" + std::to_string(i), std::string(900, 'x'));
  apply_version_overrides(o, &root);
  std::vector<uint8_t> out;
  std::string error;
  EXPECT_FALSE(build_version_info(root, &out, &error));
  EXPECT_EQ(error, "the version information would be larger than 64 KiB");
}

TEST(VersionNumber, ParsesFourPartsOnly) {
  VersionNumber v;
  EXPECT_TRUE(parse_version_number("1.2.3.4", &v));
  EXPECT_EQ(v, (VersionNumber{1, 2, 3, 4}));
  EXPECT_TRUE(parse_version_number("65535.0.0.65535", &v));
  EXPECT_EQ(version_number_text(v), "65535.0.0.65535");
  // 65536 is one past the largest part, 1.2.3 stops at the missing dot, and a trailing space is
  // left over after the fourth part.
  for (const char* bad : {"", "1", "1.2.3", "1.2.3.4.5", "1.2.3.65536", "1.2.3.-1", "1.2.3.+1",
                          "1..3.4", "1.2.3.4 ", " 1.2.3.4", "1.2.3.x", "a.b.c.d"}) {
    EXPECT_FALSE(parse_version_number(bad, &v)) << bad;
  }
}

}  // namespace
