#!/usr/bin/env bash
# The Launcher's starts under Wine on three payloads, with every processor and with two
# (`taskset -c 0,1`), against limits measured in the same run on the same files:
#
#   reference   bench/make_corpus.sh: 72 files, 82 MB, packed at the default quality
#   PE folder   every file of Wine's PE folder (/usr/lib/x86_64-linux-gnu/wine/x86_64-windows,
#               694 files, 638 MB), fc.exe its main executable, packed with --quality 5
#   small files bench/make_small_files.py: 10,000 text files in 100 folders (132 MB) and fc.exe,
#               packed with --quality 5
#   tiny files  the same with --tiny: 10,000 text files of 1-8 KB in 100 folders (45 MB)
#
#   fixed cost      bench-parent.exe starting the same main exe: two process starts and a wait,
#                   which every start also pays; subtracted from every start
#   hash limit      bench-limits.exe reading every installed file whole and hashing it with
#                   BCrypt's MD5 (or through mapped views, whichever is faster), on one thread, on
#                   8 (when the setting has that many processors; the walk has at most 8 workers)
#                   and on as many as the setting has processors, minus its run on an empty folder
#   copy limit      bench-limits.exe copying the application's files (read whole, written), on
#                   the same numbers of threads, minus its run on an empty folder
#   write floor     bench-limits.exe write: the application's files, read into memory first,
#                   written into an empty folder on 1, 8 and as many threads as the setting has
#                   processors, in the time the program reports itself (no process start, no
#                   reads): the least any first start can take
#   alone           the same Launcher under `taskset -c 0`: one processor, so the walk alone on
#                   its own thread, as before there were workers ("today")
#   decoding limit  (reference only) libbrotlidec decoding the payload's streams natively
#
#   cut / whole     (payload pe-cut) the PE folder's first start packed as above, large files
#                   cut into pieces, against the same folder packed with --chunk-size 0, the two
#                   alternating, with the processors the script was given
#   window / plain  (payload pe-window) the PE folder's first and second starts packed as above
#                   with --progress-window, against the same without it, alternating; Wine runs
#                   on a virtual display (Xvfb) for the whole script, so the window is really
#                   made and drawn
#   console / windows (payload ref-console) the reference corpus's first and second starts, its
#                   Launcher packed with the default subsystem (console, as its fc.exe is) against
#                   the one above (--subsystem windows), alternating
#   now / before    (payloads pe-before, small-before) the PE folder's or the small files' first
#                   and second starts, this Launcher against the one START_BENCH_BEFORE names (a
#                   build from before a change), the same folder packed by the same packer for
#                   each, alternating; the one before as the per-file kind, which every build
#                   reads (give START_BENCH_KIND=per-file to compare like with like)
#   solid / per-file (payloads pe-kinds, small-kinds) the PE folder or the small files packed
#                   as both payload kinds (--quality 5, the solid kind at the packer's default
#                   block size), alternating, with every processor and with two: first, second
#                   and changed-file starts (one file in the middle of the payload altered in
#                   place, so that the solid kind decodes one block up to that file's end), each
#                   kind's extra peak private memory, and the first start against the 8-thread
#                   (or the setting's) write floor
#   update          (payload update) version A, 1,000 small text files in 10 folders plus 100
#                   more (50 among them, 50 in a folder of their own) and fc.exe, then version B
#                   without the 100: B's first start over A's folder (the walk finds every file
#                   up to date, then removes the 100 and the emptied folder, writing the install
#                   list twice) against B's second start and A's second start, all minus the
#                   fixed cost
#
# The payloads whose figures are recorded in docs/benchmarks.md are packed with --subsystem
# windows, as every Launcher was before the subsystem followed the main executable, so that a
# console Launcher's silence does not move their figures.
#   extra peak private memory: the Launcher process's anonymous pages (RssAnon in
#   /proc/PID/status, sampled while it runs) above those of bench-parent.exe; the payload's
#   pages read in place are clean file pages (RssFile), reported apart.
#
# Times are medians over START_BENCH_RUNS rounds (default 5; the two large payloads get
# START_BENCH_RUNS / 2 + 1), the kinds alternating within each round; each setting's "rounds"
# line gives the fastest and slowest round of the Launcher's starts. START_BENCH_STUB names the
# Launcher to measure (default build/windows/launcher.exe), so that another build's can be run
# on the same machine for a before and after. START_BENCH_KIND (solid or per-file) packs every
# other payload as that kind rather than the packer's default. START_BENCH_PAYLOADS picks
# some of "ref pe small tiny pe-cut pe-window ref-console update" (default all eight), or
# pe-before and small-before, which need START_BENCH_BEFORE, or pe-kinds and small-kinds; pe-cut,
# pe-window, ref-console, update, pe-before or small-before alone leaves the settings of one and
# two processors out.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/wine-common.bash
work=$build/bench/start
runs=${START_BENCH_RUNS:-5}
payloads=" ${START_BENCH_PAYLOADS:-ref pe small tiny pe-cut pe-window ref-console update} "
pe_folder=/usr/lib/x86_64-linux-gnu/wine/x86_64-windows

stub=${START_BENCH_STUB:-$windows/launcher.exe}
kind=()
[ -z "${START_BENCH_KIND:-}" ] || kind=(--payload "$START_BENCH_KIND")
require_built "$stub" "$windows/bench-parent.exe" "$windows/bench-limits.exe" "$pack"
before=${START_BENCH_BEFORE:-}
if [[ $payloads == *" pe-before "* || $payloads == *" small-before "* ]]; then
  [ -f "$before" ] || {
    echo "start.sh: pe-before and small-before need START_BENCH_BEFORE, the Launcher to compare with" >&2
    exit 1
  }
fi
[ -d "$pe_folder" ] || { echo "start.sh: $pe_folder is missing (install wine64)" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work/ref" "$work/ref-console" "$work/pe" "$work/pe-whole" "$work/pe-window" "$work/small" \
  "$work/pe-solid" "$work/pe-per-file" "$work/small-solid" "$work/small-per-file" \
  "$work/tiny" "$work/update-a" "$work/update-b" "$work/pe-before" "$work/small-before"

# A virtual display before the server's first program, which gives Wine's desktop its driver.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" </dev/null >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "start.sh: Xvfb named no display (install xvfb)" >&2; exit 1; }
export DISPLAY=:$(head -n 1 "$work/display")
start_wine_server
trap '"$wine_server" "$prefix" stop; kill $xvfb' EXIT
if [[ $payloads == *" ref "* || $payloads == *" ref-console "* ]]; then
  bash bench/make_corpus.sh "$work/ref/app"
  "$pack" pack --input-dir "$work/ref/app" --exe vantolex.exe --stub "$stub" "${kind[@]}" \
    --output "$work/ref/vantolex.exe" --subsystem windows --quiet
fi
if [[ $payloads == *" ref-console "* ]]; then
  "$pack" pack --input-dir "$work/ref/app" --exe vantolex.exe --stub "$stub" "${kind[@]}" \
    --output "$work/ref-console/vantolex.exe" --quiet
fi
# The timing below finds every Launcher's files in local/vantolex: the PE folder's main
# executable, fc.exe, would give it the folder fc.
if [[ $payloads == *" pe "* || $payloads == *" pe-cut "* || $payloads == *" pe-window "* ||
      $payloads == *" pe-before "* ]]; then
  "$pack" pack --input-dir "$pe_folder" --exe fc.exe --stub "$stub" "${kind[@]}" \
    --output "$work/pe/vantolex.exe" --quality 5 --install-folder vantolex --subsystem windows \
    --quiet
fi
if [[ $payloads == *" pe-before "* ]]; then
  "$pack" pack --input-dir "$pe_folder" --exe fc.exe --stub "$before" \
    --output "$work/pe-before/vantolex.exe" --quality 5 --install-folder vantolex --payload per-file \
    --subsystem windows --quiet
fi
if [[ $payloads == *" pe-window "* ]]; then
  "$pack" pack --input-dir "$pe_folder" --exe fc.exe --stub "$stub" "${kind[@]}" \
    --output "$work/pe-window/vantolex.exe" --quality 5 --install-folder vantolex \
    --progress-window --subsystem windows --quiet
fi
if [[ $payloads == *" pe-cut "* ]]; then
  "$pack" pack --input-dir "$pe_folder" --exe fc.exe --stub "$stub" "${kind[@]}" \
    --output "$work/pe-whole/vantolex.exe" --quality 5 --chunk-size 0 --install-folder vantolex \
    --subsystem windows --quiet
fi
if [[ $payloads == *" small "* || $payloads == *" small-before "* ]]; then
  python3 bench/make_small_files.py "$work/small/app"
  "$pack" pack --input-dir "$work/small/app" --exe vantolex.exe --stub "$stub" "${kind[@]}" \
    --output "$work/small/vantolex.exe" --quality 5 --subsystem windows --quiet
fi
if [[ $payloads == *" small-before "* ]]; then
  "$pack" pack --input-dir "$work/small/app" --exe vantolex.exe --stub "$before" \
    --output "$work/small-before/vantolex.exe" --quality 5 --payload per-file --subsystem windows --quiet
fi
if [[ $payloads == *" tiny "* ]]; then
  python3 bench/make_small_files.py "$work/tiny/app" --tiny
  "$pack" pack --input-dir "$work/tiny/app" --exe vantolex.exe --stub "$stub" "${kind[@]}" \
    --output "$work/tiny/vantolex.exe" --quality 5 --subsystem windows --quiet
fi
if [[ $payloads == *" pe-kinds "* ]]; then
  for k in solid per-file; do
    "$pack" pack --input-dir "$pe_folder" --exe fc.exe --stub "$stub" --payload $k \
      --output "$work/pe-$k/vantolex.exe" --quality 5 --install-folder vantolex \
      --subsystem windows --quiet
  done
fi
if [[ $payloads == *" small-kinds "* ]]; then
  [ -d "$work/small/app" ] || python3 bench/make_small_files.py "$work/small/app"
  for k in solid per-file; do
    "$pack" pack --input-dir "$work/small/app" --exe vantolex.exe --stub "$stub" --payload $k \
      --output "$work/small-$k/vantolex.exe" --quality 5 --subsystem windows --quiet
  done
fi
if [[ $payloads == *" update "* ]]; then
  # Version A: 1,000 files and the 100 that B no longer has; B: A without them.
  python3 - "$work" <<'GEN'
import shutil, sys
from pathlib import Path
work = Path(sys.argv[1])
text = Path("/usr/share/wine/wine.inf").read_bytes()
for version, extra in (("a", True), ("b", False)):
    app = work / f"update-{version}" / "app"
    shutil.rmtree(app, ignore_errors=True)
    names = [f"d{i // 100}/f{i % 100:02}.txt" for i in range(1000)]
    if extra:
        names += [f"d{i // 5}/g{i % 5}.txt" for i in range(50)] + [f"gone/f{i:02}.txt" for i in range(50)]
    for n, name in enumerate(names):
        size = 2000 + (n * 7919) % 12000
        at = (n * 104729) % (len(text) - size)
        (app / name).parent.mkdir(parents=True, exist_ok=True)
        (app / name).write_bytes(text[at:at + size])
    shutil.copyfile("/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/fc.exe", app / "vantolex.exe")
GEN
  for version in a b; do
    "$pack" pack --input-dir "$work/update-$version/app" --exe vantolex.exe --stub "$stub" "${kind[@]}" \
      --output "$work/update-$version/vantolex.exe" --quality 5 --subsystem windows --quiet
  done
fi

python3 - "$work" "$windows" "$runs" "$pe_folder" "$payloads" "$stub" <<'EOF'
import ctypes, filecmp, os, shutil, statistics, struct, subprocess, sys, time
from pathlib import Path

work, windows, runs, pe_folder = Path(sys.argv[1]), Path(sys.argv[2]), int(sys.argv[3]), Path(sys.argv[4])
payloads = sys.argv[5].split()
stub = Path(sys.argv[6])
WINE = os.environ["VANTOLEX_BENCH_WINE"].split()
SHELL_FOLDERS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders"
MiB = 1024 * 1024
BUDGET = 64 * MiB
LARGEST = "mshtml.dll"
empty = work / "empty"
limits = windows / "bench-limits.exe"
ALL = len(os.sched_getaffinity(0))
SETTINGS = {"all": (None, ALL), "two": ("0,1", 2)}
# The Launcher's own file in its install folder (and its temporary name), which no app folder has.
INSTALL_LIST = [".vantolex-install-list", ".vantolex-install-list.new"]


def winpath(p):
    return "Z:" + str(Path(p).resolve()).replace("/", "\\")


def set_local_appdata(value):
    subprocess.run([*WINE, "reg", "add", SHELL_FOLDERS, "/v", "Local AppData", "/t",
                    "REG_EXPAND_SZ", "/d", value, "/f"], check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def memory_of(pid):
    """RssAnon and RssFile of a process in KiB, or None once it is gone."""
    try:
        fields = dict(line.split(":", 1) for line in open(f"/proc/{pid}/status"))
        return int(fields["RssAnon"].split()[0]), int(fields["RssFile"].split()[0])
    except (OSError, KeyError, ValueError):
        return None


def timed(program, *args, cpus=None, out=None):
    """Wall time of one Wine start, and the peak RssAnon and RssFile of its process in KiB."""
    command = (["taskset", "-c", cpus] if cpus else []) + WINE + [str(program), *args]
    err_file = work / "stderr"
    # Files, not pipes: a helper process that Wine starts for a console child can hold a pipe
    # open for a second after the child has ended.
    with open(out or os.devnull, "wb") as stdout, open(err_file, "wb") as stderr:
        begin = time.perf_counter()
        proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr)
        anon = file = 0
        while proc.poll() is None:
            m = memory_of(proc.pid)
            if m:
                anon, file = max(anon, m[0]), max(file, m[1])
            time.sleep(0.002)
        elapsed = time.perf_counter() - begin
    if proc.returncode != 0:
        sys.exit(f"start.sh: {program.name} {' '.join(args)} failed ({proc.returncode}): "
                 f"{err_file.read_text(errors='replace')}")
    return elapsed, anon, file


def write_floor(app, folder, threads, cpus):
    """The time bench-limits.exe reports for writing `app`'s files from memory on `threads`
    threads into an empty folder: the least a first start can take."""
    out = folder / "floor.out"
    remove(folder / "floor")
    timed(limits, "--threads", str(threads), "write", winpath(app), winpath(folder / "floor"),
          cpus=cpus, out=out)
    remove(folder / "floor")
    line = next(l for l in out.read_text().splitlines() if l.startswith("write: "))
    return float(line.split()[1])


def thread_counts(threads):
    """The limits' numbers of threads: 1, 8 (the walk's most workers) and the setting's own."""
    return sorted({1, threads} | ({8} if threads >= 8 else set()))


def remove(path):
    shutil.rmtree(path, ignore_errors=True)


def payload_streams(exe, app):
    """The entries' names in payload order, and the payload's Brotli streams, each with the size
    it decodes to and the names whose bytes it holds: one per entry for the per-file kind (the
    size from the entry's file in `app`), one per block for the solid kind (launcher.md, "The
    solid kind")."""
    image = exe.read_bytes()
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    count, optional = struct.unpack_from("<H", image, pe + 6)[0], struct.unpack_from("<H", image, pe + 20)[0]
    for i in range(count):
        h = pe + 24 + optional + 40 * i
        if image[h:h + 8] == b".payload":
            size, _, raw_size, raw = struct.unpack_from("<IIII", image, h + 8)
            block = image[raw:raw + size]
            break
    names, streams = [], []
    if block[:8] == b"vtxsolid":
        block_size, count, blocks, total = struct.unpack_from(">IIIQ", block, 12)
        at = 36 + struct.unpack_from(">I", block, 32)[0]
        spans = []
        for _ in range(count):
            (n,) = struct.unpack_from(">I", block, at)
            names.append(block[at + 4:at + 4 + n].decode())
            size, offset = struct.unpack_from(">QQ", block, at + 4 + n + 32)
            spans.append((offset, offset + size))
            at += 4 + n + 32 + 16
        for b in range(blocks):
            (c,) = struct.unpack_from(">I", block, at)
            low, high = b * block_size, min(total, (b + 1) * block_size)
            held = [name for name, (s, e) in zip(names, spans) if s < high and e > low]
            streams.append((block[at + 4:at + 4 + c], high - low, held))
            at += 4 + c
        return names, streams
    at = 8
    while block[at:at + 8] != b"vantolex":
        (n,) = struct.unpack_from(">I", block, at)
        name = block[at + 4:at + 4 + n].decode()
        at += 4 + n
        (d,) = struct.unpack_from(">I", block, at)
        size = (app / name[2:].replace("\\", "/")).stat().st_size
        names.append(name)
        streams.append((block[at + 4:at + 4 + d], size, [name]))
        at += 4 + d + 32
    return names, streams


brotli = ctypes.CDLL("libbrotlidec.so.1")
brotli.BrotliDecoderDecompress.argtypes = [ctypes.c_size_t, ctypes.c_char_p,
                                           ctypes.POINTER(ctypes.c_size_t), ctypes.c_char_p]


def decode(streams):
    """Seconds that libbrotlidec takes to decode `streams` (payload_streams's), each whole."""
    total = 0.0
    for stream, decoded, held in streams:
        buffer = ctypes.create_string_buffer(max(decoded, 1))
        size = ctypes.c_size_t(len(buffer))
        begin = time.perf_counter()
        ok = brotli.BrotliDecoderDecompress(len(stream), stream, ctypes.byref(size), buffer)
        total += time.perf_counter() - begin
        assert ok == 1 and size.value == decoded, held
    return total


def bench(label, folder, app, exe_name, rounds, reference):
    launcher = folder / "vantolex.exe"
    local = folder / "local"
    install_dir = local / "vantolex"
    local.mkdir(exist_ok=True)
    empty.mkdir(exist_ok=True)
    set_local_appdata(winpath(local))
    names, streams = payload_streams(launcher, app)
    sizes = {n: (app / n[2:].replace("\\", "/")).stat().st_size for n in names}
    largest = max(sizes.values())
    t, mem = {}, {}

    def record(kind, result):
        t.setdefault(kind, []).append(result[0])
        mem.setdefault(kind, []).append(result[1:])

    for turn in range(rounds):
        for setting, (cpus, threads) in SETTINGS.items():
            s = setting + " "
            record(s + "fixed", timed(windows / "bench-parent.exe", winpath(app / exe_name), cpus=cpus))
            remove(install_dir)
            record(s + "first", timed(launcher, cpus=cpus))
            if turn == 0:
                diff = filecmp.dircmp(app, install_dir, ignore=INSTALL_LIST)
                assert not diff.left_only and not diff.right_only and not diff.diff_files, "bad install"
            out = folder / "second.out"
            record(s + "second", timed(launcher, cpus=cpus, out=out))
            skips = sum(l.startswith("skip ") for l in out.read_text().splitlines())
            assert skips == len(names), f"{skips} skip lines for {len(names)} entries"
            if reference:
                with open(install_dir / LARGEST, "r+b") as f:  # one large file altered in place
                    f.seek(sizes[".\\" + LARGEST] // 2)
                    f.write(b"\xa5")
                record(s + "changed", timed(launcher, cpus=cpus))
                assert filecmp.cmp(app / LARGEST, install_dir / LARGEST, shallow=False)
            for n in thread_counts(threads):
                th = ["--threads", str(n)]
                for mode in ("hash", "map-hash"):
                    record(f"{s}{mode}{n}", timed(limits, *th, mode, winpath(install_dir), cpus=cpus))
                    record(f"{s}{mode}{n}-0", timed(limits, *th, mode, winpath(empty), cpus=cpus))
                for key, source in ((f"{s}copy{n}", app), (f"{s}copy{n}-0", empty)):
                    remove(folder / "copy")
                    record(key, timed(limits, *th, "copy", winpath(source), winpath(folder / "copy"),
                                      cpus=cpus))
                remove(folder / "copy")
                t.setdefault(f"{s}floor{n}", []).append(write_floor(app, folder, n, cpus))
        # The walk alone (one processor), as the baseline for "no slower than today".
        record("alone fixed", timed(windows / "bench-parent.exe", winpath(app / exe_name), cpus="0"))
        remove(install_dir)
        record("alone first", timed(launcher, cpus="0"))
        record("alone second", timed(launcher, cpus="0"))
        if reference:
            t.setdefault("decode", []).append(decode(streams))
            t.setdefault("decode1", []).append(
                decode([u for u in streams if ".\\" + LARGEST in u[2]]))

    m = {k: statistics.median(v) for k, v in t.items()}
    print(f"\n== {label}: {len(names)} entries, {sum(sizes.values()):,} bytes decoded, "
          f"{launcher.stat().st_size - stub.stat().st_size:,} bytes of payload, "
          f"largest entry {largest / MiB:.1f} MiB; medians of {rounds} rounds")
    alone_first = m["alone first"] - m["alone fixed"]
    alone_second = m["alone second"] - m["alone fixed"]
    print(f"   the walk alone (taskset -c 0): first start {alone_first:.3f} s, second {alone_second:.3f} s "
          f"(fixed cost {m['alone fixed']:.3f} s)")
    for setting, (cpus, threads) in SETTINGS.items():
        s = setting + " "
        fixed = m[s + "fixed"]
        lim = {}
        for n in thread_counts(threads):
            lim[f"hash{n}"] = min(m[f"{s}hash{n}"] - m[f"{s}hash{n}-0"],
                                  m[f"{s}map-hash{n}"] - m[f"{s}map-hash{n}-0"])
            lim[f"read{n}"] = m[f"{s}hash{n}"] - m[f"{s}hash{n}-0"]
            lim[f"map{n}"] = m[f"{s}map-hash{n}"] - m[f"{s}map-hash{n}-0"]
            lim[f"copy{n}"] = m[f"{s}copy{n}"] - m[f"{s}copy{n}-0"]
            lim[f"floor{n}"] = m[f"{s}floor{n}"]
        first, second = m[s + "first"] - fixed, m[s + "second"] - fixed
        N = threads
        print(f"-- {setting} processors ({threads}): fixed cost {fixed:.3f} s; hash limit, 1 thread "
              f"{lim['hash1']:.3f} s (read {lim['read1']:.3f}, mapped {lim['map1']:.3f}), {N} threads "
              f"{lim[f'hash{N}']:.3f} s (read {lim[f'read{N}']:.3f}, mapped {lim[f'map{N}']:.3f}); "
              f"copy limit, 1 thread {lim['copy1']:.3f} s, {N} threads {lim[f'copy{N}']:.3f} s"
              + (f"; 8 threads: hash {lim['hash8']:.3f} s, copy {lim['copy8']:.3f} s"
                 if "hash8" in lim and N != 8 else ""))
        # The spread of the Launcher's own rounds, so that two runs' medians can be told apart from
        # their noise: each round minus this setting's median fixed cost.
        def spread(kind):
            v = [x - fixed for x in t[s + kind]]
            return f"{min(v):.3f}-{max(v):.3f} s"
        print(f"   rounds: first start {spread('first')}, second start {spread('second')}"
              + (f", changed file {spread('changed')}" if reference else ""))
        # (key, what is measured, its time, the limit, what the limit is); targets by key.
        rows = [
            ("second/hash1", "second start", second, lim["hash1"], "hash limit, 1 thread"),
            ("second/hashN", "second start", second, lim[f"hash{N}"], f"hash limit, {N} threads"),
            ("second/alone", "second start", second, alone_second, "the walk alone"),
            ("first/copy1", "first start", first, lim["copy1"], "copy limit, 1 thread"),
            ("first/copyN", "first start", first, lim[f"copy{N}"], f"copy limit, {N} threads"),
            ("first/alone", "first start", first, alone_first, "the walk alone"),
        ]
        if "hash8" in lim and N != 8:
            rows.append(("second/hash8", "second start", second, lim["hash8"], "hash limit, 8 threads"))
            rows.append(("first/copy8", "first start", first, lim["copy8"], "copy limit, 8 threads"))
        rows.append(("first/floor1", "first start", first, lim["floor1"], "write floor, 1 thread"))
        if "floor8" in lim:
            rows.append(("first/floor8", "first start", first, lim["floor8"], "write floor, 8 threads"))
        if N not in (1, 8):
            rows.append(("first/floorN", "first start", first, lim[f"floor{N}"], f"write floor, {N} threads"))
        if reference:
            rows.append(("first/decode", "first start", first, m["decode"] + lim["copy1"],
                         "decoding + copy limit, 1 thread"))
            rows.append(("changed", "changed file", m[s + "changed"] - fixed, None, ""))
        targets = {}
        eight = "hash8" if "hash8" in lim and N != 8 else "hashN"
        if setting == "all" and label.startswith("PE"):
            targets = {"second/hash1": 0.3, "second/hashN": 1.3, "first/copy1": 0.8, "first/floor8": 1.5}
        elif setting == "two" and label.startswith("PE"):
            targets = {"first/floor1": 1.0}
        elif setting == "all" and label.startswith("small"):
            targets = {"second/hash1": 1.0, "first/alone": 1.0}
        elif setting == "all" and label.startswith("tiny"):
            # The 8-thread hash and copy limits: their own rows, or the setting's when it has 8.
            targets = ({"second/hash8": 1.0, "first/copy8": 1.0} if eight == "hash8" else
                       {"second/hashN": 1.0, "first/copyN": 1.0} if N == 8 else {})
        elif setting == "all":
            targets = {"second/alone": 1.0, "first/alone": 1.0}
        for key, name, spent, limit, what in rows:
            if limit is None:
                print(f"   {name:<13}{spent:>8.3f} s")
                continue
            ratio = spent / limit
            target = targets.get(key)
            mark = "" if target is None else f"  target <= {target}" + ("" if ratio <= target else "   OVER TARGET")
            print(f"   {name:<13}{spent:>8.3f} s / {limit:>7.3f} s {what:<32} = {ratio:5.2f}{mark}")
        base = statistics.median(a for a, f in mem[s + "fixed"])
        allowed = largest / MiB + BUDGET / MiB + 16
        for kind in ("first", "second"):
            anon = (max(a for a, f in mem[s + kind]) - base) / 1024
            file = max(f for a, f in mem[s + kind]) / 1024
            print(f"   extra peak private memory, {kind} start {anon:7.1f} MiB (target <= {allowed:.1f}: "
                  f"largest entry + budget + 16 MiB){'' if anon <= allowed else '   OVER TARGET'}; "
                  f"file pages {file:.1f} MiB")


def alternating_starts(folders, app, exe_name, rounds, second=False):
    """First starts (and with `second` the second start after each) of the Launchers in
    `folders`, taking turns within each round, minus the fixed cost measured just before:
    {(folder, "first" or "second"): [seconds per round]}."""
    t = {}
    for turn in range(rounds):
        for folder in folders:
            local = folder / "local"
            local.mkdir(exist_ok=True)
            set_local_appdata(winpath(local))
            remove(local / "vantolex")
            fixed = timed(windows / "bench-parent.exe", winpath(app / exe_name))[0]
            for kind in ("first", "second") if second else ("first",):
                t.setdefault((folder, kind), []).append(timed(folder / "vantolex.exe")[0] - fixed)
    return t


def cut_against_whole(cut, whole, app, exe_name, rounds):
    """First starts of the same folder packed with and without cut files, alternating."""
    t = alternating_starts((cut, whole), app, exe_name, rounds)
    c, w = statistics.median(t[(cut, "first")]), statistics.median(t[(whole, "first")])
    print(f"\n== PE folder, first start (minus fixed cost), {ALL} processors, medians of {rounds} rounds: "
          f"cut {c:.3f} s, whole (--chunk-size 0) {w:.3f} s; cut / whole {c / w:.2f}  target <= 1.0"
          f"{'' if c <= w else '   OVER TARGET'}")


def starts_against(title, ours, theirs, names, app, exe_name, rounds, targets):
    """First and second starts of one payload in two Launchers, `ours` and `theirs` (called
    `names`), alternating; `targets` holds a kind's target for ours / theirs, and a kind without
    one shows how far each Launcher's rounds spread (fastest-slowest)."""
    t = alternating_starts((ours, theirs), app, exe_name, rounds, second=True)
    print(f"\n== {title} (minus fixed cost), {ALL} processors, medians of {rounds} rounds:")
    for kind in ("first", "second"):
        o, p = statistics.median(t[(ours, kind)]), statistics.median(t[(theirs, kind)])
        spread = {n: f"{min(t[(f, kind)]):.3f}-{max(t[(f, kind)]):.3f} s"
                  for n, f in zip(names, (ours, theirs))}
        target = targets.get(kind)
        mark = (f"  target <= {target}" + ("" if o / p <= target else "   OVER TARGET")
                if target else f"  (rounds: {names[0]} {spread[names[0]]}, {names[1]} {spread[names[1]]})")
        print(f"   {kind} start: {names[0]} {o:.3f} s, {names[1]} {p:.3f} s; "
              f"{names[0]} / {names[1]} {o / p:.2f}{mark}")


def kinds_against(title, solid, per_file, app, exe_name, rounds):
    """First, second and changed-file starts of one folder packed as both kinds, alternating, with
    every processor and with two, against the setting's write floor; each kind's extra peak
    private memory above bench-parent.exe's."""
    names, _ = payload_streams(solid / "vantolex.exe", app)
    changed = names[len(names) // 2]  # a file in the middle of the payload, inside some block
    t, mem = {}, {}
    for turn in range(rounds):
        for setting, (cpus, threads) in SETTINGS.items():
            n = 8 if threads >= 8 else threads
            t.setdefault((setting, "floor"), []).append(write_floor(app, solid, n, cpus))
            for folder in (solid, per_file):
                local = folder / "local"
                local.mkdir(exist_ok=True)
                set_local_appdata(winpath(local))
                install_dir = local / "vantolex"
                remove(install_dir)
                fixed = timed(windows / "bench-parent.exe", winpath(app / exe_name), cpus=cpus)
                mem.setdefault((setting, "fixed"), []).append(fixed[1])
                for kind in ("first", "second", "changed"):
                    if kind == "changed":
                        with open(install_dir / changed[2:].replace("\\", "/"), "r+b") as f:
                            f.seek(f.seek(0, 2) // 2)
                            f.write(b"\xa5")
                    result = timed(folder / "vantolex.exe", cpus=cpus)
                    t.setdefault((setting, folder, kind), []).append(result[0] - fixed[0])
                    mem.setdefault((setting, folder, kind), []).append(result[1])
                if turn == 0:
                    diff = filecmp.dircmp(app, install_dir, ignore=INSTALL_LIST)
                    assert not diff.left_only and not diff.diff_files, "bad install"
    size = {f: (f / "vantolex.exe").stat().st_size - stub.stat().st_size for f in (solid, per_file)}
    print(f"\n== {title} (minus fixed cost), medians of {rounds} rounds; payload: solid "
          f"{size[solid]:,} bytes, per-file {size[per_file]:,} bytes ({size[solid] / size[per_file]:.2f}); "
          f"the changed file {changed}")
    for setting, (cpus, threads) in SETTINGS.items():
        m = {k: statistics.median(v) for k, v in t.items() if k[0] == setting}
        base = statistics.median(mem[(setting, "fixed")])
        floor = m[(setting, "floor")]
        n = 8 if threads >= 8 else threads
        print(f"-- {setting} processors ({threads}): write floor, {n} threads {floor:.3f} s")
        for kind in ("first", "second", "changed"):
            o, p = m[(setting, solid, kind)], m[(setting, per_file, kind)]
            spread = {name: f"{min(t[(setting, f, kind)]):.3f}-{max(t[(setting, f, kind)]):.3f} s"
                      for name, f in (("solid", solid), ("per-file", per_file))}
            peak = {name: (max(mem[(setting, f, kind)]) - base) / 1024
                    for name, f in (("solid", solid), ("per-file", per_file))}
            extra = f"; solid / write floor {o / floor:.2f}" if kind == "first" else ""
            print(f"   {kind} start: solid {o:.3f} s, per-file {p:.3f} s; solid / per-file {o / p:.2f}"
                  f"{extra} (rounds: solid {spread['solid']}, per-file {spread['per-file']}); "
                  f"extra peak private memory: solid {peak['solid']:.1f} MiB, per-file "
                  f"{peak['per-file']:.1f} MiB")


def update_removing(a, b, rounds):
    """B's first start over the folder A's Launcher installed (every file of B up to date, the
    100 that only A has removed), against B's and A's second starts, A and B sharing one
    folder; each minus the fixed cost measured just before in the same round."""
    local = a / "local"
    local.mkdir(exist_ok=True)
    set_local_appdata(winpath(local))
    install_dir = local / "vantolex"
    t = {}
    for turn in range(rounds):
        remove(install_dir)
        fixed = timed(windows / "bench-parent.exe", winpath(b / "app" / "vantolex.exe"))[0]
        timed(a / "vantolex.exe")
        t.setdefault("a second", []).append(timed(a / "vantolex.exe")[0] - fixed)
        out = b / "update.out"
        t.setdefault("update", []).append(timed(b / "vantolex.exe", out=out)[0] - fixed)
        removed = sum(l.startswith("removing ") for l in out.read_text().splitlines())
        assert removed == 100, f"{removed} removing lines for 100 files"
        if turn == 0:
            diff = filecmp.dircmp(b / "app", install_dir, ignore=INSTALL_LIST)
            assert not diff.left_only and not diff.diff_files, "bad update"
            assert not diff.right_only, f"left after the update: {diff.right_only}"
        t.setdefault("b second", []).append(timed(b / "vantolex.exe")[0] - fixed)
    m = {k: statistics.median(v) for k, v in t.items()}
    spread = {k: f"{min(v):.3f}-{max(v):.3f} s" for k, v in t.items()}
    print(f"\n== an update removing 100 files (1,000 kept; minus fixed cost), {ALL} processors, "
          f"medians of {rounds} rounds:")
    print(f"   update (B's first start) {m['update']:.3f} s, B's second start {m['b second']:.3f} s, "
          f"A's second start {m['a second']:.3f} s; update - B's second {m['update'] - m['b second']:.3f} s")
    print(f"   rounds: update {spread['update']}, B's second start {spread['b second']}, "
          f"A's second start {spread['a second']}")


try:
    big = max(1, runs // 2 + 1)
    if "ref" in payloads:
        bench("reference corpus", work / "ref", work / "ref" / "app", "vantolex.exe", runs, True)
    if "pe" in payloads:
        bench("PE folder", work / "pe", pe_folder, "fc.exe", big, False)
    if "pe-cut" in payloads:
        cut_against_whole(work / "pe", work / "pe-whole", pe_folder, "fc.exe", runs)
    if "pe-window" in payloads:
        starts_against("PE folder with the progress window against without", work / "pe-window",
                       work / "pe", ("window", "plain"), pe_folder, "fc.exe", runs,
                       {"first": 1.03})
    if "small" in payloads:
        bench("small files", work / "small", work / "small" / "app", "vantolex.exe", big, False)
    if "tiny" in payloads:
        bench("tiny files", work / "tiny", work / "tiny" / "app", "vantolex.exe", big, False)
    if "ref-console" in payloads:
        starts_against("reference corpus, a console Launcher against a windows one",
                       work / "ref-console", work / "ref", ("console", "windows"),
                       work / "ref" / "app", "vantolex.exe", runs, {"second": 1.03})
    if "pe-before" in payloads:
        starts_against("PE folder, this Launcher against the one before", work / "pe",
                       work / "pe-before", ("now", "before"), pe_folder, "fc.exe", runs, {})
    if "small-before" in payloads:
        starts_against("small files, this Launcher against the one before", work / "small",
                       work / "small-before", ("now", "before"), work / "small" / "app",
                       "vantolex.exe", runs, {})
    if "pe-kinds" in payloads:
        kinds_against("PE folder, the solid kind against the per-file kind", work / "pe-solid",
                      work / "pe-per-file", pe_folder, "fc.exe", runs)
    if "small-kinds" in payloads:
        kinds_against("small files, the solid kind against the per-file kind", work / "small-solid",
                      work / "small-per-file", work / "small" / "app", "vantolex.exe", runs)
    if "update" in payloads:
        update_removing(work / "update-a", work / "update-b", runs)
finally:
    set_local_appdata(r"%USERPROFILE%\AppData\Local")
EOF
