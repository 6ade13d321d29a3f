#!/usr/bin/env bash
# The Launcher's three kinds of start on a reference-like application folder (bench/make_corpus.sh),
# under Wine, against limits measured in the same run on the same files:
#
#   fixed cost      bench-parent.exe starting the same main exe: two process starts and a wait,
#                   which every start of the Launcher also pays; subtracted from every start
#   hashing limit   bench-limits.exe reading every installed file whole and hashing it with
#                   BCrypt's MD5, minus its own run on an empty folder (under the same Wine)
#   writing limit   bench-limits.exe copying the decoded files (read whole, written), minus its
#                   own run on an empty folder
#   decoding limit  libbrotlidec decoding the payload's streams natively, into ready buffers
#
#   first start     into an empty folder     target <= 1.5 x (decoding + writing limits)
#   second start    every file up to date    target <= 1.5 x hashing limit
#   changed file    the largest file altered target <= 1.5 x (hashing limit + decoding and
#                                                   writing that one file)
#   extra peak memory: the Launcher's peak resident set (/usr/bin/time) minus the fixed-cost
#                   program's, target <= the largest decoded file + 8 MiB
#
# Times are medians over START_BENCH_RUNS rounds (default 5), the kinds alternating within each.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/wine-common.bash
work=$build/bench/start
runs=${START_BENCH_RUNS:-5}

require_built "$windows/launcher.exe" "$windows/bench-parent.exe" "$windows/bench-limits.exe" "$pack"

start_wine_server

rm -rf "$work"
mkdir -p "$work"
bash bench/make_corpus.sh "$work/app"
"$pack" pack --input-dir "$work/app" --exe vantolex.exe --stub "$windows/launcher.exe" \
  --output "$work/vantolex.exe" --quiet

python3 - "$work" "$windows" "$runs" <<'EOF'
import ctypes, filecmp, os, shutil, statistics, struct, subprocess, sys, time
from pathlib import Path

work, windows, runs = Path(sys.argv[1]), Path(sys.argv[2]), int(sys.argv[3])
WINE = "/usr/lib/wine/wine64"
SHELL_FOLDERS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders"
launcher, app = work / "vantolex.exe", work / "app"
local = work / "local"
install_dir = local / "vantolex"
empty = work / "empty"
LARGEST = "mshtml.dll"


def winpath(p):
    return "Z:" + str(Path(p).resolve()).replace("/", "\\")


def set_local_appdata(value):
    subprocess.run([WINE, "reg", "add", SHELL_FOLDERS, "/v", "Local AppData", "/t",
                    "REG_EXPAND_SZ", "/d", value, "/f"], check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def timed(program, *args, out=None):
    """Wall time of one Wine start, and the peak resident set of its process in KiB."""
    rss_file, err_file = work / "rss", work / "stderr"
    command = ["/usr/bin/time", "-f", "%M", "-o", str(rss_file), WINE, str(program), *args]
    # Files, not pipes: a helper process that Wine starts for a console child can hold a pipe
    # open for a second after the child has ended.
    with open(out or os.devnull, "wb") as stdout, open(err_file, "wb") as stderr:
        begin = time.perf_counter()
        proc = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr)
        elapsed = time.perf_counter() - begin
    if proc.returncode != 0:
        sys.exit(f"start.sh: {program.name} {' '.join(args)} failed ({proc.returncode}): "
                 f"{err_file.read_text(errors='replace')}")
    return elapsed, int(rss_file.read_text().split()[-1])


def remove(path):
    shutil.rmtree(path, ignore_errors=True)


def payload_streams(exe):
    image = exe.read_bytes()
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    count, optional = struct.unpack_from("<H", image, pe + 6)[0], struct.unpack_from("<H", image, pe + 20)[0]
    for i in range(count):
        h = pe + 24 + optional + 40 * i
        if image[h:h + 8] == b".payload":
            size, _, raw_size, raw = struct.unpack_from("<IIII", image, h + 8)
            block = image[raw:raw + size]
            break
    streams, at = {}, 8
    while block[at:at + 8] != b"vantolex":
        (n,) = struct.unpack_from(">I", block, at)
        name = block[at + 4:at + 4 + n].decode()
        at += 4 + n
        (d,) = struct.unpack_from(">I", block, at)
        streams[name] = block[at + 4:at + 4 + d]
        at += 4 + d + 32
    return streams


# ---- the decoding limit, natively ----
brotli = ctypes.CDLL("libbrotlidec.so.1")
brotli.BrotliDecoderDecompress.argtypes = [ctypes.c_size_t, ctypes.c_char_p,
                                           ctypes.POINTER(ctypes.c_size_t), ctypes.c_char_p]
streams = payload_streams(launcher)
decoded_size = {name: (app / name[2:].replace("\\", "/")).stat().st_size for name in streams}
buffers = {name: ctypes.create_string_buffer(max(decoded_size[name], 1)) for name in streams}


def decode(names):
    total = 0.0
    for name in names:
        size = ctypes.c_size_t(len(buffers[name]))
        begin = time.perf_counter()
        ok = brotli.BrotliDecoderDecompress(len(streams[name]), streams[name], ctypes.byref(size),
                                            buffers[name])
        total += time.perf_counter() - begin
        assert ok == 1 and size.value == decoded_size[name], name
    return total


# ---- the rounds ----
for p in (local, empty, work / "one"):
    p.mkdir(parents=True, exist_ok=True)
shutil.copyfile(app / LARGEST, work / "one" / LARGEST)
set_local_appdata(winpath(local))
limits = windows / "bench-limits.exe"
times = {k: [] for k in ("fixed", "first", "second", "changed", "hash", "hash0", "copy", "copy0",
                          "copy1", "decode", "decode1")}
rss = {k: [] for k in ("fixed", "first", "second", "changed")}


def record(kind, result):
    times[kind].append(result[0])
    if kind in rss:
        rss[kind].append(result[1])


try:
    for turn in range(runs):
        record("fixed", timed(windows / "bench-parent.exe", winpath(app / "vantolex.exe")))
        remove(install_dir)
        record("first", timed(launcher))
        if turn == 0:
            diff = filecmp.dircmp(app, install_dir)
            assert not diff.left_only and not diff.right_only and not diff.diff_files, "bad install"
        out = work / "second.out"
        record("second", timed(launcher, out=out))
        skips = [l for l in out.read_text().splitlines() if l.startswith("skip ")]
        assert len(skips) == len(streams), f"{len(skips)} skip lines for {len(streams)} entries"
        with open(install_dir / LARGEST, "r+b") as f:  # one large file altered in place
            f.seek(decoded_size[".\\" + LARGEST] // 2)
            f.write(b"\xa5")
        record("changed", timed(launcher))
        assert filecmp.cmp(app / LARGEST, install_dir / LARGEST, shallow=False)
        record("hash", timed(limits, "hash", winpath(install_dir)))
        record("hash0", timed(limits, "hash", winpath(empty)))
        for kind, source in (("copy", app), ("copy0", empty), ("copy1", work / "one")):
            remove(work / "copy")
            record(kind, timed(limits, "copy", winpath(source), winpath(work / "copy")))
        times["decode"].append(decode(streams))
        times["decode1"].append(decode([".\\" + LARGEST]))
finally:
    set_local_appdata(r"%USERPROFILE%\AppData\Local")

m = {k: statistics.median(v) for k, v in times.items()}
fixed = m["fixed"]
hashing = m["hash"] - m["hash0"]
writing = m["copy"] - m["copy0"]
writing1 = m["copy1"] - m["copy0"]
rows = [
    ("first start", m["first"] - fixed, m["decode"] + writing, "decoding + writing"),
    ("second start", m["second"] - fixed, hashing, "hashing"),
    ("changed file", m["changed"] - fixed, hashing + m["decode1"] + writing1,
     "hashing + decoding and writing " + LARGEST),
]
MiB = 1024 * 1024
print(f"payload: {len(streams)} entries, {launcher.stat().st_size - (windows / 'launcher.exe').stat().st_size:,} "
      f"bytes more than the stub, {sum(decoded_size.values()):,} bytes decoded, largest "
      f"{LARGEST} {len(streams['.' + chr(92) + LARGEST]):,} -> {decoded_size['.' + chr(92) + LARGEST]:,}")
print(f"medians of {runs} rounds, seconds: fixed cost {fixed:.3f}; hashing limit {hashing:.3f}; "
      f"writing limit {writing:.3f} (one file {writing1:.3f}); decoding limit {m['decode']:.3f} "
      f"(one file {m['decode1']:.3f})")
print(f"{'start':<14}{'time - fixed':>14}{'limit':>10}{'ratio':>8}  target  limit is")
for name, spent, limit, what in rows:
    ratio = spent / limit
    print(f"{name:<14}{spent:>13.3f}s{limit:>9.3f}s{ratio:>8.2f}  <= 1.5  {what}"
          f"{'' if ratio <= 1.5 else '   OVER TARGET'}")
base = statistics.median(rss["fixed"])
allowed = decoded_size[".\\" + LARGEST] / MiB + 8
for kind in ("first", "second", "changed"):
    extra = (max(rss[kind]) - base) / 1024
    print(f"extra peak memory, {kind + ' start':<14}{extra:>8.1f} MiB  (target <= {allowed:.1f} MiB: "
          f"largest decoded file + 8 MiB){'' if extra <= allowed else '   OVER TARGET'}")
EOF
