// icon_dump.exe FILE: what the system itself reads as FILE's application icon, for the icon
// tests. One line "groups=N" (the icon groups ExtractIconExW counts), then for each of a few
// sizes the icon the shell would draw from the first group at that size:
//
//   size=32 width=32 height=32 color=MD5 mask=MD5
//
// where the digests are of the icon's color and mask bitmaps as 32-bit top-down pixels. Two
// files whose first icon groups hold the same images print the same lines. Exit status 0, or 1
// with the failing call on stderr.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <span>
#include <vector>

#include "shared/md5.h"

namespace {

// The pixels of `bitmap` as 32-bit top-down rows, or empty when there is none.
std::vector<uint8_t> pixels(HDC dc, HBITMAP bitmap, LONG* width, LONG* height) {
  BITMAP info{};
  if (bitmap == nullptr || GetObjectW(bitmap, sizeof info, &info) == 0) return {};
  *width = info.bmWidth;
  *height = info.bmHeight;
  BITMAPINFO request{};
  request.bmiHeader.biSize = sizeof request.bmiHeader;
  request.bmiHeader.biWidth = info.bmWidth;
  request.bmiHeader.biHeight = -info.bmHeight;
  request.bmiHeader.biPlanes = 1;
  request.bmiHeader.biBitCount = 32;
  request.bmiHeader.biCompression = BI_RGB;
  std::vector<uint8_t> bits(size_t(info.bmWidth) * size_t(info.bmHeight) * 4);
  if (GetDIBits(dc, bitmap, 0, UINT(info.bmHeight), bits.data(), &request, DIB_RGB_COLORS) == 0) {
    return {};
  }
  return bits;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: icon_dump FILE\n");
    return 2;
  }
  const UINT groups = ExtractIconExW(argv[1], -1, nullptr, nullptr, 0);
  std::printf("groups=%u\n", groups);
  if (groups == 0) return 0;
  HDC dc = GetDC(nullptr);
  if (dc == nullptr) {
    std::fprintf(stderr, "icon_dump: GetDC failed: %lu\n", GetLastError());
    return 1;
  }
  int status = 0;
  for (int size : {16, 32, 48, 256}) {
    HICON icon = nullptr;
    UINT id = 0;
    if (PrivateExtractIconsW(argv[1], 0, size, size, &icon, &id, 1, 0) != 1 || icon == nullptr) {
      std::fprintf(stderr, "icon_dump: PrivateExtractIconsW at %d failed: %lu\n", size,
                   GetLastError());
      status = 1;
      break;
    }
    ICONINFO info{};
    if (!GetIconInfo(icon, &info)) {
      std::fprintf(stderr, "icon_dump: GetIconInfo failed: %lu\n", GetLastError());
      DestroyIcon(icon);
      status = 1;
      break;
    }
    LONG width = 0, height = 0, mask_width = 0, mask_height = 0;
    const std::vector<uint8_t> color = pixels(dc, info.hbmColor, &width, &height);
    const std::vector<uint8_t> mask = pixels(dc, info.hbmMask, &mask_width, &mask_height);
    std::printf("size=%d width=%ld height=%ld color=%s mask=%s\n", size, width, height,
                md5_hex(color).c_str(), md5_hex(mask).c_str());
    if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
    if (info.hbmMask != nullptr) DeleteObject(info.hbmMask);
    DestroyIcon(icon);
  }
  ReleaseDC(nullptr, dc);
  return status;
}
