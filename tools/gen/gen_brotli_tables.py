#!/usr/bin/env python3
"""Generates the Brotli decoder's constant tables from the format text.

Usage: gen_brotli_tables.py FORMAT_TEXT OUT.cc

Reads the static dictionary (hex dump in Appendix A), its per-length word
counts (NDBITS), the 121 word transforms (Appendix B) and the three literal
context lookup tables (section 7.1) from the plain-text format document, checks
each against the length and CRC-32 the document states for it, and writes a C++
source that defines the arrays declared in brotli_tables.h.

Nothing is typed in by hand, so a transcription slip cannot go unnoticed: any
parse problem or check-value mismatch aborts with a message and exit status 1,
and no output file is written.
"""

import re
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

ELEMENTARY = {"Identity": 0, "FermentFirst": 1, "FermentAll": 2}
for _k in range(1, 10):
    ELEMENTARY["OmitFirst%d" % _k] = 2 + _k
    ELEMENTARY["OmitLast%d" % _k] = 11 + _k


class GenError(Exception):
    pass


def crc32(data):
    # Bitwise form, exactly as Appendix C defines it; speed does not matter here.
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


def section(lines, start_pattern, end_pattern):
    """Lines strictly between the first line matching start_pattern and the next
    line matching end_pattern."""
    start = None
    for i, line in enumerate(lines):
        if start is None:
            if re.match(start_pattern, line):
                start = i + 1
        elif re.match(end_pattern, line):
            return lines[start:i]
    raise GenError("section %r .. %r not found" % (start_pattern, end_pattern))


def parse_dictionary(lines):
    body = section(lines, r"^Appendix A\. ", r"^\s+The number of words for each length")
    hex_lines = [l.strip() for l in body if re.fullmatch(r"\s+[0-9a-f]{2,}\s*", l)]
    data = bytes.fromhex("".join(hex_lines))
    check("static dictionary", data, DICT_SIZE, DICT_CRC)
    return data


def parse_ndbits(lines):
    body = section(lines, r"^\s+The number of words for each length", r"^Appendix B\. ")
    text = " ".join(body)
    m = re.search(r"NDBITS\s*:=\s*([0-9,\s]+)", text)
    if not m:
        raise GenError("NDBITS array not found")
    values = [int(v) for v in m.group(1).replace(",", " ").split()]
    if len(values) != 25:
        raise GenError("NDBITS has %d values, expected 25" % len(values))
    return values


def unescape_c(text):
    out = bytearray()
    i = 0
    simple = {"n": 10, "t": 9, "r": 13, '"': 34, "'": 39, "\\": 92, "0": 0}
    while i < len(text):
        ch = text[i]
        if ch != "\\":
            out += ch.encode("ascii")
            i += 1
            continue
        esc = text[i + 1 : i + 2]
        if esc == "x":
            m = re.match(r"[0-9a-fA-F]{1,2}", text[i + 2 :])
            if not m:
                raise GenError("bad \\x escape in %r" % text)
            out.append(int(m.group(0), 16))
            i += 2 + len(m.group(0))
        elif esc in simple:
            out.append(simple[esc])
            i += 2
        else:
            raise GenError("unsupported escape in %r" % text)
    return bytes(out)


def parse_transforms(lines):
    body = section(lines, r"^Appendix B\. ", r"^Appendix C\. ")
    c_string = r'"((?:[^"\\]|\\.)*)"'
    row = re.compile(r"^\s+(\d+)\s+" + c_string + r"\s+(\w+)\s+" + c_string + r"\s*$")
    transforms = []
    for line in body:
        m = row.match(line)
        if not m:
            continue
        ident = int(m.group(1))
        if ident != len(transforms):
            raise GenError("transform %d out of order (expected %d)" % (ident, len(transforms)))
        kind = m.group(3)
        if kind not in ELEMENTARY:
            raise GenError("transform %d: unknown elementary transform %r" % (ident, kind))
        transforms.append((unescape_c(m.group(2)), ELEMENTARY[kind], unescape_c(m.group(4))))
    serial = b"".join(p + b"\0" + bytes([k]) + s + b"\0" for p, k, s in transforms)
    if len(transforms) != TRANSFORM_COUNT:
        raise GenError("%d transforms, expected %d" % (len(transforms), TRANSFORM_COUNT))
    check("transform table", serial, TRANSFORM_BYTES, TRANSFORM_CRC)
    for ident, (prefix, _, suffix) in enumerate(transforms):
        if len(prefix) > AFFIX_SLOT or len(suffix) > AFFIX_SLOT:
            raise GenError("transform %d: affix longer than %d bytes" % (ident, AFFIX_SLOT))
    return transforms


def parse_luts(lines):
    body = section(lines, r"^7\.1\. ", r"^7\.2\. ")
    luts = {}
    current = None
    for line in body:
        m = re.match(r"^\s+(Lut[012])\s*:=", line)
        if m:
            current = m.group(1)
            luts[current] = []
            continue
        if current and re.fullmatch(r"[\s0-9,]+", line) and line.strip():
            luts[current] += [int(v) for v in line.replace(",", " ").split()]
        elif current and line.strip() and not re.match(r"^(Alakuijala|Internet-Draft)", line):
            current = None
    result = {}
    for name, crc in LUT_CRCS.items():
        data = bytes(luts.get(name, []))
        check(name, data, 256, crc)
        result[name] = data
    return result


def c_bytes(data, indent="    ", per_line=16):
    rows = []
    for i in range(0, len(data), per_line):
        rows.append(indent + ", ".join("%d" % b for b in data[i : i + per_line]) + ",")
    return "\n".join(rows)


def c_string_literal(data):
    return '"' + "".join("\\%03o" % b for b in data) + '"'


def render(dictionary, ndbits, transforms, luts):
    offsets = [0]
    for length in range(24):
        words = (1 << ndbits[length]) if length >= 4 else 0
        offsets.append(offsets[-1] + length * words)
    total = offsets[24] + 24 * (1 << ndbits[24])
    if total != DICT_SIZE:
        raise GenError("NDBITS describe %d dictionary bytes, expected %d" % (total, DICT_SIZE))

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

    out = []
    out.append("// Generated by tools/gen/gen_brotli_tables.py from the Brotli format text. Do not edit.")
    out.append('#include "bin_reader/brotli_tables.h"')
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
    if len(argv) != 3:
        sys.stderr.write("usage: gen_brotli_tables.py FORMAT_TEXT OUT.cc\n")
        return 2
    try:
        with open(argv[1], encoding="utf-8") as f:
            lines = f.read().splitlines()
        text = render(parse_dictionary(lines), parse_ndbits(lines), parse_transforms(lines),
                      parse_luts(lines))
    except (GenError, OSError, ValueError) as e:
        sys.stderr.write("gen_brotli_tables.py: error: %s\n" % e)
        return 1
    with open(argv[2], "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
