"""The Linux packer and the Windows packer (under Wine) on one folder: the same output bytes, the
Windows packer's output starts, and what one packer extracts the other finds unchanged. The
folder has non-ASCII and long names, a path longer than 260 characters, nesting, empty files, a
3 MiB file and symbolic links made on the Linux side, which Wine shows to Windows programs."""
import os
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

WINDOWS_PACK = harness.WINDOWS_DIR / "vantolex-pack.exe"
MAIN_EXE = Path("/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/hostname.exe")

LONG_FOLDERS = ["f" * 50 + str(i) for i in range(4)]
LONG_NAME = "\u00e9" * 60 + "n" * 100 + ".txt"  # 220 UTF-8 bytes, 164 UTF-16 units


class TwoPackers(harness.LauncherTest):
    def setUp(self):
        super().setUp()
        # Non-ASCII in the folder's own name: it reaches the Windows packer through its command
        # line, which must not pass through the ANSI code page.
        self.app = self.dir / "\u00e4pp \u65e5\u672c"
        self.files = {
            "app.exe": MAIN_EXE.read_bytes(),
            "empty.dat": b"",
            "data/empty too.bin": b"",
            "data/large.bin": harness.varied_bytes(3 << 20),
            "data/deep/er/est/file.txt": b"deep",
            "\u00fcnic\u00f6de \u65e5\u672c/\u0444\u0430\u0439\u043b.txt": "non-ASCII".encode(),
            "/".join(LONG_FOLDERS + [LONG_NAME]): b"at the end of a long path",
        }
        for name, content in self.files.items():
            (self.app / name).parent.mkdir(parents=True, exist_ok=True)
            (self.app / name).write_bytes(content)
        # Links are followed by both packers: their targets' contents are packed under the
        # links' names.
        os.symlink("data/deep/er/est/file.txt", self.app / "link.txt")
        os.symlink("data/deep", self.app / "folder link")
        self.files["link.txt"] = b"deep"
        self.files["folder link/er/est/file.txt"] = b"deep"
        self.assertGreater(len(harness.windows_path(self.app / "/".join(LONG_FOLDERS))) +
                           len(LONG_NAME), 260)

    def windows_pack(self, *args):
        return harness.run(WINDOWS_PACK, [str(a) for a in args], scratch=self.dir / "wio",
                           timeout=600)

    def linux_pack(self, *args):
        return subprocess.run([str(harness.PACK), *[str(a) for a in args]], capture_output=True,
                              timeout=600)

    def pack_both(self, extra=()):
        linux_out, windows_out = self.dir / "linux.exe", self.dir / "windows.exe"
        for out in (linux_out, windows_out):
            out.unlink(missing_ok=True)
        linux = self.linux_pack("pack", "--input-dir", self.app, "--output", linux_out,
                                "--stub", harness.LAUNCHER, "--quiet", *extra)
        self.assertEqual(linux.returncode, 0, linux.stderr)
        windows = self.windows_pack("pack", "--input-dir", harness.windows_path(self.app),
                                    "--output", harness.windows_path(windows_out), "--stub",
                                    harness.windows_path(harness.LAUNCHER), "--quiet", *extra)
        self.assertEqual(windows.code, 0, windows.stderr)
        self.assertEqual(windows.stdout + windows.stderr, b"")
        return linux_out, windows_out

    def test_both_write_the_same_bytes(self):
        for label, extra in (("defaults", ()),
                             ("cut into 1 MiB pieces on 3 threads",
                              ("--chunk-size", "1", "--jobs", "3")),
                             ("quality 0, window 10", ("--quality", "0", "--window", "10"))):
            with self.subTest(label):
                linux_out, windows_out = self.pack_both(extra)
                self.assertEqual(linux_out.read_bytes(), windows_out.read_bytes())
                # And each reads the other's output as it reads its own.
                for command in ("list", "verify", "info"):
                    linux = self.linux_pack(command, windows_out)
                    windows = self.windows_pack(command, harness.windows_path(windows_out))
                    self.assertEqual(linux.returncode, 0, linux.stderr)
                    self.assertEqual(windows.code, 0, windows.stderr)
                    lines = linux.stdout.decode().splitlines()
                    if command == "info":  # names the file as each system spells it
                        lines = lines[1:]
                        self.assertEqual(windows.stdout.decode().splitlines()[0],
                                         "file: " + harness.windows_path(windows_out))
                    self.assertEqual(windows.stdout.decode().splitlines()[-len(lines):], lines)

    def test_the_windows_packers_output_starts(self):
        _, windows_out = self.pack_both()
        result = self.run_exe(windows_out)
        self.assertEqual(result.code, 0, result.stderr)
        # Packed with the defaults: the install folder is the main executable's name.
        installed = self.local / "app"
        found = sorted(str(p.relative_to(installed)) for p in installed.rglob("*")
                       if p.is_file() and p.name != harness.INSTALL_LIST)
        self.assertEqual(found, sorted(self.files))
        for name, content in self.files.items():
            self.assertEqual((installed / name).read_bytes(), content, name)

    def assert_all_ok(self, output, count):
        lines = output.decode().splitlines()
        self.assertEqual(len(lines), count + 1, output)
        for line in lines[:-1]:
            self.assertTrue(line.startswith("ok         .\\"), line)
        self.assertEqual(lines[-1], f"total: {count} entries: {count} ok, 0 missing, "
                                    "0 different, 0 unsafe, 0 unreadable; 0 extra files")

    def test_what_one_extracts_the_other_finds_unchanged(self):
        linux_out, windows_out = self.pack_both()
        by_windows, by_linux = self.dir / "by windows", self.dir / "by linux"
        extracted = self.windows_pack("extract", harness.windows_path(linux_out), "--output-dir",
                                      harness.windows_path(by_windows), "--quiet")
        self.assertEqual(extracted.code, 0, extracted.stderr)
        compared = self.linux_pack("diff", windows_out, by_windows)
        self.assertEqual(compared.returncode, 0, compared.stdout + compared.stderr)
        self.assert_all_ok(compared.stdout, len(self.files))

        extracted = self.linux_pack("extract", windows_out, "--output-dir", by_linux, "--quiet")
        self.assertEqual(extracted.returncode, 0, extracted.stderr)
        compared = self.windows_pack("diff", harness.windows_path(linux_out),
                                     harness.windows_path(by_linux))
        self.assertEqual(compared.code, 0, compared.stdout + compared.stderr)
        self.assert_all_ok(compared.stdout, len(self.files))
        for name, content in self.files.items():
            self.assertEqual((by_windows / name).read_bytes(), content, name)

    def test_an_output_held_open_elsewhere(self):
        # A program that holds the old output without FILE_SHARE_DELETE blocks the rename: the
        # packer tries again for a while, then names the file, and leaves the old one as it was.
        out = self.dir / "held.exe"
        out.write_bytes(b"previous output")
        (self.dir / "hold").mkdir()
        with harness.held(out, "read", self.dir / "hold"):
            windows = self.windows_pack("pack", "--input-dir", harness.windows_path(self.app),
                                        "--output", harness.windows_path(out), "--stub",
                                        harness.windows_path(harness.LAUNCHER), "--quiet")
        self.assertEqual(windows.code, 1, windows.stderr)
        self.assertIn(("vantolex-pack: error: " + harness.windows_path(out) + ": ").encode(),
                      windows.stderr)
        self.assertIn(b"another program may hold it open", windows.stderr)
        self.assertEqual(out.read_bytes(), b"previous output")
        self.assertEqual([p.name for p in self.dir.glob(".vantolex-pack-*")], [])

    def test_a_link_made_on_windows(self):
        # Wine 8's CreateSymbolicLinkW returns TRUE and creates nothing, and it cannot make a
        # junction: a link that a Windows program makes is not there to pack.
        made = harness.run("cmd", ["/c", "mklink", "made.txt", "empty.dat"], cwd=self.app,
                           scratch=self.dir / "wio")
        if not (self.app / "made.txt").is_symlink():
            self.skipTest("Wine cannot make a symbolic link from Windows (mklink gave "
                          f"{made.code}); only links made on the Linux side are tested")
        linux_out, windows_out = self.pack_both()
        self.assertEqual(linux_out.read_bytes(), windows_out.read_bytes())


if __name__ == "__main__":
    unittest.main()
