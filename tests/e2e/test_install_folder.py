"""End to end: each application in its own install folder, under Wine.

The packer stores the install folder in the Launcher (by default the main executable's name);
the Launcher reads it from its own image before it touches anything. These tests pack with the
packer's default or an explicit --install-folder, not harness.pack's fixed test folder.
"""
import os
import shutil
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
from harness import windows_path  # noqa: E402
from test_launch import read_record  # noqa: E402

PROBE = harness.WINDOWS_DIR / "probe.exe"
OLD_TIME = 1_000_000_000


def files_under(root):
    root = Path(root)
    return {p.relative_to(root).as_posix(): p.read_bytes()
            for p in root.rglob("*") if p.is_file() and p.name != harness.INSTALL_LIST}


def times_under(root):
    return {p.relative_to(root).as_posix(): p.stat().st_mtime_ns
            for p in Path(root).rglob("*") if p.is_file()}


def set_old_times(root):
    for p in Path(root).rglob("*"):
        if p.is_file():
            os.utime(p, (OLD_TIME, OLD_TIME))


def settings_record_at(launcher, folder):
    """Where the settings record of a Launcher packed with `folder` (flags 0) starts."""
    name = folder.encode()
    record = b"\x01\x00\x00\x00" + len(name).to_bytes(2, "little") + name
    data = Path(launcher).read_bytes()
    at = data.find(record)
    assert at >= 0 and data.find(record, at + 1) < 0, "the record is not in the file once"
    return at


class InstallFolderTest(harness.LauncherTest):
    """Helpers: applications made of the probe, packed and started."""

    def app(self, name, exe, files):
        app = self.dir / name
        app.mkdir()
        harness.make_files(app, files)
        shutil.copy(PROBE, app / exe)
        return app

    def pack(self, app, output, exe, install_folder=None, extra=()):
        return harness.pack(app, self.dir / output, exe=exe, extra=extra,
                            install_folder=install_folder)

    def start(self, launcher, args=(), env=None):
        result = self.run_exe(launcher, args, env=env)
        self.assertEqual(result.code, 0, result.stderr)
        return result.stdout.decode().splitlines()


class InstallFolders(InstallFolderTest):
    def test_two_applications_each_keep_their_own_folder(self):
        apps = {
            "appA": self.app("A", "appA.exe", {"data/settings.ini": b"[a]\nname=A\n"}),
            "appB": self.app("B", "appB.exe", {"data/settings.ini": b"[b]\nname=B\n",
                                               "data/only-b.txt": b"b"}),
        }
        launchers = {n: self.pack(app, n[-1] + ".exe", n + ".exe") for n, app in apps.items()}
        for first in (True, False):
            for name, launcher in launchers.items():
                with self.subTest(name=name, first=first):
                    folder = self.local / name
                    lines = self.start(launcher)
                    executing = f"executing {windows_path(folder)}\\.\\{name}.exe"
                    self.assertEqual(lines[-1], executing)
                    if first:
                        self.assertEqual(lines, [executing])
                    else:
                        # The other's start changed nothing here: every file is skipped.
                        self.assertEqual(len(lines), len(files_under(apps[name])) + 1)
                        self.assertTrue(all(line.startswith("skip ") for line in lines[:-1]),
                                        lines)
                    self.assertEqual(files_under(folder), files_under(apps[name]))
        self.assertEqual(sorted(p.name for p in self.local.iterdir()), ["appA", "appB"])

        # B's install mode wipes B's folder only.
        stray = self.local / "appB" / "stray.txt"
        stray.write_bytes(b"left over")
        set_old_times(self.local / "appA")
        before = times_under(self.local / "appA")
        install = self.dir / "B-install.exe"
        shutil.copy(launchers["appB"], install)
        self.start(install)
        self.assertFalse(stray.exists())
        self.assertEqual(files_under(self.local / "appB"), files_under(apps["appB"]))
        self.assertEqual(times_under(self.local / "appA"), before)
        self.assertEqual(files_under(self.local / "appA"), files_under(apps["appA"]))

    def test_two_names_make_both_folders_and_the_wipe_takes_only_the_last(self):
        app = self.app("app", "tool.exe", {"data/x.txt": b"x"})
        launcher = self.pack(app, "tool.exe", "tool.exe", install_folder="Example Co/Tool")
        folder = self.local / "Example Co" / "Tool"
        lines = self.start(launcher)
        self.assertEqual(lines, [f"executing {windows_path(folder)}\\.\\tool.exe"])
        self.assertEqual(files_under(folder), files_under(app))

        sibling = self.local / "Example Co" / "Other" / "keep.txt"
        harness.make_files(sibling.parent, {"keep.txt": b"another application's"})
        stray = folder / "stray.txt"
        stray.write_bytes(b"left over")
        self.start(launcher, ["--silent-install"])
        self.assertFalse(stray.exists())
        self.assertEqual(files_under(folder), files_under(app))
        self.assertEqual(sibling.read_bytes(), b"another application's")

    def test_a_launcher_without_the_setting_uses_vantolex(self):
        block = harness.block([harness.file_record(".\\probe.exe", PROBE.read_bytes())],
                              tail=b".\\probe.exe")
        launcher = harness.embed(block, self.dir / "bare.exe", self.dir)
        lines = self.start(launcher)
        self.assertEqual(lines, [f"executing {windows_path(self.local / 'vantolex')}\\.\\probe.exe"])
        self.assertEqual((self.local / "vantolex" / "probe.exe").read_bytes(), PROBE.read_bytes())

    def test_a_damaged_setting_stops_before_anything_is_written(self):
        app = self.app("app", "tool.exe", {"data/x.txt": b"x"})
        # (what is changed, the offset in the record and the byte written there, the reason)
        cases = [
            ("version", 0, b"\x02", "the record has version 2; this Launcher reads 1"),
            ("stored slash", 8, b"/",
             "the install folder is refused: 'Co/Tool': the name holds '/', which Windows does "
             "not allow in names"),
            ("trailing dot", 12, b".",
             "the install folder is refused: 'Too.': the name ends in a dot, which Windows drops"),
        ]
        launcher = self.pack(app, "tool.exe", "tool.exe", install_folder="Co\\Tool")
        at = settings_record_at(launcher, "Co\\Tool")
        for what, offset, byte, reason in cases:
            with self.subTest(what=what):
                damaged = bytearray(launcher.read_bytes())
                damaged[at + offset:at + offset + 1] = byte
                path = self.dir / "damaged.exe"
                path.write_bytes(damaged)
                report = harness.drive(path, stdout="pipe", stderr="pipe", scratch=self.dir / "io")
                self.assert_fast_fail(report.exit_code)
                self.assertEqual(report.stdout, b"")
                self.assertEqual(report.stderr.decode(),
                                 f"the Launcher's settings are damaged: {reason}\n")
                self.assertEqual(list(self.local.iterdir()), [])


class LauncherPathVariable(InstallFolderTest):
    def setUp(self):
        super().setUp()
        self.record_path = self.dir / "probe.rec"
        self.probe_env = {"VANTOLEX_PROBE_OUT": windows_path(self.record_path)}
        self.app_dir = self.app("app", "probe.exe", {})

    def record(self):
        self.assertTrue(self.record_path.exists(), "the probe did not run")
        record = read_record(self.record_path)
        self.record_path.unlink()
        return record

    def test_set_with_the_option_from_the_module_path(self):
        launcher = self.pack(self.app_dir, "pathvar.exe", "probe.exe",
                             extra=["--launcher-path-variable"])
        # Started by a relative path from its own folder: the variable is the full path.
        result = harness.run("pathvar.exe", env=self.probe_env, cwd=self.dir,
                             scratch=self.dir / "io")
        self.assertEqual(result.code, 0, result.stderr)
        self.assertEqual(self.record().env_named("VANTOLEX_LAUNCHER"),
                         [("VANTOLEX_LAUNCHER", windows_path(launcher))])
        # One the parent set is replaced, in its own letter case, as VANTOLEX_APPNAME is.
        self.start(launcher, env={**self.probe_env, "vantolex_launcher": "C:\\elsewhere.exe"})
        self.assertEqual(self.record().env_named("VANTOLEX_LAUNCHER"),
                         [("vantolex_launcher", windows_path(launcher))])
        # At a path longer than MAX_PATH: the plain path, without an extended-length prefix.
        deep = self.dir / ("d" * 120) / ("e" * 120)
        deep.mkdir(parents=True)
        long_launcher = deep / "pathvar.exe"
        shutil.copy(launcher, long_launcher)
        self.assertGreater(len(windows_path(long_launcher)), 260)
        self.start(long_launcher, env=self.probe_env)
        self.assertEqual(self.record().env_named("VANTOLEX_LAUNCHER"),
                         [("VANTOLEX_LAUNCHER", windows_path(long_launcher))])

    def test_absent_without_the_option(self):
        launcher = self.pack(self.app_dir, "plain.exe", "probe.exe")
        self.start(launcher, env=self.probe_env)
        self.assertEqual(self.record().env_named("VANTOLEX_LAUNCHER"), [])
        # One the parent set passes on as it is.
        self.start(launcher, env={**self.probe_env, "VANTOLEX_LAUNCHER": "C:\\elsewhere.exe"})
        self.assertEqual(self.record().env_named("VANTOLEX_LAUNCHER"),
                         [("VANTOLEX_LAUNCHER", "C:\\elsewhere.exe")])


if __name__ == "__main__":
    unittest.main()
