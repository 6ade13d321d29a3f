"""Reproducible outputs: a second checkout of these sources in another folder, configured as this
tree is, builds a byte-identical launcher.exe and vantolex-pack.exe (no time stamp, no folder name
inside), and the same application folder packs to the same bytes with either stub and from either
place."""
import os
import re
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

WORK = harness.WINDOWS_DIR / "reproducible"
NOTEPAD = Path("/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/notepad.exe")
COFF_TIME_STAMP = 8  # from the PE signature


def cache_entries(tree):
    """NAME -> value of a CMake tree's cache."""
    entries = {}
    for line in (tree / "CMakeCache.txt").read_text().splitlines():
        match = re.match(r"^([A-Za-z_][A-Za-z0-9_]*):[A-Z]+=(.*)$", line)
        if match:
            entries[match.group(1)] = match.group(2)
    return entries


def copy_checkout(source, target):
    """The sources without build trees or version control, as a fresh clone would have them."""
    top = Path(source).resolve()
    return shutil.copytree(source, target, ignore=lambda folder, names: [
        n for n in names if Path(folder).resolve() == top and n in ("build", ".git")])


class Reproducible(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(WORK, ignore_errors=True)
        WORK.mkdir(parents=True)
        cls.checkout = copy_checkout(harness.SOURCE_DIR, WORK / "second checkout")
        tree = cls.checkout / "build" / "windows"
        cache = cache_entries(harness.WINDOWS_DIR)
        toolchain = Path(cache["CMAKE_TOOLCHAIN_FILE"]).resolve().relative_to(
            harness.SOURCE_DIR.resolve())
        settings = [f"-D{name}={value}" for name, value in cache.items()
                    if name.startswith("VANTOLEX_") or name == "CMAKE_BUILD_TYPE"]
        subprocess.run(["cmake", "-S", str(cls.checkout), "-B", str(tree), "-G",
                        cache["CMAKE_GENERATOR"], f"-DCMAKE_TOOLCHAIN_FILE={cls.checkout / toolchain}",
                        *settings], check=True, stdout=subprocess.DEVNULL)
        jobs = os.environ.get("VANTOLEX_BUILD_JOBS", "4")
        subprocess.run(["cmake", "--build", str(tree), "--target", "launcher", "vantolex-pack",
                        "-j", jobs], check=True, stdout=subprocess.DEVNULL)
        cls.second = tree

    def test_the_programs_build_to_the_same_bytes(self):
        for name in ("launcher.exe", "vantolex-pack.exe"):
            with self.subTest(name):
                built = harness.WINDOWS_DIR / name
                first, second = built.read_bytes(), (self.second / name).read_bytes()
                differing = (sum(a != b for a, b in zip(first, second))
                             + abs(len(first) - len(second)))
                self.assertEqual(differing, 0, f"{differing} bytes differ between {built} and "
                                               f"{self.second / name}")
                pe = int.from_bytes(first[0x3c:0x40], "little")
                self.assertEqual(first[pe + COFF_TIME_STAMP:pe + COFF_TIME_STAMP + 4],
                                 b"\0\0\0\0")
                for folder in (harness.SOURCE_DIR.resolve(), self.checkout.resolve()):
                    for form in (str(folder).encode(), str(folder).encode("utf-16-le")):
                        self.assertNotIn(form, first, f"{folder} is named inside {name}")

    def test_the_same_folder_packs_to_the_same_bytes(self):
        app = WORK / "app"
        (app / "data").mkdir(parents=True)
        shutil.copy(NOTEPAD, app / "notepad.exe")  # its icon is written into the output too
        (app / "data" / "notes.txt").write_text("the same everywhere")
        elsewhere = shutil.copytree(app, WORK / "another place" / "app")
        outputs = []
        second_stub = self.second / "launcher.exe"
        for stub, folder in ((harness.LAUNCHER, app), (second_stub, app),
                             (second_stub, elsewhere)):
            out = WORK / f"packed-{len(outputs)}.exe"
            # A version resource made by the options goes in beside the icon and the manifest.
            subprocess.run([str(harness.PACK), "pack", "--input-dir", str(folder), "--output",
                            str(out), "--stub", str(stub), "--quiet", "--file-version", "1.0.0.2",
                            "--version-string", "ProductName=Same"], check=True)
            outputs.append(out.read_bytes())
        self.assertEqual(outputs[1], outputs[0])
        self.assertEqual(outputs[2], outputs[0])


if __name__ == "__main__":
    unittest.main()
