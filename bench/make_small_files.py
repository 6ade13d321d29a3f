#!/usr/bin/env python3
"""bench/make_small_files.py OUT_DIR [--tiny]: 10,000 small text files in 100 folders (2-24 KB,
about 132 MB; with --tiny 1-8 KB, about 45 MB), cut from text files that Debian ships (the Unicode
data files, the common licences, Wine's setup file), plus Wine's fc.exe as the main executable
vantolex.exe. The same bytes on every run."""
import shutil
import sys
from pathlib import Path

SOURCES = sorted(Path("/usr/share/unicode").rglob("*.txt")) + \
    sorted(p for p in Path("/usr/share/common-licenses").iterdir() if p.is_file()) + \
    [Path("/usr/share/wine/wine.inf")]
EXE = Path("/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/fc.exe")

out = Path(sys.argv[1])
tiny = sys.argv[2:] == ["--tiny"]
shutil.rmtree(out, ignore_errors=True)
text = b"".join(p.read_bytes() for p in SOURCES)
if len(text) < 1 << 20:
    sys.exit("make_small_files.py: too little text (install unicode-data and wine64)")
for i in range(10_000):
    if tiny:
        size = 1024 + (i * 7919) % 7169  # 1 KB to 8 KB, 4.6 KB on average
    else:
        size = 2000 + (i * 7919) % 22400  # 2 KB to 24 KB, 13.2 KB on average
    at = (i * 104729) % (len(text) - size)
    path = out / f"d{i // 100:02}" / f"f{i % 100:02}.txt"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(text[at:at + size])
shutil.copyfile(EXE, out / "vantolex.exe")
