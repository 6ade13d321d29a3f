#!/usr/bin/env bash
# The launch's own cost and the whole run to the application's start, under Wine, in the
# benchmark prefix, with the local application-data folder pointed at a folder of its own.
#
# 1. Launch cost: a Launcher whose payload is only the probe, against bench-parent.exe, which
#    does nothing but CreateProcessW and a wait on the same unpacked probe: both are two process
#    starts under Wine. Target: whole-run ratio <= 1.1. Also against bench-parent.exe
#    --known-folder, which first makes the Launcher's known-folder query (shell32 and its
#    dependencies loaded): the part of the gap that no launch code can remove.
# 2. Full run of a second start (every file up to date) of the start benchmark's reference-like
#    folder (bench/make_corpus.sh, the probe as its main exe), from the Launcher's start to the
#    application's start, next to the start benchmark's baselines: the fixed cost (bench-parent
#    to the same child's start) and the hashing limit (bench-limits.exe hashing the folder).
# 3. The stub size of build/windows/launcher.exe. Target: <= 128 KiB.
#
# The probe records when its wWinMain began; times are medians of LAUNCH_BENCH_RUNS rounds
# (default 11), the kinds alternating within each round.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/wine-common.bash
work=$build/bench/launch
runs=${LAUNCH_BENCH_RUNS:-11}

require_built "$windows/launcher.exe" "$windows/probe.exe" "$windows/bench-parent.exe" \
  "$windows/bench-limits.exe" "$pack"

start_wine_server

rm -rf "$work"
mkdir -p "$work/one" "$work/local" "$work/empty"

# One file: the probe alone.
cp "$windows/probe.exe" "$work/one/probe.exe"
"$pack" pack --input-dir "$work/one" --exe probe.exe --stub "$windows/launcher.exe" \
  --output "$work/one.exe" --quiet

# The reference-like folder, with the probe as its main executable so that the moment the
# application starts can be read off.
bash bench/make_corpus.sh "$work/full"
cp "$windows/probe.exe" "$work/full/vantolex.exe"
"$pack" pack --input-dir "$work/full" --exe vantolex.exe --stub "$windows/launcher.exe" \
  --output "$work/full.exe" --quiet

python3 - "$work" "$runs" "$windows" <<'PY'
import os, shutil, statistics, struct, subprocess, sys, time
from pathlib import Path

work, runs, windows = Path(sys.argv[1]), int(sys.argv[2]), Path(sys.argv[3])
WINE = os.environ["VANTOLEX_BENCH_WINE"].split()
SHELL_FOLDERS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders"
record = work / "probe.rec"
local = work / "local"
install_dir = local / "vantolex"
EPOCH_AS_FILETIME = 116444736000000000


def winpath(p):
    return "Z:" + str(Path(p).resolve()).replace("/", "\\")


env = dict(os.environ, VANTOLEX_PROBE_OUT=winpath(record))


def set_local_appdata(value):
    subprocess.run([*WINE, "reg", "add", SHELL_FOLDERS, "/v", "Local AppData", "/t",
                    "REG_EXPAND_SZ", "/d", value, "/f"], check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def probe_started_ns():
    data = record.read_bytes()
    pos = 0
    while pos < len(data):
        fields = []
        for _ in range(2):
            (n,) = struct.unpack_from("<I", data, pos)
            fields.append(data[pos + 4:pos + 4 + 2 * n].decode("utf-16-le", "surrogatepass"))
            pos += 4 + 2 * n
        if fields[0] == "started":
            return (int(fields[1]) - EPOCH_AS_FILETIME) * 100
    sys.exit("launch.sh: the probe recorded no start time")


def one_run(program, *args, probe=True):
    """Seconds from the start to the probe's start (None without a probe), and for the whole."""
    record.unlink(missing_ok=True)
    t0 = time.time_ns()
    proc = subprocess.run([*WINE, str(program), *args], env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    t1 = time.time_ns()
    if proc.returncode != 0:
        sys.exit(f"launch.sh: {program} {' '.join(args)} failed ({proc.returncode}): "
                 f"{proc.stderr.decode(errors='replace')}")
    to_child = (probe_started_ns() - t0) / 1e9 if probe else None
    return to_child, (t1 - t0) / 1e9


def measure(named):
    """Medians over `runs` rounds, the kinds alternating within each round."""
    got = {name: ([], []) for name in named}
    for args, kw in named.values():
        one_run(*args, **kw)  # warm-up
    for _ in range(runs):
        for name, (args, kw) in named.items():
            to_child, whole = one_run(*args, **kw)
            got[name][0].append(to_child)
            got[name][1].append(whole)
    return {name: (None if a[0] is None else statistics.median(a), statistics.median(b))
            for name, (a, b) in got.items()}


def ms(seconds):
    return f"{seconds * 1000:.1f} ms"


set_local_appdata(winpath(local))
try:
    # 1. The launch's own cost.
    shutil.rmtree(install_dir, ignore_errors=True)
    one_run(work / "one.exe")  # the first start unpacks the probe
    if not (install_dir / "probe.exe").exists():
        sys.exit(f"launch.sh: the Launcher did not unpack into {install_dir}")
    parent = windows / "bench-parent.exe"
    probe = winpath(install_dir / "probe.exe")
    m = measure({
        "launcher, one-file payload": ((work / "one.exe",), {}),
        "bench-parent": ((parent, probe), {}),
        "bench-parent --known-folder": ((parent, "--known-folder", probe), {}),
    })
    print(f"launch cost (two process starts and a wait), medians of {runs} rounds:")
    print(f"  {'':30}{'to child start':>16}{'whole run':>12}")
    for name, (to_child, whole) in m.items():
        print(f"  {name:30}{ms(to_child):>16}{ms(whole):>12}")
    ratio = m["launcher, one-file payload"][1] / m["bench-parent"][1]
    print(f"  whole run, launcher / bench-parent: {ratio:.3f} (target <= 1.1)"
          f"{'' if ratio <= 1.1 else '  ** over target **'}")
    print(f"  to child start, launcher / bench-parent: "
          f"{m['launcher, one-file payload'][0] / m['bench-parent'][0]:.3f}")
    # The known-folder query loads shell32 with everything it needs; the Launcher cannot do
    # without it, so this ratio shows what the rest of the Launcher costs.
    ratio = m["launcher, one-file payload"][1] / m["bench-parent --known-folder"][1]
    print(f"  whole run, launcher / bench-parent --known-folder: {ratio:.3f}")

    # 2. The full run of a second start, to the application's start.
    shutil.rmtree(install_dir, ignore_errors=True)
    one_run(work / "full.exe")  # the first start unpacks everything
    files = [p for p in install_dir.rglob("*") if p.is_file()]
    limits = windows / "bench-limits.exe"
    m = measure({
        "launcher": ((work / "full.exe",), {}),
        "bench-parent": ((parent, winpath(install_dir / "vantolex.exe")), {}),
        "hash": ((limits, "hash", winpath(install_dir)), {"probe": False}),
        "hash0": ((limits, "hash", winpath(work / "empty")), {"probe": False}),
    })
    launcher, fixed = m["launcher"][0], m["bench-parent"][0]
    hashing = m["hash"][1] - m["hash0"][1]
    size = sum(p.stat().st_size for p in files)
    print(f"full run, second start ({len(files)} files, {size / 1e6:.1f} MB, all up to date), "
          f"medians of {runs} rounds:")
    print(f"  launcher start to child start:            {ms(launcher)}")
    print(f"  fixed cost (bench-parent to child start): {ms(fixed)}")
    print(f"  hashing limit (bench-limits):             {ms(hashing)}")
    print(f"  launcher - fixed cost: {ms(launcher - fixed)}, "
          f"{(launcher - fixed) / hashing:.2f} x the hashing limit")
    print(f"  launcher / (fixed cost + hashing limit): {launcher / (fixed + hashing):.3f}")
finally:
    set_local_appdata(r"%USERPROFILE%\AppData\Local")
PY

stub=$(stat -c %s "$windows/launcher.exe")
echo "stub: build/windows/launcher.exe is $stub bytes ($((stub / 1024)) KiB), target <= 128 KiB"
