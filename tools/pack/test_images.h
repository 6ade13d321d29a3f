// Tiny PE32+ images for the packer's tests: three sections (.text, .idata with two imports,
// .rsrc with an icon, an icon group and one named type), laid out as binutils would, plus the
// defects a stub can have. Test support only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace test_images {

struct StubOptions {
  uint16_t machine = 0x8664;
  uint16_t magic = 0x20b;
  uint16_t subsystem = 2;
  uint16_t dll_characteristics = 0x0160;
  bool delay_imports = false;
  bool certificate = false;
  bool symbol_table = false;
  bool resources = true;
  size_t trailing_bytes = 0;
  int filler_sections = 0;  // empty section headers before the real ones
  uint32_t last_raw_size = 0x200;
  uint32_t last_virtual_size = 0x100;
  std::vector<uint8_t> rsrc;  // the .rsrc section's content instead of the small default tree
  bool relocations = false;   // a .reloc section after .rsrc, as binutils places it
};

inline void put16(std::vector<uint8_t>& f, size_t at, uint16_t v) {
  f[at] = uint8_t(v);
  f[at + 1] = uint8_t(v >> 8);
}

inline void put32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) f[at + i] = uint8_t(v >> (8 * i));
}

inline std::vector<uint8_t> synthetic_stub(const StubOptions& options) {
  StubOptions o = options;
  if (!o.rsrc.empty()) {
    o.last_virtual_size = uint32_t(o.rsrc.size());
    o.last_raw_size = (o.last_virtual_size + 0x1ff) & ~0x1ffu;
  }
  const size_t coff = 0x44, opt = 0x58, table = 0x148;
  const uint32_t reloc_address = 0x3000 + ((o.last_virtual_size + 0xfff) & ~0xfffu);
  const uint32_t reloc_raw = 0x800 + o.last_raw_size;
  std::vector<uint8_t> f(0x800 + o.last_raw_size + (o.relocations ? 0x200 : 0), 0);
  f[0] = 'M';
  f[1] = 'Z';
  put32(f, 0x3c, 0x40);
  std::memcpy(&f[0x40], "PE\0\0", 4);
  put16(f, coff, o.machine);
  put16(f, coff + 2, uint16_t(3 + o.filler_sections + (o.relocations ? 1 : 0)));
  if (o.symbol_table) {
    put32(f, coff + 8, 0x600);
    put32(f, coff + 12, 1);
  }
  put16(f, coff + 16, 240);
  put16(f, coff + 18, 0x22);
  put16(f, opt, o.magic);
  put32(f, opt + 16, 0x1000);  // entry point
  put32(f, opt + 24, 0x40000000);
  put32(f, opt + 28, 0x1);  // image base 0x140000000
  put32(f, opt + 32, 0x1000);
  put32(f, opt + 36, 0x200);
  const uint32_t image_end = reloc_address + (o.relocations ? 0x1000 : 0);
  put32(f, opt + 56, image_end);
  put32(f, opt + 60, 0x400);
  put16(f, opt + 68, o.subsystem);
  put16(f, opt + 70, o.dll_characteristics);
  put32(f, opt + 108, 16);
  auto directory = [&](size_t index, uint32_t rva, uint32_t size) {
    put32(f, opt + 112 + 8 * index, rva);
    put32(f, opt + 112 + 8 * index + 4, size);
  };
  directory(1, 0x2000, 60);
  if (o.resources) directory(2, 0x3000, 0x100);
  if (o.certificate) directory(4, uint32_t(f.size()), 16);
  if (o.delay_imports) directory(13, 0x2180, 32);
  if (o.relocations) directory(5, reloc_address, 12);

  size_t at = table;
  auto section = [&](const char* name, uint32_t va, uint32_t vs, uint32_t raw, uint32_t rs,
                     uint32_t characteristics) {
    std::memcpy(&f[at], name, std::strlen(name));
    put32(f, at + 8, vs);
    put32(f, at + 12, va);
    put32(f, at + 16, rs);
    put32(f, at + 20, raw);
    put32(f, at + 36, characteristics);
    at += 40;
  };
  for (int i = 0; i < o.filler_sections; ++i) section(".fill", 0x1000, 0, 0, 0, 0x40000040);
  section(".text", 0x1000, 0x10, 0x400, 0x200, 0x60000020);
  section(".idata", 0x2000, 0x200, 0x600, 0x200, 0xc0000040);
  section(".rsrc", 0x3000, o.last_virtual_size, 0x800, o.last_raw_size, 0x40000040);
  if (o.relocations) {
    section(".reloc", reloc_address, 12, reloc_raw, 0x200, 0x42000040);
    // One block: page 0x1000, one 64-bit fixup at its start and the padding entry.
    put32(f, reloc_raw, 0x1000);
    put32(f, reloc_raw + 4, 12);
    put16(f, reloc_raw + 8, 0xa000);
  }

  f[0x400] = 0xc3;  // ret
  // Import descriptors at RVA 0x2000 (file 0x600): two DLLs and the all-zero terminator.
  put32(f, 0x600 + 12, 0x2100);
  put32(f, 0x600 + 16, 0x2080);
  put32(f, 0x600 + 20 + 12, 0x2110);
  put32(f, 0x600 + 20 + 16, 0x2088);
  std::memcpy(&f[0x700], "KERNEL32.dll", 12);
  std::memcpy(&f[0x710], "msvcrt.dll", 10);
  if (!o.rsrc.empty()) {
    std::memcpy(&f[0x800], o.rsrc.data(), o.rsrc.size());
  } else if (o.resources) {
    // Resource root at RVA 0x3000 (file 0x800): one named type, then the ids 3 and 14.
    put16(f, 0x800 + 12, 1);
    put16(f, 0x800 + 14, 2);
    put32(f, 0x810, 0x80000040);
    put32(f, 0x814, 0x80000080);  // an empty directory
    put32(f, 0x818, 3);
    put32(f, 0x81c, 0x80000080);
    put32(f, 0x820, 14);
    put32(f, 0x824, 0x80000080);
    put16(f, 0x840, 4);
    for (size_t i = 0; i < 4; ++i) put16(f, 0x842 + 2 * i, uint16_t("TEST"[i]));
  }
  f.resize(f.size() + o.trailing_bytes, 0x5a);
  return f;
}

// One resource of a test image's tree.
struct TestResource {
  uint32_t type = 0;
  std::u16string name;  // a named resource when not empty, else numbered `id`
  uint32_t id = 0;
  uint32_t language = 0;
  std::vector<uint8_t> data;
};

// A resource section at `rva` holding `list`, every directory's entries in the order of their
// first appearance in `list` (so a test chooses the stored order, named entries first or not).
// Laid out piece by piece as it is written, not as a resource compiler would.
inline std::vector<uint8_t> resource_section(uint32_t rva, const std::vector<TestResource>& list) {
  std::vector<uint8_t> f;
  auto reserve = [&](size_t n) {
    const size_t at = f.size();
    f.resize(at + n, 0);
    return at;
  };
  auto same_name = [](const TestResource& a, const TestResource& b) {
    return a.name == b.name && (!a.name.empty() || a.id == b.id);
  };
  auto name_field = [&](const TestResource& r) -> uint32_t {
    if (r.name.empty()) return r.id;
    const size_t at = reserve(2 + 2 * r.name.size());
    put16(f, at, uint16_t(r.name.size()));
    for (size_t i = 0; i < r.name.size(); ++i) put16(f, at + 2 + 2 * i, uint16_t(r.name[i]));
    return 0x80000000u | uint32_t(at);
  };
  // A directory of `count` entries; returns where its first entry goes.
  auto directory = [&](size_t count) {
    const size_t at = reserve(16 + 8 * count);
    put16(f, at + 14, uint16_t(count));
    return at + 16;
  };
  std::vector<uint32_t> types;
  for (const TestResource& r : list) {
    if (std::find(types.begin(), types.end(), r.type) == types.end()) types.push_back(r.type);
  }
  size_t type_entry = directory(types.size());
  for (uint32_t type : types) {
    std::vector<const TestResource*> names;
    for (const TestResource& r : list) {
      if (r.type != type) continue;
      bool seen = false;
      for (const TestResource* n : names) seen = seen || same_name(*n, r);
      if (!seen) names.push_back(&r);
    }
    put32(f, type_entry, type);
    const size_t names_at = f.size();
    size_t name_entry = directory(names.size());
    put32(f, type_entry + 4, 0x80000000u | uint32_t(names_at));
    type_entry += 8;
    for (const TestResource* named : names) {
      std::vector<const TestResource*> languages;
      for (const TestResource& r : list) {
        if (r.type == type && same_name(r, *named)) languages.push_back(&r);
      }
      const uint32_t name = name_field(*named);
      put32(f, name_entry, name);
      const size_t languages_at = f.size();
      size_t language_entry = directory(languages.size());
      put32(f, name_entry + 4, 0x80000000u | uint32_t(languages_at));
      name_entry += 8;
      for (const TestResource* r : languages) {
        const size_t data_entry = reserve(16);
        const size_t data = reserve(r->data.size());
        std::copy(r->data.begin(), r->data.end(), f.begin() + long(data));
        put32(f, data_entry, rva + uint32_t(data));
        put32(f, data_entry + 4, uint32_t(r->data.size()));
        put32(f, language_entry, r->language);
        put32(f, language_entry + 4, uint32_t(data_entry));
        language_entry += 8;
      }
    }
  }
  return f;
}

}  // namespace test_images
