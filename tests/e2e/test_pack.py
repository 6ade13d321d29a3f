"""What vantolex-pack writes, as the real Launcher meets it under Wine: a folder with nested,
non-ASCII, empty and large files unpacks to exactly that folder, at the packer's default settings,
at the extremes of its quality and window ranges and with the large file cut into pieces."""
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

MAIN_EXE = Path("/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/hostname.exe")


class PackedFolder(harness.LauncherTest):
    def make_app(self):
        app = self.dir / "app"
        files = {
            "app.exe": MAIN_EXE.read_bytes(),
            "empty.dat": b"",
            "a_b.txt": b"underscore",
            "aB.txt": b"letter",
            "\u00fcnic\u00f6de \u65e5\u672c.txt": "non-ASCII name".encode(),
            "data/large.bin": harness.varied_bytes(3 << 20),
            "data/deep/er/est/file.txt": b"deep",
        }
        for name, content in files.items():
            (app / name).parent.mkdir(parents=True, exist_ok=True)
            (app / name).write_bytes(content)
        return app, files

    def assert_unpacks_to(self, launcher, files):
        result = self.run_exe(launcher)
        self.assertEqual(result.code, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        found = sorted(str(p.relative_to(self.install_dir)) for p in self.install_dir.rglob("*")
                       if p.is_file() and p.name != harness.INSTALL_LIST)
        self.assertEqual(found, sorted(files))
        for name, content in files.items():
            self.assertEqual((self.install_dir / name).read_bytes(), content, name)

    def test_every_file_unpacks_as_it_was(self):
        app, files = self.make_app()
        for label, extra in (("defaults", ()),
                             ("quality 0, window 10", ("--quality", "0", "--window", "10")),
                             ("quality 11, window 24", ("--quality", "11", "--window", "24")),
                             # large.bin as three pieces joined into its one stream.
                             ("cut into 1 MiB pieces", ("--chunk-size", "1")),
                             ("cut, quality 0, window 10",
                              ("--chunk-size", "1", "--quality", "0", "--window", "10"))):
            with self.subTest(label):
                shutil.rmtree(self.install_dir, ignore_errors=True)
                launcher = harness.pack(app, self.dir / "packed.exe", exe="app.exe", extra=extra)
                verify = subprocess.run([str(harness.PACK), "verify", str(launcher)],
                                        capture_output=True)
                self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)
                self.assert_unpacks_to(launcher, files)


if __name__ == "__main__":
    unittest.main()
