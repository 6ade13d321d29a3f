// pe_dump FILE: prints what the packer's PE reader finds in an executable, one "key=value" line
// per fact, for the executable-property test (which runs in the Windows tree and asserts there).
//
//   machine=0x8664  magic=0x20b  subsystem=2  dll_characteristics=0x0160
//   import=KERNEL32.dll (one line per load-time import, in table order)
//   delay_imports=0|1
//   resource_type=3 (numbered top-level resource types) / resource_name=NAME (named ones)
//   section=NAME (in table order)
//   checksum=0x... (the stored PE checksum) and true_checksum=0x... (the file's)
//   icon=WIDTH HEIGHT COLORS PLANES BITS SIZE MD5 (one line per image of the first icon group,
//   in the group's order; the sizes as the group entry stores them, 0 for 256)
//
// Exit status 0, or 1 with the reason on stderr when the file cannot be read or parsed.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pack/icon.h"
#include "pack/pe.h"
#include "shared/md5.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pe_dump FILE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "pe_dump: cannot open %s\n", argv[1]);
    return 1;
  }
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  PeImage image;
  std::string error;
  if (!read_pe_image(file, &image, &error)) {
    std::fprintf(stderr, "pe_dump: %s: %s\n", argv[1], error.c_str());
    return 1;
  }
  std::printf("machine=0x%04x\nmagic=0x%x\nsubsystem=%u\ndll_characteristics=0x%04x\n",
              image.machine, image.optional_magic, image.subsystem, image.dll_characteristics);
  for (const std::string& dll : image.imported_dlls) std::printf("import=%s\n", dll.c_str());
  std::printf("delay_imports=%d\n", image.has_delay_imports ? 1 : 0);
  for (uint32_t type : image.resource_type_ids) std::printf("resource_type=%u\n", type);
  for (const std::string& name : image.resource_type_names)
    std::printf("resource_name=%s\n", name.c_str());
  for (const PeSection& section : image.sections) std::printf("section=%s\n", section.name.c_str());
  const uint64_t checksum_field = image.optional_header_offset + 64;
  std::printf("checksum=0x%08x\ntrue_checksum=0x%08x\n",
              unsigned(file[checksum_field]) | unsigned(file[checksum_field + 1]) << 8 |
                  unsigned(file[checksum_field + 2]) << 16 |
                  unsigned(file[checksum_field + 3]) << 24,
              pe_checksum(file, checksum_field));
  IconGroup icon;
  bool found = false;
  if (!read_icon_group(file, &icon, &found, &error)) {
    std::fprintf(stderr, "pe_dump: %s: %s\n", argv[1], error.c_str());
    return 1;
  }
  for (const IconImage& i : icon.images) {
    std::printf("icon=%u %u %u %u %u %zu %s\n", i.width, i.height, i.color_count, i.planes,
                i.bit_count, i.data.size(), md5_hex(i.data).c_str());
  }
  return 0;
}
