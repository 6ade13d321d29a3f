// Reading a PE32+ image's headers, and adding the payload block to a prebuilt Launcher as its
// last section. Portable: works on bytes in memory, touches no file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bin_reader/payload/payload_format.h"

inline constexpr uint16_t PE_MACHINE_AMD64 = 0x8664;
inline constexpr uint16_t PE_OPTIONAL_MAGIC_PE32 = 0x10b;
inline constexpr uint16_t PE_OPTIONAL_MAGIC_PE32_PLUS = 0x20b;
inline constexpr uint16_t PE_FILE_EXECUTABLE_IMAGE = 0x0002;
inline constexpr uint16_t PE_FILE_DLL = 0x2000;
inline constexpr uint16_t PE_SUBSYSTEM_WINDOWS_GUI = 2;
inline constexpr uint16_t PE_SUBSYSTEM_WINDOWS_CUI = 3;
inline constexpr uint16_t PE_DLL_HIGH_ENTROPY_VA = 0x0020;
inline constexpr uint16_t PE_DLL_DYNAMIC_BASE = 0x0040;
inline constexpr uint16_t PE_DLL_NX_COMPAT = 0x0100;
inline constexpr uint32_t PE_RESOURCE_ICON = 3;
inline constexpr uint32_t PE_RESOURCE_GROUP_ICON = 14;
inline constexpr uint32_t PE_RESOURCE_VERSION = 16;
inline constexpr uint32_t PE_RESOURCE_MANIFEST = 24;
// Data directory indexes.
inline constexpr uint32_t PE_DIR_IMPORT = 1;
inline constexpr uint32_t PE_DIR_RESOURCE = 2;
inline constexpr uint32_t PE_DIR_CERTIFICATE = 4;  // a file offset, not an address
inline constexpr uint32_t PE_DIR_BASE_RELOCATION = 5;
inline constexpr uint32_t PE_DIR_DELAY_IMPORT = 13;
inline constexpr uint32_t PE_SECTION_HEADER_SIZE = 40;
// Offsets inside the optional header, the same for PE32 and PE32+.
inline constexpr uint32_t PE_OPT_SIZE_OF_IMAGE = 56;
inline constexpr uint32_t PE_OPT_CHECKSUM = 64;
inline constexpr uint32_t PE_OPT_SUBSYSTEM = 68;
// Initialized data, readable, nothing else.
inline constexpr uint32_t PE_PAYLOAD_CHARACTERISTICS = 0x40000040;
// The section the Launcher looks for in its own image: one name for both sides.
inline constexpr std::string_view PE_PAYLOAD_NAME(PAYLOAD_SECTION_NAME,
                                                  sizeof(PAYLOAD_SECTION_NAME));

struct PeSection {
  std::string name;  // the 8-byte name field up to its first NUL
  uint32_t virtual_address = 0;
  uint32_t virtual_size = 0;
  uint32_t raw_offset = 0;  // PointerToRawData
  uint32_t raw_size = 0;    // SizeOfRawData
  uint32_t characteristics = 0;
  uint32_t header_offset = 0;  // file offset of its section header
};

struct PeDirectory {
  uint32_t rva = 0;
  uint32_t size = 0;
  uint32_t field_offset = 0;  // file offset of the pair
};

// What the packer and the executable's property test need to know about an image.
struct PeImage {
  uint16_t machine = 0;
  uint16_t characteristics = 0;  // of the COFF header: PE_FILE_DLL...
  uint16_t optional_magic = 0;   // PE_OPTIONAL_MAGIC_PE32_PLUS for a 64-bit image
  uint16_t subsystem = 0;
  uint16_t dll_characteristics = 0;
  uint32_t file_alignment = 0;
  uint32_t section_alignment = 0;
  uint32_t size_of_image = 0;
  uint32_t size_of_headers = 0;
  uint32_t entry_point = 0;
  std::vector<PeDirectory> directories;    // as many as the header declares and holds
  std::vector<PeSection> sections;         // in section-table order
  std::vector<std::string> imported_dlls;  // load-time imports, in import-table order
  bool has_delay_imports = false;
  std::vector<uint32_t> resource_type_ids;       // numbered top-level types of the resources
  std::vector<std::string> resource_type_names;  // named top-level types, as UTF-8
  bool has_certificate_table = false;
  bool has_symbol_table = false;          // a COFF symbol table or its pointer
  uint64_t bytes_after_last_section = 0;  // past the end of every section's raw data
  // Layout facts for adding a section.
  uint32_t coff_header_offset = 0;  // file offset of the COFF file header
  uint32_t optional_header_offset = 0;
  uint32_t section_table_offset = 0;
  uint32_t section_header_room = 0;  // free bytes after the section table within the headers
};

// Reads the headers of a PE32 or PE32+ image. Fails, with the reason in *error, when `file` is not
// a PE image or holds a header or table that runs outside the file. Tables it cannot find (no
// imports, no resources) simply leave their fields empty.
bool read_pe_image(std::span<const uint8_t> file, PeImage* out, std::string* error);

// Whether `file` starts like a PE image at all (MZ header and PE signature), damaged or not.
bool looks_like_pe(std::span<const uint8_t> file);

// A data directory by index; zeros when the header has none there.
PeDirectory pe_directory(const PeImage& image, uint32_t index);

// The file offset of `size` bytes at `rva`, when they lie in the headers or in one section's raw
// data.
bool pe_offset_of(const PeImage& image, std::span<const uint8_t> file, uint64_t rva, uint64_t size,
                  uint64_t* offset);

// Where a payload block goes in a stub: after every existing section (or in place of a
// `.payload` section that is the stub's last), in a new last section `.payload`.
struct PayloadPlacement {
  uint64_t keep_size = 0;        // the stub's first bytes that the output repeats
  uint64_t raw_offset = 0;       // the block's offset in the output: keep_size rounded up to a page
  uint32_t virtual_address = 0;  // the section's address, after every other section
  uint32_t section_header_offset = 0;
  uint32_t headers_size = 0;   // the output's first bytes that depend on the block length
  uint16_t section_count = 0;  // NumberOfSections of the output
  uint32_t file_alignment = 0;
  uint32_t section_alignment = 0;
  uint32_t number_of_sections_offset = 0;
  uint32_t size_of_image_offset = 0;
  uint32_t checksum_offset = 0;  // the optional header's CheckSum field

  // The largest block that the image's 32-bit fields can describe.
  uint64_t max_block_size() const;
  // The output's first headers_size bytes for a block of `length` bytes: the stub's, with
  // NumberOfSections, SizeOfImage and the `.payload` section header set, and the checksum zero
  // (it covers the whole file, so it is set once the rest is known). `length` must be in
  // 1..max_block_size().
  std::vector<uint8_t> headers(std::span<const uint8_t> stub, uint64_t length) const;
  // Zero bytes that follow a block of `length` bytes up to the file alignment.
  uint64_t padding_after(uint64_t length) const;
};

// Checks that a payload can be added to `stub` and says where it goes. A stub is refused, with
// a message saying why, when it is not a PE32+ x86-64 image, is a DLL, has a certificate table, a
// COFF symbol table or bytes after its last section, or its headers have no room for one more
// section header.
bool place_payload(std::span<const uint8_t> stub, PayloadPlacement* out, std::string* error);

// The whole output in memory: the stub with `block` as its last section `.payload`, and its
// checksum. Fails like place_payload, and for an empty block or one too large for the image's
// fields.
bool embed_payload(std::span<const uint8_t> stub, std::span<const uint8_t> block,
                   std::vector<uint8_t>* out, std::string* error);

// A Subsystem field's value as pack's --subsystem and info name it: "console", "windows", or the
// number for any other.
std::string pe_subsystem_name(uint16_t subsystem);

// Sets the optional header's Subsystem field of `image`, a PE image that read_pe_image reads, to
// `subsystem`. Only that field changes: the checksum, which covers it, is the writer's to set
// over the whole output afterwards. Fails with read_pe_image's reason.
bool set_pe_subsystem(std::vector<uint8_t>* image, uint16_t subsystem, std::string* error);

// The PE checksum: the one's-complement sum of the file's 16-bit little-endian words, with the
// checksum field counted as zero, folded to 16 bits, plus the file's length. Added up in pieces
// so that a file written as a stream needs no second read; the sum does not depend on the order.
struct PeChecksum {
  uint64_t sum = 0;

  // Adds `bytes` found at file offset `offset`. Each byte of the file is added once (zero bytes
  // may be left out), the checksum field as zeros.
  void add(uint64_t offset, std::span<const uint8_t> bytes);
  uint32_t value(uint64_t file_size) const;
};

// The checksum of a whole file whose checksum field is at `field_offset`.
uint32_t pe_checksum(std::span<const uint8_t> file, uint64_t field_offset);
