#!/usr/bin/env python3
"""Draws the Launcher's application icon: gen_icon.py OUT.ico OUT.rc [MANIFEST]

A 32x32 32-bit icon (BMP inside ICO): a rounded blue tile with a white downward arrow into a
tray, for "unpack and start". Drawn from code so the project carries no binary artwork.
"""
import struct
import sys

SIZE = 32


def pixel(x, y):
    # Rounded tile: corners cut by a quarter circle of radius 6.
    r = 6
    cx = min(max(x, r), SIZE - 1 - r)
    cy = min(max(y, r), SIZE - 1 - r)
    if (x - cx) ** 2 + (y - cy) ** 2 > r * r:
        return (0, 0, 0, 0)
    white = (255, 255, 255, 255)
    # Arrow shaft and head.
    if 14 <= x <= 17 and 6 <= y <= 17:
        return white
    if 18 <= y <= 22 and abs(x - 15.5) <= 23 - y:
        return white
    # Tray.
    if 24 <= y <= 25 and 7 <= x <= 24:
        return white
    if 20 <= y <= 25 and (7 <= x <= 8 or 23 <= x <= 24):
        return white
    shade = 180 - y * 2
    return (shade, 90, 30, 255)  # BGRA: a blue tile


def main():
    rows = []
    for y in reversed(range(SIZE)):  # bottom-up rows
        rows.append(b"".join(bytes(pixel(x, y)) for x in range(SIZE)))
    xor = b"".join(rows)
    and_mask = b"\0" * (SIZE * SIZE // 8)  # alpha decides; 32 bits per row, already aligned
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 32, 0, len(xor) + len(and_mask),
                         0, 0, 0, 0)
    image = header + xor + and_mask
    ico = struct.pack("<HHH", 0, 1, 1)
    ico += struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, len(image), 6 + 16)
    with open(sys.argv[1], "wb") as f:
        f.write(ico + image)
    # The resource script names its files by absolute path; windres runs in another folder.
    with open(sys.argv[2], "w") as f:
        f.write('1 ICON "%s"\n' % sys.argv[1].replace("\\", "/"))
        if len(sys.argv) > 3:
            # Resource type 24 (RT_MANIFEST), id 1: the manifest the loader reads for a program.
            f.write('1 24 "%s"\n' % sys.argv[3].replace("\\", "/"))


if __name__ == "__main__":
    main()
