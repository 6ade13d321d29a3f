"""Runs the real Launcher under Wine for the end-to-end tests.

Output is captured through files, never pipes: Wine's helper processes can inherit a pipe and
hold it open after the program has ended. Every test gets its own folder under the Windows build
tree, and its own local application-data folder through the prefix's registry (environment
variables do not move that known folder under Wine).
"""
import hashlib
import os
import shutil
import struct
import subprocess
import unittest
from dataclasses import dataclass
from pathlib import Path

SOURCE_DIR = Path(os.environ["VANTOLEX_SOURCE_DIR"])
WINDOWS_DIR = Path(os.environ["VANTOLEX_WINDOWS_DIR"])
HOST_DIR = Path(os.environ["VANTOLEX_HOST_DIR"])
WINE_PREFIX = Path(os.environ["VANTOLEX_WINE_PREFIX"])

LAUNCHER = WINDOWS_DIR / "launcher.exe"
PACK = HOST_DIR / "vantolex-pack"
WINE = "/usr/lib/wine/wine64"

SHELL_FOLDERS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders"
DEFAULT_LOCAL_APPDATA = r"%USERPROFILE%\AppData\Local"


def wine_env(extra=None):
    env = dict(os.environ)
    env["WINEPREFIX"] = str(WINE_PREFIX)
    env["WINEDEBUG"] = "-all"
    overrides = "winedbg.exe=d"
    if extra and "WINEDLLOVERRIDES" in extra:
        overrides += ";" + extra["WINEDLLOVERRIDES"]
    if extra:
        env.update(extra)
    env["WINEDLLOVERRIDES"] = overrides
    return env


def windows_path(path):
    """The Windows form of an absolute Linux path (Wine maps / to drive Z:)."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


@dataclass
class Result:
    code: int  # as the Linux side sees it: the Windows exit code & 0xFF
    stdout: bytes
    stderr: bytes


def run(program, args=(), env=None, cwd=None, stdin_bytes=b"", timeout=120, scratch=None):
    """Runs a Windows program under Wine with stdin/stdout/stderr redirected to files."""
    scratch = Path(scratch or WINDOWS_DIR / "e2e-scratch")
    scratch.mkdir(parents=True, exist_ok=True)
    out_path, err_path, in_path = scratch / "stdout", scratch / "stderr", scratch / "stdin"
    in_path.write_bytes(stdin_bytes)
    with open(in_path, "rb") as i, open(out_path, "wb") as o, open(err_path, "wb") as e:
        proc = subprocess.run([WINE, str(program), *args], stdin=i, stdout=o, stderr=e,
                              env=wine_env(env), cwd=cwd, timeout=timeout)
    return Result(proc.returncode, out_path.read_bytes(), err_path.read_bytes())


def set_local_appdata(value):
    """Points the prefix's `Local AppData` at `value` (a Windows path) for the next process."""
    subprocess.run([WINE, "reg", "add", SHELL_FOLDERS, "/v", "Local AppData", "/t",
                    "REG_EXPAND_SZ", "/d", value, "/f"], env=wine_env(), check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def pack(input_dir, output, exe=None, extra=()):
    args = [str(PACK), "pack", "--input-dir", str(input_dir), "--output", str(output),
            "--stub", str(LAUNCHER), "--quiet", *extra]
    if exe is not None:
        args += ["--exe", exe]
    subprocess.run(args, check=True)
    return Path(output)


def embed(block, output, workdir):
    """A Launcher whose `.payload` section holds exactly `block` (any bytes, valid or not)."""
    block_path = Path(workdir) / (Path(output).name + ".block")
    block_path.write_bytes(block)
    subprocess.run([str(PACK), "embed", "--block", str(block_path), "--stub", str(LAUNCHER),
                    "--output", str(output)], check=True)
    return Path(output)


def record(name, data, md5=None):
    """One payload record; `md5` defaults to the digest of `data` (not of its decoding)."""
    name = name.encode() if isinstance(name, str) else name
    md5 = md5 if md5 is not None else hashlib.md5(data).hexdigest().encode()
    return struct.pack(">I", len(name)) + name + struct.pack(">I", len(data)) + data + md5


def block(records=(), tail=b".\\vantolex.exe"):
    return b"vantolex" + b"".join(records) + b"vantolex" + tail


def md5_hex(data):
    return hashlib.md5(data).hexdigest()


class LauncherTest(unittest.TestCase):
    """A test with its own folder (`self.dir`) and its own local application-data folder
    (`self.local`, with `self.install_dir` = its `vantolex` folder) set for every run."""

    def setUp(self):
        self.dir = WINDOWS_DIR / "e2e" / self.id().replace("__main__.", "")
        shutil.rmtree(self.dir, ignore_errors=True)
        self.dir.mkdir(parents=True)
        self.local = self.dir / "Local"
        self.local.mkdir()
        self.install_dir = self.local / "vantolex"
        set_local_appdata(windows_path(self.local))

    def tearDown(self):
        set_local_appdata(DEFAULT_LOCAL_APPDATA)

    def run_exe(self, program, args=(), **kw):
        kw.setdefault("scratch", self.dir / "io")
        return run(program, args, **kw)
