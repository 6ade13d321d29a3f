#!/usr/bin/env python3
"""Converts a 24-bit uncompressed BMP (as tests/window's window_probe writes it) into a PNG with
the standard library alone: bmp_png.py IN.bmp OUT.png"""
import struct
import sys
import zlib


def convert(source, target):
    data = open(source, "rb").read()
    if data[:2] != b"BM":
        sys.exit(f"bmp_png: {source} is not a BMP file")
    offset = struct.unpack_from("<I", data, 10)[0]
    width, height = struct.unpack_from("<ii", data, 18)
    bits, compression = struct.unpack_from("<H", data, 28)[0], struct.unpack_from("<I", data, 30)[0]
    if bits != 24 or compression != 0:
        sys.exit(f"bmp_png: {source}: only uncompressed 24-bit images are read")
    stride = (width * 3 + 3) & ~3
    bottom_up = height > 0
    height = abs(height)
    rows = []
    for y in range(height):
        source = height - 1 - y if bottom_up else y
        line = data[offset + source * stride: offset + source * stride + width * 3]
        # BMP stores blue, green, red.
        rows.append(b"\0" + bytes(b for i in range(0, len(line), 3) for b in line[i:i + 3][::-1]))

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))
    png = (b"\x89PNG\r\n\x1a\n" +
           chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
           chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))
    open(target, "wb").write(png)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: bmp_png.py IN.bmp OUT.png")
    convert(sys.argv[1], sys.argv[2])
