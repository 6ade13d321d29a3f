// The payload is read where the loader mapped it: the running image's own ".payload" section.
#include <windows.h>

#include <cstring>

#include "bin_reader/payload/payload.h"

std::span<const uint8_t> payload_block() {
  const auto* base = reinterpret_cast<const uint8_t*>(GetModuleHandleW(nullptr));
  if (base == nullptr) return {};
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return {};
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
  if (nt->Signature != IMAGE_NT_SIGNATURE) return {};
  const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
  for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
    if (std::memcmp(section->Name, PAYLOAD_SECTION_NAME, sizeof(PAYLOAD_SECTION_NAME)) == 0) {
      // VirtualSize is the block's exact length; the loader zero-fills beyond the raw data.
      return {base + section->VirtualAddress, section->Misc.VirtualSize};
    }
  }
  return {};
}
