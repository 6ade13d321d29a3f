"""An update while the application runs: the files that the running copy holds (its image, a
library it has loaded, a data file it has mapped) are renamed aside and written afresh, with the
lines a start prints anyway; later starts delete the aside files once nothing holds them.

The application is tests/running in two versions, each of which reports its own version, its
library's and its data file's first line as it mapped it. Wine refuses the deletion of a running
image or a loaded library (error 5), as Windows does; it accepts the deletion of a mapped data
file and carries it out when the mapping goes (Windows refuses it until then). Either way the
aside file of the data file is there while the old version runs and gone after it.
"""
import os
import shutil
import sys
import unittest
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import make_files  # noqa: E402

MARKER = ".vantolex-aside-"


def app_files(version):
    return {
        "app.exe": (harness.WINDOWS_DIR / f"running-app-{version}.exe").read_bytes(),
        "lib.dll": (harness.WINDOWS_DIR / f"running-lib-{version}.dll").read_bytes(),
        "data.txt": f"data of version {version}\n".encode(),
        "readme.txt": b"the same in both\n",
    }


def aside_files(root):
    """{name: MD5} of every file under `root` whose name holds the aside marker."""
    return {p.relative_to(root).as_posix(): harness.md5_hex(p.read_bytes())
            for p in Path(root).rglob("*") if p.is_file() and MARKER in p.name}


def digests(files):
    return {name: harness.md5_hex(content) for name, content in files.items()}


class InUseTest(harness.LauncherTest):

    def setUp(self):
        super().setUp()
        self.versions = {v: app_files(v) for v in (1, 2)}
        self.launchers = {v: self.pack(v, self.versions[v]) for v in (1, 2)}

    def pack(self, version, files, extra_files=None):
        app = self.dir / f"app{version}"
        shutil.rmtree(app, ignore_errors=True)
        make_files(app, dict(files, **(extra_files or {})))
        # A windows Launcher, whose lines tell what the walk did with each file.
        return harness.pack(app, self.dir / f"v{version}.exe", exe="app.exe", subsystem="windows")

    def start(self, version, args=()):
        result = self.run_exe(self.launchers[version], args)
        self.assertEqual(result.code, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        return result.stdout.decode().splitlines()

    def target(self, name):
        return harness.windows_path(self.install_dir) + "\\.\\" + name

    def expected_lines(self, new, old):
        """What a start of the payload `new` over the files `old` prints before it executes."""
        lines = []
        for name in sorted(new):
            if name in old and old[name] == new[name]:
                lines.append("skip .\\" + name)
            elif name in old:
                lines += ["writing " + self.target(name),
                          f"{harness.md5_hex(new[name])} -> {harness.md5_hex(old[name])}"]
        return lines + ["executing " + self.target("app.exe")]

    def assert_installed(self, files):
        for name, content in files.items():
            self.assertEqual((self.install_dir / name).read_bytes(), content, name)

    def test_an_update_while_the_old_version_runs(self):
        v1, v2 = self.versions[1], self.versions[2]
        self.assertEqual(self.start(1)[-1], "app 1 lib 1 data data of version 1")
        with harness.running(self.launchers[1], self.dir / "old") as old:
            lines = self.start(2)
            # The lines of any start that finds the three files differ, and what ran is the new
            # version, with the new library and data.
            self.assertEqual(lines[:-1], self.expected_lines(v2, v1))
            self.assertEqual(lines[-1], "app 2 lib 2 data data of version 2")
            self.assert_installed(v2)
            self.assertEqual(aside_files(self.install_dir),
                             digests({"app.exe" + MARKER + "1": v1["app.exe"],
                                      "data.txt" + MARKER + "1": v1["data.txt"],
                                      "lib.dll" + MARKER + "1": v1["lib.dll"]}))
            self.assertIsNone(old.poll(), "the old instance ended")
            # While it runs, a start finds everything up to date and leaves the aside files.
            self.assertEqual(self.start(2)[:-1], self.expected_lines(v2, v2))
            self.assertEqual(len(aside_files(self.install_dir)), 3)
        self.assertEqual(old.returncode, 0)
        self.assertEqual((self.dir / "old" / "running.out").read_bytes().decode().splitlines()[-1],
                         "app 1 lib 1 data data of version 1")
        # Once it has ended, the next start removes them and prints nothing new.
        self.assertEqual(self.start(2)[:-1], self.expected_lines(v2, v2))
        self.assertEqual(aside_files(self.install_dir), {})
        self.assert_installed(v2)

    def test_a_file_held_without_delete_sharing_stays_as_it_is(self):
        v1, v2 = self.versions[1], self.versions[2]
        self.start(1)
        with harness.held(self.install_dir / "data.txt", "read", self.dir):
            lines = self.start(2)
        # The lines are the same; data.txt could be neither rewritten nor renamed.
        self.assertEqual(lines[:-1], self.expected_lines(v2, v1))
        self.assertEqual(lines[-1], "app 2 lib 2 data data of version 1")
        self.assert_installed(dict(v2, **{"data.txt": v1["data.txt"]}))
        self.assertEqual(aside_files(self.install_dir), {})

    def test_a_file_held_with_delete_sharing_is_moved_aside_and_its_aside_file_goes(self):
        v1, v2 = self.versions[1], self.versions[2]
        self.start(1)
        with harness.held(self.install_dir / "data.txt", "read-delete", self.dir):
            lines = self.start(2)
            self.assertEqual(lines[-1], "app 2 lib 2 data data of version 2")
        self.assertEqual(lines[:-1], self.expected_lines(v2, v1))
        self.assert_installed(v2)
        # Its deletion was asked for while it was held; it is gone once it is let go.
        self.assertEqual(aside_files(self.install_dir), {})

    def test_aside_names_never_collide_and_a_payload_name_like_one_is_an_ordinary_file(self):
        v1, v2 = self.versions[1], self.versions[2]
        ordinary = {"app.exe" + MARKER + "1": b"an ordinary file of the payload\n"}
        self.launchers[2] = self.pack(2, v2, ordinary)
        self.start(1)
        # A leftover aside file of the library that someone still holds: its name is taken.
        taken = "lib.dll" + MARKER + "1"
        (self.install_dir / taken).write_bytes(b"held elsewhere")
        with harness.held(self.install_dir / taken, "read", self.dir):
            with harness.running(self.launchers[1], self.dir / "old"):
                lines = self.start(2)
                new = dict(v2, **ordinary)
                self.assertEqual(lines[:-1], self.expected_lines(new, v1))
                self.assertEqual(lines[-1], "app 2 lib 2 data data of version 2")
                self.assert_installed(new)
                self.assertEqual(aside_files(self.install_dir), digests({
                    "app.exe" + MARKER + "1": ordinary["app.exe" + MARKER + "1"],
                    "app.exe" + MARKER + "2": v1["app.exe"],
                    "data.txt" + MARKER + "1": v1["data.txt"],
                    taken: b"held elsewhere",
                    "lib.dll" + MARKER + "2": v1["lib.dll"]}))
        lines = self.start(2)
        self.assertEqual(lines[:-1], self.expected_lines(new, new))
        # The payload's own file stays; every aside file of the walk's is gone.
        self.assertEqual(aside_files(self.install_dir), digests(ordinary))

    def test_silent_install_with_aside_files_in_use(self):
        v1, v2 = self.versions[1], self.versions[2]
        self.start(1)
        with harness.running(self.launchers[1], self.dir / "old"):
            self.start(2)
            held = aside_files(self.install_dir)
            self.assertEqual(len(held), 3)
            # The wipe stops at the first file it cannot delete, an aside file in use, as at any
            # file in use; the walk brings back whatever it removed.
            lines = self.start(2, ["--silent-install"])
            self.assertEqual(lines[-1], "app 2 lib 2 data data of version 2")
            for line in lines[:-2]:
                self.assertTrue(line.startswith("skip "), line)
            self.assert_installed(v2)
            self.assertEqual(aside_files(self.install_dir), held)
        # Once nothing holds them, the wipe removes them with everything else.
        lines = self.start(2, ["--silent-install"])
        self.assertEqual(lines[:-1], ["executing " + self.target("app.exe")])
        self.assertEqual(aside_files(self.install_dir), {})
        self.assert_installed(v2)


if __name__ == "__main__":
    unittest.main()
