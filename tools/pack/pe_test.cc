#include "pack/pe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pack/test_images.h"

namespace {

using test_images::StubOptions;
using test_images::synthetic_stub;

// Reads a little-endian value without a bounds check, so at + 3 must lie inside the vector. Each
// byte is widened before its shift because a promoted int could overflow when shifted by 24. Bytes
// 00 50 00 00 give 0x5000.
uint32_t u32_at(const std::vector<uint8_t>& f, size_t at) {
  return uint32_t(f[at]) | uint32_t(f[at + 1]) << 8 | uint32_t(f[at + 2]) << 16 |
         uint32_t(f[at + 3]) << 24;
}

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Uses EXPECT rather than ASSERT because a GoogleTest ASSERT needs a void function. After a failed
// read the caller still gets an image, so tests check the section count before they index
// sections.
PeImage read_ok(const std::vector<uint8_t>& file) {
  PeImage image;
  std::string error;
  EXPECT_TRUE(read_pe_image(file, &image, &error)) << error;
  return image;
}

TEST(PeRead, ReportsTheImagesProperties) {
  const PeImage image = read_ok(synthetic_stub({}));
  EXPECT_EQ(image.machine, PE_MACHINE_AMD64);
  EXPECT_EQ(image.optional_magic, PE_OPTIONAL_MAGIC_PE32_PLUS);
  EXPECT_EQ(image.subsystem, PE_SUBSYSTEM_WINDOWS_GUI);
  EXPECT_EQ(image.dll_characteristics,
            PE_DLL_HIGH_ENTROPY_VA | PE_DLL_DYNAMIC_BASE | PE_DLL_NX_COMPAT);
  ASSERT_EQ(image.sections.size(), 3u);
  EXPECT_EQ(image.sections[0].name, ".text");
  EXPECT_EQ(image.sections[1].name, ".idata");
  EXPECT_EQ(image.sections[2].name, ".rsrc");
  EXPECT_EQ(image.sections[2].virtual_address, 0x3000u);
  EXPECT_EQ(image.sections[2].raw_offset, 0x800u);
  EXPECT_EQ(image.sections[2].raw_size, 0x200u);
  EXPECT_EQ(image.imported_dlls, (std::vector<std::string>{"KERNEL32.dll", "msvcrt.dll"}));
  EXPECT_FALSE(image.has_delay_imports);
  EXPECT_EQ(image.resource_type_ids,
            (std::vector<uint32_t>{PE_RESOURCE_ICON, PE_RESOURCE_GROUP_ICON}));
  EXPECT_EQ(image.resource_type_names, (std::vector<std::string>{"TEST"}));
  EXPECT_FALSE(image.has_certificate_table);
  EXPECT_FALSE(image.has_symbol_table);
  EXPECT_EQ(image.bytes_after_last_section, 0u);
  // Headers end at 0x400 and the section table starts at 0x148 with three 40-byte entries: 1024 -
  // 328 - 120 = 576 free bytes, enough for 14 more entries with 16 bytes left over.
  EXPECT_EQ(image.section_header_room, 0x400u - 0x148u - 3 * 40u);
}

// Reading succeeds on such an image and only reports what it found; turning a stub down is left to
// place_payload.
TEST(PeRead, ReportsTheFlagsThatMakeAStubUnusable) {
  StubOptions o;
  o.delay_imports = true;
  o.certificate = true;
  o.symbol_table = true;
  o.trailing_bytes = 7;
  const PeImage image = read_ok(synthetic_stub(o));
  EXPECT_TRUE(image.has_delay_imports);
  EXPECT_TRUE(image.has_certificate_table);
  EXPECT_TRUE(image.has_symbol_table);
  EXPECT_EQ(image.bytes_after_last_section, 7u);
}

TEST(PeRead, RejectsWhatIsNotAPeImage) {
  struct Case {
    std::vector<uint8_t> file;
    const char* reason;
  };
  StubOptions rom;
  rom.magic = 0x107;
  std::vector<uint8_t> no_signature = synthetic_stub({});
  no_signature[0x40] = 'X';
  // The last section, .rsrc, has its data at 0x800-0xa00: cut at 0x900, its data runs past the
  // end. A received file's section name may hold a terminal's escape sequence and bytes that are
  // not UTF-8.
  const std::vector<uint8_t> stub = synthetic_stub({});
  const std::vector<uint8_t> cut(stub.begin(), stub.begin() + 0x900);
  std::vector<uint8_t> cut_odd_name = cut;
  const uint8_t odd_name[8] = {0x1b, '[', '2', 'J', 0xff, 'r', 0xc3, 0x0a};
  std::memcpy(&cut_odd_name[read_ok(stub).sections[2].header_offset], odd_name, sizeof odd_name);
  const Case cases[] = {
      {{}, "no MZ header"},
      {bytes_of("MZ"), "no MZ header"},
      {bytes_of(std::string(4096, 'x')), "no MZ header"},
      {no_signature, "no PE signature"},
      {synthetic_stub(rom), "optional header magic 0x107, neither PE32 (0x10b) nor PE32+ (0x20b)"},
      {cut, "section .rsrc's data runs past the end of the file"},
      {cut_odd_name,
       "section \\x1b[2J\xef\xbf\xbdr\xef\xbf\xbd\\x0a's data runs past the end of the file"},
  };
  for (const Case& c : cases) {
    PeImage image;
    std::string error;
    EXPECT_FALSE(read_pe_image(c.file, &image, &error));
    EXPECT_EQ(error, c.reason);
  }
}

// Every truncation and every single-byte change of the headers must give a verdict, never a
// read outside the buffer (the sanitizers watch).
TEST(PeRead, DamagedImagesNeverReadOutsideTheFile) {
  const std::vector<uint8_t> good = synthetic_stub({});
  // The stub is 0xa00 bytes long. Every length inside the 0x400 bytes of headers is tried, then
  // every 64th, since the later bytes hold section data.
  for (size_t n = 0; n < good.size(); n += (n < 0x400 ? 1 : 0x40)) {
    // Copying the prefix into its own allocation lets a sanitizer notice a read past n; a span
    // over the full image would hide it.
    std::vector<uint8_t> cut(good.data(), good.data() + n);
    PeImage image;
    PayloadPlacement placement;
    std::string error;
    // The results are ignored on purpose, as some cuts or changed bytes may still leave an
    // acceptable image.
    read_pe_image(cut, &image, &error);
    place_payload(cut, &placement, &error);
  }
  for (size_t at = 0; at < 0x400; ++at) {
    // Zero clears a count or offset, while 0x80 and 0xff in a high byte make it huge, which
    // strains the range checks and any sum of offset and size.
    for (uint8_t value : {uint8_t(0x00), uint8_t(0x80), uint8_t(0xff)}) {
      std::vector<uint8_t> bad = good;
      bad[at] = value;
      PeImage image;
      std::vector<uint8_t> out;
      std::string error;
      read_pe_image(bad, &image, &error);
      embed_payload(bad, bytes_of("vantolex"), &out, &error);
    }
  }
}

std::vector<uint8_t> embed_ok(const std::vector<uint8_t>& stub, const std::vector<uint8_t>& block) {
  std::vector<uint8_t> out;
  std::string error;
  EXPECT_TRUE(embed_payload(stub, block, &out, &error)) << error;
  return out;
}

TEST(PeEmbed, AddsTheBlockAsANewLastSection) {
  const std::vector<uint8_t> stub = synthetic_stub({});
  const std::vector<uint8_t> block = bytes_of("vantolex records vantolex.\\app.exe");
  const std::vector<uint8_t> out = embed_ok(stub, block);

  const PeImage before = read_ok(stub);
  const PeImage after = read_ok(out);
  ASSERT_EQ(after.sections.size(), 4u);
  const PeSection& s = after.sections.back();
  EXPECT_EQ(s.name, ".payload");
  EXPECT_EQ(s.virtual_size, block.size());
  EXPECT_EQ(s.virtual_address, 0x4000u);  // the .rsrc section ends at 0x3100
  // The stub's 0xa00 bytes round up to a raw offset of 0x1000. The short block then fills one
  // 0x200 file-alignment unit, so the output is 0x1200 bytes long.
  EXPECT_EQ(s.raw_offset, (stub.size() + 0xfff) / 0x1000 * 0x1000);
  EXPECT_EQ(s.raw_size, 0x200u);
  EXPECT_EQ(s.characteristics, PE_PAYLOAD_CHARACTERISTICS);
  EXPECT_EQ(after.size_of_image, 0x5000u);
  EXPECT_EQ(out.size(), s.raw_offset + 0x200);
  EXPECT_EQ(after.bytes_after_last_section, 0u);
  EXPECT_TRUE(std::equal(block.begin(), block.end(), out.begin() + s.raw_offset));

  // What a Launcher's property test checks is unchanged.
  EXPECT_EQ(after.machine, before.machine);
  EXPECT_EQ(after.subsystem, before.subsystem);
  EXPECT_EQ(after.dll_characteristics, before.dll_characteristics);
  EXPECT_EQ(after.imported_dlls, before.imported_dlls);
  EXPECT_EQ(after.has_delay_imports, before.has_delay_imports);
  EXPECT_EQ(after.resource_type_ids, before.resource_type_ids);
  EXPECT_EQ(after.resource_type_names, before.resource_type_names);

  // No other byte of the stub changed: only the section count, SizeOfImage, the checksum and
  // the new header.
  const size_t coff = 0x44, size_of_image = 0x58 + 56, checksum = 0x58 + 64,
               header = 0x148 + 3 * 40;
  // Compares raw bytes, so a change in a field that read_pe_image does not report is caught too.
  // The new header is the fourth entry, at 0x148 + 120 = 0x1c0.
  for (size_t i = 0; i < stub.size(); ++i) {
    const bool expected_change =
        (i >= coff + 2 && i < coff + 4) || (i >= size_of_image && i < size_of_image + 4) ||
        (i >= checksum && i < checksum + 4) || (i >= header && i < header + 40);
    if (!expected_change) {
      ASSERT_EQ(out[i], stub[i]) << "byte " << i;
    }
  }
  EXPECT_EQ(u32_at(out, size_of_image), 0x5000u);
}

TEST(PeEmbed, AlignsRawDataAndAddressesOfAnyStub) {
  // A stub whose file does not end on the file alignment, and whose last section's virtual
  // size runs past its raw size.
  StubOptions o;
  o.last_raw_size = 0x10;
  o.last_virtual_size = 0x2345;
  o.resources = false;
  const std::vector<uint8_t> stub = synthetic_stub(o);
  ASSERT_EQ(stub.size() % 0x200, 0x10u);
  // One byte more than the 0x200 file alignment, so the raw size must round up to 0x400. In memory
  // the block still takes a single 0x1000 page, which puts the image's end at 0x7000.
  const std::vector<uint8_t> block(0x201, 0xab);
  const std::vector<uint8_t> out = embed_ok(stub, block);
  const PeImage image = read_ok(out);
  const PeSection& s = image.sections.back();
  // On a page, not just on the file alignment: the loader can then map the payload from the file.
  EXPECT_EQ(s.raw_offset % 0x1000, 0u);
  // The subtraction is unsigned, so a raw offset before the stub's end would wrap to a huge number
  // and fail here as well.
  EXPECT_LT(s.raw_offset - stub.size(), 0x1000u);
  EXPECT_EQ(s.raw_size, 0x400u);
  EXPECT_EQ(s.virtual_address, 0x6000u);  // 0x3000 + 0x2345, rounded up
  EXPECT_EQ(image.size_of_image, 0x7000u);
  EXPECT_EQ(out.size(), s.raw_offset + 0x400u);
  for (size_t i = stub.size(); i < s.raw_offset; ++i) EXPECT_EQ(out[i], 0) << i;
}

// Embedding into an already packed file must give the same bytes as embedding into the plain stub,
// checksum included. The sizes cover a shorter, an equal and a longer block than the first, and
// the differing fill values 1 and 2 would expose leftovers of the old payload.
TEST(PeEmbed, ReplacesAPayloadSectionAddedBefore) {
  const std::vector<uint8_t> stub = synthetic_stub({});
  const std::vector<uint8_t> first = embed_ok(stub, std::vector<uint8_t>(5000, 1));
  for (size_t size : {size_t(1), size_t(5000), size_t(9000)}) {
    const std::vector<uint8_t> block(size, 2);
    EXPECT_EQ(embed_ok(first, block), embed_ok(stub, block)) << size;
  }
}

TEST(PeEmbed, RefusesUnusableStubsSayingWhy) {
  struct Case {
    StubOptions options;
    const char* message;
  };
  // Changes one option of an otherwise valid stub, so each message can be traced to a single
  // cause.
  auto with = [](auto change) {
    StubOptions o;
    change(o);
    return o;
  };
  const Case cases[] = {
      {with([](StubOptions& o) { o.magic = 0x10b; }),
       "not a PE32+ x86-64 image (optional header magic 0x10b, not PE32+ (0x20b))"},
      {with([](StubOptions& o) { o.machine = 0x14c; }), "not a PE32+ x86-64 image (machine 0x14c)"},
      {with([](StubOptions& o) { o.machine = 0xaa64; }),
       "not a PE32+ x86-64 image (machine 0xaa64)"},
      {with([](StubOptions& o) { o.certificate = true; }),
       "has a certificate table (it is signed; a new section would void the signature)"},
      {with([](StubOptions& o) { o.symbol_table = true; }),
       "has a COFF symbol table (use a stripped build)"},
      {with([](StubOptions& o) { o.trailing_bytes = 1; }), "has 1 bytes after its last section"},
      {with([](StubOptions& o) { o.filler_sections = 14; }),
       "its headers have no room for one more section header"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out;
    std::string error;
    EXPECT_FALSE(embed_payload(synthetic_stub(c.options), bytes_of("vantolex"), &out, &error));
    EXPECT_EQ(error, c.message);
    // A refusal must leave the output empty, so a caller cannot mistake a partial image for a
    // result.
    EXPECT_TRUE(out.empty());
  }
  std::vector<uint8_t> out;
  std::string error;
  EXPECT_FALSE(embed_payload(bytes_of("not an exe"), bytes_of("vantolex"), &out, &error));
  // The reader's own reason is carried inside the parentheses, so rewording it in read_pe_image
  // changes this message too.
  EXPECT_EQ(error, "not a PE32+ x86-64 image (no MZ header)");
  EXPECT_FALSE(embed_payload(synthetic_stub({}), {}, &out, &error));
  EXPECT_EQ(error, "the block is empty (a section cannot be)");
}

TEST(PeEmbed, OneFreeHeaderSlotIsEnough) {
  StubOptions o;
  o.filler_sections = 13;  // the table then ends 56 bytes before the headers' end
  const std::vector<uint8_t> stub = synthetic_stub(o);
  // 576 - 13 * 40 = 56 bytes, so one 40-byte header fits and 16 bytes remain. With 14 fillers only
  // 16 are free, which is the refusal case tested above.
  ASSERT_EQ(read_ok(stub).section_header_room, 56u);
  EXPECT_EQ(read_ok(embed_ok(stub, bytes_of("x"))).sections.back().name, ".payload");
}

TEST(PeEmbed, KnowsTheLargestBlockTheFieldsHold) {
  PayloadPlacement p;
  std::string error;
  ASSERT_TRUE(place_payload(synthetic_stub({}), &p, &error)) << error;
  // SizeOfImage is a 32-bit multiple of the 0x1000 section alignment, so it can reach 0xfffff000
  // at most, and the payload starts at 0x4000. One byte more would round the image's end up to
  // 2^32, which the field cannot hold.
  EXPECT_EQ(p.max_block_size(), 0xfffff000u - 0x4000u);
  // Only the headers are built from the length, so this limit is tested without allocating a block
  // of almost 4 GiB.
  const std::vector<uint8_t> h = p.headers(synthetic_stub({}), p.max_block_size());
  EXPECT_EQ(u32_at(h, 0x58 + 56), 0xfffff000u);
}

}  // namespace
