// A PE image's resource tree: reading one resource out of it, and writing a whole new tree as the
// stub's resource section. Portable: bytes in memory only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pack/pe.h"

// In a resource entry's name: a counted string at this offset, not a number.
inline constexpr uint32_t RESOURCE_NAMED = 0x80000000u;

// One leaf of the tree: type, name and language, and the data.
struct Resource {
  uint32_t type = 0;
  uint32_t id = 0;  // a number, or RESOURCE_NAMED and an offset when read from a named entry
  uint32_t language = 0;
  std::vector<uint8_t> data;

  bool operator==(const Resource&) const = default;
};

// Which entry of a numbered type find_resource takes.
struct ResourceQuery {
  uint32_t type = 0;
  bool first_name = true;  // the type's first entry, numbered or named; else the number `id`
  uint32_t id = 0;
  bool first_language = true;  // the entry's first language; else `language` when it has it
  uint32_t language = 0;
};

// The resource `query` names in `file`, whose headers `image` holds. *found is false, and the call
// succeeds, when the image has no resources or none of that type and name. Fails with the reason
// when the part of the tree on the way is damaged: every offset is checked against the image.
bool find_resource(std::span<const uint8_t> file, const PeImage& image, const ResourceQuery& query,
                   Resource* out, bool* found, std::string* error);

// A resource section at address `rva` holding `resources` (numbered names only): the three-level
// tree as the resource compiler lays it out, entries sorted by number, directories first, then
// the data entries, then the data, each piece on 8 bytes.
std::vector<uint8_t> build_resource_tree(uint32_t rva, std::vector<Resource> resources);

// The stub with `resources` as its whole resource section, sized to fit, and the base relocations
// that follow it moved up behind it. A `.payload` section at the end is dropped. Fails, saying
// why, when the stub's resource section is not the last but for its base relocations, something
// else points into or past it, or the list has a named or repeated entry. An empty list leaves
// an empty tree.
bool replace_resources(std::span<const uint8_t> stub, const std::vector<Resource>& resources,
                       std::vector<uint8_t>* out, std::string* error);
