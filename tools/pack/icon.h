// The application icon of a packed Launcher: read from the main executable's resources or from an
// .ico file, and written as the Launcher's resource section. Portable: bytes in memory only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pack/resources.h"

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

// The resources that show `icon`: its images as icons 1 to n and the group naming them as group
// 1, all in `language`. The icon must have 1 to 65535 images.
std::vector<Resource> icon_resources(const IconGroup& icon, uint32_t language);
