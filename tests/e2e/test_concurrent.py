"""Launchers started at the same time take turns at one install folder, and one that was killed
leaves nothing that the next start does not repair.

The packed application is checker.exe: first thing at its start it computes the digest of every
file beside it (from manifest.txt, packed with it) and reports any that differs, so an
application started from a half-written folder is seen.
"""
import hashlib
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import windows_path  # noqa: E402

CHECKER = harness.WINDOWS_DIR / "checker.exe"
LAUNCHERS = 8


def pattern(size, seed):
    block = hashlib.sha256(str(seed).encode()).digest()
    block = bytes(b ^ (i * 37 & 0xFF) for i, b in enumerate(block * 128))
    return (block * (size // len(block) + 1))[:size]


def make_app(root, files):
    """An application folder of `files` plus checker.exe and a manifest of every other file."""
    root.mkdir(parents=True)
    for rel, content in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)
    shutil.copyfile(CHECKER, root / "checker.exe")
    lines = [f"{harness.md5_hex(c)} {rel.replace('/', chr(92))}" for rel, c in files.items()]
    lines.append(f"{harness.md5_hex(CHECKER.read_bytes())} checker.exe")
    (root / "manifest.txt").write_text("\n".join(lines) + "\n")


def files_under(root):
    root = Path(root)
    return {p.relative_to(root).as_posix(): p.read_bytes()
            for p in root.rglob("*") if p.is_file() and p.name != harness.INSTALL_LIST}


class ConcurrentTest(harness.LauncherTest):

    def pack(self, files):
        app = self.dir / "app"
        make_app(app, files)
        exe = harness.pack(app, self.dir / "vantolex.exe", exe="checker.exe",
                           extra=("--quality", "1"))
        return app, exe

    def start(self, exe, i):
        """One Launcher under Wine, its output in files; the checker reports to report-i."""
        out = open(self.dir / f"out-{i}", "wb")
        err = open(self.dir / f"err-{i}", "wb")
        proc = subprocess.Popen([*harness.WINE, str(exe), windows_path(self.dir / f"report-{i}")],
                                stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                env=harness.wine_env())
        out.close()
        err.close()
        return proc

    def report(self, i):
        return (self.dir / f"report-{i}").read_text()

    def test_launchers_started_at_once_take_turns(self):
        files = {f"data/f{i:03}.txt": f"small file {i}\n".encode() * (i + 1) for i in range(80)}
        files.update({f"lib/large{i}.bin": pattern((6 + i) << 20, i) for i in range(4)})
        app, exe = self.pack(files)
        entries = len(files) + 2
        procs = [self.start(exe, i) for i in range(LAUNCHERS)]
        for proc in procs:
            self.assertEqual(proc.wait(timeout=600), 0)
        skips, writes = [], []
        for i in range(LAUNCHERS):
            self.assertEqual(self.report(i), f"ok {len(files) + 1}\n", f"launcher {i}")
            # A start that waited more than a few seconds for the others says so, and nothing else.
            notice = f"waiting for another start to finish with {windows_path(self.install_dir)}"
            self.assertIn((self.dir / f"err-{i}").read_text(), ("", notice + "\n"))
            lines = (self.dir / f"out-{i}").read_text().splitlines()
            skips.append(sum(line.startswith("skip ") for line in lines))
            writes.append(sum(line.startswith("writing ") for line in lines))
        # One of them wrote every file (silently: they were missing), each of the others found
        # every file complete; none wrote a file twice.
        self.assertEqual(writes, [0] * LAUNCHERS)
        self.assertEqual(sorted(skips), [0] + [entries] * (LAUNCHERS - 1))
        self.assertEqual(files_under(self.install_dir), files_under(app))

    def test_a_start_after_a_killed_one_repairs_the_folder(self):
        files = {f"lib/part{i:02}.bin": pattern(8 << 20, i) for i in range(24)}
        app, exe = self.pack(files)
        killed = self.start(exe, 0)
        deadline = time.monotonic() + 120
        while not any(self.install_dir.glob("lib/*")):
            self.assertIsNone(killed.poll(), "the Launcher ended before it could be killed")
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.005)
        os.kill(killed.pid, signal.SIGKILL)
        killed.wait(timeout=60)
        self.assertFalse((self.dir / "report-0").exists(), "the application was started")
        self.assertNotEqual(files_under(self.install_dir), files_under(app))

        # The mutex the killed Launcher held counts as acquired: this start does not wait.
        repair = self.start(exe, 1)
        self.assertEqual(repair.wait(timeout=300), 0)
        self.assertEqual(self.report(1), f"ok {len(files) + 1}\n")
        self.assertEqual(files_under(self.install_dir), files_under(app))


if __name__ == "__main__":
    unittest.main()
