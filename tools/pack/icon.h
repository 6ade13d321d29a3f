// The application icon of a packed Launcher: read from the main executable's resources or from an
// .ico file, and written as the Launcher's resource section. Portable: bytes in memory only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// One image of an icon with the fields its group entry describes it by.
struct IconImage {
  uint8_t width = 0;  // 0 means 256
  uint8_t height = 0;
  uint8_t color_count = 0;
  uint8_t reserved = 0;
  uint16_t planes = 0;
  uint16_t bit_count = 0;
  std::vector<uint8_t> data;  // a PNG image or a BITMAPINFOHEADER DIB, as stored

  bool operator==(const IconImage&) const = default;
};

// An icon group: what Explorer shows as one icon, its images in the group's order.
struct IconGroup {
  uint32_t language = 0;  // of the group's resource entry
  std::vector<IconImage> images;
};

// The first icon group of a PE image (PE32 or PE32+), in the resource directory's order and its
// first language, with the icon images it names (in the group's language where there is one,
// else their first). *found is false, and the call succeeds, when the file is not a PE image at
// all or has no icon group. Fails with the reason when its headers or resource tree are damaged.
bool read_icon_group(std::span<const uint8_t> file, IconGroup* out, bool* found,
                     std::string* error);

// The images of an .ico file. Fails with the reason when it is not a well-formed one: a wrong
// header, no images, an entry whose data lies outside the file, or data that is neither a PNG
// image nor a bitmap.
bool parse_ico(std::span<const uint8_t> file, IconGroup* out, std::string* error);

// The stub with `icon` in place of its resources: its resource section rebuilt to hold one icon
// group (id 1, in the stub's own group language) and its images (ids 1 to n), sized to fit, and
// the base relocations that follow it moved up behind it. A `.payload` section at the end is
// dropped. Fails, saying why, when the stub's resource section is not the last but for its base
// relocations, or the icon has no images or more than a group can list.
bool replace_icon(std::span<const uint8_t> stub, const IconGroup& icon, std::vector<uint8_t>* out,
                  std::string* error);
