#include "pack/pe.h"

#include <algorithm>
#include <cstring>

#include "pack/le_bytes.h"
#include "shared/text.h"

namespace {

constexpr uint32_t SECTION_HEADER_SIZE = PE_SECTION_HEADER_SIZE;
constexpr uint32_t COFF_HEADER_SIZE = 20;
// Offsets inside the optional header (PE32 and PE32+ alike up to the data directories).
constexpr uint32_t OPT_ENTRY_POINT = 16;
constexpr uint32_t OPT_SECTION_ALIGNMENT = 32;
constexpr uint32_t OPT_FILE_ALIGNMENT = 36;
constexpr uint32_t OPT_SIZE_OF_IMAGE = PE_OPT_SIZE_OF_IMAGE;
constexpr uint32_t OPT_SIZE_OF_HEADERS = 60;
constexpr uint32_t OPT_CHECKSUM = PE_OPT_CHECKSUM;
constexpr uint32_t OPT_SUBSYSTEM = PE_OPT_SUBSYSTEM;
constexpr uint32_t OPT_DLL_CHARACTERISTICS = 70;
// Where the data directories start: after NumberOfRvaAndSizes, which is 4 bytes before them.
constexpr uint32_t OPT_DATA_DIRECTORIES_PE32 = 96;
// Sixteen bytes later than in PE32, because the four stack and heap sizes before the directories
// grow from 4 to 8 bytes each. The fields read through the offsets above lie before those sizes,
// so one set of offsets serves both formats.
constexpr uint32_t OPT_DATA_DIRECTORIES_PE32_PLUS = 112;

// The least alignment of the payload's file offset, even when the image's own file alignment is
// smaller, such as 512.
constexpr uint64_t PAYLOAD_PAGE = 4096;

// Clearing the lowest set bit leaves zero only for a power of two: 0x200 & 0x1ff is 0, while 0x300
// & 0x2ff is 0x200. Zero is refused separately, as it would pass the bit test.
bool is_power_of_two(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Walks the eight hex digits from the top and skips leading zeros, so 0x20b gives "0x20b". The
// last digit is written regardless, so 0 gives "0x0" and not a bare "0x".
std::string hex_text(uint32_t v) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string s = "0x";
  bool started = false;
  for (int shift = 28; shift >= 0; shift -= 4) {
    int digit = (v >> shift) & 15;
    if (digit != 0 || started || shift == 0) {
      s += HEX[digit];
      started = true;
    }
  }
  return s;
}

// A NUL-terminated ASCII string at `rva`.
bool read_c_string(const PeImage& image, std::span<const uint8_t> bytes, uint32_t rva,
                   std::string* out) {
  uint64_t offset;
  if (!pe_offset_of(image, bytes, rva, 1, &offset)) return false;
  out->clear();
  for (uint64_t i = offset; i < bytes.size(); ++i) {
    if (bytes[i] == 0) return true;
    out->push_back(char(bytes[i]));
    // Caps the text at 4096 characters, so a damaged address cannot make the scan copy a large
    // part of the file.
    if (out->size() > 4096) return false;
  }
  return false;
}

// Collects DLL names from the 20-byte import descriptors. The table has no count, so it must end
// in a terminating descriptor; each step goes through pe_offset_of, which stops a table that lacks
// one. The sections must already be in *image.
bool read_imports(std::span<const uint8_t> bytes, uint32_t rva, PeImage* image,
                  std::string* error) {
  for (uint32_t at = rva;; at += 20) {
    uint64_t offset;
    if (!pe_offset_of(*image, bytes, at, 20, &offset)) {
      *error = "the import table runs outside the image";
      return false;
    }
    uint32_t name_rva = u32(bytes, offset + 12);
    uint32_t first_thunk = u32(bytes, offset + 16);
    // Both fields must be zero to end the table; with only one of them zero the entry is still
    // read as an import.
    if (name_rva == 0 && first_thunk == 0) return true;
    std::string name;
    if (!read_c_string(*image, bytes, name_rva, &name)) {
      *error = "an imported DLL name lies outside the image";
      return false;
    }
    image->imported_dlls.push_back(name);
  }
}

// Lists the resource types from the top level of the resource tree only; the levels below are not
// visited. Numeric and named types go to separate lists.
bool read_resource_types(std::span<const uint8_t> bytes, uint32_t rva, PeImage* image,
                         std::string* error) {
  uint64_t root;
  if (!pe_offset_of(*image, bytes, rva, 16, &root)) {
    *error = "the resource directory lies outside the image";
    return false;
  }
  // Named and numbered entries are counted separately in the header but lie in one array, so the
  // loop runs over the sum.
  uint32_t count = uint32_t(u16(bytes, root + 12)) + u16(bytes, root + 14);
  if (count == 0) return true;
  uint64_t entries;
  if (!pe_offset_of(*image, bytes, rva + 16, uint64_t(count) * 8, &entries)) {
    *error = "the resource directory's entries lie outside the image";
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t id = u32(bytes, entries + 8 * i);
    // The high bit tells the two kinds apart: 0x00000010 is type number 16, while 0x80000120
    // points to a name 0x120 bytes from the directory's start.
    if ((id & 0x80000000u) == 0) {
      image->resource_type_ids.push_back(id);
      continue;
    }
    // A named type: a counted UTF-16 string at an offset from the directory's start.
    uint64_t name_rva = uint64_t(rva) + (id & 0x7fffffffu);
    uint64_t at;
    if (name_rva > UINT32_MAX || !pe_offset_of(*image, bytes, uint32_t(name_rva), 2, &at) ||
        !has(bytes, at + 2, uint64_t(u16(bytes, at)) * 2)) {
      *error = "a resource type name lies outside the image";
      return false;
    }
    std::u16string name(u16(bytes, at), u'\0');
    // The characters follow the 2-byte length, two bytes each, and are assembled one by one so
    // that neither alignment nor the host's byte order matters.
    for (size_t k = 0; k < name.size(); ++k) name[k] = char16_t(u16(bytes, at + 2 + 2 * k));
    image->resource_type_names.push_back(display_text(name));
  }
  return true;
}

}  // namespace

// A quick test of the two signatures only; read_pe_image can still reject a file that passes it.
bool looks_like_pe(std::span<const uint8_t> file) {
  return has(file, 0, 64) && file[0] == 'M' && file[1] == 'Z' && has(file, u32(file, 0x3c), 4) &&
         std::memcmp(&file[u32(file, 0x3c)], "PE\0\0", 4) == 0;
}

// An index beyond the directories the image has gives a zeroed entry, so callers treat a missing
// directory like an empty one.
PeDirectory pe_directory(const PeImage& image, uint32_t index) {
  return index < image.directories.size() ? image.directories[index] : PeDirectory{};
}

// Maps a range of image addresses to its place in the file. Addresses below size_of_headers map
// one to one; others go through the section that holds them. With a section at address 0x1000 and
// raw offset 0x400, address 0x1010 gives 0x410. The range must be backed by file bytes of that one
// section, so the zero-filled tail of a section larger in memory than on disk is refused. *offset
// may have been written even when the result is false.
bool pe_offset_of(const PeImage& image, std::span<const uint8_t> file, uint64_t rva, uint64_t size,
                  uint64_t* offset) {
  if (rva < image.size_of_headers) {
    *offset = rva;
    return size <= image.size_of_headers - rva && has(file, rva, size);
  }
  for (const PeSection& s : image.sections) {
    // A virtual size of zero means the raw size counts as the section's extent; place_payload
    // follows the same rule.
    const uint64_t extent = s.virtual_size != 0 ? s.virtual_size : s.raw_size;
    if (rva >= s.virtual_address && rva - s.virtual_address < extent) {
      const uint64_t delta = rva - s.virtual_address;
      // The first test keeps the subtraction in the second from wrapping below zero.
      if (size > s.raw_size || delta > s.raw_size - size) return false;
      *offset = s.raw_offset + delta;
      return has(file, *offset, size);
    }
  }
  return false;
}

bool read_pe_image(std::span<const uint8_t> file, PeImage* out, std::string* error) {
  const std::span<const uint8_t> bytes = file;
  PeImage image;
  if (!has(bytes, 0, 64) || file[0] != 'M' || file[1] != 'Z') {
    *error = "no MZ header";
    return false;
  }
  uint32_t pe = u32(bytes, 0x3c);
  if (!has(bytes, pe, 4 + COFF_HEADER_SIZE) || std::memcmp(&file[pe], "PE\0\0", 4) != 0) {
    *error = "no PE signature";
    return false;
  }
  image.coff_header_offset = pe + 4;
  const uint32_t coff = image.coff_header_offset;
  image.machine = u16(bytes, coff);
  const uint16_t section_count = u16(bytes, coff + 2);
  image.has_symbol_table = u32(bytes, coff + 8) != 0 || u32(bytes, coff + 12) != 0;
  image.characteristics = u16(bytes, coff + 18);
  const uint16_t optional_size = u16(bytes, coff + 16);
  image.optional_header_offset = coff + COFF_HEADER_SIZE;
  const uint32_t opt = image.optional_header_offset;
  if (!has(bytes, opt, 2)) {
    *error = "the optional header runs past the end of the file";
    return false;
  }
  image.optional_magic = u16(bytes, opt);
  if (image.optional_magic != PE_OPTIONAL_MAGIC_PE32_PLUS &&
      image.optional_magic != PE_OPTIONAL_MAGIC_PE32) {
    *error = "optional header magic " + hex_text(image.optional_magic) +
             ", neither PE32 (0x10b) nor PE32+ (0x20b)";
    return false;
  }
  const uint32_t directories_at = image.optional_magic == PE_OPTIONAL_MAGIC_PE32_PLUS
                                      ? OPT_DATA_DIRECTORIES_PE32_PLUS
                                      : OPT_DATA_DIRECTORIES_PE32;
  if (optional_size < directories_at || !has(bytes, opt, optional_size)) {
    *error = "the optional header is truncated";
    return false;
  }
  image.section_alignment = u32(bytes, opt + OPT_SECTION_ALIGNMENT);
  image.file_alignment = u32(bytes, opt + OPT_FILE_ALIGNMENT);
  image.size_of_image = u32(bytes, opt + OPT_SIZE_OF_IMAGE);
  image.size_of_headers = u32(bytes, opt + OPT_SIZE_OF_HEADERS);
  image.entry_point = u32(bytes, opt + OPT_ENTRY_POINT);
  image.subsystem = u16(bytes, opt + OPT_SUBSYSTEM);
  image.dll_characteristics = u16(bytes, opt + OPT_DLL_CHARACTERISTICS);
  if (!is_power_of_two(image.file_alignment) || !is_power_of_two(image.section_alignment) ||
      image.section_alignment < image.file_alignment) {
    *error = "invalid file or section alignment";
    return false;
  }
  const uint32_t directory_count = std::min<uint32_t>(u32(bytes, opt + directories_at - 4),
                                                      (optional_size - directories_at) / 8);
  for (uint32_t i = 0; i < directory_count; ++i) {
    const uint32_t at = opt + directories_at + 8 * i;
    image.directories.push_back({u32(bytes, at), u32(bytes, at + 4), at});
  }
  auto directory = [&](uint32_t index, uint32_t* rva, uint32_t* size) {
    const PeDirectory d = pe_directory(image, index);
    *rva = d.rva;
    *size = d.size;
  };

  image.section_table_offset = opt + optional_size;
  const uint64_t table_end =
      uint64_t(image.section_table_offset) + uint64_t(section_count) * SECTION_HEADER_SIZE;
  if (!has(bytes, image.section_table_offset, table_end - image.section_table_offset)) {
    *error = "the section table runs past the end of the file";
    return false;
  }
  uint64_t data_end = image.size_of_headers;
  uint64_t first_raw = image.size_of_headers;
  for (uint16_t i = 0; i < section_count; ++i) {
    const uint64_t at = image.section_table_offset + uint64_t(i) * SECTION_HEADER_SIZE;
    PeSection s;
    const char* name = reinterpret_cast<const char*>(&file[at]);
    s.name.assign(name, strnlen(name, 8));
    s.virtual_size = u32(bytes, at + 8);
    s.virtual_address = u32(bytes, at + 12);
    s.raw_size = u32(bytes, at + 16);
    s.raw_offset = u32(bytes, at + 20);
    s.characteristics = u32(bytes, at + 36);
    s.header_offset = uint32_t(at);
    if (s.raw_size != 0) {
      if (!has(bytes, s.raw_offset, s.raw_size)) {
        // The name is eight bytes of a file that may come from anywhere: shown as names in
        // payloads are, never as raw bytes on the terminal.
        *error = "section " + printable(decode_text(file.subspan(at, s.name.size()))) +
                 "'s data runs past the end of the file";
        return false;
      }
      data_end = std::max<uint64_t>(data_end, uint64_t(s.raw_offset) + s.raw_size);
      first_raw = std::min<uint64_t>(first_raw, s.raw_offset);
    }
    image.sections.push_back(s);
  }
  if (table_end > first_raw) {
    *error = "the section table overlaps section data";
    return false;
  }
  image.bytes_after_last_section = file.size() > data_end ? file.size() - data_end : 0;
  // Free room is the run of zero bytes after the table, within the headers.
  uint64_t room_end = table_end;
  while (room_end < first_raw && room_end < file.size() && file[room_end] == 0) ++room_end;
  image.section_header_room = uint32_t(room_end - table_end);

  uint32_t rva, size;
  directory(PE_DIR_CERTIFICATE, &rva, &size);
  image.has_certificate_table = rva != 0 || size != 0;
  directory(PE_DIR_DELAY_IMPORT, &rva, &size);
  image.has_delay_imports = rva != 0 || size != 0;
  directory(PE_DIR_IMPORT, &rva, &size);
  if ((rva != 0 || size != 0) && !read_imports(bytes, rva, &image, error)) return false;
  directory(PE_DIR_RESOURCE, &rva, &size);
  if ((rva != 0 || size != 0) && !read_resource_types(bytes, rva, &image, error)) return false;

  *out = std::move(image);
  return true;
}

// Refuses stubs that cannot take a section, then works out the new layout without changing any
// bytes. A stub that already ends in a payload section gets that section replaced, so packing onto
// packed output does not pile up payloads.
bool place_payload(std::span<const uint8_t> stub, PayloadPlacement* out, std::string* error) {
  PeImage image;
  std::string why;
  if (!read_pe_image(stub, &image, &why)) {
    *error = "not a PE32+ x86-64 image (" + why + ")";
    return false;
  }
  if (image.optional_magic != PE_OPTIONAL_MAGIC_PE32_PLUS) {
    *error = "not a PE32+ x86-64 image (optional header magic " + hex_text(image.optional_magic) +
             ", not PE32+ (0x20b))";
    return false;
  }
  if (image.machine != PE_MACHINE_AMD64) {
    *error = "not a PE32+ x86-64 image (machine " + hex_text(image.machine) + ")";
    return false;
  }
  if ((image.characteristics & PE_FILE_DLL) != 0) {
    *error = "is a DLL (its DLL flag is set), not a Launcher";
    return false;
  }
  if (image.has_certificate_table) {
    *error = "has a certificate table (it is signed; a new section would void the signature)";
    return false;
  }
  if (image.has_symbol_table) {
    *error = "has a COFF symbol table (use a stripped build)";
    return false;
  }
  // Data behind the last section belongs to no section, and the new one would have to go after it
  // or over it.
  if (image.bytes_after_last_section != 0) {
    *error =
        "has " + std::to_string(image.bytes_after_last_section) + " bytes after its last section";
    return false;
  }

  PayloadPlacement p;
  p.file_alignment = image.file_alignment;
  p.section_alignment = image.section_alignment;
  p.number_of_sections_offset = image.coff_header_offset + 2;
  p.size_of_image_offset = image.optional_header_offset + OPT_SIZE_OF_IMAGE;
  p.checksum_offset = image.optional_header_offset + OPT_CHECKSUM;
  size_t kept_sections = image.sections.size();
  const bool replace = !image.sections.empty() && image.sections.back().name == PE_PAYLOAD_NAME;
  if (replace) {
    // A payload added earlier: its data is the file's end, so cutting it off leaves the stub.
    const PeSection& old = image.sections.back();
    --kept_sections;
    // Everything from the old payload's data onwards is dropped. An old payload without data has
    // no usable offset, so the whole stub is kept.
    p.keep_size = old.raw_size != 0 ? old.raw_offset : stub.size();
    for (size_t i = 0; i < kept_sections; ++i) {
      const PeSection& s = image.sections[i];
      // Being last in the table does not prove being last in the file; cutting at keep_size would
      // truncate a section whose data lies further on.
      if (s.raw_size != 0 && uint64_t(s.raw_offset) + s.raw_size > p.keep_size) {
        *error = "its .payload section is not the last in the file";
        return false;
      }
    }
    // The old header's slot is reused, so the count stays the same and no free header room is
    // needed.
    p.section_count = uint16_t(image.sections.size());
  } else {
    if (image.section_header_room < SECTION_HEADER_SIZE) {
      *error = "its headers have no room for one more section header";
      return false;
    }
    // The section count is a 16-bit field, and one more than 0xffff would wrap to zero.
    if (image.sections.size() >= 0xffff) {
      *error = "has the most sections an image can have";
      return false;
    }
    p.keep_size = stub.size();
    p.section_count = uint16_t(image.sections.size() + 1);
  }
  p.section_header_offset =
      image.section_table_offset + uint32_t(kept_sections) * SECTION_HEADER_SIZE;
  p.headers_size = p.section_header_offset + SECTION_HEADER_SIZE;

  // Finds the first free address after the headers and the kept sections, whatever order they come
  // in. A section at 0x3000 with 0x1234 bytes and an alignment of 0x1000 ends at 0x4234, which
  // gives 0x5000.
  uint64_t image_end = align_up(image.size_of_headers, image.section_alignment);
  for (size_t i = 0; i < kept_sections; ++i) {
    const PeSection& s = image.sections[i];
    uint64_t extent = s.virtual_size != 0 ? s.virtual_size : s.raw_size;
    image_end = std::max(image_end,
                         align_up(uint64_t(s.virtual_address) + extent, image.section_alignment));
  }
  // A page-aligned file offset lets the loader map the payload's pages from the file as they are
  // read; at any other offset Wine copies the whole section into private memory at load.
  p.raw_offset = align_up(p.keep_size, std::max<uint64_t>(image.file_alignment, PAYLOAD_PAGE));
  // Both values are stored in 32-bit header fields.
  if (image_end > UINT32_MAX || p.raw_offset > UINT32_MAX) {
    *error = "has no address space left for one more section";
    return false;
  }
  p.virtual_address = uint32_t(image_end);
  *out = p;
  return true;
}

// The largest block whose rounded-up sizes still fit in 32 bits. With a section alignment of
// 0x1000 and an address of 0x5000 the image allows 0xfffff000 - 0x5000 = 0xffffa000 bytes; with a
// file alignment of 0x200 the raw size allows 0xfffffe00. The smaller one counts.
uint64_t PayloadPlacement::max_block_size() const {
  const uint64_t by_image = (UINT32_MAX & ~uint64_t(section_alignment - 1)) - virtual_address;
  const uint64_t by_raw = UINT32_MAX & ~uint64_t(file_alignment - 1);
  return std::min(by_image, by_raw);
}

// The zero bytes needed to fill the last file-alignment unit: 1000 bytes at an alignment of 512
// need 24, and an exact multiple needs none.
uint64_t PayloadPlacement::padding_after(uint64_t length) const {
  return align_up(length, file_alignment) - length;
}

// Copies the stub's start up to the end of the payload's section header and patches it for a block
// of `length` bytes. The length must be within max_block_size, or the 32-bit fields would be cut
// off. The block's contents are not needed, only its size.
std::vector<uint8_t> PayloadPlacement::headers(std::span<const uint8_t> stub,
                                               uint64_t length) const {
  std::vector<uint8_t> h(stub.begin(), stub.begin() + headers_size);
  put_u16(h, number_of_sections_offset, section_count);
  // Left at zero until the whole file is known; the caller writes the real checksum at
  // checksum_offset.
  put_u32(h, checksum_offset, 0);
  put_u32(h, size_of_image_offset,
          uint32_t(align_up(uint64_t(virtual_address) + length, section_alignment)));
  const uint64_t s = section_header_offset;
  // Clears fields that are not set below, which may hold values from a replaced payload.
  std::memset(&h[s], 0, SECTION_HEADER_SIZE);
  std::memcpy(&h[s], PE_PAYLOAD_NAME.data(), PE_PAYLOAD_NAME.size());
  // The virtual size is the exact length, so a reader can tell the block from its padding; the raw
  // size below is rounded up.
  put_u32(h, s + 8, uint32_t(length));
  put_u32(h, s + 12, virtual_address);
  put_u32(h, s + 16, uint32_t(align_up(length, file_alignment)));
  put_u32(h, s + 20, uint32_t(raw_offset));
  put_u32(h, s + 36, PE_PAYLOAD_CHARACTERISTICS);
  return h;
}

// Builds the whole output in memory: patched headers, the rest of the kept stub, zeros up to
// raw_offset, the block and its padding.
bool embed_payload(std::span<const uint8_t> stub, std::span<const uint8_t> block,
                   std::vector<uint8_t>* out, std::string* error) {
  PayloadPlacement p;
  if (!place_payload(stub, &p, error)) return false;
  if (block.empty()) {
    *error = "the block is empty (a section cannot be)";
    return false;
  }
  if (block.size() > p.max_block_size()) {
    *error = "the block is " + std::to_string(block.size()) + " bytes, more than the " +
             std::to_string(p.max_block_size()) + " that the image can hold";
    return false;
  }
  *out = p.headers(stub, block.size());
  // Continues where the patched headers stop, so no stub byte is doubled or lost up to keep_size.
  out->insert(out->end(), stub.data() + p.headers_size, stub.data() + p.keep_size);
  out->resize(p.raw_offset, 0);
  out->insert(out->end(), block.begin(), block.end());
  out->resize(out->size() + p.padding_after(block.size()), 0);
  // Must come after the last change to the bytes, since the sum covers them all except the field
  // itself.
  put_u32(*out, p.checksum_offset, pe_checksum(*out, p.checksum_offset));
  return true;
}

std::string pe_subsystem_name(uint16_t subsystem) {
  if (subsystem == PE_SUBSYSTEM_WINDOWS_CUI) return "console";
  if (subsystem == PE_SUBSYSTEM_WINDOWS_GUI) return "windows";
  return std::to_string(subsystem);
}

bool set_pe_subsystem(std::vector<uint8_t>* image, uint16_t subsystem, std::string* error) {
  PeImage read;
  if (!read_pe_image(*image, &read, error)) return false;
  put_u16(*image, read.optional_header_offset + OPT_SUBSYSTEM, subsystem);
  return true;
}

// Adds bytes as little-endian 16-bit words, using the file offset to know which half each byte
// belongs to, so a file can be summed in pieces cut anywhere. Bytes 1, 2, 3 at offset 0 give
// 0x0201 + 0x03 = 0x204, and byte 4 at offset 3 adds 0x400: 0x604, the same as 0x0201 + 0x0403.
// Pieces may come in any order but must not overlap.
void PeChecksum::add(uint64_t offset, std::span<const uint8_t> bytes) {
  uint64_t s = 0;
  size_t i = 0;
  if (offset % 2 != 0 && !bytes.empty()) s += uint64_t(bytes[i++]) << 8;
  for (; i + 1 < bytes.size(); i += 2) s += uint64_t(bytes[i]) | uint64_t(bytes[i + 1]) << 8;
  if (i < bytes.size()) s += bytes[i];
  sum += s;
}

// Folds the carries back into 16 bits, then adds the file size: a sum of 0x1ffff becomes 0x10000,
// then 1. The stored sum is unchanged.
uint32_t PeChecksum::value(uint64_t file_size) const {
  uint64_t folded = sum;
  while (folded > 0xffff) folded = (folded & 0xffff) + (folded >> 16);
  return uint32_t(folded + file_size);
}

// Sums what lies before and after the 4-byte checksum field, which therefore counts as zero
// whatever it holds.
uint32_t pe_checksum(std::span<const uint8_t> file, uint64_t field_offset) {
  PeChecksum checksum;
  checksum.add(0, file.first(std::min<uint64_t>(field_offset, file.size())));
  if (field_offset + 4 < file.size())
    checksum.add(field_offset + 4, file.subspan(field_offset + 4));
  return checksum.value(file.size());
}
