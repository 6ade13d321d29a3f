#!/usr/bin/env bash
# The packer's speed and output size.
#
# 1. Speed-up: a corpus packed with --jobs 1 and with --jobs = cores (same quality and window,
#    byte-identical outputs checked). Target: speed-up >= 0.7 x min(cores, 8). Each file is one
#    Brotli stream made by one thread, so no run can end before its largest file is compressed:
#    the script also packs that file alone and prints the bound it sets (time with --jobs 1
#    divided by the time of the largest file alone).
# 2. Size: the sum of our streams next to what the `brotli` command-line tool makes of the same
#    files at the same quality and window.
#
# Corpora, PACK_BENCH_CORPUS (default "reference wine-pe"): reference is bench/make_corpus.sh,
# the reference-like application folder, whose largest file is a third of it; wine-pe is 40 of
# Wine's DLLs of 0.5 to 1 MB (about 30 MB in all), where the largest file sets no real bound; or
# give folders of your own. PACK_BENCH_QUALITY and PACK_BENCH_WINDOW default to the packer's own
# defaults, 11 and 22.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VANTOLEX_BUILD_DIR:-$PWD/build}  # the trees that `make bench` builds
pack=$build/host/vantolex-pack
stub=$build/windows/launcher.exe
quality=${PACK_BENCH_QUALITY:-11}
window=${PACK_BENCH_WINDOW:-22}
corpora=${PACK_BENCH_CORPUS:-reference wine-pe}
cores=$(nproc)
work=$build/bench/pack
pe=/usr/lib/x86_64-linux-gnu/wine/x86_64-windows

for f in "$pack" "$stub"; do
  [ -e "$f" ] || { echo "pack.sh: $f is missing (run make bench)" >&2; exit 1; }
done
command -v brotli >/dev/null || { echo "pack.sh: the brotli tool is missing (apt-get install brotli)" >&2; exit 1; }

# pack_time OUT JOBS DIR EXE: seconds for one pack run.
pack_time() {
  local start end
  start=$EPOCHREALTIME
  "$pack" pack --input-dir "$3" --exe "$4" --stub "$stub" --output "$1" --jobs "$2" \
    --quality "$quality" --window "$window" --quiet
  end=$EPOCHREALTIME
  awk -v s="$start" -v e="$end" 'BEGIN {printf "%.2f", e - s}'
}

# bench_corpus KIND: both measurements for one corpus.
bench_corpus() {
  local kind=$1 corpus exe files bytes largest largest_bytes t1 tn tl ours theirs size
  rm -rf "$work"
  mkdir -p "$work"
  case "$kind" in
    reference)
      corpus=$work/corpus
      bash bench/make_corpus.sh "$corpus"
      ;;
    wine-pe)
      # Every other DLL, in size order, from 500 kB up.
      corpus=$work/corpus
      mkdir -p "$corpus"
      find "$pe" -maxdepth 1 -name '*.dll' -size +500k -printf '%s %p\n' | sort -n |
        awk 'NR % 2 == 1 {print $2}' | head -40 | xargs -I{} cp {} "$corpus/"
      cp "$pe/hostname.exe" "$corpus/vantolex.exe"
      ;;
    *)
      corpus=$kind
      ;;
  esac
  [ -d "$corpus" ] || { echo "pack.sh: no corpus folder $corpus" >&2; return 1; }
  exe=vantolex.exe
  [ -e "$corpus/$exe" ] || exe=$(cd "$corpus" && find . -maxdepth 1 -iname '*.exe' | head -1)
  [ -n "$exe" ] || { echo "pack.sh: $corpus has no .exe at its top level" >&2; return 1; }

  files=$(find -L "$corpus" -type f | wc -l)
  bytes=$(find -L "$corpus" -type f -printf '%s\n' | awk '{s += $1} END {print s}')
  largest=$(find -L "$corpus" -type f -printf '%s %p\n' | sort -rn | head -1 | cut -d' ' -f2-)
  largest_bytes=$(stat -L -c %s "$largest")
  echo "corpus $kind: $files files, $bytes bytes; largest $(basename "$largest"), $largest_bytes bytes"
  echo "settings: quality $quality, window $window; $cores cores"

  t1=$(pack_time "$work/jobs1.exe" 1 "$corpus" "$exe")
  tn=$(pack_time "$work/jobsn.exe" "$cores" "$corpus" "$exe")
  cmp -s "$work/jobs1.exe" "$work/jobsn.exe" ||
    { echo "pack.sh: --jobs 1 and --jobs $cores outputs differ" >&2; return 1; }
  mkdir -p "$work/largest"
  ln -s "$(realpath "$largest")" "$work/largest/$(basename "$largest")"
  tl=$(pack_time "$work/largest.exe" 1 "$work/largest" "$(basename "$largest")")

  awk -v t1="$t1" -v tn="$tn" -v tl="$tl" -v cores="$cores" 'BEGIN {
    speedup = t1 / tn; ideal = cores < 8 ? cores : 8; target = 0.7 * ideal; bound = t1 / tl
    printf "pack --jobs 1: %.2f s; --jobs %d: %.2f s; largest file alone: %.2f s\n", t1, cores, tn, tl
    verdict = (speedup >= target) ? "met" : "NOT met"
    printf "speed-up: %.2f (target >= %.2f = 0.7 x %d: %s)\n", speedup, target, ideal, verdict
    reachable = (bound < cores) ? bound : cores
    printf "bound set by the largest file: %.2f; the speed-up is %.0f %% of min(bound, cores)\n",
           bound, 100 * speedup / reachable
  }'

  # Sizes: our streams (the list total) against brotli's, file by file at the same settings.
  ours=$("$pack" list "$work/jobsn.exe" | awk '/^total:/ {print $4}')
  theirs=$(cd "$corpus" && find -L . -type f -print0 |
    xargs -0 -P "$cores" -I{} sh -c 'brotli -c -q "$1" -w "$2" "$3" | wc -c' _ "$quality" "$window" {} |
    awk '{s += $1} END {print s}')
  size=$(stat -c %s "$work/jobsn.exe")
  awk -v ours="$ours" -v theirs="$theirs" -v bytes="$bytes" -v exe="$size" 'BEGIN {
    printf "compressed: ours %d bytes (%.2f %% of the input), brotli tool %d bytes; ours/brotli %.4f\n",
           ours, 100 * ours / bytes, theirs, ours / theirs
    printf "packed Launcher: %d bytes\n", exe
  }'
}

status=0
for kind in $corpora; do
  bench_corpus "$kind" || status=1
  echo
done
exit $status
