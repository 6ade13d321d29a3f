"""`make install` and `make dist` as a user meets them: the installed packer and the packer of
the unpacked Linux archive, and the Windows packer of the unpacked Windows archive under Wine,
find their stub with no --stub and nothing else at hand, the output starts under Wine, and two
runs of `make dist` write the same bytes.

The make runs take the trees as built (`-o host -o windows`): the test checks the rules and
tools/dist.py, not a rebuild while other tests use the trees."""
import os
import shutil
import subprocess
import sys
import unittest
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

VERSION = (harness.SOURCE_DIR / "VERSION").read_text().strip()
LINUX_ARCHIVE = f"vantolex-{VERSION}-linux-x86_64.tar.gz"
WINDOWS_ARCHIVE = f"vantolex-{VERSION}-windows-x86_64.zip"


def make(*targets, umask=None):
    done = subprocess.run(
        ["make", "-s", "-C", str(harness.SOURCE_DIR), "-o", "host", "-o", "windows",
         f"HOST={harness.HOST_DIR}", f"WINDOWS={harness.WINDOWS_DIR}", *targets],
        capture_output=True, text=True, preexec_fn=(lambda: os.umask(umask)) if umask else None)
    if done.returncode != 0:
        raise AssertionError(f"make {' '.join(targets)}: {done.returncode}\n{done.stdout}"
                             f"{done.stderr}")
    return done.stdout


def unpack_windows_archive(dist, unpacked):
    """The Windows zip in `dist` unpacked into `unpacked`: the folder it holds."""
    with zipfile.ZipFile(dist / WINDOWS_ARCHIVE) as archive:
        archive.extractall(unpacked)
    return unpacked / WINDOWS_ARCHIVE.removesuffix(".zip")


class Installed(harness.LauncherTest):
    def demo_app(self):
        app = self.dir / "app"
        (app / "data").mkdir(parents=True, exist_ok=True)
        shutil.copy(harness.WINDOWS_DIR / "demo" / "demo-app.exe", app)
        shutil.copy(harness.SOURCE_DIR / "demo" / "data" / "greeting.txt", app / "data")
        return app

    def pack_without_stub(self, packer, output):
        """`packer` packs the demo application with no --stub; returns (status, stderr)."""
        done = subprocess.run([str(packer), "pack", "--input-dir", str(self.demo_app()),
                               "--output", str(output), "--quiet"], capture_output=True)
        return done.returncode, done.stderr.decode(errors="replace")

    def assert_packs_and_runs(self, packer):
        output = self.dir / "demo.exe"
        code, err = self.pack_without_stub(packer, output)
        self.assertEqual(code, 0, err)
        result = self.run_exe(output)
        self.assertEqual(result.code, 0, result.stderr)
        self.assertIn(b"demo: hello from the unpacked application", result.stdout)
        self.assertIn(b"Greetings from a file that travelled inside the Launcher.", result.stdout)

    def assert_names_missing_stub(self, packer, stub):
        """With `stub` gone, the packer says that it found none there, the place of its own
        layout: no stub anywhere else was taken instead."""
        stub.unlink()
        code, err = self.pack_without_stub(packer, self.dir / "none.exe")
        self.assertEqual(code, 1, err)
        self.assertIn(f"no stub given and none at {stub}", err)
        self.assertFalse((self.dir / "none.exe").exists())

    def test_make_install_into_an_empty_folder(self):
        prefix = self.dir / "prefix"
        prefix.mkdir()
        make("install", f"PREFIX={prefix}")
        packer = prefix / "bin" / "vantolex-pack"
        stub = prefix / "share" / "vantolex" / "launcher.exe"
        self.assertEqual(stub.read_bytes(), harness.LAUNCHER.read_bytes())
        for doc in ("README.md", "LICENSE", "licenses/brotli.txt"):
            self.assertTrue((prefix / "share" / "doc" / "vantolex" / doc).is_file(), doc)
        version = subprocess.run([str(packer), "--version"], capture_output=True, text=True)
        self.assertEqual(version.stdout.strip(), f"vantolex-pack {VERSION}")
        self.assert_packs_and_runs(packer)
        self.assert_names_missing_stub(packer, stub)

    def test_linux_archive_unpacked_alone(self):
        dist = self.dir / "dist"
        make("dist", f"DIST={dist}")
        unpacked = self.dir / "unpacked"
        unpacked.mkdir()
        subprocess.run(["tar", "-xzf", str(dist / LINUX_ARCHIVE), "-C", str(unpacked)],
                       check=True)
        top = unpacked / LINUX_ARCHIVE.removesuffix(".tar.gz")
        self.assertEqual(sorted(p.name for p in unpacked.iterdir()), [top.name])
        licences = top / "share" / "doc" / "vantolex" / "licenses"
        self.assertIn("Brotli Authors", (licences / "brotli.txt").read_text())
        self.assert_packs_and_runs(top / "bin" / "vantolex-pack")
        self.assert_names_missing_stub(top / "bin" / "vantolex-pack",
                                       top / "share" / "vantolex" / "launcher.exe")

    def test_windows_archive_unpacked_alone(self):
        dist = self.dir / "dist"
        make("dist", f"DIST={dist}")
        unpacked = self.dir / "unpacked"
        top = unpack_windows_archive(dist, unpacked)
        self.assertEqual(sorted(p.name for p in unpacked.iterdir()), [top.name])
        packer, stub = top / "vantolex-pack.exe", top / "launcher.exe"
        output = self.dir / "demo.exe"
        packed = harness.run(packer, ["pack", "--input-dir", harness.windows_path(self.demo_app()),
                                      "--output", harness.windows_path(output), "--quiet"],
                             scratch=self.dir / "io")
        self.assertEqual(packed.code, 0, packed.stderr)
        result = self.run_exe(output)
        self.assertEqual(result.code, 0, result.stderr)
        self.assertIn(b"demo: hello from the unpacked application", result.stdout)
        # With the stub beside it gone, it names that place: no other stub was taken instead.
        stub.unlink()
        missing = harness.run(packer, ["pack", "--input-dir", harness.windows_path(self.demo_app()),
                                       "--output", harness.windows_path(self.dir / "none.exe")],
                              scratch=self.dir / "io")
        self.assertEqual(missing.code, 1, missing.stderr)
        self.assertIn(f"no stub given and none at {harness.windows_path(stub)}".encode(),
                      missing.stderr)
        self.assertFalse((self.dir / "none.exe").exists())

    def test_make_dist_twice_gives_the_same_bytes(self):
        first, second = self.dir / "first", self.dir / "second"
        make("dist", f"DIST={first}")
        # Another umask: the modes in the archive are the rule's, not the files'.
        make("dist", f"DIST={second}", umask=0o077)
        names = sorted(p.name for p in first.iterdir())
        self.assertIn(LINUX_ARCHIVE, names)
        self.assertIn(WINDOWS_ARCHIVE, names)
        self.assertEqual(names, sorted(p.name for p in second.iterdir()))
        for name in names:
            self.assertEqual((first / name).read_bytes(), (second / name).read_bytes(), name)


if __name__ == "__main__":
    unittest.main()
