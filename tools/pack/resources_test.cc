/*
 * Checks the resource reader and writer against each other on small synthetic PE images. Most
 * tests write a mixed list with replace_resources, parse the result again and look entries up with
 * find_resource, so an error on either side shows as a difference. Others look at the raw tree for
 * alignment, at the refusal messages, at damaged trees and at a tree with a named entry, which the
 * writer does not produce and resource_section builds instead.
 */
#include "pack/resources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pack/test_images.h"

namespace {

using test_images::resource_section;
using test_images::StubOptions;
using test_images::synthetic_stub;

constexpr uint32_t RSRC = 0x3000;  // the synthetic images' .rsrc address

std::vector<uint8_t> bytes(size_t n, uint8_t fill) { return std::vector<uint8_t>(n, fill); }

// Given out of order, with two languages of one name and odd data sizes.
std::vector<Resource> mixed() {
  return {{PE_RESOURCE_MANIFEST, 1, 0x409, bytes(301, 'm')},
          {PE_RESOURCE_VERSION, 1, 0x407, bytes(92, 'v')},
          {PE_RESOURCE_ICON, 2, 0x409, bytes(7, 'b')},
          {PE_RESOURCE_ICON, 1, 0x409, bytes(40, 'a')},
          {PE_RESOURCE_VERSION, 1, 0x409, bytes(93, 'w')},
          {PE_RESOURCE_GROUP_ICON, 1, 0x409, bytes(34, 'g')}};
}

// The expectation does not stop the test, so after a failure the caller goes on with an empty
// vector.
std::vector<uint8_t> replace_ok(const std::vector<uint8_t>& stub,
                                const std::vector<Resource>& list) {
  std::vector<uint8_t> out;
  std::string error;
  EXPECT_TRUE(replace_resources(stub, list, &out, &error)) << error;
  return out;
}

PeImage pe_of(std::span<const uint8_t> file) {
  PeImage image;
  std::string error;
  EXPECT_TRUE(read_pe_image(file, &image, &error)) << error;
  return image;
}

// Parses the headers anew on each call, so `file` must be a whole image and not just a tree.
Resource find_ok(std::span<const uint8_t> file, const ResourceQuery& query) {
  Resource r;
  bool found = false;
  std::string error;
  EXPECT_TRUE(find_resource(file, pe_of(file), query, &r, &found, &error)) << error;
  EXPECT_TRUE(found);
  return r;
}

TEST(ResourceTree, EveryResourceWrittenIsFoundAgain) {
  StubOptions o;
  o.relocations = true;
  const std::vector<uint8_t> out = replace_ok(synthetic_stub(o), mixed());
  const PeImage image = pe_of(out);
  // mixed() has six resources but four types, since the two icons and the two version languages
  // share theirs.
  EXPECT_EQ(image.resource_type_ids,
            (std::vector<uint32_t>{PE_RESOURCE_ICON, PE_RESOURCE_GROUP_ICON, PE_RESOURCE_VERSION,
                                   PE_RESOURCE_MANIFEST}));  // sorted, as the loader searches
  for (const Resource& r : mixed()) {
    const Resource read = find_ok(out, {.type = r.type,
                                        .first_name = false,
                                        .id = r.id,
                                        .first_language = false,
                                        .language = r.language});
    EXPECT_EQ(read, r);
  }
  // The first of each: the lowest id and language.
  EXPECT_EQ(find_ok(out, {.type = PE_RESOURCE_VERSION}).language, 0x407u);
  // The icon with id 2 stands first in mixed(), so getting 1 shows that the tree was sorted.
  EXPECT_EQ(find_ok(out, {.type = PE_RESOURCE_ICON}).id, 1u);
  // A language it lacks falls back to the first.
  EXPECT_EQ(
      find_ok(out, {.type = PE_RESOURCE_VERSION, .first_language = false, .language = 5}).language,
      0x407u);
  const uint64_t field = image.optional_header_offset + PE_OPT_CHECKSUM;
  // Puts the stored little-endian field together and compares it with a fresh sum over the
  // finished file.
  EXPECT_EQ(uint32_t(out[field]) | uint32_t(out[field + 1]) << 8 | uint32_t(out[field + 2]) << 16 |
                uint32_t(out[field + 3]) << 24,
            pe_checksum(out, field));
  // The same list in any order writes the same bytes.
  std::vector<Resource> reversed = mixed();
  // Works because no two entries of mixed() share type, id and language, so sorting leaves just
  // one possible order.
  std::reverse(reversed.begin(), reversed.end());
  EXPECT_EQ(replace_ok(synthetic_stub(o), reversed), out);
}

TEST(ResourceTree, EachDataStartsOnEightBytes) {
  const std::vector<uint8_t> tree = build_resource_tree(RSRC, mixed());
  // Holds for the end as well, because the last data is padded like the others.
  EXPECT_EQ(tree.size() % 8, 0u);
  // Each data's fill byte is its own, so where its run starts is where it was put.
  for (const Resource& r : mixed()) {
    const auto at = std::search(tree.begin(), tree.end(), r.data.begin(), r.data.end());
    ASSERT_NE(at, tree.end()) << char(r.data[0]);
    EXPECT_EQ((at - tree.begin()) % 8, 0) << char(r.data[0]);
  }
}

TEST(ResourceTree, RefusesWhatCannotBeWritten) {
  struct Case {
    std::vector<Resource> list;
    const char* message;
  };
  // The entries of the second case differ in their data, which shows that data does not make a
  // resource distinct.
  const Case cases[] = {
      {{{PE_RESOURCE_ICON, RESOURCE_NAMED | 4, 0, bytes(1, 0)}},
       "a resource to write has a named type, name or language"},
      {{{PE_RESOURCE_ICON, 1, 0, bytes(1, 0)}, {PE_RESOURCE_ICON, 1, 0, bytes(2, 0)}},
       "two resources to write have the same type, name and language"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out;
    std::string error;
    EXPECT_FALSE(replace_resources(synthetic_stub({}), c.list, &out, &error));
    EXPECT_EQ(error, c.message);
  }
}

// Every single-byte change of a tree gives a verdict or a resource, never a read outside the
// file (the sanitizers watch).
TEST(ResourceTree, DamagedTreesNeverReadOutsideTheFile) {
  const std::vector<uint8_t> good = replace_ok(synthetic_stub({}), mixed());
  const PeImage image = pe_of(good);
  // Index 2 is .rsrc, after .text and .idata, because the default options add no filler sections.
  const PeSection& rsrc = image.sections[2];
  const uint64_t tree_end = rsrc.raw_offset + 6 * 16 + 16 * 8 + 4 * 16;  // directories, roughly
  // The bound is 288 + 96 = 384 bytes from the start of the tree. The directories and data entries
  // of mixed() take 376, so every one of their bytes is changed in turn.
  for (uint64_t at = rsrc.raw_offset; at < std::min<uint64_t>(tree_end + 6 * 16, good.size());
       ++at) {
    // The values clear or set the top bit, which tells a directory from data, and make offsets and
    // counts very small or very large.
    for (uint8_t value : {uint8_t(0x00), uint8_t(0x7f), uint8_t(0x80), uint8_t(0xff)}) {
      std::vector<uint8_t> bad = good;
      bad[at] = value;
      for (uint32_t type : {PE_RESOURCE_ICON, PE_RESOURCE_VERSION, PE_RESOURCE_MANIFEST}) {
        Resource r;
        bool found;
        std::string error;
        // The result is ignored, since some changes still leave a readable tree. `image` from the
        // good file can be reused because the headers are not touched.
        find_resource(bad, image, {.type = type}, &r, &found, &error);
      }
    }
  }
}

TEST(ResourceTree, FindsTheFirstNamedOrNumberedEntry) {
  StubOptions o;
  // The named entry is stored first, so the default query takes it, while asking for id 1 has to
  // pass over it.
  o.rsrc = resource_section(RSRC, {{PE_RESOURCE_VERSION, u"NAMED", 0, 0x409, bytes(8, 1)},
                                   {PE_RESOURCE_VERSION, u"", 1, 0x409, bytes(8, 2)}});
  const std::vector<uint8_t> file = synthetic_stub(o);
  const Resource first = find_ok(file, {.type = PE_RESOURCE_VERSION});
  EXPECT_NE(first.id & RESOURCE_NAMED, 0u);
  EXPECT_EQ(first.data, bytes(8, 1));
  EXPECT_EQ(find_ok(file, {.type = PE_RESOURCE_VERSION, .first_name = false, .id = 1}).data,
            bytes(8, 2));
  Resource r;
  // Starts as true so that the check below proves the call cleared it.
  bool found = true;
  std::string error;
  EXPECT_TRUE(find_resource(file, pe_of(file), {.type = PE_RESOURCE_MANIFEST}, &r, &found, &error));
  EXPECT_FALSE(found);
}

}  // namespace
