/*
 * Moves icons between PE resources, .ico files and the in-memory IconGroup. Both readers check
 * that the whole entry table is present before they decode an entry, collect the images in a local
 * group and move it to *out as the last step, so a failed call leaves *out as it was. The writer
 * goes the other way and numbers the images afresh from 1, whatever ids they had in the image they
 * came from.
 */
#include "pack/icon.h"

#include <algorithm>
#include <cstring>

#include "pack/le_bytes.h"
#include "pack/pe.h"

namespace {

constexpr uint32_t GROUP_HEADER_SIZE = 6;
constexpr uint32_t GROUP_ENTRY_SIZE = 14;
constexpr uint32_t ICO_ENTRY_SIZE = 16;
constexpr uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr uint32_t BITMAP_INFO_HEADER_SIZE = 40;

// Fills the first 12 of an entry's 14 bytes; the caller adds the id at offset 12. The size comes
// from the data itself, so the two cannot disagree.
void put_group_fields(std::vector<uint8_t>& f, uint64_t at, const IconImage& image) {
  f[at] = image.width;
  f[at + 1] = image.height;
  f[at + 2] = image.color_count;
  f[at + 3] = image.reserved;
  put_u16(f, at + 4, image.planes);
  put_u16(f, at + 6, image.bit_count);
  put_u32(f, at + 8, uint32_t(image.data.size()));
}

// Decodes the eight bytes that group entries and .ico entries lay out alike, so both readers share
// it. The caller fills in data.
IconImage group_fields(std::span<const uint8_t> f, uint64_t at) {
  IconImage image;
  image.width = f[at];
  image.height = f[at + 1];
  image.color_count = f[at + 2];
  image.reserved = f[at + 3];
  image.planes = u16(f, at + 4);
  image.bit_count = u16(f, at + 6);
  return image;
}

}  // namespace

bool read_icon_group(std::span<const uint8_t> file, IconGroup* out, bool* found,
                     std::string* error) {
  *found = false;
  if (!looks_like_pe(file)) return true;  // not a PE image at all: it has no icon to give
  PeImage image;
  if (!read_pe_image(file, &image, error)) return false;
  Resource group;
  bool has_group;
  if (!find_resource(file, image, {.type = PE_RESOURCE_GROUP_ICON}, &group, &has_group, error)) {
    return false;
  }
  if (!has_group) return true;
  const std::vector<uint8_t>& g = group.data;
  // The order matters: the count at offset 4 is read only once the header is known to fit. Two
  // images need 6 + 2 * 14 = 34 bytes.
  if (g.size() < GROUP_HEADER_SIZE || u16(g, 0) != 0 || u16(g, 2) != 1 ||
      g.size() < GROUP_HEADER_SIZE + uint64_t(u16(g, 4)) * GROUP_ENTRY_SIZE) {
    *error = "the first icon group is damaged";
    return false;
  }
  IconGroup result;
  result.language = group.language;
  for (uint32_t i = 0; i < u16(g, 4); ++i) {
    const uint64_t at = GROUP_HEADER_SIZE + uint64_t(i) * GROUP_ENTRY_SIZE;
    const uint16_t id = u16(g, at + 12);
    const ResourceQuery query = {.type = PE_RESOURCE_ICON,
                                 .first_name = false,
                                 .id = id,
                                 .first_language = false,
                                 .language = result.language};
    Resource icon;
    bool has_icon;
    if (!find_resource(file, image, query, &icon, &has_icon, error)) return false;
    if (!has_icon) {
      *error = "the first icon group names icon " + std::to_string(id) + ", which is missing";
      return false;
    }
    IconImage entry = group_fields(g, at);
    entry.data = std::move(icon.data);
    result.images.push_back(std::move(entry));
  }
  // A group with a count of 0 passes the size check and is treated as no icon, whereas parse_ico
  // refuses a count of 0.
  if (result.images.empty()) return true;
  *out = std::move(result);
  *found = true;
  return true;
}

bool parse_ico(std::span<const uint8_t> file, IconGroup* out, std::string* error) {
  if (file.size() < GROUP_HEADER_SIZE || u16(file, 0) != 0 || u16(file, 2) != 1) {
    *error = "not an icon file (no .ico header)";
    return false;
  }
  const uint16_t count = u16(file, 4);
  if (count == 0) {
    *error = "the icon file holds no images";
    return false;
  }
  const uint64_t table_end = GROUP_HEADER_SIZE + uint64_t(count) * ICO_ENTRY_SIZE;
  if (file.size() < table_end) {
    *error = "the icon file's directory of " + std::to_string(count) +
             " images runs past the end of the file";
    return false;
  }
  IconGroup result;
  for (uint16_t i = 0; i < count; ++i) {
    const uint64_t at = GROUP_HEADER_SIZE + uint64_t(i) * ICO_ENTRY_SIZE;
    const uint32_t size = u32(file, at + 8), offset = u32(file, at + 12);
    const std::string which = "image " + std::to_string(i + 1) + " of the icon file";
    // Data may not overlap the directory: with one image table_end is 6 + 16 = 22, so an offset of
    // 21 is refused.
    if (size == 0 || offset < table_end || !has(file, offset, size)) {
      *error = which + " lies outside the file";
      return false;
    }
    const std::span<const uint8_t> data = file.subspan(offset, size);
    // Each size test comes first so that short data is not read past its end.
    const bool png = size >= sizeof PNG_SIGNATURE &&
                     std::memcmp(data.data(), PNG_SIGNATURE, sizeof PNG_SIGNATURE) == 0;
    const bool bitmap = size >= BITMAP_INFO_HEADER_SIZE && u32(data, 0) == BITMAP_INFO_HEADER_SIZE;
    if (!png && !bitmap) {
      *error = which + " is neither a PNG image nor a bitmap";
      return false;
    }
    IconImage image = group_fields(file, at);
    image.data.assign(data.begin(), data.end());
    result.images.push_back(std::move(image));
  }
  *out = std::move(result);
  return true;
}

std::vector<Resource> icon_resources(const IconGroup& icon, uint32_t language) {
  const uint32_t n = uint32_t(icon.images.size());
  std::vector<Resource> out;
  // The product fits 32 bits for the largest icon allowed: 6 + 65535 * 14 = 917496.
  std::vector<uint8_t> group(GROUP_HEADER_SIZE + n * GROUP_ENTRY_SIZE, 0);
  put_u16(group, 2, 1);
  put_u16(group, 4, n);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t at = GROUP_HEADER_SIZE + i * GROUP_ENTRY_SIZE;
    put_group_fields(group, at, icon.images[i]);
    // Has to equal the id of the icon pushed next, because read_icon_group finds the image through
    // it.
    put_u16(group, at + 12, i + 1);
    out.push_back({PE_RESOURCE_ICON, i + 1, language, icon.images[i].data});
  }
  out.push_back({PE_RESOURCE_GROUP_ICON, 1, language, std::move(group)});
  return out;
}
