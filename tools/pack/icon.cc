#include "pack/icon.h"

#include <algorithm>
#include <cstring>

#include "pack/le_bytes.h"
#include "pack/pe.h"

namespace {

constexpr uint32_t RT_ICON = 3;
constexpr uint32_t RT_GROUP_ICON = 14;
constexpr uint32_t SUBDIRECTORY = 0x80000000u;  // in an entry's offset: a directory, not data
constexpr uint32_t NAMED = 0x80000000u;         // in an entry's name: a string, not an id
constexpr uint32_t SECTION_HEADER_SIZE = 40;
constexpr uint32_t DIRECTORY_SIZE = 16;
constexpr uint32_t ENTRY_SIZE = 8;
constexpr uint32_t DATA_ENTRY_SIZE = 16;
constexpr uint32_t GROUP_HEADER_SIZE = 6;
constexpr uint32_t GROUP_ENTRY_SIZE = 14;
constexpr uint32_t ICO_ENTRY_SIZE = 16;
// Data directory indexes.
constexpr uint32_t DIR_RESOURCE = 2;
constexpr uint32_t DIR_CERTIFICATE = 4;  // a file offset, not an address
constexpr uint32_t DIR_BASE_RELOCATION = 5;
constexpr uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr uint32_t BITMAP_INFO_HEADER_SIZE = 40;

struct Section {
  uint32_t virtual_address = 0;
  uint32_t virtual_size = 0;
  uint32_t raw_offset = 0;
  uint32_t raw_size = 0;
  uint64_t header_offset = 0;
  std::string name;
};

struct Directory {
  uint32_t rva = 0;
  uint32_t size = 0;
  uint64_t field_offset = 0;  // where the pair is in the file
};

// Just enough of a PE32 or PE32+ image to find its resources and move its last sections.
struct Layout {
  std::span<const uint8_t> file;
  bool pe32_plus = false;
  uint64_t optional_header_offset = 0;
  uint32_t file_alignment = 0;
  uint32_t section_alignment = 0;
  uint32_t size_of_headers = 0;
  uint32_t entry_point = 0;
  uint64_t number_of_sections_offset = 0;
  std::vector<Directory> directories;
  std::vector<Section> sections;

  Directory directory(uint32_t index) const {
    return index < directories.size() ? directories[index] : Directory{};
  }

  // The file offset of `size` bytes at `rva`, when they lie in the headers or one section's raw
  // data.
  bool offset_of(uint64_t rva, uint64_t size, uint64_t* offset) const {
    if (rva < size_of_headers) {
      *offset = rva;
      return rva + size <= size_of_headers && has(file, rva, size);
    }
    for (const Section& s : sections) {
      const uint64_t extent = s.virtual_size != 0 ? s.virtual_size : s.raw_size;
      if (rva >= s.virtual_address && rva - s.virtual_address < extent) {
        const uint64_t delta = rva - s.virtual_address;
        if (delta + size > s.raw_size) return false;
        *offset = s.raw_offset + delta;
        return has(file, *offset, size);
      }
    }
    return false;
  }
};

bool read_layout(std::span<const uint8_t> f, Layout* out, std::string* error) {
  Layout l;
  l.file = f;
  if (!has(f, 0, 64) || f[0] != 'M' || f[1] != 'Z') {
    *error = "not a PE image (no MZ header)";
    return false;
  }
  const uint32_t pe = u32(f, 0x3c);
  if (!has(f, pe, 24) || std::memcmp(&f[pe], "PE\0\0", 4) != 0) {
    *error = "not a PE image (no PE signature)";
    return false;
  }
  const uint64_t coff = uint64_t(pe) + 4;
  l.number_of_sections_offset = coff + 2;
  const uint16_t section_count = u16(f, coff + 2);
  const uint16_t optional_size = u16(f, coff + 16);
  const uint64_t opt = coff + 20;
  l.optional_header_offset = opt;
  if (!has(f, opt, optional_size) || optional_size < 2) {
    *error = "the optional header is truncated";
    return false;
  }
  const uint16_t magic = u16(f, opt);
  if (magic != 0x10b && magic != 0x20b) {
    *error = "not a PE image (optional header magic " + std::to_string(magic) + ")";
    return false;
  }
  l.pe32_plus = magic == 0x20b;
  const uint32_t directories_at = l.pe32_plus ? 112 : 96;
  if (optional_size < directories_at) {
    *error = "the optional header is truncated";
    return false;
  }
  l.entry_point = u32(f, opt + 16);
  l.section_alignment = u32(f, opt + 32);
  l.file_alignment = u32(f, opt + 36);
  l.size_of_headers = u32(f, opt + 60);
  auto power_of_two = [](uint32_t v) { return v != 0 && (v & (v - 1)) == 0; };
  if (!power_of_two(l.file_alignment) || !power_of_two(l.section_alignment)) {
    *error = "invalid file or section alignment";
    return false;
  }
  const uint32_t count =
      std::min<uint32_t>(u32(f, opt + directories_at - 4), (optional_size - directories_at) / 8);
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t at = opt + directories_at + 8 * uint64_t(i);
    l.directories.push_back({u32(f, at), u32(f, at + 4), at});
  }
  const uint64_t table = opt + optional_size;
  if (!has(f, table, uint64_t(section_count) * SECTION_HEADER_SIZE)) {
    *error = "the section table runs past the end of the file";
    return false;
  }
  for (uint16_t i = 0; i < section_count; ++i) {
    const uint64_t at = table + uint64_t(i) * SECTION_HEADER_SIZE;
    Section s;
    const char* name = reinterpret_cast<const char*>(&f[at]);
    s.name.assign(name, strnlen(name, 8));
    s.virtual_size = u32(f, at + 8);
    s.virtual_address = u32(f, at + 12);
    s.raw_size = u32(f, at + 16);
    s.raw_offset = u32(f, at + 20);
    s.header_offset = at;
    if (s.raw_size != 0 && !has(f, s.raw_offset, s.raw_size)) {
      *error = "section " + s.name + "'s data runs past the end of the file";
      return false;
    }
    l.sections.push_back(s);
  }
  *out = std::move(l);
  return true;
}

// One entry of a resource directory: its name (an id, or NAMED and a string offset) and
// where it leads (SUBDIRECTORY and a directory offset, or a data entry offset).
struct ResourceEntry {
  uint32_t name = 0;
  uint32_t target = 0;
};

constexpr char DAMAGED[] = "the resource directory is damaged: ";

// The entries of the directory at `offset` from the resource root, in stored order.
bool read_directory(const Layout& l, uint32_t root, uint32_t offset,
                    std::vector<ResourceEntry>* out, std::string* error) {
  uint64_t at;
  if (!l.offset_of(uint64_t(root) + offset, DIRECTORY_SIZE, &at)) {
    *error = std::string(DAMAGED) + "a directory lies outside the image";
    return false;
  }
  const uint32_t count = uint32_t(u16(l.file, at + 12)) + u16(l.file, at + 14);
  out->clear();
  if (count == 0) return true;
  uint64_t entries;
  if (!l.offset_of(uint64_t(root) + offset + DIRECTORY_SIZE, uint64_t(count) * ENTRY_SIZE,
                   &entries)) {
    *error = std::string(DAMAGED) + "a directory's entries lie outside the image";
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    out->push_back(
        {u32(l.file, entries + ENTRY_SIZE * i), u32(l.file, entries + ENTRY_SIZE * i + 4)});
  }
  return true;
}

// The subdirectory an entry leads to, which must be one.
bool subdirectory(const ResourceEntry& e, uint32_t* offset, std::string* error) {
  if ((e.target & SUBDIRECTORY) == 0) {
    *error = std::string(DAMAGED) + "data where a directory belongs";
    return false;
  }
  *offset = e.target & ~SUBDIRECTORY;
  return true;
}

// The bytes of the data entry a language entry leads to.
bool read_data(const Layout& l, uint32_t root, const ResourceEntry& e, std::vector<uint8_t>* out,
               std::string* error) {
  uint64_t at;
  if ((e.target & SUBDIRECTORY) != 0 ||
      !l.offset_of(uint64_t(root) + e.target, DATA_ENTRY_SIZE, &at)) {
    *error = std::string(DAMAGED) + "a data entry is missing or lies outside the image";
    return false;
  }
  const uint32_t rva = u32(l.file, at), size = u32(l.file, at + 4);
  uint64_t data;
  if (!l.offset_of(rva, size, &data)) {
    *error = std::string(DAMAGED) + "resource data lies outside the image";
    return false;
  }
  out->assign(l.file.begin() + int64_t(data), l.file.begin() + int64_t(data + size));
  return true;
}

// The type directory of numbered type `type`, or false in *found.
bool find_type(const Layout& l, uint32_t root, uint32_t type, uint32_t* offset, bool* found,
               std::string* error) {
  std::vector<ResourceEntry> types;
  if (!read_directory(l, root, 0, &types, error)) return false;
  *found = false;
  for (const ResourceEntry& e : types) {
    if (e.name == type) {
      *found = true;
      return subdirectory(e, offset, error);
    }
  }
  return true;
}

// The language entry of a named resource: `language` when it has one, else its first.
bool pick_language(const Layout& l, uint32_t root, const ResourceEntry& named, uint32_t language,
                   bool any_first, ResourceEntry* out, std::string* error) {
  uint32_t offset;
  std::vector<ResourceEntry> languages;
  if (!subdirectory(named, &offset, error) || !read_directory(l, root, offset, &languages, error)) {
    return false;
  }
  if (languages.empty()) {
    *error = std::string(DAMAGED) + "a resource has no language entry";
    return false;
  }
  *out = languages.front();
  if (!any_first) {
    for (const ResourceEntry& e : languages) {
      if (e.name == language) *out = e;
    }
  }
  return true;
}

void put_group_fields(std::vector<uint8_t>& f, uint64_t at, const IconImage& image) {
  f[at] = image.width;
  f[at + 1] = image.height;
  f[at + 2] = image.color_count;
  f[at + 3] = image.reserved;
  put_u16(f, at + 4, image.planes);
  put_u16(f, at + 6, image.bit_count);
  put_u32(f, at + 8, uint32_t(image.data.size()));
}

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

// The resource section for `icon` at address `rva`: the three-level tree (type, name,
// language) as the resource compiler lays it out, directories first, then the data entries,
// then the data, each piece on 8 bytes.
std::vector<uint8_t> build_resources(uint32_t rva, const IconGroup& icon, uint32_t language) {
  const uint32_t n = uint32_t(icon.images.size());
  const uint32_t root = 0;
  const uint32_t icon_types = root + DIRECTORY_SIZE + 2 * ENTRY_SIZE;
  const uint32_t group_types = icon_types + DIRECTORY_SIZE + n * ENTRY_SIZE;
  const uint32_t icon_languages = group_types + DIRECTORY_SIZE + ENTRY_SIZE;
  const uint32_t language_size = DIRECTORY_SIZE + ENTRY_SIZE;
  const uint32_t group_language = icon_languages + n * language_size;
  const uint32_t data_entries = group_language + language_size;
  uint32_t data = data_entries + (n + 1) * DATA_ENTRY_SIZE;

  std::vector<uint8_t> out(data, 0);
  auto directory = [&](uint32_t at, uint32_t ids) { put_u16(out, at + 14, ids); };
  auto entry = [&](uint32_t directory_at, uint32_t index, uint32_t name, uint32_t target) {
    const uint32_t at = directory_at + DIRECTORY_SIZE + index * ENTRY_SIZE;
    put_u32(out, at, name);
    put_u32(out, at + 4, target);
  };
  auto append = [&](uint32_t entry_index, const std::vector<uint8_t>& bytes) {
    const uint32_t at = uint32_t(out.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
    out.resize(align_up(out.size(), 8), 0);
    const uint32_t e = data_entries + entry_index * DATA_ENTRY_SIZE;
    put_u32(out, e, rva + at);
    put_u32(out, e + 4, uint32_t(bytes.size()));
  };

  directory(root, 2);
  entry(root, 0, RT_ICON, SUBDIRECTORY | icon_types);
  entry(root, 1, RT_GROUP_ICON, SUBDIRECTORY | group_types);
  directory(icon_types, n);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t languages = icon_languages + i * language_size;
    entry(icon_types, i, i + 1, SUBDIRECTORY | languages);
    directory(languages, 1);
    entry(languages, 0, language, data_entries + i * DATA_ENTRY_SIZE);
  }
  directory(group_types, 1);
  entry(group_types, 0, 1, SUBDIRECTORY | group_language);
  directory(group_language, 1);
  entry(group_language, 0, language, data_entries + n * DATA_ENTRY_SIZE);

  std::vector<uint8_t> group(GROUP_HEADER_SIZE + n * GROUP_ENTRY_SIZE, 0);
  put_u16(group, 2, 1);
  put_u16(group, 4, n);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t at = GROUP_HEADER_SIZE + i * GROUP_ENTRY_SIZE;
    put_group_fields(group, at, icon.images[i]);
    put_u16(group, at + 12, i + 1);
  }
  for (uint32_t i = 0; i < n; ++i) append(i, icon.images[i].data);
  append(n, group);
  return out;
}

}  // namespace

bool read_icon_group(std::span<const uint8_t> file, IconGroup* out, bool* found,
                     std::string* error) {
  *found = false;
  const bool pe_signature = has(file, 0, 64) && file[0] == 'M' && file[1] == 'Z' &&
                            has(file, u32(file, 0x3c), 4) &&
                            std::memcmp(&file[u32(file, 0x3c)], "PE\0\0", 4) == 0;
  if (!pe_signature) return true;  // not a PE image at all: it has no icon to give
  Layout l;
  if (!read_layout(file, &l, error)) return false;
  const Directory resources = l.directory(DIR_RESOURCE);
  if (resources.rva == 0 && resources.size == 0) return true;
  const uint32_t root = resources.rva;

  uint32_t groups_at;
  bool has_groups;
  std::vector<ResourceEntry> groups;
  if (!find_type(l, root, RT_GROUP_ICON, &groups_at, &has_groups, error)) return false;
  if (!has_groups) return true;
  if (!read_directory(l, root, groups_at, &groups, error)) return false;
  if (groups.empty()) return true;
  ResourceEntry group_language;
  std::vector<uint8_t> group;
  if (!pick_language(l, root, groups.front(), 0, true, &group_language, error) ||
      !read_data(l, root, group_language, &group, error)) {
    return false;
  }
  if (group.size() < GROUP_HEADER_SIZE || u16(group, 0) != 0 || u16(group, 2) != 1 ||
      group.size() < GROUP_HEADER_SIZE + uint64_t(u16(group, 4)) * GROUP_ENTRY_SIZE) {
    *error = "the first icon group is damaged";
    return false;
  }

  uint32_t icons_at;
  bool has_icons;
  std::vector<ResourceEntry> icons;
  if (!find_type(l, root, RT_ICON, &icons_at, &has_icons, error)) return false;
  if (has_icons && !read_directory(l, root, icons_at, &icons, error)) return false;
  IconGroup result;
  result.language = group_language.name;
  for (uint32_t i = 0; i < u16(group, 4); ++i) {
    const uint64_t at = GROUP_HEADER_SIZE + uint64_t(i) * GROUP_ENTRY_SIZE;
    const uint16_t id = u16(group, at + 12);
    const auto named = std::find_if(icons.begin(), icons.end(),
                                    [&](const ResourceEntry& e) { return e.name == id; });
    if (named == icons.end()) {
      *error = "the first icon group names icon " + std::to_string(id) + ", which is missing";
      return false;
    }
    IconImage image = group_fields(group, at);
    ResourceEntry language;
    if (!pick_language(l, root, *named, result.language, false, &language, error) ||
        !read_data(l, root, language, &image.data, error)) {
      return false;
    }
    result.images.push_back(std::move(image));
  }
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
    if (size == 0 || offset < table_end || !has(file, offset, size)) {
      *error = which + " lies outside the file";
      return false;
    }
    const std::span<const uint8_t> data = file.subspan(offset, size);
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

bool replace_icon(std::span<const uint8_t> stub, const IconGroup& icon, std::vector<uint8_t>* out,
                  std::string* error) {
  if (icon.images.empty() || icon.images.size() > 0xffff) {
    *error = "an icon needs 1 to 65535 images";
    return false;
  }
  Layout l;
  if (!read_layout(stub, &l, error)) return false;
  IconGroup own;
  bool has_own = false;
  if (!read_icon_group(stub, &own, &has_own, error)) return false;

  const Directory resources = l.directory(DIR_RESOURCE);
  const auto rsrc = std::find_if(l.sections.begin(), l.sections.end(), [&](const Section& s) {
    return resources.rva != 0 && s.virtual_address == resources.rva;
  });
  if (rsrc == l.sections.end()) {
    *error = "has no resource section of its own to put the icon in";
    return false;
  }
  const size_t r = size_t(rsrc - l.sections.begin());
  size_t end = l.sections.size();
  if (end > r + 1 && l.sections.back().name == ".payload") --end;  // replaced by the caller
  // What follows the resources must be movable: only the base relocations, which nothing else
  // refers to by address.
  const Directory relocations = l.directory(DIR_BASE_RELOCATION);
  if (end > r + 2) {
    *error = "has " + std::to_string(end - r - 1) +
             " sections after its resources (only the base relocations may follow them)";
    return false;
  }
  if (end == r + 2) {
    const Section& s = l.sections[r + 1];
    if (relocations.rva < s.virtual_address ||
        uint64_t(relocations.rva) + relocations.size > uint64_t(s.virtual_address) + s.raw_size) {
      *error = "its section " + s.name + " after the resources does not hold base relocations";
      return false;
    }
  }
  for (uint32_t i = 0; i < l.directories.size(); ++i) {
    const Directory& d = l.directories[i];
    if (i == DIR_RESOURCE || i == DIR_BASE_RELOCATION || i == DIR_CERTIFICATE) continue;
    if ((d.rva != 0 || d.size != 0) && uint64_t(d.rva) + d.size > rsrc->virtual_address) {
      *error = "data directory " + std::to_string(i) + " points into or past its resources";
      return false;
    }
  }
  if (l.entry_point >= rsrc->virtual_address) {
    *error = "its entry point lies in or after its resources";
    return false;
  }
  for (size_t i = 0; i < r; ++i) {
    const Section& s = l.sections[i];
    if ((s.raw_size != 0 && uint64_t(s.raw_offset) + s.raw_size > rsrc->raw_offset) ||
        s.virtual_address > rsrc->virtual_address) {
      *error = "its section " + s.name + " lies after its resources";
      return false;
    }
  }

  const std::vector<uint8_t> tree =
      build_resources(rsrc->virtual_address, icon, has_own ? own.language : 0);
  std::vector<uint8_t> image(stub.begin(), stub.begin() + rsrc->raw_offset);
  const uint64_t rsrc_raw_size = align_up(tree.size(), l.file_alignment);
  image.insert(image.end(), tree.begin(), tree.end());
  image.resize(rsrc->raw_offset + rsrc_raw_size, 0);
  put_u32(image, rsrc->header_offset + 8, uint32_t(tree.size()));
  put_u32(image, rsrc->header_offset + 16, uint32_t(rsrc_raw_size));
  put_u32(image, resources.field_offset + 4, uint32_t(tree.size()));
  uint64_t next_address =
      align_up(uint64_t(rsrc->virtual_address) + tree.size(), l.section_alignment);
  if (end == r + 2) {
    const Section& s = l.sections[r + 1];
    const uint64_t raw = image.size();
    image.insert(image.end(), stub.begin() + s.raw_offset,
                 stub.begin() + s.raw_offset + s.raw_size);
    put_u32(image, s.header_offset + 12, uint32_t(next_address));
    put_u32(image, s.header_offset + 20, uint32_t(raw));
    put_u32(image, relocations.field_offset,
            uint32_t(relocations.rva - s.virtual_address + next_address));
    next_address = align_up(next_address + (s.virtual_size != 0 ? s.virtual_size : s.raw_size),
                            l.section_alignment);
  }
  if (next_address > UINT32_MAX || image.size() > UINT32_MAX) {
    *error = "the icon is too large for the image";
    return false;
  }
  if (end < l.sections.size()) {
    const Section& payload = l.sections.back();
    std::fill_n(image.begin() + int64_t(payload.header_offset), SECTION_HEADER_SIZE, uint8_t(0));
    put_u16(image, l.number_of_sections_offset, uint32_t(end));
  }
  put_u32(image, l.optional_header_offset + 56, uint32_t(next_address));  // SizeOfImage
  const uint64_t checksum_field = l.optional_header_offset + 64;
  put_u32(image, checksum_field, pe_checksum(image, checksum_field));
  *out = std::move(image);
  return true;
}
