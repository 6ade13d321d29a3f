#!/usr/bin/env python3
"""Generates the Brotli decoder's constant tables from Debian's libbrotlicommon.

Usage: gen_brotli_tables.py OUT.cc [LIBRARY]

Loads the shared library (default libbrotlicommon.so.1, from the libbrotli1
package) and reads the static dictionary, its per-length word counts, the 121
word transforms and the literal context lookup tables through the functions and
the table it exports. The library's structures are not described by any header
Debian ships, so every table is checked against the length and CRC-32 that the
format publishes for it (and the word counts against the dictionary's size): a
library whose layout differs fails the check instead of producing a decoder that
is subtly wrong. Any mismatch aborts with a message and exit status 1, and no
output file is written.
"""

import ctypes
import sys

DICT_SIZE = 122784
DICT_CRC = 0x5136CB04
TRANSFORM_COUNT = 121
TRANSFORM_BYTES = 648
TRANSFORM_CRC = 0x3D965F81
LUT_CRCS = {"Lut0": 0x8E91EFB7, "Lut1": 0xD01A32F4, "Lut2": 0x0DD7A0D6}
# Fixed-size affix slots keep the decoder's copy of a prefix or suffix a plain
# small memcpy; the longest affix in the table is 8 bytes (" of the ").
AFFIX_SLOT = 8

# Elementary transforms as the format's check-value serialisation numbers them.
IDENTITY, FERMENT_FIRST, FERMENT_ALL = 0, 1, 2
OMIT_FIRST_BASE, OMIT_LAST_BASE = 2, 11  # OmitFirstK = 2 + K, OmitLastK = 11 + K


class GenError(Exception):
    pass


def crc32(data):
    # Bitwise form, exactly as the format defines it; speed does not matter here.
    crc = 0xFFFFFFFF
    for byte in data:
        c = (crc ^ byte) & 0xFF
        for _ in range(8):
            c = (0xEDB88320 ^ (c >> 1)) if c & 1 else (c >> 1)
        crc = c ^ (crc >> 8)
    return crc ^ 0xFFFFFFFF


def check(name, data, length, crc):
    if len(data) != length:
        raise GenError("%s: %d bytes, expected %d" % (name, len(data), length))
    got = crc32(data)
    if got != crc:
        raise GenError("%s: CRC-32 0x%08x, expected 0x%08x" % (name, got, crc))


class Dictionary(ctypes.Structure):
    _fields_ = [
        ("size_bits_by_length", ctypes.c_uint8 * 32),
        ("offsets_by_length", ctypes.c_uint32 * 32),
        ("data_size", ctypes.c_size_t),
        ("data", ctypes.POINTER(ctypes.c_uint8)),
    ]


class Transforms(ctypes.Structure):
    _fields_ = [
        ("prefix_suffix_size", ctypes.c_uint16),
        ("prefix_suffix", ctypes.POINTER(ctypes.c_uint8)),
        ("prefix_suffix_map", ctypes.POINTER(ctypes.c_uint16)),
        ("num_transforms", ctypes.c_uint32),
        # One (prefix id, type, suffix id) triplet per transform.
        ("triplets", ctypes.POINTER(ctypes.c_uint8)),
        ("params", ctypes.c_void_p),
        ("cut_off_transforms", ctypes.c_int16 * 10),
    ]


def load(path):
    try:
        lib = ctypes.CDLL(path)
        get_dictionary = lib.BrotliGetDictionary
        get_transforms = lib.BrotliGetTransforms
    except (OSError, AttributeError) as e:
        raise GenError("%s (install Debian's libbrotli1)" % e)
    get_dictionary.restype = ctypes.POINTER(Dictionary)
    get_transforms.restype = ctypes.POINTER(Transforms)
    return lib, get_dictionary(), get_transforms()


def read_dictionary(ptr):
    if not ptr:
        raise GenError("BrotliGetDictionary returned no dictionary")
    d = ptr.contents
    if d.data_size != DICT_SIZE or not d.data:
        raise GenError("dictionary of %d bytes, expected %d" % (d.data_size, DICT_SIZE))
    data = ctypes.string_at(d.data, DICT_SIZE)
    check("static dictionary", data, DICT_SIZE, DICT_CRC)
    ndbits = [d.size_bits_by_length[n] for n in range(25)]
    if any(ndbits[n] for n in range(4)) or not all(4 <= ndbits[n] <= 24 for n in range(4, 25)):
        raise GenError("implausible word counts per length: %r" % ndbits)
    library_offsets = [d.offsets_by_length[n] for n in range(25)]
    return data, ndbits, library_offsets


def affix(table, size, offsets, ident):
    start = offsets[ident]
    if start >= size or start + 1 + table[start] > size:
        raise GenError("affix %d lies outside the library's affix table" % ident)
    return table[start + 1 : start + 1 + table[start]]


def elementary(kind, ident):
    # The library numbers its types OmitLast1..9 = 1..9, UppercaseFirst = 10,
    # UppercaseAll = 11, OmitFirst1..9 = 12..20; anything else is not one of the
    # format's 121.
    if kind == 0:
        return IDENTITY
    if 1 <= kind <= 9:
        return OMIT_LAST_BASE + kind
    if kind == 10:
        return FERMENT_FIRST
    if kind == 11:
        return FERMENT_ALL
    if 12 <= kind <= 20:
        return OMIT_FIRST_BASE + kind - 11
    raise GenError("transform %d: type %d is not one of the format's" % (ident, kind))


def read_transforms(ptr):
    if not ptr:
        raise GenError("BrotliGetTransforms returned no transforms")
    t = ptr.contents
    if t.num_transforms != TRANSFORM_COUNT:
        raise GenError("%d transforms, expected %d" % (t.num_transforms, TRANSFORM_COUNT))
    size = t.prefix_suffix_size
    table = ctypes.string_at(t.prefix_suffix, size)
    triplets = ctypes.string_at(t.triplets, 3 * TRANSFORM_COUNT)
    offsets = {}
    transforms = []
    for ident in range(TRANSFORM_COUNT):
        prefix_id, kind, suffix_id = triplets[3 * ident : 3 * ident + 3]
        for a in (prefix_id, suffix_id):
            if a not in offsets:
                offsets[a] = t.prefix_suffix_map[a]
        prefix = affix(table, size, offsets, prefix_id)
        suffix = affix(table, size, offsets, suffix_id)
        transforms.append((prefix, elementary(kind, ident), suffix))
    serial = b"".join(p + b"\0" + bytes([k]) + s + b"\0" for p, k, s in transforms)
    check("transform table", serial, TRANSFORM_BYTES, TRANSFORM_CRC)
    for ident, (prefix, _, suffix) in enumerate(transforms):
        if len(prefix) > AFFIX_SLOT or len(suffix) > AFFIX_SLOT:
            raise GenError("transform %d: affix longer than %d bytes" % (ident, AFFIX_SLOT))
    return transforms


def read_luts(lib):
    try:
        table = (ctypes.c_uint8 * 2048).in_dll(lib, "_kBrotliContextLookupTable")
    except ValueError as e:
        raise GenError("context lookup table: %s" % e)
    rows = bytes(table)
    # Rows of 512 bytes per context mode (LSB6, MSB6, UTF8, Signed): the UTF8 row
    # holds Lut0 then Lut1, the Signed row ends with Lut2.
    luts = {"Lut0": rows[1024:1280], "Lut1": rows[1280:1536], "Lut2": rows[1792:2048]}
    for name, crc in LUT_CRCS.items():
        check(name, luts[name], 256, crc)
    return luts, rows


def c_bytes(data, indent="    ", per_line=16):
    rows = []
    for i in range(0, len(data), per_line):
        rows.append(indent + ", ".join("%d" % b for b in data[i : i + per_line]) + ",")
    return "\n".join(rows)


def c_string_literal(data):
    return '"' + "".join("\\%03o" % b for b in data) + '"'


def render(dictionary, ndbits, library_offsets, transforms, luts, library_rows):
    offsets = [0]
    for length in range(24):
        words = (1 << ndbits[length]) if length >= 4 else 0
        offsets.append(offsets[-1] + length * words)
    total = offsets[24] + 24 * (1 << ndbits[24])
    if total != DICT_SIZE:
        raise GenError("word counts describe %d dictionary bytes, expected %d" % (total, DICT_SIZE))
    if offsets[4:] != library_offsets[4:]:
        raise GenError("word offsets %r differ from the library's %r" % (offsets, library_offsets))

    # One 512-byte row per context mode: the context ID of a literal is
    # row[p1] | row[256 + p2], which covers all four modes with one formula.
    modes = []
    modes.append(bytes(p & 0x3F for p in range(256)) + bytes(256))  # LSB6
    modes.append(bytes(p >> 2 for p in range(256)) + bytes(256))  # MSB6
    modes.append(luts["Lut0"] + luts["Lut1"])  # UTF8
    modes.append(bytes(v << 3 for v in luts["Lut2"]) + luts["Lut2"])  # Signed
    for row in modes:
        if max(row[:256]) | max(row[256:]) > 63:
            raise GenError("context ID out of range")
    if b"".join(modes) != library_rows:
        raise GenError("context lookup rows differ from the library's")

    out = []
    out.append("// Generated by tools/gen/gen_brotli_tables.py from Debian's libbrotlicommon. Do not edit.")
    out.append('#include "bin_reader/decoder/brotli_tables.h"')
    out.append("")
    # A string literal keeps the 120 KiB dictionary cheap to compile.
    out.append("alignas(8) const uint8_t kBrotliDictionary[kBrotliDictionarySize + 1] =")
    for i in range(0, len(dictionary), 64):
        out.append("    " + c_string_literal(dictionary[i : i + 64]))
    out.append(";")
    out.append("")
    out.append("const uint32_t kBrotliDictionaryOffsets[25] = {")
    out.append("    " + ", ".join(str(v) for v in offsets) + ",")
    out.append("};")
    out.append("")
    out.append("const uint8_t kBrotliDictionarySizeBits[25] = {")
    out.append("    " + ", ".join(str(v) for v in ndbits) + ",")
    out.append("};")
    out.append("")
    out.append("const BrotliTransform kBrotliTransforms[kBrotliTransformCount] = {")
    for prefix, kind, suffix in transforms:
        pre = ", ".join(str(b) for b in prefix) or "0"
        suf = ", ".join(str(b) for b in suffix) or "0"
        out.append(
            "    {%d, %d, %d, {%s}, {%s}}," % (kind, len(prefix), len(suffix), pre, suf)
        )
    out.append("};")
    out.append("")
    out.append("const uint8_t kBrotliContextLookup[4][512] = {")
    for row in modes:
        out.append("    {")
        out.append(c_bytes(row, indent="        "))
        out.append("    },")
    out.append("};")
    out.append("")
    return "\n".join(out)


def main(argv):
    if len(argv) not in (2, 3):
        sys.stderr.write("usage: gen_brotli_tables.py OUT.cc [LIBRARY]\n")
        return 2
    library = argv[2] if len(argv) == 3 else "libbrotlicommon.so.1"
    try:
        lib, dictionary_ptr, transforms_ptr = load(library)
        dictionary, ndbits, library_offsets = read_dictionary(dictionary_ptr)
        luts, library_rows = read_luts(lib)
        text = render(dictionary, ndbits, library_offsets, read_transforms(transforms_ptr), luts,
                      library_rows)
    except GenError as e:
        sys.stderr.write("gen_brotli_tables.py: error: %s: %s\n" % (library, e))
        return 1
    with open(argv[1], "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
