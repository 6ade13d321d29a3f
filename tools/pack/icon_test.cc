/*
 * Tests icon reading, .ico parsing, resource replacement and the PE checksum on images built in
 * memory. Small builders make bitmap- and PNG-looking data, wrap it in group or .ico tables and
 * place those in a synthetic stub; the tests then read the result back and compare it with what
 * went in. The table builders do not use the code of icon.cc, so a wrong offset there cannot
 * cancel itself out. Header positions are written as literals based on 0x58, where the stub's
 * optional header starts.
 */
#include "pack/icon.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pack/pe.h"
#include "pack/test_images.h"

namespace {

using test_images::resource_section;
using test_images::StubOptions;
using test_images::synthetic_stub;
using test_images::TestResource;

// Resource data entries hold addresses in the loaded image, not offsets in the section, so
// resource_section has to be told where the section will lie.
constexpr uint32_t RSRC = 0x3000;  // the synthetic images' .rsrc address

void put16(std::vector<uint8_t>& f, size_t at, uint16_t v) { test_images::put16(f, at, v); }

// A bitmap-looking image of `size` bytes, `fill` after its 40-byte header.
std::vector<uint8_t> bitmap(size_t size, uint8_t fill) {
  // Only the first four bytes differ from the fill, and parse_ico looks no further into the
  // header. The smallest size it accepts for a bitmap is 40.
  std::vector<uint8_t> b(size, fill);
  test_images::put32(b, 0, 40);
  return b;
}

// Nothing but the signature is PNG here, which is as far as parse_ico checks. The size must be at
// least 8, or the copy would run past the buffer.
std::vector<uint8_t> png(size_t size, uint8_t fill) {
  std::vector<uint8_t> b(size, fill);
  const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::copy(signature, signature + 8, b.begin());
  return b;
}

// Makes a square image. color_count and reserved stay 0, as do the bytes for them in group_data
// and ico_file, so an image read back compares equal to the one built here.
IconImage image_of(uint8_t width, uint16_t bits, std::vector<uint8_t> data) {
  IconImage i;
  i.width = i.height = width;
  i.planes = 1;
  i.bit_count = bits;
  i.data = std::move(data);
  return i;
}

// A group resource naming `ids`, described by `images` (their data sizes included).
std::vector<uint8_t> group_data(const std::vector<IconImage>& images,
                                const std::vector<uint16_t>& ids) {
  // There must be an id for each image. The ids need not belong to existing icons, and may repeat;
  // the damaged-tree test makes use of both.
  std::vector<uint8_t> g(6 + 14 * images.size(), 0);
  put16(g, 2, 1);
  put16(g, 4, uint16_t(images.size()));
  for (size_t i = 0; i < images.size(); ++i) {
    const size_t at = 6 + 14 * i;
    g[at] = images[i].width;
    g[at + 1] = images[i].height;
    put16(g, at + 4, images[i].planes);
    put16(g, at + 6, images[i].bit_count);
    test_images::put32(g, at + 8, uint32_t(images[i].data.size()));
    put16(g, at + 12, ids[i]);
  }
  return g;
}

// Allocates the whole directory first, so that f.size() is at each turn the offset where the next
// image's data will start: 6 + 2 * 16 = 38 for the first of two. The offset must be written before
// the insert, which changes the size.
std::vector<uint8_t> ico_file(const std::vector<IconImage>& images) {
  std::vector<uint8_t> f(6 + 16 * images.size(), 0);
  put16(f, 2, 1);
  put16(f, 4, uint16_t(images.size()));
  for (size_t i = 0; i < images.size(); ++i) {
    const size_t at = 6 + 16 * i;
    f[at] = images[i].width;
    f[at + 1] = images[i].height;
    put16(f, at + 4, images[i].planes);
    put16(f, at + 6, images[i].bit_count);
    test_images::put32(f, at + 8, uint32_t(images[i].data.size()));
    test_images::put32(f, at + 12, uint32_t(f.size()));
    f.insert(f.end(), images[i].data.begin(), images[i].data.end());
  }
  return f;
}

// The checks do not stop the test, so a group comes back even after a failure. With expect_found
// false it is an empty one.
IconGroup read_ok(const std::vector<uint8_t>& file, bool expect_found = true) {
  IconGroup group;
  bool found = false;
  std::string error;
  EXPECT_TRUE(read_icon_group(file, &group, &found, &error)) << error;
  EXPECT_EQ(found, expect_found);
  return group;
}

std::vector<uint8_t> with_resources(const std::vector<TestResource>& list, bool relocations) {
  StubOptions o;
  o.rsrc = resource_section(RSRC, list);
  o.relocations = relocations;
  return synthetic_stub(o);
}

// An executable with two icon groups, the first of them named and in two languages, and icons
// in two languages each: the first group, its first language and the icons in that language
// are the icon.
std::vector<uint8_t> application(std::vector<IconImage>* expected) {
  const IconImage big = image_of(32, 32, png(300, 1)), small = image_of(16, 8, bitmap(104, 2));
  const IconImage other = image_of(48, 32, bitmap(64, 3));
  *expected = {big, small};
  // The group lists icon 7 before icon 2, so a reader that took the icons in the tree's order
  // would return them swapped. The 0x409 versions of both have other fill bytes, so a wrong
  // language shows in the comparison too.
  const std::vector<uint8_t> first = group_data({big, small}, {7, 2});
  return with_resources(
      {
          {24, u"", 1, 0x409, {'<', '?', 'x'}},  // a manifest, which is not copied
          {3, u"", 2, 0x409, bitmap(104, 9)},
          {3, u"", 2, 0x407, small.data},
          {3, u"", 7, 0x407, big.data},
          {3, u"", 7, 0x409, png(300, 8)},
          {3, u"", 9, 0x409, other.data},
          {14, u"MAINICON", 0, 0x407, first},
          {14, u"MAINICON", 0, 0x409, group_data({other}, {9})},
          {14, u"", 1, 0x409, group_data({other}, {9})},
      },
      false);
}

// Named entries come before numbered ones in a resource directory, so MAINICON precedes group 1,
// and language 0x407 precedes 0x409.
TEST(IconRead, TakesTheFirstGroupInItsFirstLanguage) {
  std::vector<IconImage> expected;
  const std::vector<uint8_t> pe32_plus = application(&expected);
  const IconGroup group = read_ok(pe32_plus);
  EXPECT_EQ(group.language, 0x407u);
  EXPECT_EQ(group.images, expected);

  // A 32-bit main executable: its data directories sit 16 bytes earlier in the optional header.
  std::vector<uint8_t> pe32 = pe32_plus;
  // 0x10b marks PE32. Its directory count sits at offset 92 and the table at 96, against 108 and
  // 112 in PE32+. The copy moves the count and sixteen directories of 8 bytes: 4 + 128 = 132
  // bytes, from 108 up to 240.
  const size_t opt = 0x58;
  put16(pe32, opt, 0x10b);
  std::copy(pe32_plus.begin() + opt + 108, pe32_plus.begin() + opt + 240, pe32.begin() + opt + 92);
  EXPECT_EQ(read_ok(pe32).images, expected);
}

// Having no icon is a success with found false, not an error. The text in the last case starts
// with MZ but is shorter than a 64-byte DOS header, so it counts as no PE image and not as a
// damaged one.
TEST(IconRead, AnImageWithoutAnIconHasNone) {
  StubOptions none;
  none.resources = false;
  read_ok(synthetic_stub(none), false);
  read_ok(with_resources({{24, u"", 1, 0, {'x'}}}, false), false);
  read_ok(synthetic_stub({}), false);  // icon types present, but no group in them
  const std::string text = "MZ but no more";
  read_ok({text.begin(), text.end()}, false);
}

TEST(IconRead, RefusesADamagedTree) {
  auto cut = [](const std::vector<uint8_t>& bytes, size_t n) {
    return std::vector<uint8_t>(bytes.begin(), bytes.end() - long(n));
  };
  const IconImage i = image_of(16, 32, bitmap(64, 1));
  struct Case {
    std::vector<TestResource> list;
    std::string message;
  };
  // In order: an id with no icon behind it, a header of type 2 where an icon has 1, and a table
  // for two entries that is one byte short, 33 instead of 34.
  const Case cases[] = {
      {{{3, u"", 1, 0, i.data}, {14, u"", 1, 0, group_data({i}, {5})}},
       "the first icon group names icon 5, which is missing"},
      {{{3, u"", 1, 0, i.data}, {14, u"", 1, 0, {0, 0, 2, 0, 1, 0}}},
       "the first icon group is damaged"},
      {{{3, u"", 1, 0, i.data}, {14, u"", 1, 0, cut(group_data({i, i}, {1, 1}), 1)}},
       "the first icon group is damaged"},
  };
  for (const Case& c : cases) {
    IconGroup group;
    bool found = true;
    std::string error;
    EXPECT_FALSE(read_icon_group(with_resources(c.list, false), &group, &found, &error));
    EXPECT_EQ(error, c.message);
  }
}

// Every truncation and single-byte change of an image with icons gives a verdict, never a read
// outside the buffer (the sanitizers watch).
TEST(IconRead, DamagedImagesNeverReadOutsideTheFile) {
  std::vector<IconImage> expected;
  const std::vector<uint8_t> good = application(&expected);
  IconGroup group;
  bool found;
  std::string error;
  // The results are ignored here and below, because either verdict will do; what counts is that
  // each call returns.
  for (size_t n = 0; n < good.size(); n += 7) {
    read_icon_group(std::span(good).first(n), &group, &found, &error);
  }
  // The resource section's bytes start at 0x800, so these changes hit the tree and the data it
  // leads to, not the headers. The three values stand for zero, the top bit alone and all bits
  // set, which turn counts and offsets small or very large.
  for (size_t at = 0x800; at < good.size(); ++at) {
    for (uint8_t value : {uint8_t(0x00), uint8_t(0x80), uint8_t(0xff)}) {
      std::vector<uint8_t> bad = good;
      bad[at] = value;
      read_icon_group(bad, &group, &found, &error);
    }
  }
}

// A width of 0 has to come back as 0, not as 256. The second image is just the 40 bytes of a
// bitmap header, the least that is accepted.
TEST(IconFile, ReadsEveryImage) {
  const std::vector<IconImage> images = {image_of(0, 32, png(500, 4)),
                                         image_of(16, 4, bitmap(40, 5))};
  IconGroup group;
  std::string error;
  ASSERT_TRUE(parse_ico(ico_file(images), &group, &error)) << error;
  EXPECT_EQ(group.images, images);
}

TEST(IconFile, RefusesWhatIsNotAWellFormedIco) {
  // One entry at offset 6 and 64 bytes of data at 22 make 86 bytes. The changes below rely on this
  // layout: 6 + 8 is the low byte of the size, where 65 reaches one byte too far (22 + 65 = 87), 6
  // + 12 that of the offset, and 22 the first byte of the bitmap header.
  const std::vector<uint8_t> good = ico_file({image_of(16, 32, bitmap(64, 1))});
  auto changed = [&](size_t at, uint8_t value) {
    std::vector<uint8_t> f = good;
    f[at] = value;
    return f;
  };
  struct Case {
    std::vector<uint8_t> file;
    const char* message;
  };
  const Case cases[] = {
      {{}, "not an icon file (no .ico header)"},
      {{'M', 'Z', 0x90, 0, 3, 0, 0, 0}, "not an icon file (no .ico header)"},
      {changed(2, 2), "not an icon file (no .ico header)"},  // a cursor file
      {{0, 0, 1, 0, 0, 0}, "the icon file holds no images"},
      {{0, 0, 1, 0, 2, 0, 16, 16},
       "the icon file's directory of 2 images runs past the end of "
       "the file"},
      {changed(6 + 8, 65), "image 1 of the icon file lies outside the file"},
      {changed(6 + 12, 0), "image 1 of the icon file lies outside the file"},
      {std::vector<uint8_t>(good.begin(), good.end() - 1),
       "image 1 of the icon file lies outside the file"},
      {changed(22, 0x28 + 1), "image 1 of the icon file is neither a PNG image nor a bitmap"},
  };
  for (const Case& c : cases) {
    IconGroup group;
    std::string error;
    EXPECT_FALSE(parse_ico(c.file, &group, &error));
    EXPECT_EQ(error, c.message);
  }
}

// The stub's resources replaced by `icon`, in the language of the stub's own icon, as a pack
// with only an icon writes them.
std::vector<uint8_t> replace_ok(const std::vector<uint8_t>& stub, const IconGroup& icon) {
  IconGroup own;
  bool found = false;
  std::string error;
  EXPECT_TRUE(read_icon_group(stub, &own, &found, &error)) << error;
  std::vector<uint8_t> out;
  // A stub without an icon group has no language to carry over, so the new resources get language
  // 0.
  EXPECT_TRUE(replace_resources(stub, icon_resources(icon, found ? own.language : 0), &out, &error))
      << error;
  return out;
}

PeImage pe_of(const std::vector<uint8_t>& file) {
  PeImage image;
  std::string error;
  EXPECT_TRUE(read_pe_image(file, &image, &error)) << error;
  return image;
}

// The images add up to 9000 + 9300 + 1128 = 19428 bytes, the number the growth test compares with.
// That is more than four pages of 4096, so a section behind a one-page .rsrc has to move.
IconGroup large_icon() {
  IconGroup icon;
  icon.images = {image_of(0, 32, png(9000, 6)), image_of(48, 32, bitmap(9300, 7)),
                 image_of(16, 32, bitmap(1128, 8))};
  return icon;
}

TEST(IconReplace, GrowsTheResourcesAndMovesTheRelocationsBehindThem) {
  const IconImage own = image_of(32, 32, bitmap(200, 1));
  const std::vector<uint8_t> stub = with_resources(
      {{3, u"", 1, 0x409, own.data}, {14, u"", 1, 0x409, group_data({own}, {1})}}, true);
  const IconGroup icon = large_icon();
  const std::vector<uint8_t> out = replace_ok(stub, icon);

  const IconGroup read = read_ok(out);
  EXPECT_EQ(read.images, icon.images);
  EXPECT_EQ(read.language, 0x409u);  // the stub's own
  const PeImage before = pe_of(stub), after = pe_of(out);
  EXPECT_EQ(after.resource_type_ids,
            (std::vector<uint32_t>{PE_RESOURCE_ICON, PE_RESOURCE_GROUP_ICON}));
  ASSERT_EQ(after.sections.size(), 4u);
  const PeSection &rsrc = after.sections[2], &reloc = after.sections[3];
  EXPECT_EQ(rsrc.virtual_address, RSRC);
  EXPECT_GT(rsrc.virtual_size, 19428u);  // the images alone
  EXPECT_EQ(rsrc.raw_size % 0x200, 0u);
  EXPECT_EQ(reloc.name, ".reloc");
  // The next section starts on the first 0x1000 boundary at or after the end of .rsrc: a size of
  // 0x4c00 would end at 0x7c00 and give 0x8000.
  EXPECT_EQ(reloc.virtual_address, (RSRC + rsrc.virtual_size + 0xfff) & ~0xfffu);
  EXPECT_EQ(reloc.raw_offset, rsrc.raw_offset + rsrc.raw_size);
  EXPECT_EQ(after.size_of_image, reloc.virtual_address + 0x1000);
  EXPECT_EQ(after.bytes_after_last_section, 0u);
  const PeSection& old_reloc = before.sections[3];
  // Passing both end iterators compares the lengths as well, so nothing may follow the moved
  // section in the output.
  EXPECT_TRUE(std::equal(stub.begin() + old_reloc.raw_offset, stub.end(),
                         out.begin() + reloc.raw_offset, out.end()));
  // The base relocation directory follows the section.
  const size_t directory = 0x58 + 112 + 8 * 5;
  EXPECT_EQ(uint32_t(out[directory] | out[directory + 1] << 8 | out[directory + 2] << 16),
            reloc.virtual_address);
  // Everything before the resources is the stub's but for the header fields that changed.
  for (size_t i = 0x400; i < 0x800; ++i) ASSERT_EQ(out[i], stub[i]) << i;
  // A payload still goes in after it, and the image keeps it when packed again.
  std::vector<uint8_t> packed, again;
  std::string error;
  ASSERT_TRUE(embed_payload(out, std::vector<uint8_t>(100, 1), &packed, &error)) << error;
  EXPECT_EQ(pe_of(packed).sections.back().virtual_address, reloc.virtual_address + 0x1000);
  EXPECT_EQ(read_ok(packed).images, icon.images);
  // A packed Launcher as the stub: its payload is dropped first.
  const std::vector<uint8_t> repacked = replace_ok(packed, icon);
  // Equality of whole files shows more than a matching icon: the payload is gone without a trace,
  // and replacing an icon by the same one changes nothing.
  EXPECT_EQ(repacked, out);
}

TEST(IconReplace, AShrinkingIconAndAStubWithoutRelocations) {
  const IconGroup icon = large_icon();
  IconGroup tiny;
  tiny.images = {image_of(16, 32, bitmap(40, 1))};
  // The small image is made from the big one, not from the stub, so the section really has to
  // shrink. The expected 0x4000 is the resource address 0x3000 plus one page.
  const std::vector<uint8_t> big = replace_ok(synthetic_stub({}), icon);
  const std::vector<uint8_t> small = replace_ok(big, tiny);
  EXPECT_EQ(read_ok(small).images, tiny.images);
  EXPECT_LT(small.size(), big.size());
  EXPECT_EQ(pe_of(small).size_of_image, 0x4000u);
}

TEST(IconReplace, RefusesAStubWhoseResourcesCannotGrow) {
  // The base for the cases below: resources at 0x3000 followed by relocations. Each change
  // overwrites one 32-bit header field, so a single rule is broken at a time.
  const std::vector<uint8_t> movable = with_resources({}, true);
  auto changed = [&](size_t at, uint32_t value) {
    std::vector<uint8_t> f = movable;
    test_images::put32(f, at, value);
    return f;
  };
  StubOptions none;
  none.resources = false;
  const size_t directories = 0x58 + 112;
  struct Case {
    std::vector<uint8_t> stub;
    const char* message;
  };
  // 0x3008 lies inside the resource section, which starts at 0x3000. Offset 16 of the optional
  // header is the entry point, and 0x4000 puts it behind the resources.
  const Case cases[] = {
      {synthetic_stub(none), "has no resource section of its own to put the resources in"},
      // The base relocations elsewhere: the section after the resources is something else.
      {changed(directories + 8 * 5, 0x2100),
       "its section .reloc after the resources does not hold base relocations"},
      {changed(directories + 8 * 9, 0x3008), "data directory 9 points into or past its resources"},
      {changed(0x58 + 16, 0x4000), "its entry point lies in or after its resources"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out;
    std::string error;
    EXPECT_FALSE(replace_resources(c.stub, icon_resources(large_icon(), 0), &out, &error));
    EXPECT_EQ(error, c.message);
  }
}

TEST(PeChecksum, IsTheFoldedWordSumPlusTheLength) {
  struct Case {
    std::vector<uint8_t> file;
    uint64_t field;
    uint32_t sum;
  };
  // Worked by hand: an odd last byte counts as a word with a zero high byte, so the first sum is
  // 0x0201 + 0x0003 plus the length 3. In the second, 0xffff + 0x0002 = 0x10001 folds to 0x0002,
  // plus 4. The field position 100 lies past the end of these two files, so nothing is left out.
  const Case cases[] = {
      {{0x01, 0x02, 0x03}, 100, 0x0201 + 0x0003 + 3},
      {{0xff, 0xff, 0x02, 0x00}, 100, 0x0002 + 4},       // the carry folds back in
      {{0x01, 0x00, 0xaa, 0xbb, 0xcc, 0xdd}, 2, 1 + 6},  // the field counts as zero
  };
  for (const Case& c : cases) EXPECT_EQ(pe_checksum(c.file, c.field), c.sum);
}

TEST(PeChecksum, AnySplitGivesTheSameSum) {
  std::vector<uint8_t> file(1001);
  for (size_t i = 0; i < file.size(); ++i) file[i] = uint8_t(i * 37 + 11);
  PeChecksum whole;
  whole.add(0, file);
  // Odd split points are the hard case, since a part then starts with the high byte of a word;
  // hence add takes the offset too. Each a is below each b, so the three parts cover the file
  // once.
  for (size_t a : {size_t(1), size_t(2), size_t(333)}) {
    for (size_t b : {size_t(500), size_t(501), size_t(1000)}) {
      PeChecksum parts;
      parts.add(b, std::span(file).subspan(b));  // in any order
      parts.add(0, std::span(file).first(a));
      parts.add(a, std::span(file).subspan(a, b - a));
      EXPECT_EQ(parts.value(file.size()), whole.value(file.size())) << a << " " << b;
    }
  }
}

TEST(PeChecksum, EmbedSetsIt) {
  std::vector<uint8_t> out;
  std::string error;
  ASSERT_TRUE(embed_payload(synthetic_stub({}), std::vector<uint8_t>(3001, 5), &out, &error));
  // CheckSum is at offset 64 of the optional header. The field counts as zero in the sum, so the
  // stored value can be recomputed from the finished file; the last check rules out a field left
  // at 0.
  const size_t field = 0x58 + 64;
  const uint32_t stored =
      uint32_t(out[field] | out[field + 1] << 8 | out[field + 2] << 16 | out[field + 3] << 24);
  EXPECT_EQ(stored, pe_checksum(out, field));
  EXPECT_NE(stored, 0u);
}

}  // namespace
