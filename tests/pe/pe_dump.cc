// pe_dump FILE: prints what the packer's PE reader finds in an executable, one "key=value" line
// per fact, for the executable-property test (which runs in the Windows tree and asserts there).
//
//   machine=0x8664  magic=0x20b  subsystem=2  dll_characteristics=0x0160
//   import=KERNEL32.dll (one line per load-time import, in table order)
//   delay_imports=0|1
//   resource_type=3 (numbered top-level resource types) / resource_name=NAME (named ones)
//   section=NAME (in table order)
//
// Exit status 0, or 1 with the reason on stderr when the file cannot be read or parsed.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pack/pe.h"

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
  return 0;
}
