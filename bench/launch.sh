#!/usr/bin/env bash
# The whole run and the launch's own cost, under Wine, in a prefix of its own.
#
# 1. The launch's own cost: a Launcher whose payload is only the probe, started until the probe
#    has ended, against bench-parent.exe, which does nothing but CreateProcessW and a wait on the
#    same unpacked probe. Both are two process starts under Wine. Target: ratio <= 1.1.
# 2. The full run of a second start (every file already up to date) of an application folder
#    shaped like the reference one (main exe, 13 libraries, 58 data files), from the Launcher's
#    start to the application's start, against the same two baselines: bench-parent.exe starting
#    the probe, and the probe started directly.
# 3. The stub size of build/windows/launcher.exe. Target: <= 128 KiB.
#
# Times are medians of alternating runs; the probe records when its wWinMain began.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
windows=$root/build/windows
pack=$root/build/bench/vantolex-pack
[ -x "$pack" ] || pack=$root/build/host/vantolex-pack
work=$root/build/bench/launch
prefix=$root/build/bench/wine-prefix
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="winedbg.exe=d;mscoree,mshtml="
wine=/usr/lib/wine/wine64
runs=${LAUNCH_BENCH_RUNS:-11}

if [ ! -f "$prefix/system.reg" ]; then
  mkdir -p "$prefix"
  $wine wineboot -i </dev/null >/dev/null 2>&1
  wineserver -w
fi
wineserver -p
trap 'wineserver -k || true' EXIT
$wine cmd /c exit </dev/null >/dev/null 2>&1

rm -rf "$work"
mkdir -p "$work/one" "$work/full/data"

# One file: the probe alone.
cp "$windows/probe.exe" "$work/one/probe.exe"
"$pack" pack --input-dir "$work/one" --exe probe.exe --stub "$windows/launcher.exe" \
  --output "$work/one.exe" --quiet

# The reference shape: the probe as main exe, 13 real PE libraries, 58 data files of mixed kinds.
cp "$windows/probe.exe" "$work/full/probe.exe"
libs=/usr/lib/x86_64-linux-gnu/wine/x86_64-windows
for lib in comctl32 d2d1 jscript kernelbase msi msvcp140 msvcr120 ole32 oleaut32 quartz \
  ucrtbase user32 windowscodecs; do
  cp "$libs/$lib.dll" "$work/full/$lib.dll"
done
python3 - "$work/full/data" <<'EOF'
import random, sys
from pathlib import Path
rng = random.Random(58)
words = Path("/usr/share/dict/words").read_text().split() if Path("/usr/share/dict/words").exists() \
    else [f"word{i}" for i in range(5000)]
for i in range(58):
    size = rng.choice([2_000, 20_000, 80_000, 300_000])
    if i % 3 == 0:  # already compressed, as images and archives are
        data = rng.randbytes(size)
    else:  # text and tables
        out, n = [], 0
        while n < size:
            w = rng.choice(words)
            out.append(w)
            n += len(w) + 1
        data = " ".join(out).encode()[:size]
    (Path(sys.argv[1]) / f"file{i:02}.dat").write_bytes(data)
EOF
"$pack" pack --input-dir "$work/full" --exe probe.exe --stub "$windows/launcher.exe" \
  --output "$work/full.exe" --quiet

python3 - "$work" "$prefix" "$runs" "$windows/bench-parent.exe" <<'EOF'
import glob, os, statistics, struct, subprocess, sys, time
from pathlib import Path

work, prefix, runs, parent = Path(sys.argv[1]), Path(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
WINE = "/usr/lib/wine/wine64"
record = work / "probe.rec"
env = dict(os.environ, VANTOLEX_PROBE_OUT="Z:" + str(record).replace("/", "\\"))
EPOCH_AS_FILETIME = 116444736000000000


def probe_started_ns():
    data = record.read_bytes()
    pos = 0
    while pos < len(data):
        fields = []
        for _ in range(2):
            (n,) = struct.unpack_from("<I", data, pos)
            fields.append(data[pos + 4:pos + 4 + 2 * n].decode("utf-16-le"))
            pos += 4 + 2 * n
        if fields[0] == "started":
            return (int(fields[1]) - EPOCH_AS_FILETIME) * 100
    raise SystemExit("the probe recorded no start time")


def one_run(args):
    """(seconds from the start to the probe's start, seconds for the whole run)"""
    record.unlink(missing_ok=True)
    t0 = time.time_ns()
    subprocess.run([WINE, *args], env=env, check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    t1 = time.time_ns()
    return (probe_started_ns() - t0) / 1e9, (t1 - t0) / 1e9


def install_dir():
    dirs = glob.glob(str(prefix / "drive_c/users/*/AppData/Local/vantolex"))
    return Path(dirs[0])


def measure(named):
    results = {name: ([], []) for name in named}
    for name, args in named.items():
        one_run(args)  # warm-up
    for _ in range(runs):
        for name, args in named.items():
            to_child, whole = one_run(args)
            results[name][0].append(to_child)
            results[name][1].append(whole)
    return {name: (statistics.median(a), statistics.median(b)) for name, (a, b) in results.items()}


def wipe():
    for d in glob.glob(str(prefix / "drive_c/users/*/AppData/Local/vantolex")):
        subprocess.run(["rm", "-rf", d], check=True)


# 1. The launch's own cost.
wipe()
one_run([str(work / "one.exe")])  # first start: unpacks the probe
probe_win = "C:" + str(install_dir()).split("drive_c", 1)[1].replace("/", "\\") + "\\probe.exe"
m = measure({
    "launcher (one-file payload)": [str(work / "one.exe")],
    "bench-parent": [parent, probe_win],
})
print(f"launch cost, {runs} runs each, medians (start to probe start / whole run):")
for name, (to_child, whole) in m.items():
    print(f"  {name:34} {to_child * 1000:7.1f} ms  {whole * 1000:7.1f} ms")
ratio = m["launcher (one-file payload)"][1] / m["bench-parent"][1]
print(f"  ratio whole run launcher / parent: {ratio:.3f} (target <= 1.1)"
      f"{'' if ratio <= 1.1 else '  ** over target **'}")
ratio_start = m["launcher (one-file payload)"][0] / m["bench-parent"][0]
print(f"  ratio to probe start launcher / parent: {ratio_start:.3f}")

# 2. The full run, second start.
wipe()
one_run([str(work / "full.exe")])  # first start: unpacks everything
files = sum(1 for p in install_dir().rglob("*") if p.is_file())
size = sum(p.stat().st_size for p in install_dir().rglob("*") if p.is_file())
m = measure({
    "launcher, second start": [str(work / "full.exe")],
    "bench-parent": [parent, probe_win],
    "probe alone": [str(install_dir() / "probe.exe")],
})
print(f"full run, second start ({files} files, {size / 1e6:.1f} MB up to date), medians:")
for name, (to_child, whole) in m.items():
    print(f"  {name:34} {to_child * 1000:7.1f} ms to the probe's start")
base = m["launcher, second start"][0]
print(f"  ratio launcher / bench-parent: {base / m['bench-parent'][0]:.3f}")
print(f"  ratio launcher / probe alone:  {base / m['probe alone'][0]:.3f}")
EOF

stub=$(stat -c %s "$windows/launcher.exe")
echo "stub size: build/windows/launcher.exe = $stub bytes ($((stub / 1024)) KiB; target <= 128 KiB)"
