"""The install folder, the silent-install wipe and the extraction walk, through the real Launcher
packed by vantolex-pack (or with a hand-made block where the packer would refuse the content).

Under Wine: POSIX-semantics deletion is refused, so the wipe runs with classic deletion; links
cannot be made from Windows code, so a Linux symlink inside the prefix stands in for one; and
root may truncate a read-only file, so the read-only extraction case runs only for other users.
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
from harness import make_files, windows_path  # noqa: E402

PROBE = harness.WINDOWS_DIR / "probe.exe"
EMPTY_MD5 = "d41d8cd98f00b204e9800998ecf8427e"
FAST_FAIL_STATUSES = {code & 0xFF for code in harness.FAST_FAIL_CODES}
OLD_TIME = 1_000_000_000  # 2001: any write by the Launcher moves a file's time off it

# The application folder most tests pack: the probe as its (silent) main executable, files at
# the top, an empty file, and folders a few levels deep.
APP_FILES = {
    "readme.txt": b"read me first\n",
    "empty.dat": b"",
    "data/notes.txt": b"some notes\r\n" * 40,
    "data/big.bin": bytes((i * 7919 + (i >> 9)) & 0xFF for i in range(300_000)),
    "data/deep/a/b/leaf.txt": b"a leaf\n",
    "lib/helper.dll": b"MZ not really a library" * 100,
}


def relative(name):
    """The install-folder path of a record name such as .\\data\\x."""
    assert name.startswith(".\\")
    return name[2:].replace("\\", "/")


def compress(data):
    return subprocess.run(["brotli", "-q", "11", "-c"], input=data, check=True,
                          stdout=subprocess.PIPE).stdout


def digest(data):
    """The digest field of a record whose stream decodes to `data`."""
    return harness.md5_hex(data).encode()


def files_under(root):
    root = Path(root)
    return {p.relative_to(root).as_posix(): p.read_bytes()
            for p in root.rglob("*")
            if p.is_file() and not p.is_symlink() and p.name != harness.INSTALL_LIST}


def folders_under(root):
    root = Path(root)
    return {p.relative_to(root).as_posix() for p in root.rglob("*") if p.is_dir()}


def set_old_times(root):
    for p in Path(root).rglob("*"):
        if p.is_file():
            os.utime(p, (OLD_TIME, OLD_TIME))


def times_under(root):
    return {p.relative_to(root).as_posix(): p.stat().st_mtime_ns
            for p in Path(root).rglob("*") if p.is_file()}


class InstallTest(harness.LauncherTest):

    def setUp(self):
        super().setUp()
        self.app = self.dir / "app"
        make_files(self.app, APP_FILES)
        shutil.copyfile(PROBE, self.app / "app.exe")
        self.files = dict(APP_FILES, **{"app.exe": PROBE.read_bytes()})
        self.launcher = harness.pack(self.app, self.dir / "vantolex.exe", exe="app.exe")
        self.names = harness.payload_names(self.launcher)
        self.assertEqual(sorted(map(relative, self.names)), sorted(self.files))

    # ---- running and reading the Launcher's output ----

    def start(self, args=(), launcher=None, expect_status=0):
        result = self.run_exe(launcher or self.launcher, args)
        if expect_status is not None:
            self.assertEqual(result.code, expect_status, result.stderr)
        return result

    def install_lines(self, result):
        """Standard output as lines, without the launch step's closing "executing " line."""
        text = result.stdout.decode("utf-8")
        self.assertTrue(text == "" or text.endswith("\n"), text)
        lines = text.split("\n")[:-1]
        if lines and lines[-1].startswith("executing "):
            lines.pop()
        return lines

    def target(self, name):
        """A target path as the writing line shows it: install_dir joined with the name."""
        return windows_path(self.local) + "\\vantolex\\" + name

    def writing_lines(self, name, stored, on_disk):
        return ["writing " + self.target(name), stored + " -> " + harness.md5_hex(on_disk)]

    def assert_installed(self, files=None):
        files = self.files if files is None else files
        installed = files_under(self.install_dir)
        for rel, content in files.items():
            self.assertIn(rel, installed)
            self.assertEqual(installed[rel], content, rel)

    def assert_fatal_stop(self, result, text):
        self.assertIn(result.code, FAST_FAIL_STATUSES, result.stderr)
        self.assertIn(text, result.stderr)

    # ---- normal starts ----

    def test_first_start_writes_every_file_and_folder_silently(self):
        result = self.start()
        self.assertEqual(self.install_lines(result), [])
        self.assertEqual(result.stderr, b"")
        self.assertEqual(files_under(self.install_dir), self.files)
        self.assertEqual(folders_under(self.install_dir),
                         {"data", "data/deep", "data/deep/a", "data/deep/a/b", "lib"})

    def test_second_start_skips_every_entry_in_payload_order_and_writes_nothing(self):
        self.start()
        # Files no entry names stay, on this start and every later one.
        make_files(self.install_dir, {"stale.txt": b"old", "data/old/x.txt": b"older"})
        set_old_times(self.install_dir)
        before = times_under(self.install_dir)
        for _ in range(2):
            result = self.start()
            self.assertEqual(self.install_lines(result), ["skip " + n for n in self.names])
            self.assertEqual(times_under(self.install_dir), before)
        self.assertEqual(files_under(self.install_dir)["stale.txt"], b"old")
        self.assertEqual(files_under(self.install_dir)["data/old/x.txt"], b"older")

    def test_changed_emptied_and_deleted_files(self):
        self.start()
        changed = {
            "readme.txt": b"edited by the user\n",
            "data/notes.txt": b"",  # an existing empty file: its digest is the empty one
            "empty.dat": b"junk where nothing belongs",  # its entry decodes to zero bytes
        }
        make_files(self.install_dir, changed)
        (self.install_dir / "data/big.bin").unlink()  # missing: rewritten without a line
        set_old_times(self.install_dir)
        result = self.start()
        expected = []
        for name in self.names:
            rel = relative(name)
            if rel in changed:
                expected += self.writing_lines(name, harness.md5_hex(self.files[rel]),
                                               changed[rel])
            elif rel != "data/big.bin":
                expected.append("skip " + name)
        self.assertEqual(self.install_lines(result), expected)
        self.assertIn(f"{harness.md5_hex(self.files['data/notes.txt'])} -> {EMPTY_MD5}",
                      self.install_lines(result))
        self.assertIn("writing " + windows_path(self.local) + "\\vantolex\\.\\readme.txt",
                      self.install_lines(result))
        self.assert_installed()
        times = times_under(self.install_dir)
        for rel in self.files:
            rewritten = rel in changed or rel == "data/big.bin"
            self.assertEqual(times[rel] != OLD_TIME * 10**9, rewritten, rel)
        # An empty file with the empty digest stored is up to date.
        self.assertIn("skip .\\empty.dat", self.install_lines(self.start()))

    def test_a_plain_file_where_a_folder_should_be_drops_the_entries_beneath(self):
        self.install_dir.mkdir()
        (self.install_dir / "data").write_bytes(b"in the way")
        result = self.start()
        self.assertEqual(self.install_lines(result), [])
        self.assertEqual(result.stderr, b"")
        self.assertEqual((self.install_dir / "data").read_bytes(), b"in the way")
        self.assert_installed({k: v for k, v in self.files.items() if not k.startswith("data/")})

    def test_a_file_that_cannot_be_rewritten_is_reported_and_passed_over(self):
        cases = [("in use by another process", "read")]
        if os.geteuid() != 0:
            cases.append(("read-only", None))
        for label, share in cases:
            with self.subTest(label):
                shutil.rmtree(self.install_dir, ignore_errors=True)
                self.start()
                notes = self.install_dir / "data/notes.txt"
                notes.write_bytes(b"a differing copy")
                (self.install_dir / "lib/helper.dll").unlink()  # after it in the walk
                notes_lines = self.writing_lines(
                    ".\\data\\notes.txt", harness.md5_hex(self.files["data/notes.txt"]),
                    b"a differing copy")
                first, second = [], []
                for name in self.names:
                    if relative(name) == "data/notes.txt":
                        first += notes_lines
                        second += notes_lines
                    else:
                        second.append("skip " + name)
                        if relative(name) != "lib/helper.dll":
                            first.append("skip " + name)
                if share is None:
                    notes.chmod(0o444)
                    runs = [self.start(), self.start()]
                    notes.chmod(0o644)
                else:
                    with harness.held(notes, share, self.dir):
                        runs = [self.start(), self.start()]
                self.assertEqual(self.install_lines(runs[0]), first)
                self.assertEqual(runs[0].stderr, b"")
                # The same two lines again on the next start; the rest is up to date by then.
                self.assertEqual(self.install_lines(runs[1]), second)
                self.assertEqual(notes.read_bytes(), b"a differing copy")
                self.assertEqual((self.install_dir / "lib/helper.dll").read_bytes(),
                                 self.files["lib/helper.dll"])

    # ---- fatal stops in the walk ----

    def test_a_target_that_cannot_be_read_stops_the_run(self):
        cases = [("a folder at the target path", None), ("a file locked against reading", "none")]
        for label, share in cases:
            with self.subTest(label):
                shutil.rmtree(self.install_dir, ignore_errors=True)
                self.install_dir.mkdir()
                notes = self.install_dir / "data" / "notes.txt"
                notes.parent.mkdir()
                if share is None:
                    notes.mkdir()
                    result = self.start(expect_status=None)
                else:
                    notes.write_bytes(b"locked")
                    with harness.held(notes, share, self.dir):
                        result = self.start(expect_status=None)
                self.assert_fatal_stop(result, b"error")
                # Entries before it are done, the ones after it never begin.
                at = [relative(n) for n in self.names].index("data/notes.txt")
                done = files_under(self.install_dir)
                for name in self.names[:at]:
                    self.assertEqual(done.get(relative(name)), self.files[relative(name)])
                for name in self.names[at + 1:]:
                    self.assertNotIn(relative(name), done)

    def test_a_stream_that_does_not_decode_stops_the_run_with_its_file_untouched(self):
        good = compress(b"second entry")
        streams = {
            "corrupt": b"\x1b\x03\x00\xf8\xa5\xff\xff\xff\xff" + good[9:],
            "cut short": good[:len(good) // 2],
            "empty": b"",
        }
        for label, stream in streams.items():
            with self.subTest(label):
                shutil.rmtree(self.install_dir, ignore_errors=True)
                self.install_dir.mkdir()
                (self.install_dir / "b.txt").write_bytes(b"the old b")
                records = [
                    harness.record(".\\a.txt", compress(b"first"), digest(b"first")),
                    harness.record(".\\b.txt", stream, digest(b"second entry")),
                    harness.record(".\\c.txt", compress(b"third"), digest(b"third")),
                ]
                launcher = harness.embed(harness.block(records, b".\\c.txt"),
                                         self.dir / "bad.exe", self.dir)
                result = self.start(launcher=launcher, expect_status=None)
                self.assert_fatal_stop(result, b"Invalid Data")
                self.assertEqual(files_under(self.install_dir),
                                 {"a.txt": b"first", "b.txt": b"the old b"})
                self.assertEqual(self.install_lines(result),
                                 ["writing " + self.target(".\\b.txt"),
                                  harness.md5_hex(b"second entry") + " -> " +
                                  harness.md5_hex(b"the old b")])

    def test_a_stored_digest_that_never_matches_rewrites_on_every_start(self):
        probe = PROBE.read_bytes()
        upper = harness.md5_hex(b"upper").upper().encode()
        not_utf8 = b"\xff" + harness.md5_hex(b"bytes").encode()[1:]
        records = [
            harness.record(".\\upper.txt", compress(b"upper"), upper),
            harness.record(".\\bytes.txt", compress(b"bytes"), not_utf8),
            harness.record(".\\app.exe", compress(probe), digest(probe)),
        ]
        launcher = harness.embed(harness.block(records, b".\\app.exe"), self.dir / "odd.exe",
                                 self.dir)
        self.assertEqual(self.install_lines(self.start(launcher=launcher)), [])
        for _ in range(2):
            set_old_times(self.install_dir)
            lines = self.install_lines(self.start(launcher=launcher))
            self.assertEqual(lines, [
                "writing " + self.target(".\\upper.txt"),
                upper.decode() + " -> " + harness.md5_hex(b"upper"),
                "writing " + self.target(".\\bytes.txt"),
                "\ufffd" + not_utf8[1:].decode() + " -> " + harness.md5_hex(b"bytes"),
                "skip .\\app.exe",
            ])
            times = times_under(self.install_dir)
            self.assertNotEqual(times["upper.txt"], OLD_TIME * 10**9)
            self.assertNotEqual(times["bytes.txt"], OLD_TIME * 10**9)
            self.assertEqual(times["app.exe"], OLD_TIME * 10**9)

    # ---- silent install ----

    def silent_starts(self):
        """The two ways to ask for a silent install: the argument, and an install name."""
        install_named = self.dir / "Setup-Install.exe"
        shutil.copyfile(self.launcher, install_named)
        return [("--silent-install", self.launcher, ["--silent-install"]),
                ("name ending in install.exe", install_named, [])]

    def test_silent_install_wipes_the_folder_first(self):
        for label, launcher, args in self.silent_starts():
            with self.subTest(label):
                shutil.rmtree(self.install_dir, ignore_errors=True)
                # Into no folder at all: nothing to wipe, everything written.
                self.assertEqual(self.install_lines(self.start(args, launcher)), [])
                make_files(self.install_dir, {"stale.txt": b"x", "data/old/deeper/y.bin": b"y",
                                             "readme.txt": b"changed"})
                (self.install_dir / "empty-folder").mkdir()
                result = self.start(args, launcher)
                # Everything was gone, so every file is written again without a line.
                self.assertEqual(self.install_lines(result), [])
                self.assertEqual(files_under(self.install_dir), self.files)
                self.assertNotIn("empty-folder", folders_under(self.install_dir))
                self.assertNotIn("data/old", folders_under(self.install_dir))

    def test_silent_install_never_enters_a_link(self):
        outside = self.dir / "outside"
        make_files(outside, {"keep.txt": b"keep me", "sub/keep2.txt": b"me too"})
        self.start()
        os.symlink(outside, self.install_dir / "data" / "link", target_is_directory=True)
        self.start(["--silent-install"])
        self.assertEqual(files_under(outside), {"keep.txt": b"keep me", "sub/keep2.txt": b"me too"})
        self.assert_installed()

    def test_silent_install_stops_at_what_it_cannot_delete(self):
        # Wine refuses POSIX-semantics deletion, so the classic kind runs: a read-only file ends
        # the wipe there. A file open without delete sharing ends it after ten tries.
        for label, share in [("read-only file", None), ("file held open", "none")]:
            with self.subTest(label):
                shutil.rmtree(self.install_dir, ignore_errors=True)
                self.start()
                blocker = self.install_dir / "data" / "deep" / "blocker.txt"
                blocker.write_bytes(b"cannot go")
                (self.install_dir / "readme.txt").write_bytes(b"changed")
                if share is None:
                    blocker.chmod(0o444)
                    result = self.start(["--silent-install"])
                    blocker.chmod(0o644)
                else:
                    with harness.held(blocker, share, self.dir):
                        result = self.start(["--silent-install"])
                self.assertEqual(blocker.read_bytes(), b"cannot go")
                # Extraction then brings back whatever the wipe took, and fixes the rest.
                self.assert_installed()
                self.assertEqual(result.stderr, b"")
                for line in self.install_lines(result):
                    self.assertTrue(line.startswith(("skip ", "writing ")) or " -> " in line,
                                    line)

    def test_silent_install_leaves_a_plain_file_named_vantolex(self):
        self.install_dir.write_bytes(b"not a folder")
        result = self.start(["--silent-install"], expect_status=None)
        self.assertEqual(self.install_dir.read_bytes(), b"not a folder")
        self.assertEqual(self.install_lines(result), [])
        # Nothing could be extracted beneath it, so the launch step has nothing to start.
        self.assertNotEqual(result.code, 0)

    def test_a_start_that_waits_long_for_the_folder_says_so_once_and_waits_on(self):
        out, err = self.dir / "waiting.out", self.dir / "waiting.err"
        notice = ("waiting for another start to finish with "
                  + windows_path(self.install_dir) + "\n").encode()
        with harness.held_install_lock(self.install_dir, self.dir):
            with open(out, "wb") as o, open(err, "wb") as e:
                proc = subprocess.Popen([*harness.WINE, str(self.launcher)], env=harness.wine_env(),
                                        stdin=subprocess.DEVNULL, stdout=o, stderr=e)
            try:
                # It says so while the folder is still held, and does not go ahead.
                deadline = time.monotonic() + 120
                while err.read_bytes() != notice:
                    self.assertLess(time.monotonic(), deadline, err.read_bytes())
                    self.assertIsNone(proc.poll(), err.read_bytes())
                    time.sleep(0.05)
                self.assertFalse(self.install_dir.exists())
            except BaseException:
                proc.kill()
                raise
        self.assertEqual(proc.wait(timeout=300), 0)
        self.assertEqual(err.read_bytes(), notice)
        self.assert_installed()

    # ---- no local application-data folder ----

    def test_no_local_data_folder_ends_quietly(self):
        default_install = (harness.WINE_PREFIX / "drive_c/users" / os.environ.get("USER", "root")
                           / "AppData/Local" / harness.TEST_INSTALL_FOLDER)
        existed = default_install.exists()
        zero = harness.pack(self.app, self.dir / "zero.exe", exe="app.exe",
                            extra=["--exit-status", "zero"])
        harness.set_local_appdata(harness.MISSING_LOCAL_APPDATA)
        # Status 1: nothing ran, and a Launcher that passes its application's status on must not
        # report success; 0 as before for one packed with --exit-status zero.
        for launcher, status in ((self.launcher, 1), (zero, 0)):
            with self.subTest(launcher.name):
                result = self.start(launcher=launcher, expect_status=status)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.stderr, b"not found data local dir\n")
                self.assertEqual(list(self.local.iterdir()), [])
                self.assertEqual(default_install.exists(), existed)


if __name__ == "__main__":
    unittest.main()
