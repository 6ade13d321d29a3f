/*
 * Reads one resource out of a PE image in memory and rewrites a stub's whole resource section. A
 * lookup goes from the type directory through a name and a language directory to a data entry, and
 * each range passes pe_offset_of before its bytes are read. Writing sorts the list, lays it out as
 * a new tree where the old one stood, then patches the headers that describe it and what follows
 * it, the checksum last.
 */
#include "pack/resources.h"

#include <algorithm>
#include <cstring>
#include <tuple>

#include "pack/le_bytes.h"

namespace {

constexpr uint32_t SUBDIRECTORY = 0x80000000u;  // in an entry's offset: a directory, not data
constexpr uint32_t DIRECTORY_SIZE = 16;
constexpr uint32_t ENTRY_SIZE = 8;
constexpr uint32_t DATA_ENTRY_SIZE = 16;

// One entry of a resource directory: its name (an id, or NAMED and a string offset) and
// where it leads (SUBDIRECTORY and a directory offset, or a data entry offset).
struct ResourceEntry {
  uint32_t name = 0;
  uint32_t target = 0;
};

constexpr char DAMAGED[] = "the resource directory is damaged: ";

// Directory and data entry offsets count from `root`, the address of the resource directory.
// `image` is a reference, so a Tree must not outlive its PeImage.
struct Tree {
  std::span<const uint8_t> file;
  const PeImage& image;
  uint32_t root;
};

// The entries of the directory at `offset` from the resource root, in stored order.
bool read_directory(const Tree& t, uint32_t offset, std::vector<ResourceEntry>* out,
                    std::string* error) {
  uint64_t at;
  // Added in 64 bits because a damaged offset could wrap in 32: 0xfffff000 + 0x2000 would become
  // 0x1000, which may look valid.
  if (!pe_offset_of(t.image, t.file, uint64_t(t.root) + offset, DIRECTORY_SIZE, &at)) {
    *error = std::string(DAMAGED) + "a directory lies outside the image";
    return false;
  }
  // Named and numbered entries have a 16-bit count each and form one run. The sum is at most
  // 131070, so the byte size below cannot overflow.
  const uint32_t count = uint32_t(u16(t.file, at + 12)) + u16(t.file, at + 14);
  out->clear();
  if (count == 0) return true;
  uint64_t entries;
  if (!pe_offset_of(t.image, t.file, uint64_t(t.root) + offset + DIRECTORY_SIZE,
                    uint64_t(count) * ENTRY_SIZE, &entries)) {
    *error = std::string(DAMAGED) + "a directory's entries lie outside the image";
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    out->push_back(
        {u32(t.file, entries + ENTRY_SIZE * i), u32(t.file, entries + ENTRY_SIZE * i + 4)});
  }
  return true;
}

// The entries of the subdirectory an entry leads to, which must be one.
bool read_subdirectory(const Tree& t, const ResourceEntry& e, std::vector<ResourceEntry>* out,
                       std::string* error) {
  if ((e.target & SUBDIRECTORY) == 0) {
    *error = std::string(DAMAGED) + "data where a directory belongs";
    return false;
  }
  // Without the flag, 0x80000040 is the directory 0x40 bytes after the root. find_resource
  // descends a fixed number of levels, so a directory that points back at itself cannot trap it.
  return read_directory(t, e.target & ~SUBDIRECTORY, out, error);
}

// The bytes of the data entry a language entry leads to.
bool read_data(const Tree& t, const ResourceEntry& e, std::vector<uint8_t>* out,
               std::string* error) {
  uint64_t at;
  if ((e.target & SUBDIRECTORY) != 0 ||
      !pe_offset_of(t.image, t.file, uint64_t(t.root) + e.target, DATA_ENTRY_SIZE, &at)) {
    *error = std::string(DAMAGED) + "a data entry is missing or lies outside the image";
    return false;
  }
  // Unlike the offsets in the directories, this field is an address in the image, so the root is
  // not added.
  const uint32_t rva = u32(t.file, at), size = u32(t.file, at + 4);
  uint64_t data;
  if (!pe_offset_of(t.image, t.file, rva, size, &data)) {
    *error = std::string(DAMAGED) + "resource data lies outside the image";
    return false;
  }
  out->assign(t.file.begin() + int64_t(data), t.file.begin() + int64_t(data + size));
  return true;
}

}  // namespace

// A missing type or name ends the search with success and *found false. *out is written only after
// the data was read, so a failure leaves it as it was.
bool find_resource(std::span<const uint8_t> file, const PeImage& image, const ResourceQuery& query,
                   Resource* out, bool* found, std::string* error) {
  *found = false;
  const PeDirectory resources = pe_directory(image, PE_DIR_RESOURCE);
  if (resources.rva == 0 && resources.size == 0) return true;
  const Tree t{file, image, resources.rva};
  std::vector<ResourceEntry> types, names, languages;
  if (!read_directory(t, 0, &types, error)) return false;
  const auto type = std::find_if(types.begin(), types.end(),
                                 [&](const ResourceEntry& e) { return e.name == query.type; });
  if (type == types.end()) return true;
  if (!read_subdirectory(t, *type, &names, error)) return false;
  const auto name = std::find_if(names.begin(), names.end(), [&](const ResourceEntry& e) {
    return query.first_name || e.name == query.id;
  });
  if (name == names.end()) return true;
  if (!read_subdirectory(t, *name, &languages, error)) return false;
  if (languages.empty()) {
    *error = std::string(DAMAGED) + "a resource has no language entry";
    return false;
  }
  // The first language stands unless the wanted one turns up: with 0x407 and 0x409 stored, asking
  // for 5 gives 0x407.
  ResourceEntry language = languages.front();
  if (!query.first_language) {
    for (const ResourceEntry& e : languages) {
      if (e.name == query.language) language = e;
    }
  }
  Resource r;
  r.type = query.type;
  r.id = name->name;
  r.language = language.name;
  if (!read_data(t, language, &r.data, error)) return false;
  *out = std::move(r);
  *found = true;
  return true;
}

// Works in two passes: the first sets where each directory goes, the second writes entries that
// point there. `rva` enters only the data entries, so the tree is valid at that address alone.
std::vector<uint8_t> build_resource_tree(uint32_t rva, std::vector<Resource> resources) {
  std::sort(resources.begin(), resources.end(), [](const Resource& a, const Resource& b) {
    return std::tie(a.type, a.id, a.language) < std::tie(b.type, b.id, b.language);
  });
  // The distinct types, and the distinct (type, id) names, in sorted order.
  std::vector<size_t> type_starts, name_starts;
  // For sorted (type, id) pairs (3,1) (3,2) (14,1) (16,1) (16,1) (24,1), type_starts becomes 0 2 3
  // 5 and name_starts 0 1 2 3 5.
  for (size_t i = 0; i < resources.size(); ++i) {
    if (i == 0 || resources[i].type != resources[i - 1].type) type_starts.push_back(i);
    if (i == 0 || resources[i].type != resources[i - 1].type ||
        resources[i].id != resources[i - 1].id) {
      name_starts.push_back(i);
    }
  }
  // The end mark lets group i be read as [starts[i], starts[i + 1]) for the last group too. With
  // an empty list both counts are 0 and the result is a 16-byte root.
  type_starts.push_back(resources.size());
  name_starts.push_back(resources.size());
  const size_t types = type_starts.size() - 1, names = name_starts.size() - 1;
  auto names_in = [&](size_t type_index) {
    return size_t(std::count_if(name_starts.begin(), name_starts.end() - 1, [&](size_t n) {
      return n >= type_starts[type_index] && n < type_starts[type_index + 1];
    }));
  };

  // Offsets: the root, one name directory per type, one language directory per name, then the
  // data entries in sorted order.
  std::vector<uint32_t> name_directory(types), language_directory(names);
  // For the six resources above the root takes 16 + 4 * 8 = 48 bytes, the name directories end at
  // 152, the language directories at 280 and the data entries at 376. These are multiples of 8, so
  // the first data needs no padding.
  uint32_t at = DIRECTORY_SIZE + uint32_t(types) * ENTRY_SIZE;
  for (size_t i = 0; i < types; ++i) {
    name_directory[i] = at;
    at += DIRECTORY_SIZE + uint32_t(names_in(i)) * ENTRY_SIZE;
  }
  for (size_t i = 0; i < names; ++i) {
    language_directory[i] = at;
    at += DIRECTORY_SIZE + uint32_t(name_starts[i + 1] - name_starts[i]) * ENTRY_SIZE;
  }
  const uint32_t data_entries = at;
  std::vector<uint8_t> out(data_entries + resources.size() * DATA_ENTRY_SIZE, 0);
  auto entry = [&](uint32_t directory_at, size_t index, uint32_t name, uint32_t target) {
    const uint64_t e = directory_at + DIRECTORY_SIZE + index * ENTRY_SIZE;
    put_u32(out, e, name);
    put_u32(out, e + 4, target);
  };

  put_u16(out, 14, uint32_t(types));
  // Not reset for each type, because name_starts and language_directory run over the names of all
  // types.
  size_t name_index = 0;
  for (size_t t = 0; t < types; ++t) {
    entry(0, t, resources[type_starts[t]].type, SUBDIRECTORY | name_directory[t]);
    const size_t count = names_in(t);
    put_u16(out, name_directory[t] + 14, uint32_t(count));
    for (size_t n = 0; n < count; ++n, ++name_index) {
      const size_t first = name_starts[name_index], last = name_starts[name_index + 1];
      entry(name_directory[t], n, resources[first].id,
            SUBDIRECTORY | language_directory[name_index]);
      put_u16(out, language_directory[name_index] + 14, uint32_t(last - first));
      for (size_t l = first; l < last; ++l) {
        entry(language_directory[name_index], l - first, resources[l].language,
              data_entries + uint32_t(l) * DATA_ENTRY_SIZE);
      }
    }
  }
  for (size_t i = 0; i < resources.size(); ++i) {
    // The recorded size leaves out the padding: 301 bytes of data take 304 here, but the entry
    // says 301.
    const uint32_t data = uint32_t(out.size());
    out.insert(out.end(), resources[i].data.begin(), resources[i].data.end());
    out.resize(align_up(out.size(), 8), 0);
    const uint64_t e = data_entries + i * DATA_ENTRY_SIZE;
    put_u32(out, e, rva + data);
    put_u32(out, e + 4, uint32_t(resources[i].data.size()));
  }
  return out;
}

// The list and the stub's layout are checked before anything is built, and *out is set only on
// success. The resource section keeps its address and file offset, so the sections before it stay
// where they are.
bool replace_resources(std::span<const uint8_t> stub, const std::vector<Resource>& resources,
                       std::vector<uint8_t>* out, std::string* error) {
  for (size_t i = 0; i < resources.size(); ++i) {
    const Resource& r = resources[i];
    if ((r.type & RESOURCE_NAMED) != 0 || (r.id & RESOURCE_NAMED) != 0 ||
        (r.language & RESOURCE_NAMED) != 0) {
      *error = "a resource to write has a named type, name or language";
      return false;
    }
    for (size_t k = 0; k < i; ++k) {
      if (resources[k].type == r.type && resources[k].id == r.id &&
          resources[k].language == r.language) {
        *error = "two resources to write have the same type, name and language";
        return false;
      }
    }
  }
  PeImage l;
  if (!read_pe_image(stub, &l, error)) return false;

  const PeDirectory rsrc_dir = pe_directory(l, PE_DIR_RESOURCE);
  const auto rsrc = std::find_if(l.sections.begin(), l.sections.end(), [&](const PeSection& s) {
    return rsrc_dir.rva != 0 && s.virtual_address == rsrc_dir.rva;
  });
  if (rsrc == l.sections.end()) {
    *error = "has no resource section of its own to put the resources in";
    return false;
  }
  const size_t r = size_t(rsrc - l.sections.begin());
  size_t end = l.sections.size();
  // `end` is one past the last section kept. With .text, .idata, .rsrc, .reloc and a payload, r is
  // 2 and end drops from 5 to 4, which is r + 2: one section to move.
  if (end > r + 1 && l.sections.back().name == PE_PAYLOAD_NAME) --end;  // replaced by the caller
  // What follows the resources must be movable: only the base relocations, which nothing else
  // refers to by address.
  const PeDirectory relocations = pe_directory(l, PE_DIR_BASE_RELOCATION);
  if (end > r + 2) {
    *error = "has " + std::to_string(end - r - 1) +
             " sections after its resources (only the base relocations may follow them)";
    return false;
  }
  if (end == r + 2) {
    const PeSection& s = l.sections[r + 1];
    if (relocations.rva < s.virtual_address ||
        uint64_t(relocations.rva) + relocations.size > uint64_t(s.virtual_address) + s.raw_size) {
      *error = "its section " + s.name + " after the resources does not hold base relocations";
      return false;
    }
  }
  for (uint32_t i = 0; i < l.directories.size(); ++i) {
    const PeDirectory& d = l.directories[i];
    // The first two are rewritten below; the certificate directory holds a file offset, which
    // cannot be compared with an address.
    if (i == PE_DIR_RESOURCE || i == PE_DIR_BASE_RELOCATION || i == PE_DIR_CERTIFICATE) continue;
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
    const PeSection& s = l.sections[i];
    // The file up to the resources is copied as one block, so earlier sections must lie wholly
    // inside it. One without file data is checked by address alone.
    if ((s.raw_size != 0 && uint64_t(s.raw_offset) + s.raw_size > rsrc->raw_offset) ||
        s.virtual_address > rsrc->virtual_address) {
      *error = "its section " + s.name + " lies after its resources";
      return false;
    }
  }

  const std::vector<uint8_t> tree = build_resource_tree(rsrc->virtual_address, resources);
  std::vector<uint8_t> image(stub.begin(), stub.begin() + rsrc->raw_offset);
  // A tree of 960 bytes with a file alignment of 0x200 takes 1024 bytes in the file, while the
  // virtual size stays 960. At 0x3000 with a section alignment of 0x1000, the next section goes to
  // 0x4000.
  const uint64_t rsrc_raw_size = align_up(tree.size(), l.file_alignment);
  image.insert(image.end(), tree.begin(), tree.end());
  image.resize(rsrc->raw_offset + rsrc_raw_size, 0);
  put_u32(image, rsrc->header_offset + 8, uint32_t(tree.size()));
  put_u32(image, rsrc->header_offset + 16, uint32_t(rsrc_raw_size));
  put_u32(image, rsrc_dir.field_offset + 4, uint32_t(tree.size()));
  uint64_t next_address =
      align_up(uint64_t(rsrc->virtual_address) + tree.size(), l.section_alignment);
  if (end == r + 2) {
    const PeSection& s = l.sections[r + 1];
    const uint64_t raw = image.size();
    image.insert(image.end(), stub.begin() + s.raw_offset,
                 stub.begin() + s.raw_offset + s.raw_size);
    put_u32(image, s.header_offset + 12, uint32_t(next_address));
    put_u32(image, s.header_offset + 20, uint32_t(raw));
    // The directory keeps its distance from the start of the section that moved.
    put_u32(image, relocations.field_offset,
            uint32_t(relocations.rva - s.virtual_address + next_address));
    next_address = align_up(next_address + (s.virtual_size != 0 ? s.virtual_size : s.raw_size),
                            l.section_alignment);
  }
  // The 32-bit fields above may already hold cut-off values; returning before *out is set discards
  // them.
  if (next_address > UINT32_MAX || image.size() > UINT32_MAX) {
    *error = "the resources are too large for the image";
    return false;
  }
  // The payload's bytes were not copied, so its header must go too. It is the last in the table,
  // so lowering the count leaves no gap.
  if (end < l.sections.size()) {
    const PeSection& payload = l.sections.back();
    std::fill_n(image.begin() + int64_t(payload.header_offset), PE_SECTION_HEADER_SIZE, uint8_t(0));
    put_u16(image, l.coff_header_offset + 2, uint32_t(end));
  }
  put_u32(image, l.optional_header_offset + PE_OPT_SIZE_OF_IMAGE, uint32_t(next_address));
  // The checksum covers the headers as well, so any write after this one would make it stale.
  const uint64_t checksum_field = l.optional_header_offset + PE_OPT_CHECKSUM;
  put_u32(image, checksum_field, pe_checksum(image, checksum_field));
  *out = std::move(image);
  return true;
}
