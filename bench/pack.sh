#!/usr/bin/env bash
# The packer's speed, its load balance, the size that cutting files into pieces costs, and the
# size of the solid payload kind against the per-file one.
#
# For each corpus, at the same quality and window, the per-file kind (when PACK_BENCH_KINDS has
# per-file):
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
# The solid kind (when PACK_BENCH_KINDS has solid), with --jobs = cores:
# 6. Size: `pack --payload solid` at each block size of PACK_BENCH_BLOCKS (MiB; default
#    "4 8 16 32", and the packer's default block size, 16, is added when missing) against the
#    per-file kind at the default chunk size (item 1's run with --jobs = cores, or a run of its
#    own when per-file is not asked for). Both sizes are the whole .payload section (names,
#    digests and streams): `list` does not read the solid kind. Target on wine-pe at the default
#    block size: <= 0.72. Each row has the run's wall time, CPU time, balance (as in item 2) and
#    peak resident memory.
# 7. Balance at the default block size, with the cores and the packer's peak resident memory.
#    Target on wine-pe: <= 1.15.
# 8. The default block size packed again with --jobs 1, the outputs byte-identical. Skipped for
#    wine-pe, as item 1 is.
#
# Corpora, PACK_BENCH_CORPUS (default "reference wine-pe"): reference is bench/make_corpus.sh, the
# reference-like application folder, whose largest file is a third of it; wine-pe is every file of
# Wine's PE folder (694 files, 638 MiB); dlls is 40 of its DLLs of 0.5 to 1 MB (about 30 MB), where
# no file is cut and none sets a bound; or give folders of your own. PACK_BENCH_QUALITY and
# PACK_BENCH_WINDOW default to the packer's own defaults, 11 and 22; the solid kind takes the
# quality and picks its own window. PACK_BENCH_KINDS (default "per-file solid") chooses the kinds:
# at quality 11 each pack of wine-pe takes minutes, so `PACK_BENCH_KINDS=solid
# PACK_BENCH_BLOCKS="16 32"` is a short run of the solid kind (three packs of wine-pe). "cores"
# is what `nproc` gives, which a `taskset` narrows.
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
kinds=${PACK_BENCH_KINDS:-per-file solid}
blocks=${PACK_BENCH_BLOCKS:-4 8 16 32}
cores=$(nproc)
work=$build/bench/pack
pe=/usr/lib/x86_64-linux-gnu/wine/x86_64-windows

for f in "$pack" "$stub"; do
  [ -e "$f" ] || { echo "pack.sh: $f is missing (run make bench)" >&2; exit 1; }
done
command -v brotli >/dev/null || { echo "pack.sh: the brotli tool is missing (apt-get install brotli)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "pack.sh: GNU time is missing (apt-get install time)" >&2; exit 1; }
for k in $kinds; do
  case $k in
    per-file | solid) ;;
    *) echo "pack.sh: PACK_BENCH_KINDS: $k is neither per-file nor solid" >&2; exit 1 ;;
  esac
done
wants() { case " $kinds " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }
# The packer's own default, read from its help, so that the two cannot drift apart.
default_block=$("$pack" pack --help | sed -n 's/.*--block-size MiB.*(default \([0-9]*\)).*/\1/p')
[ -n "$default_block" ] || { echo "pack.sh: no default block size in pack --help" >&2; exit 1; }
case " $blocks " in *" $default_block "*) ;; *) blocks="$blocks $default_block" ;; esac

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

# payload_bytes OUT: the .payload section's virtual size, the block the packer wrote without the
# file alignment's padding, for either kind.
payload_bytes() {
  python3 - "$1" <<'EOF'
import struct, sys
image = open(sys.argv[1], "rb").read()
pe = struct.unpack_from("<I", image, 0x3C)[0]
count, optional = struct.unpack_from("<H", image, pe + 6)[0], struct.unpack_from("<H", image, pe + 20)[0]
for i in range(count):
    h = pe + 24 + optional + 40 * i
    if image[h:h + 8] == b".payload":
        print(struct.unpack_from("<I", image, h + 8)[0])
        break
else:
    sys.exit(sys.argv[1] + ": no .payload section")
EOF
}

# bench_corpus KIND: every measurement for one corpus.
bench_corpus() {
  local kind=$1 corpus exe files bytes largest largest_bytes serial=yes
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

  if wants per-file; then bench_per_file || return 1; fi
  if wants solid; then bench_solid || return 1; fi
}

# bench_per_file: items 1-5, on bench_corpus's corpus; leaves the --jobs = cores output in
# $work/jobsn.exe.
bench_per_file() {
  local r1 rn r0 ours whole theirs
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

# bench_solid: items 6-8, on bench_corpus's corpus, against $work/jobsn.exe when bench_per_file
# left it.
bench_solid() {
  local per_file rf b r out size r1 target
  if [ ! -e "$work/jobsn.exe" ]; then
    rf=$(pack_run "$work/jobsn.exe" "$cores" "$corpus" "$exe")
    awk -v rf="$rf" -v cores="$cores" 'BEGIN {
      split(rf, f)
      printf "per-file, --jobs %d: %.2f s wall, %.1f s CPU, peak resident memory %.0f MiB\n", cores,
             f[1], f[2], f[3] / 1024
    }'
  fi
  per_file=$(payload_bytes "$work/jobsn.exe")
  echo "solid kind, --jobs $cores; sizes are the .payload section: per-file $per_file bytes"
  for b in $blocks; do
    out=$work/solid-$b.exe
    r=$(pack_run "$out" "$cores" "$corpus" "$exe" --payload solid --block-size "$b")
    size=$(payload_bytes "$out")
    target=no
    [ "$kind" = wine-pe ] && [ "$b" = "$default_block" ] && target=yes
    awk -v r="$r" -v b="$b" -v size="$size" -v per_file="$per_file" -v cores="$cores" \
      -v target="$target" -v blocks="$(( (bytes + (b << 20) - 1) / (b << 20) ))" 'BEGIN {
      split(r, n)
      ratio = size / per_file
      printf "solid, --block-size %d (blocks: %d): %d bytes, solid / per-file %.4f", b, blocks, size,
             ratio
      if (target == "yes") printf " (target <= 0.72: %s)", (ratio <= 0.72 ? "met" : "NOT met")
      printf "; %.2f s wall, %.1f s CPU, wall / (CPU / cores) %.3f, peak %.0f MiB\n", n[1], n[2],
             n[1] / (n[2] / cores), n[3] / 1024
    }'
    if [ "$b" = "$default_block" ]; then
      target=no
      [ "$kind" = wine-pe ] && target=yes
      awk -v r="$r" -v b="$b" -v cores="$cores" -v target="$target" 'BEGIN {
        split(r, n)
        balance = n[1] / (n[2] / cores)
        printf "solid at the default --block-size %d, --jobs %d on %d cores: %.2f s wall, %.1f s CPU; wall / (CPU / cores): %.3f",
               b, cores, cores, n[1], n[2], balance
        if (target == "yes") printf " (target <= 1.15: %s)", (balance <= 1.15 ? "met" : "NOT met")
        printf "; peak resident memory %.0f MiB\n", n[3] / 1024
      }'
    else
      rm -f "$out"  # a pack of wine-pe is about 100 MB; only the default's is compared below
    fi
  done
  if [ "$serial" = yes ]; then
    r1=$(pack_run "$work/solid-jobs1.exe" 1 "$corpus" "$exe" --payload solid \
      --block-size "$default_block")
    cmp -s "$work/solid-jobs1.exe" "$work/solid-$default_block.exe" ||
      { echo "pack.sh: solid --jobs 1 and --jobs $cores outputs differ" >&2; return 1; }
    awk -v r1="$r1" -v cores="$cores" -v b="$default_block" 'BEGIN {
      split(r1, a)
      printf "solid, --block-size %d, --jobs 1: %.2f s wall; output identical to --jobs %d\n", b,
             a[1], cores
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
