#!/usr/bin/env bash
# The packer's speed, its load balance and the size that cutting files into pieces costs.
#
# For each corpus, at the same quality and window:
# 1. Speed-up: packed with --jobs 1 and with --jobs = cores (byte-identical outputs checked).
#    Target: >= 8/15 x cores (8 on 15 cores). Skipped for wine-pe, where one job would take half
#    an hour; item 2 shows its balance instead.
# 2. Balance: the wall time with --jobs = cores against the CPU time it spent divided by the
#    cores (GNU time). 1 is a perfect spread. Target on wine-pe: <= 1.15.
# 3. Size cost: the same run at the default --chunk-size against --chunk-size 0 (no file cut),
#    as the payload's sum of streams. Target: <= 1.5 %. The peak resident memory of both runs
#    is printed beside it.
# 4. Size against the `brotli` command-line tool, file by file at the same settings.
# 5. The Windows packer (build/windows/vantolex-pack.exe) under Wine against the Linux packer: the
#    same corpus and settings with --jobs = cores, in the same run, the outputs byte-identical.
#    Target: wall time ratio <= 1.3. Skipped when PACK_BENCH_WINDOWS=no.
#
# Corpora, PACK_BENCH_CORPUS (default "reference wine-pe"): reference is bench/make_corpus.sh, the
# reference-like application folder, whose largest file is a third of it; wine-pe is every file of
# Wine's PE folder (694 files, 638 MiB); dlls is 40 of its DLLs of 0.5 to 1 MB (about 30 MB), where
# no file is cut and none sets a bound; or give folders of your own. PACK_BENCH_QUALITY and
# PACK_BENCH_WINDOW default to the packer's own defaults, 11 and 22. "cores" is what `nproc` gives,
# which a `taskset` narrows.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VANTOLEX_BUILD_DIR:-$PWD/build}  # the trees that `make bench` builds
pack=$build/host/vantolex-pack
stub=$build/windows/launcher.exe
windows_pack=$build/windows/vantolex-pack.exe
with_windows=${PACK_BENCH_WINDOWS:-yes}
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
[ -x /usr/bin/time ] || { echo "pack.sh: GNU time is missing (apt-get install time)" >&2; exit 1; }

# pack_run OUT JOBS DIR EXE [OPTION...]: one pack run; prints "wall cpu peak_kib".
pack_run() {
  local out=$1 jobs=$2 dir=$3 exe=$4
  shift 4
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$pack" pack --input-dir "$dir" --exe "$exe" \
    --stub "$stub" --output "$out" --jobs "$jobs" --quality "$quality" --window "$window" --quiet "$@"
  awk '{printf "%.2f %.2f %d", $1, $2 + $3, $4}' "$work/time"
}

# windows_run OUT JOBS DIR EXE: pack_run for the Windows packer under Wine (the paths as Z:).
windows_run() {
  local out=$1 jobs=$2 dir=$3 exe=$4
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" tools/wine/run "$prefix" "$windows_pack" pack \
    --input-dir "$(winpath "$dir")" --exe "$exe" --stub "$(winpath "$stub")" \
    --output "$(winpath "$out")" --jobs "$jobs" --quality "$quality" --window "$window" --quiet
  awk '{printf "%.2f %.2f %d", $1, $2 + $3, $4}' "$work/time"
}

winpath() { echo "Z:$(realpath -m "$1" | tr / '\\')"; }

# streams OUT: the sum of the payload's streams.
streams() { "$pack" list "$1" | awk '/^total:/ {print $4}'; }

# bench_corpus KIND: every measurement for one corpus.
bench_corpus() {
  local kind=$1 corpus exe files bytes largest largest_bytes serial=yes r1 rn r0 ours whole theirs
  rm -rf "$work"
  mkdir -p "$work"
  case "$kind" in
    reference)
      corpus=$work/corpus
      bash bench/make_corpus.sh "$corpus"
      ;;
    wine-pe)
      corpus=$pe
      serial=no
      ;;
    dlls)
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
  [ -e "$corpus/$exe" ] || exe=$(cd "$corpus" && find . -maxdepth 1 -iname '*.exe' | sort | head -1)
  [ -n "$exe" ] || { echo "pack.sh: $corpus has no .exe at its top level" >&2; return 1; }

  files=$(find -L "$corpus" -type f | wc -l)
  bytes=$(find -L "$corpus" -type f -printf '%s\n' | awk '{s += $1} END {print s}')
  largest=$(find -L "$corpus" -type f -printf '%s %p\n' | sort -rn | head -1 | cut -d' ' -f2-)
  largest_bytes=$(stat -L -c %s "$largest")
  echo "corpus $kind: $files files, $bytes bytes; largest $(basename "$largest"), $largest_bytes bytes"
  echo "settings: quality $quality, window $window, default chunk size; $cores cores"

  rn=$(pack_run "$work/jobsn.exe" "$cores" "$corpus" "$exe")
  r0=$(pack_run "$work/whole.exe" "$cores" "$corpus" "$exe" --chunk-size 0)
  if [ "$serial" = yes ]; then
    r1=$(pack_run "$work/jobs1.exe" 1 "$corpus" "$exe")
    cmp -s "$work/jobs1.exe" "$work/jobsn.exe" ||
      { echo "pack.sh: --jobs 1 and --jobs $cores outputs differ" >&2; return 1; }
  else
    r1="0 0 0"
  fi
  ours=$(streams "$work/jobsn.exe")
  whole=$(streams "$work/whole.exe")

  awk -v r1="$r1" -v rn="$rn" -v r0="$r0" -v cores="$cores" -v kind="$kind" -v ours="$ours" \
    -v whole="$whole" 'BEGIN {
    split(r1, a); split(rn, n); split(r0, z)
    if (a[1] > 0) {
      speedup = a[1] / n[1]; target = 8 * cores / 15
      printf "pack --jobs 1: %.2f s; --jobs %d: %.2f s\n", a[1], cores, n[1]
      printf "speed-up: %.2f (target >= %.2f = 8/15 x %d: %s)\n", speedup, target, cores,
             (speedup >= target ? "met" : "NOT met")
    }
    balance = n[1] / (n[2] / cores)
    printf "--jobs %d: %.2f s wall, %.1f s CPU; wall / (CPU / cores): %.3f", cores, n[1], n[2], balance
    if (kind == "wine-pe") printf " (target <= 1.15: %s)", (balance <= 1.15 ? "met" : "NOT met")
    printf "\n"
    printf "without cuts (--chunk-size 0), --jobs %d: %.2f s wall, %.1f s CPU; wall / (CPU / cores): %.3f\n",
           cores, z[1], z[2], z[1] / (z[2] / cores)
    cost = 100 * (ours / whole - 1)
    printf "size: %d bytes of streams, without cuts %d; cost %+.2f %% (target <= 1.5 %%: %s)\n",
           ours, whole, cost, (cost <= 1.5 ? "met" : "NOT met")
    printf "peak resident memory, --jobs %d: %.0f MiB, without cuts %.0f MiB\n", cores, n[3] / 1024,
           z[3] / 1024
  }'

  # Sizes: our streams without cuts against brotli's, file by file at the same settings.
  theirs=$(cd "$corpus" && find -L . -type f -print0 |
    xargs -0 -P "$cores" -I{} sh -c 'brotli -c -q "$1" -w "$2" "$3" | wc -c' _ "$quality" "$window" {} |
    awk '{s += $1} END {print s}')
  awk -v ours="$whole" -v theirs="$theirs" -v bytes="$bytes" -v exe="$(stat -c %s "$work/jobsn.exe")" 'BEGIN {
    printf "compressed without cuts: ours %d bytes (%.2f %% of the input), brotli tool %d bytes; ours/brotli %.4f\n",
           ours, 100 * ours / bytes, theirs, ours / theirs
    printf "packed Launcher: %d bytes\n", exe
  }'

  if [ "$with_windows" = yes ]; then
    # Linux again right before Windows, so that both meet the machine in the same state.
    local rl rw
    rl=$(pack_run "$work/linux.exe" "$cores" "$corpus" "$exe")
    rw=$(windows_run "$work/windows.exe" "$cores" "$corpus" "$exe")
    cmp -s "$work/linux.exe" "$work/windows.exe" ||
      { echo "pack.sh: the Windows packer's output differs from the Linux packer's" >&2; return 1; }
    awk -v rl="$rl" -v rw="$rw" -v cores="$cores" 'BEGIN {
      split(rl, l); split(rw, w)
      printf "Windows packer under Wine, --jobs %d: %.2f s wall, %.1f s CPU; Linux packer %.2f s, %.1f s CPU\n",
             cores, w[1], w[2], l[1], l[2]
      printf "Windows / Linux wall time: %.3f (target <= 1.3: %s); outputs identical\n", w[1] / l[1],
             (w[1] / l[1] <= 1.3 ? "met" : "NOT met")
    }'
  fi
}

if [ "$with_windows" = yes ]; then
  [ -e "$windows_pack" ] || { echo "pack.sh: $windows_pack is missing (run make bench)" >&2; exit 1; }
  prefix=$build/bench/wine-prefix
  tools/wine/server "$prefix" start
  trap 'tools/wine/server "$prefix" stop' EXIT
fi

status=0
for kind in $corpora; do
  bench_corpus "$kind" || status=1
  echo
done
exit $status
