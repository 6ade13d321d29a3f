#!/usr/bin/env python3
"""Draws docs/progress-window.png, the picture of the progress window in docs/launcher.md.

  tools/docs/window_picture.py [--host build/host] [--windows build/windows] [--out PATH]

Runs the real Launcher under Wine on a virtual display (Xvfb) in a prefix of its own
(build/docs-wine), as Wine's virtual desktop, so that Wine draws the window's frame itself: an
application of 1500 small files is installed, then a second version of it, whose every file
differs, is started with its output going to a pipe that is read only after the picture is taken,
so that the walk is held part of the way through. tests/window's window_probe.exe copies the
screen under the window into a BMP, which becomes the PNG. Writes the picture to --out (default
docs/progress-window.png) and says so. Needs the host and Windows trees built (make all) and
Xvfb (make deps installs it)."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parent.parent.parent
sys.path.insert(0, str(Path(__file__).resolve().parent))
import bmp_png  # noqa: E402

sys.path.insert(0, str(SOURCE_DIR / "tools" / "wine"))
import display  # noqa: E402

WINE = ["setarch", "-R", "/usr/lib/wine/wine64"]
NAME = "Example Editor"
FILES = 1500


def fail(message):
    sys.exit(f"window_picture: {message}")


def make_app(folder, version, probe):
    shutil.rmtree(folder, ignore_errors=True)
    (folder / "data").mkdir(parents=True)
    for i in range(FILES):
        (folder / "data" / f"f{i:04d}.dat").write_bytes(f"{version}:{i}\n".encode() * 40)
    shutil.copy(probe, folder / "editor.exe")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default=str(SOURCE_DIR / "build" / "host"))
    parser.add_argument("--windows", default=str(SOURCE_DIR / "build" / "windows"))
    parser.add_argument("--out", default=str(SOURCE_DIR / "docs" / "progress-window.png"))
    args = parser.parse_args()
    pack = Path(args.host) / "vantolex-pack"
    launcher = Path(args.windows) / "launcher.exe"
    probe = Path(args.windows) / "window_probe.exe"
    for needed in (pack, launcher, probe):
        if not needed.exists():
            fail(f"{needed} is missing: build the trees first (make all)")
    if shutil.which("Xvfb") is None:
        fail("Xvfb is missing: make deps installs it (Debian's xvfb)")

    prefix = SOURCE_DIR / "build" / "docs-wine"
    try:
        xvfb, display_name = display.start_display("1024x768")
    except RuntimeError as e:
        fail(str(e))
    env = dict(os.environ, WINEPREFIX=str(prefix), WINEDEBUG="-all", DISPLAY=display_name,
               WINEDLLOVERRIDES="winedbg.exe=d;mscoree,mshtml=")
    quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL,
             "stderr": subprocess.DEVNULL, "env": env}
    try:
        if not (prefix / "system.reg").exists():
            prefix.mkdir(parents=True, exist_ok=True)
            subprocess.run([*WINE, "wineboot", "-i"], **quiet)
            subprocess.run(["wineserver", "-w"], **quiet)
        # Every program in one virtual desktop, whose frames Wine draws.
        for key, name, value in ((r"HKCU\Software\Wine\Explorer", "Desktop", "Default"),
                                 (r"HKCU\Software\Wine\Explorer\Desktops", "Default", "560x240")):
            subprocess.run([*WINE, "reg", "add", key, "/v", name, "/d", value, "/f"], **quiet)
        # The desktop is made by the server's first program: a new server reads the setting.
        subprocess.run(["wineserver", "-k"], **quiet)
        subprocess.run(["wineserver", "-w"], **quiet)
        subprocess.run(["wineserver", "-p"], **quiet)
        with tempfile.TemporaryDirectory(dir=SOURCE_DIR / "build") as work:
            work = Path(work)
            outputs = []
            for version in (1, 2):
                make_app(work / f"app{version}", version, probe)
                output = work / f"editor{version}.exe"
                subprocess.run([str(pack), "pack", "--input-dir", str(work / f"app{version}"),
                                "--output", str(output), "--stub", str(launcher), "--quiet",
                                "--quality", "1", "--install-folder", "Example Co/Editor",
                                "--progress-window", "--display-name", NAME], check=True)
                outputs.append(output)
            subprocess.run([*WINE, str(outputs[0])], **quiet, check=True)
            held = subprocess.Popen([*WINE, str(outputs[1])], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
            bmp = work / "window.bmp"
            shot = subprocess.run([*WINE, str(probe), "shot", NAME,
                                   "Z:" + str(bmp).replace("/", "\\")], env=env,
                                  stdin=subprocess.DEVNULL, capture_output=True)
            held.communicate()
            if shot.returncode != 0 or not bmp.exists():
                fail(f"no picture: window_probe said {shot.stdout.decode().strip()!r}")
            bmp_png.convert(bmp, Path(args.out))
    finally:
        subprocess.run(["wineserver", "-k"], **quiet)
        xvfb.terminate()
        xvfb.wait()
    print(f"window_picture: wrote {args.out}")


if __name__ == "__main__":
    main()
