#!/usr/bin/env bash
# Packing many small files: what each file costs beyond its bytes.
#
# The corpus is 10,000 files of 700 bytes cut from Debian's Unicode data files (7 MB, in 100
# folders) plus a main executable; the baseline, packed in the same run with the same settings,
# is the same 7 MB as one file. Printed per quality (MANY_BENCH_QUALITIES, default "0 5 11"): both
# times, the ratio many/one, and the time per file. Target: the 10,000 files in at most 3 s at
# quality 5 on 15 cores (scaled to the cores here), and the output the same for --jobs 1 and all.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VANTOLEX_BUILD_DIR:-$PWD/build}  # the trees that `make bench` builds
pack=$build/bench/vantolex-pack
[ -x "$pack" ] || pack=$build/host/vantolex-pack
stub=$build/windows/launcher.exe
qualities=${MANY_BENCH_QUALITIES:-0 5 11}
cores=$(nproc)
work=$build/bench/many
pe=/usr/lib/x86_64-linux-gnu/wine/x86_64-windows

for f in "$pack" "$stub" "$pe/fc.exe"; do
  [ -e "$f" ] || { echo "many.sh: $f is missing (run make bench)" >&2; exit 1; }
done

rm -rf "$work"
mkdir -p "$work/many" "$work/one"
python3 - "$work/one/all.txt" "$work/many" /usr/share/unicode/*.txt <<'EOF'
import os, sys
data = b''.join(open(name, 'rb').read() for name in sorted(sys.argv[3:]))[:7000000]
if len(data) < 7000000:
    sys.exit('many.sh: less than 7 MB in /usr/share/unicode (install unicode-data)')
open(sys.argv[1], 'wb').write(data)
for i in range(10000):
    folder = os.path.join(sys.argv[2], 'f%02d' % (i % 100))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, 'p%05d.txt' % i), 'wb') as f:
        f.write(data[700 * i:700 * (i + 1)])
EOF
cp "$pe/fc.exe" "$work/many/vantolex.exe"
cp "$pe/fc.exe" "$work/one/vantolex.exe"

# pack_time OUT DIR QUALITY JOBS: seconds for one pack run.
pack_time() {
  local start end
  start=$EPOCHREALTIME
  "$pack" pack --input-dir "$2" --exe vantolex.exe --stub "$stub" --output "$1" --quality "$3" \
    --jobs "$4" --quiet
  end=$EPOCHREALTIME
  awk -v s="$start" -v e="$end" 'BEGIN {printf "%.2f", e - s}'
}

echo "many small files: 10000 files of 700 bytes and fc.exe; baseline the same bytes as one file; $cores cores"
for q in $qualities; do
  tm=$(pack_time "$work/many.exe" "$work/many" "$q" "$cores")
  to=$(pack_time "$work/one.exe" "$work/one" "$q" "$cores")
  pack_time "$work/many1.exe" "$work/many" "$q" 1 >/dev/null
  cmp -s "$work/many.exe" "$work/many1.exe" ||
    { echo "many.sh: --jobs 1 and --jobs $cores outputs differ" >&2; exit 1; }
  awk -v q="$q" -v tm="$tm" -v to="$to" -v cores="$cores" 'BEGIN {
    line = sprintf("quality %2d: many files %.2f s, one file %.2f s; many/one %.2f; %.0f us per file",
                   q, tm, to, tm / (to > 0 ? to : 0.01), 1e6 * tm / 10001)
    if (q == 5) {
      target = 3 * 15 / cores
      line = line sprintf("; target <= %.1f s: %s", target, tm <= target ? "met" : "NOT met")
    }
    print line
  }'
done
