#!/usr/bin/env bash
# Fuzzes the Brotli decoder against libbrotlidec, then the Launcher's settings reader, then the
# solid payload's reader, each for SECONDS (default 60): tools/fuzz.sh [SECONDS]
# Builds the libFuzzer targets with clang-14 under AddressSanitizer and UBSan in FUZZ_DIR (default
# build/fuzz), seeds the decoder's with reference-encoder streams of small inputs, whole and joined
# from pieces as the packer writes large files, and the reader's with records the packer writes,
# and the solid reader's with small blocks as the writer lays them out, and keeps the grown corpora
# there for the next run. A finding is written as FUZZ_DIR/crash-*, FUZZ_DIR/settings-crash-* or
# FUZZ_DIR/solid-crash-* and makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
out=${FUZZ_DIR:-build/fuzz}
text=/usr/share/common-licenses/GPL-3
mkdir -p "$out/corpus" "$out/seeds" "$out/settings-corpus" "$out/settings-seeds" \
  "$out/solid-corpus" "$out/solid-seeds"

python3 tools/gen/gen_brotli_tables.py "$out/brotli_tables.cc"
clang++-14 -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -Ilibs/portable/src tests/brotli/fuzz_brotli.cc libs/portable/src/bin_reader/decoder/brotli_decoder.cc \
  libs/portable/src/shared/byte_buffer-host.cc libs/portable/src/shared/fatal-host.cc \
  libs/portable/src/shared/fatal.cc \
  "$out/brotli_tables.cc" $(pkg-config --cflags --libs libbrotlienc libbrotlidec) \
  -o "$out/fuzz_brotli"

# Seeds: small pieces of text, of a PE file and of patterned data at a spread of settings, whole
# and joined from pieces.
pe=/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/notepad.exe
head -c 3000 "$text" > "$out/seed-text"
head -c 6000 "$pe" | tail -c 3000 > "$out/seed-pe"
python3 -c "import sys; sys.stdout.buffer.write(bytes((i * i) % 7 for i in range(2000)))" \
  > "$out/seed-pattern"
printf 'x' > "$out/seed-one"
for f in text pe pattern one; do
  for q in 0 1 2 4 6 9 11; do
    for w in 10 16 22; do
      brotli -c -q "$q" -w "$w" "$out/seed-$f" > "$out/seeds/$f-q$q-w$w.br"
    done
  done
done
# The same inputs as streams joined from pieces, as the packer writes a file it cuts.
clang++-14 -std=c++20 -O1 -Itools tests/brotli/joined_seeds.cc tools/pack/pieces.cc \
  $(pkg-config --cflags --libs libbrotlienc) -o "$out/joined_seeds"
"$out/joined_seeds" "$out/seeds" "$out/seed-text" "$out/seed-pe" "$out/seed-pattern"

# Streams that declare large outputs are legitimate; the limits leave room for a few of them.
"$out/fuzz_brotli" -max_total_time="$seconds" -max_len=4096 -timeout=30 -rss_limit_mb=4096 \
  -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus" "$out/seeds"

# The settings reader, seeded with the records of a few folders, as the packer writes them: one
# name, two, Unicode, the path-variable flag and the flag that keeps old files.
common="-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all"
clang++-14 $common -Ilibs/portable/src tests/settings/fuzz_settings.cc \
  libs/portable/src/bin_reader/payload/launcher_settings.cc libs/portable/src/shared/entry_name.cc \
  libs/portable/src/shared/text.cc -o "$out/fuzz_settings"
python3 - "$out/settings-seeds" <<'PY'
import sys
from pathlib import Path
for i, (flags, name) in enumerate([(0, "vantolex"), (1, "Example Co\\Tool"), (0, "\u00dcber \u2713"),
                                   (1, "x" * 64 + "\\" + "y" * 64), (32, "Tool")]):
    data = name.encode()
    record = (1).to_bytes(2, "little") + flags.to_bytes(2, "little") + len(data).to_bytes(2, "little")
    Path(sys.argv[1], f"record-{i}").write_bytes(record + data)
PY
"$out/fuzz_settings" -max_total_time="$seconds" -max_len=512 -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$out/settings-" "$out/settings-corpus" "$out/settings-seeds"

# The solid payload's reader, seeded with small blocks laid out as solid_format.h writes them: no
# files, empty files, a file across blocks and one ending on a block boundary. The streams are
# any bytes, since the reader decodes none.
clang++-14 $common -Ilibs/portable/src tests/solid/fuzz_solid.cc \
  libs/portable/src/bin_reader/payload/solid_format.cc \
  libs/portable/src/bin_reader/payload/payload_format.cc libs/portable/src/shared/text.cc \
  -o "$out/fuzz_solid"
python3 - "$out/solid-seeds" <<'PY'
import sys
from pathlib import Path
S = 64 << 10
def u32(v): return v.to_bytes(4, "big")
def u64(v): return v.to_bytes(8, "big")
digest = b"0123456789abcdef0123456789abcdef"
for i, (exe, files) in enumerate([(".\\app.exe", []), ("", [("a", 0), ("b", 0)]),
                                  (".\\app.exe", [(".\\app.exe", 10), (".\\d\\big", 2 * S + 5)]),
                                  ("x", [("a", S - 1), ("\u00e4", 1), ("c", S)])]):
    total = sum(size for _, size in files)
    blocks = -(-total // S)
    out = b"vtxsolid" + u32(1) + u32(S) + u32(len(files)) + u32(blocks) + u64(total)
    out += u32(len(exe.encode())) + exe.encode()
    offset = 0
    for name, size in files:
        out += u32(len(name.encode())) + name.encode() + digest + u64(size) + u64(offset)
        offset += size
    for j in range(blocks):
        stream = b"stream-%d" % j
        out += u32(len(stream)) + stream
    Path(sys.argv[1], f"block-{i}").write_bytes(out + b"vtxsolid")
PY
"$out/fuzz_solid" -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$out/solid-" "$out/solid-corpus" "$out/solid-seeds"
