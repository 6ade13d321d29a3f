"""An update leaves the install folder as the new version: a file that an earlier version
installed, that the new one no longer has and that no one has changed since, is removed at the
new version's first start, after the walk and before the application starts. Nothing else is:
not a file the Launcher never installed, not a listed file whose content changed.

What the Launcher installed is in its install list, at the folder's top. A windows Launcher
prints "removing " and the path for each file it removes, after its other lines and before
"executing "; a console Launcher only when packed with --launcher-lines.
"""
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
from harness import make_files, md5_hex, windows_path  # noqa: E402

PROBE = harness.WINDOWS_DIR / "probe.exe"
LIST = harness.INSTALL_LIST
LIST_TEMP = ".vantolex-install-list.new"
ASIDE = ".vantolex-aside-"
OLD_TIME = 1_000_000_000

# The application in two versions; version 2 no longer has plugins\b.dll.
V1 = {
    "app.exe": PROBE.read_bytes(),
    "plugins/a.txt": b"plugin a, version 1\n",
    "plugins/b.dll": (harness.WINDOWS_DIR / "running-lib-1.dll").read_bytes(),
    "readme.txt": b"the same in both\n",
}
V2 = {
    "app.exe": PROBE.read_bytes(),
    "plugins/a.txt": b"plugin a, version 2\n",
    "readme.txt": b"the same in both\n",
}


def files_under(root):
    """{relative path: content} of every file under `root`, the install list's aside."""
    return {p.relative_to(root).as_posix(): p.read_bytes() for p in Path(root).rglob("*")
            if p.is_file() and p.name not in (LIST, LIST_TEMP)}


def listed(root, kind=("file", "writing")):
    """{name with '/': digest} of the install list's files (those of its lines that start with
    one of `kind`), or None without a list."""
    path = Path(root) / LIST
    if not path.exists():
        return None
    lines = path.read_text(encoding="utf-8").splitlines()
    files = {}
    for line in lines:
        if line.split(" ", 1)[0] in kind:
            _, digest, name = line.split(" ", 2)
            files[name.replace("\\", "/")] = digest
    return files


def digests(files):
    return {name: md5_hex(content) for name, content in files.items()}


def times(root):
    """{relative path: modification time in ns} of every file and folder under `root`."""
    return {p.relative_to(root).as_posix(): p.stat().st_mtime_ns for p in Path(root).rglob("*")}


class StaleFilesTest(harness.LauncherTest):
    PAYLOAD = ["--payload", "per-file"]  # the kind every case packs

    def pack(self, name, files, extra=(), subsystem="windows"):
        app = self.dir / ("app-" + name)
        make_files(app, files)
        return harness.pack(app, self.dir / (name + ".exe"), exe="app.exe",
                            extra=self.PAYLOAD + list(extra), subsystem=subsystem)

    def start(self, launcher):
        result = self.run_exe(launcher)
        self.assertEqual(result.code, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        return result.stdout.decode().splitlines()

    def path(self, name):
        return windows_path(self.install_dir / name)

    def removing(self, lines):
        return [line for line in lines if line.startswith("removing ")]

    def test_an_update_removes_what_the_new_version_no_longer_has_and_nothing_else(self):
        v1, v2 = self.pack("v1", V1), self.pack("v2", V2)
        self.start(v1)
        self.assertEqual(files_under(self.install_dir), V1)
        self.assertEqual(listed(self.install_dir), digests(V1))
        # The application's own files: one it made beside a plugin, unlisted, and a listed file
        # that the user changed, which version 2 no longer has either.
        make_files(self.install_dir, {"plugins/settings.ini": b"[user]\nkept=1\n"})
        v1b = dict(V1, **{"plugins/c.txt": b"a plugin of version 1 only\n"})
        v1b_exe = self.pack("v1b", v1b)
        self.start(v1b_exe)
        (self.install_dir / "plugins" / "c.txt").write_bytes(b"changed by the user\n")

        lines = self.start(v2)
        executing = "executing " + windows_path(self.install_dir) + "\\.\\app.exe"
        self.assertEqual(lines[-1], executing)
        # Only the unchanged file goes, and its line comes after the walk's and before the start.
        self.assertEqual(self.removing(lines), ["removing " + self.path("plugins\\b.dll")])
        self.assertEqual(lines[-2], "removing " + self.path("plugins\\b.dll"))
        self.assertEqual(files_under(self.install_dir), dict(V2, **{
            "plugins/settings.ini": b"[user]\nkept=1\n",
            "plugins/c.txt": b"changed by the user\n"}))
        # The changed file is the user's now: listed no more, so no later start removes it.
        self.assertEqual(listed(self.install_dir), digests(V2))
        self.assertFalse((self.install_dir / LIST_TEMP).exists())
        self.assertEqual(self.removing(self.start(v2)), [])

        # Version 1 again: its file comes back, and the user's files stay as they are.
        lines = self.start(v1)
        self.assertEqual(self.removing(lines), [])
        self.assertEqual(files_under(self.install_dir), dict(V1, **{
            "plugins/settings.ini": b"[user]\nkept=1\n",
            "plugins/c.txt": b"changed by the user\n"}))
        self.assertEqual(listed(self.install_dir), digests(V1))

    def test_an_update_that_changes_one_file_of_a_block_rewrites_only_it(self):
        # Three files of 400 KB in one 1 MiB block of the solid kind, the middle one changed;
        # a large file spanning blocks after them, and a small file at the end.
        v1 = {"app.exe": PROBE.read_bytes(), "data/a.bin": harness.varied_bytes(400_000),
              "data/b.bin": harness.varied_bytes(400_001), "data/c.bin": harness.varied_bytes(399_999),
              "data/large.bin": harness.varied_bytes(2_500_000), "z.txt": b"the end\n"}
        v2 = dict(v1, **{"data/b.bin": b"changed " + harness.varied_bytes(400_001)[8:]})
        l1, l2 = self.pack("v1", v1, ["--quality", "4"]), self.pack("v2", v2, ["--quality", "4"])
        self.start(l1)
        (self.install_dir / "data" / "large.bin").write_bytes(b"damaged by the user")
        lines = self.start(l2)
        written = [line for line in lines if line.startswith("writing ")]
        self.assertEqual(written, ["writing " + self.path(".\\data\\b.bin"),
                                   "writing " + self.path(".\\data\\large.bin")])
        self.assertEqual(files_under(self.install_dir), v2)
        self.assertEqual(listed(self.install_dir), digests(v2))

    def test_a_folder_that_held_only_removed_files_goes(self):
        v1 = self.pack("v1", dict(V1, **{"lang/de/ui.txt": b"de\n", "lang/fr/ui.txt": b"fr\n",
                                          "cache/x.bin": b"x\n"}))
        v2 = self.pack("v2", V2)
        self.start(v1)
        make_files(self.install_dir, {"cache/made-by-the-app.bin": b"cache\n"})
        lines = self.start(v2)
        self.assertEqual(sorted(self.removing(lines)), sorted(
            "removing " + self.path(name) for name in
            ("plugins\\b.dll", "lang\\de\\ui.txt", "lang\\fr\\ui.txt", "cache\\x.bin")))
        self.assertFalse((self.install_dir / "lang").exists())
        # A folder that holds the application's file stays, with that file.
        self.assertEqual(files_under(self.install_dir),
                         dict(V2, **{"cache/made-by-the-app.bin": b"cache\n"}))

    def test_a_removed_library_in_use_is_moved_aside_and_goes_once_free(self):
        # Version 1 is the running application with its library, version 2 a program without it.
        run1 = {"app.exe": (harness.WINDOWS_DIR / "running-app-1.exe").read_bytes(),
                "lib.dll": (harness.WINDOWS_DIR / "running-lib-1.dll").read_bytes(),
                "data.txt": b"data of version 1\n"}
        run2 = {"app.exe": PROBE.read_bytes(), "data.txt": b"data of version 1\n"}
        v1, v2 = self.pack("v1", run1), self.pack("v2", run2)
        self.start(v1)
        make_files(self.install_dir, {"settings.ini": b"mine\n"})
        with harness.running(v1, self.dir / "old") as old:
            lines = self.start(v2)
            self.assertEqual(self.removing(lines), ["removing " + self.path("lib.dll")])
            self.assertFalse((self.install_dir / "lib.dll").exists())
            asides = {p.name: p.read_bytes() for p in self.install_dir.iterdir()
                      if p.name.startswith("lib.dll" + ASIDE)}
            self.assertEqual(asides, {"lib.dll" + ASIDE + "1": run1["lib.dll"]})
            self.assertEqual(listed(self.install_dir), digests(run2))
            # While the old version runs, a start leaves its aside file and removes nothing.
            self.assertEqual(self.removing(self.start(v2)), [])
            self.assertTrue((self.install_dir / ("lib.dll" + ASIDE + "1")).exists())
            self.assertIsNone(old.poll(), "the old version ended")
        self.assertEqual(old.returncode, 0)
        self.assertEqual(self.removing(self.start(v2)), [])
        # Once free, the aside files (the library's and the old image's) are gone.
        self.assertEqual([p.name for p in self.install_dir.rglob("*") if ASIDE in p.name], [])
        self.assertEqual(files_under(self.install_dir), dict(run2, **{"settings.ini": b"mine\n"}))
        self.assertEqual(listed(self.install_dir), digests(run2))

    def kill_mid_walk(self, launcher, whole=None):
        """Starts `launcher` and kills it once the walk has made a file under data/, or with
        `whole` ({name: content}), once that file holds its whole content (its size alone comes
        first: the walk reserves the file's room before a writer fills it)."""
        out = self.dir / "killed.out"
        with open(out, "wb") as o:
            killed = subprocess.Popen([*harness.WINE, str(launcher)], env=harness.wine_env(),
                                      stdin=subprocess.DEVNULL, stdout=o,
                                      stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 120
        def far_enough():
            if whole is None:
                return any(self.install_dir.glob("data/*"))
            (name, content), = whole.items()
            path = self.install_dir / name
            return (path.exists() and path.stat().st_size == len(content)
                    and path.read_bytes() == content)
        while not far_enough():
            self.assertIsNone(killed.poll(), "the Launcher ended before it could be killed")
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.005)
        os.kill(killed.pid, signal.SIGKILL)
        killed.wait(timeout=60)
        self.assertNotIn(b"executing ", out.read_bytes(), "the application was started")

    def test_a_killed_update_is_finished_by_the_next_start(self):
        big = {f"data/part{i:02}.bin": harness.varied_bytes(1 << 20) + bytes([i]) * (6 << 20)
               for i in range(24)}
        v2_files = dict(V2, **big)
        v1, v2 = self.pack("v1", V1), self.pack("v2", v2_files)
        self.start(v1)
        make_files(self.install_dir, {"settings.ini": b"mine\n"})
        self.kill_mid_walk(v2)
        # Killed mid-walk: the file to remove is still there, and the standing list names the
        # old version's files and the new one's, so none the Launcher wrote is unlisted.
        self.assertTrue((self.install_dir / "plugins" / "b.dll").exists())
        standing = listed(self.install_dir)
        self.assertIsNotNone(standing)
        self.assertEqual(set(standing), set(V1) | set(v2_files))

        lines = self.start(v2)
        self.assertEqual(self.removing(lines), ["removing " + self.path("plugins\\b.dll")])
        self.assertEqual(files_under(self.install_dir),
                         dict(v2_files, **{"settings.ini": b"mine\n"}))
        self.assertEqual(listed(self.install_dir), digests(v2_files))
        self.assertFalse((self.install_dir / LIST_TEMP).exists())

    def test_after_a_killed_update_the_older_version_removes_what_the_newer_one_wrote(self):
        big = {f"data/part{i:02}.bin": harness.varied_bytes(1 << 20) + bytes([i]) * (6 << 20)
               for i in range(24)}
        v1, v2 = self.pack("v1", V1), self.pack("v2", dict(V2, **big))
        self.start(v1)
        self.kill_mid_walk(v2, whole={"data/part00.bin": big["data/part00.bin"]})
        there = {name: (self.install_dir / name).read_bytes() for name in big
                 if (self.install_dir / name).exists()}
        complete = [name for name, content in there.items() if content == big[name]]
        empty = [name for name, content in there.items() if content == b""]
        cut = [name for name in there if name not in complete and name not in empty]
        lines = self.start(v1)
        # The newer version's files were listed as being written before the walk wrote them:
        # those it wrote whole go, and so do those it made ahead and left empty (the walk
        # creates a few ahead); one it was writing when killed may as well be a file that was
        # there before, so it stays, listed as being written.
        self.assertTrue(complete, "the kill came before any file was whole")
        self.assertEqual(sorted(self.removing(lines)),
                         sorted("removing " + self.path(name.replace("/", "\\"))
                                for name in complete + empty))
        left = files_under(self.install_dir)
        self.assertEqual({k: v for k, v in left.items() if not k.startswith("data/")}, V1)
        self.assertEqual(sorted(k for k in left if k.startswith("data/")), sorted(cut))
        self.assertEqual(listed(self.install_dir, ("file",)), digests(V1))
        self.assertEqual(listed(self.install_dir, ("writing",)),
                         {name: md5_hex(big[name]) for name in cut})

    def test_a_rename_in_letter_case_alone_removes_nothing(self):
        upper = {k: v for k, v in V1.items() if k != "plugins/b.dll"}
        upper["plugins/B.dll"] = V1["plugins/b.dll"]
        v1, v2 = self.pack("upper", upper), self.pack("lower", V1)
        self.start(v1)
        lines = self.start(v2)
        self.assertEqual(self.removing(lines), [])
        self.assertEqual((self.install_dir / "plugins").joinpath(
            next(p.name for p in (self.install_dir / "plugins").iterdir()
                 if p.name.lower() == "b.dll")).read_bytes(), V1["plugins/b.dll"])
        self.assertEqual(self.removing(self.start(v1)), [])

    def test_a_file_that_becomes_a_folder_and_back(self):
        # Where the payload now needs a folder, or a file, the old version's file or folder is
        # in the way of the walk: it goes before the walk, with its line first.
        as_file = dict(V2, extras=b"one file in version 1\n")
        as_folder = dict(V2, **{"extras/readme.txt": b"a folder in version 2\n",
                                "extras/deep/more.txt": b"deeper\n"})
        v1, v2 = self.pack("as-file", as_file), self.pack("as-folder", as_folder)
        self.start(v1)
        lines = self.start(v2)
        self.assertEqual(self.removing(lines), ["removing " + self.path("extras")])
        self.assertEqual(lines[0], "removing " + self.path("extras"))
        self.assertEqual(files_under(self.install_dir), as_folder)
        lines = self.start(v1)
        self.assertEqual(sorted(self.removing(lines)),
                         sorted("removing " + self.path(name) for name in
                                ("extras\\readme.txt", "extras\\deep\\more.txt")))
        self.assertEqual(files_under(self.install_dir), as_file)
        self.assertEqual(listed(self.install_dir), digests(as_file))

    def test_a_listed_folder_that_is_now_a_link_is_not_followed(self):
        # Under Wine a handle opened on a link as itself is its target's, and only the folder's
        # listing shows the link: the removal must not reach through it. (A Linux link to a file
        # looks like a file in every view Wine gives, so only a folder's link is tried here.)
        v1 = self.pack("v1", dict(V1, **{"extra/b.dll": V1["plugins/b.dll"]}))
        v2 = self.pack("v2", V2)
        self.start(v1)
        outside = self.dir / "outside"
        make_files(outside, {"b.dll": V1["plugins/b.dll"]})
        shutil.rmtree(self.install_dir / "extra")
        os.symlink(outside, self.install_dir / "extra")
        lines = self.start(v2)
        self.assertEqual(self.removing(lines), ["removing " + self.path("plugins\\b.dll")])
        self.assertEqual((outside / "b.dll").read_bytes(), V1["plugins/b.dll"])
        self.assertTrue((self.install_dir / "extra").is_symlink())
        self.assertEqual(listed(self.install_dir), digests(V2))

    def test_a_launcher_without_settings_keeps_no_list_and_removes_nothing(self):
        # Its folder, `vantolex`, is the one every Launcher of the releases before the list
        # shares.
        def launcher(name, files):
            records = [harness.file_record(".\\" + k.replace("/", "\\"), v)
                       for k, v in files.items()]
            return harness.embed(harness.block(records, b".\\app.exe"), self.dir / name, self.dir)
        v1, v2 = launcher("v1.exe", V1), launcher("v2.exe", V2)
        self.start(v1)
        self.assertEqual(self.removing(self.start(v2)), [])
        self.assertEqual(files_under(self.install_dir),
                         dict(V2, **{"plugins/b.dll": V1["plugins/b.dll"]}))
        self.assertFalse((self.install_dir / LIST).exists())
        self.assertFalse((self.install_dir / LIST_TEMP).exists())

    def test_a_second_start_of_an_unchanged_payload_writes_nothing(self):
        v1, v2 = self.pack("v1", V1), self.pack("v2", V2)
        for what, launchers in (("a first start", [v2]), ("an update", [v1, v2])):
            with self.subTest(what):
                shutil.rmtree(self.install_dir, ignore_errors=True)
                for launcher in launchers:
                    self.start(launcher)
                before = (self.install_dir / LIST).read_bytes()
                for p in self.install_dir.rglob("*"):
                    os.utime(p, ns=(OLD_TIME * 10**9, OLD_TIME * 10**9))
                os.utime(self.install_dir, ns=(OLD_TIME * 10**9, OLD_TIME * 10**9))
                stamps = times(self.install_dir)
                lines = self.start(v2)
                self.assertEqual(self.removing(lines), [])
                self.assertEqual(times(self.install_dir), stamps)
                self.assertEqual(self.install_dir.stat().st_mtime_ns, OLD_TIME * 10**9)
                self.assertEqual((self.install_dir / LIST).read_bytes(), before)

    def test_which_launchers_remove_and_print(self):
        cases = [  # (what, subsystem, pack options, removes, prints "removing ")
            ("windows", "windows", [], True, True),
            ("console", "console", [], True, False),
            ("console with --launcher-lines", "console", ["--launcher-lines"], True, True),
            ("windows with --keep-old-files", "windows", ["--keep-old-files"], False, False),
        ]
        for what, subsystem, extra, removes, prints in cases:
            with self.subTest(what):
                shutil.rmtree(self.install_dir, ignore_errors=True)
                v1 = self.pack("v1-" + subsystem + "".join(extra), V1, extra, subsystem)
                v2 = self.pack("v2-" + subsystem + "".join(extra), V2, extra, subsystem)
                self.start(v1)
                lines = self.start(v2)
                self.assertEqual(self.removing(lines),
                                 ["removing " + self.path("plugins\\b.dll")] if prints else [])
                self.assertEqual((self.install_dir / "plugins" / "b.dll").exists(), not removes)
                if removes:
                    self.assertEqual(listed(self.install_dir), digests(V2))
                else:
                    # Nothing removed, and no list written, as before there was a list.
                    self.assertEqual(files_under(self.install_dir),
                                     dict(V2, **{"plugins/b.dll": V1["plugins/b.dll"]}))
                    self.assertFalse((self.install_dir / LIST).exists())
                    self.assertFalse((self.install_dir / LIST_TEMP).exists())


class SolidStaleFilesTest(StaleFilesTest):
    """Every case again with the solid kind, in blocks of 1 MiB."""
    PAYLOAD = ["--payload", "solid", "--block-size", "1"]


if __name__ == "__main__":
    unittest.main()
