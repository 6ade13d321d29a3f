"""End to end: the progress window of a Launcher packed with --progress-window, under Wine on a
virtual display.

Wine's desktop takes its display driver from the first process of its server, so this test has a
prefix and a server of its own (VANTOLEX_WINE_PREFIX), started once Xvfb runs and DISPLAY names
it. The window is seen from outside by window_probe.exe (tests/window): found by its title, its
bar read; the same program, packed as the application, looks back at the Launcher that started
it (its windows, its modules, its threads).

A start is held open on purpose in one of two ways: every file differs and standard output is a
pipe that the test reads only when it is done looking (the walk waits on its own "writing "
lines), or another process holds the install folder's lock.
"""
import os
import shutil
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import test_same_outcome  # noqa: E402
from harness import windows_path  # noqa: E402

sys.path.insert(0, str(harness.SOURCE_DIR / "tools" / "wine"))
import display  # noqa: E402

WINDOW_PROBE = harness.WINDOWS_DIR / "window_probe.exe"
SERVER = harness.SOURCE_DIR / "tools" / "wine" / "server"
NAME = "Probe Tool"
FILES = 1500  # at two lines each, more than a pipe holds: the walk waits on its output

_xvfb = None


def setUpModule():
    global _xvfb
    _xvfb, os.environ["DISPLAY"] = display.start_display()
    subprocess.run([str(SERVER), str(harness.WINE_PREFIX), "start"], check=True)
    harness.map_e2e_drive()


def tearDownModule():
    subprocess.run([str(SERVER), str(harness.WINE_PREFIX), "stop"])
    if _xvfb is not None:
        _xvfb.terminate()
        _xvfb.wait()


def look(wait_ms=20000):
    """What window_probe sees of the window titled NAME: a dict, or None when none came."""
    result = harness.run(WINDOW_PROBE, ["look", NAME, str(wait_ms)],
                         scratch=harness.WINDOWS_DIR / "e2e-scratch" / "window")
    line = result.stdout.decode().strip()
    if result.code != 0:
        assert line == "none", line
        return None
    fields = dict(part.split("=", 1) for part in line.split(" ", 4))
    return {"pid": int(fields["pid"]), "position": int(fields["position"]),
            "foreground": fields["foreground"] == "1", "sysmenu": fields["sysmenu"] == "1",
            "text": fields["text"]}


def parent_report(path):
    return dict(line.split("=", 1) for line in Path(path).read_text().split())


class ProgressWindowTest(harness.LauncherTest):
    def app(self, version, files=FILES):
        """window_probe.exe and `files` small files whose content depends on `version`."""
        app = self.dir / f"app-{version}"
        shutil.rmtree(app, ignore_errors=True)
        harness.make_files(app, {f"data/f{i:04d}.dat": harness.varied_bytes(300 + i % 200) +
                                 f"{version}:{i}".encode() for i in range(files)})
        shutil.copy(WINDOW_PROBE, app / "window_probe.exe")
        return app

    def pack(self, app, output, window=True, extra=()):
        options = ["--quality", "1", *extra]
        if window:
            options += ["--progress-window", "--display-name", NAME]
        output = self.dir / output
        # A windows Launcher, though window_probe is a console program: a held start waits on
        # the walk's "writing " lines, which a console Launcher leaves out.
        harness.pack(app, output, exe="window_probe.exe", extra=options, subsystem="windows")
        return output

    def held_start(self, launcher, args=()):
        """Starts `launcher` with standard output a pipe that nobody reads yet."""
        self.report = self.dir / "report.txt"
        self.report.unlink(missing_ok=True)
        env = harness.wine_env({"VANTOLEX_WINDOW_PROBE_OUT": windows_path(self.report)})
        self.stderr_file = open(self.dir / "stderr", "wb")
        self.addCleanup(self.stderr_file.close)
        return subprocess.Popen([*harness.WINE, str(launcher), *args], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=self.stderr_file, env=env)

    def install_first(self):
        """The first version installed; then a Launcher of the second, whose every file differs,
        with the window and without."""
        first = self.pack(self.app(1), "first.exe")
        self.assertEqual(self.run_exe(first).code, 0)
        second = self.app(2)
        return self.pack(second, "second.exe"), self.pack(second, "plain.exe", window=False)

    def test_a_held_start_shows_the_window_until_the_application_runs(self):
        windowed, plain = self.install_first()
        before = self.dir / "before"
        shutil.copytree(self.install_dir, before)

        start = self.held_start(windowed)
        first, second = look(), look()
        out, _ = start.communicate(timeout=120)
        self.assertEqual(start.returncode, 0)
        for seen in (first, second):
            self.assertIsNotNone(seen)
            self.assertEqual(seen["pid"], first["pid"])
            self.assertEqual(seen["text"], f"Preparing {NAME}\u2026")
            self.assertFalse(seen["foreground"], "the window took the foreground")
            self.assertFalse(seen["sysmenu"], "the window has a system menu and close button")
        self.assertGreaterEqual(first["position"], 0)
        self.assertGreaterEqual(second["position"], first["position"])
        self.assertLess(second["position"], 1000, "the walk was not held")
        # The application ran once the walk was done, and saw no window of its Launcher.
        self.assertEqual(parent_report(self.report)["parent_windows"], "0")
        self.assertIsNone(look(wait_ms=0))

        # The same start without the window: the same lines and the same files.
        windowed_files = test_same_outcome.snapshot(self.install_dir)
        shutil.rmtree(self.install_dir)
        shutil.copytree(before, self.install_dir)
        reference = self.run_exe(plain)
        self.assertEqual(reference.code, 0)
        self.assertEqual(out.replace(b"\r\n", b"\n"), reference.stdout.replace(b"\r\n", b"\n"))
        self.assertEqual(test_same_outcome.snapshot(self.install_dir), windowed_files)
        # Each data file's two lines, the unchanged executable's "skip " line, "executing ".
        self.assertEqual(len(out.splitlines()), 2 * FILES + 2)

    def test_a_start_waiting_for_the_lock_says_so_unless_silent_or_without_the_option(self):
        app = self.app(1, files=3)
        windowed, plain = self.pack(app, "windowed.exe"), self.pack(app, "plain.exe", window=False)
        cases = [("with the option", windowed, (), True),
                 ("with --silent-install", windowed, ("--silent-install",), False),
                 ("without the option", plain, (), False)]
        for what, launcher, args, shown in cases:
            with self.subTest(what):
                with harness.held_install_lock(self.install_dir, self.dir):
                    start = self.held_start(launcher, args)
                    seen = look(wait_ms=4000)
                start.communicate(timeout=120)
                self.assertEqual(start.returncode, 0)
                if shown:
                    self.assertIsNotNone(seen)
                    self.assertEqual(seen["text"], f"Waiting for another start of {NAME}\u2026")
                    self.assertFalse(seen["foreground"])
                else:
                    self.assertIsNone(seen)

    def test_a_quick_start_loads_nothing_and_leaves_no_thread(self):
        app = self.app(1, files=3)
        reports = {}
        for name, window in (("windowed", True), ("plain", False)):
            launcher = self.pack(app, f"{name}.exe", window=window)
            self.assertEqual(self.run_exe(launcher).code, 0)  # the first start writes
            report = self.dir / f"{name}.txt"
            env = {"VANTOLEX_WINDOW_PROBE_OUT": windows_path(report)}
            result = self.run_exe(launcher, env=env)  # the second skips every file
            self.assertEqual(result.code, 0)
            reports[name] = parent_report(report)
        self.assertEqual(reports["windowed"]["parent_comctl32"], "0")
        self.assertEqual(reports["windowed"]["parent_windows"], "0")
        self.assertEqual(reports["windowed"]["parent_threads"], reports["plain"]["parent_threads"])

    def test_a_fatal_stop_with_the_window_shown_is_the_stop_without_it(self):
        windowed, plain = self.install_first()
        before = self.dir / "before"
        shutil.copytree(self.install_dir, before)
        outcomes = {}
        for name, launcher in (("windowed", windowed), ("plain", plain)):
            shutil.rmtree(self.install_dir)
            shutil.copytree(before, self.install_dir)
            start = self.held_start(launcher)
            seen = look(wait_ms=5000 if name == "windowed" else 2000)
            self.assertEqual(seen is not None, name == "windowed")
            # The output's reader goes: the next line cannot be written, and the start stops.
            start.stdout.close()
            start.wait(timeout=120)
            self.stderr_file.close()
            outcomes[name] = (start.returncode, (self.dir / "stderr").read_bytes())
            self.assertIsNone(look(wait_ms=0))
        self.assertEqual(outcomes["windowed"], outcomes["plain"])
        self.assertIn(b"failed printing to stdout", outcomes["plain"][1])


_windowed_stub = None


def windowed_stub():
    """launcher.exe with the window's setting and the tests' install folder: every case of
    test_same_outcome.py embeds its payload into it."""
    global _windowed_stub
    if _windowed_stub is None:
        folder = harness.E2E_ROOT / "progress-window-stub"
        folder.mkdir(parents=True, exist_ok=True)
        block = folder / "empty.block"
        block.write_bytes(harness.block())
        _windowed_stub = folder / "windowed.exe"
        subprocess.run([str(harness.PACK), "embed", "--block", str(block), "--stub",
                        str(harness.LAUNCHER), "--output", str(_windowed_stub),
                        "--install-folder", harness.TEST_INSTALL_FOLDER, "--progress-window",
                        "--display-name", NAME], check=True)
    return _windowed_stub


class SameOutcomeWithTheWindow(test_same_outcome.SameOutcomeTest):
    """Every case of test_same_outcome.py with the window's setting: the window comes for the
    cases that take more than a second, and the outcome is the one without it."""

    def setUp(self):
        super().setUp()
        self.STUB = windowed_stub()


if __name__ == "__main__":
    unittest.main()
