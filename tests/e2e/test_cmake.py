"""The CMake package as a user meets it: the sample project (tests/cmake/sample, a Windows program,
a DLL of the project that it links and a data file) cross-built with mingw-w64 against a
`make install PREFIX=` tree, its Launcher run under Wine and built again; the wrong uses of
vantolex_add_launcher() that stop the configuration; and the Windows zip's package, which names
its own vantolex-pack.exe.

The toolchain file is the one docs/cmake.md shows a user, written into the test's own folder (the
project's cmake/mingw-w64-x86_64.cmake is not for users). The make runs take the trees as built
(`-o host -o windows`), as in test_dist."""
import ntpath
import os
import re
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
from test_dist import VERSION, make, unpack_windows_archive  # noqa: E402

SAMPLE = harness.SOURCE_DIR / "tests" / "cmake" / "sample"


def user_toolchain():
    """The toolchain file docs/cmake.md shows: its cmake block that sets CMAKE_SYSTEM_NAME."""
    text = (harness.SOURCE_DIR / "docs" / "cmake.md").read_text()
    for block in re.findall(r"```cmake\n(.*?)```", text, re.S):
        if "set(CMAKE_SYSTEM_NAME Windows)" in block:
            return block
    raise AssertionError("docs/cmake.md shows no toolchain file")


def squeezed(text):
    """`text` with every run of white space one space: CMake indents and wraps its messages."""
    return " ".join(text.split())


def info_lines(packer, launcher, *names):
    """The values of `info`'s lines NAME: value for each of `names`."""
    shown = subprocess.run([str(packer), "info", str(launcher)], capture_output=True, text=True,
                           check=True).stdout
    values = dict(line.split(": ", 1) for line in shown.splitlines())
    return [values.get(name) for name in names]


def sorted_names(packer, launcher):
    return sorted(harness.payload_names(launcher, packer))


class CMakePackage(harness.LauncherTest):
    def setUp(self):
        super().setUp()
        self.toolchain = self.dir / "toolchain.cmake"
        self.toolchain.write_text(user_toolchain())

    def install(self):
        """`make install` into a folder that is then moved: the package must not name where it
        was installed."""
        first, prefix = self.dir / "installed-here", self.dir / "prefix"
        make("install", f"PREFIX={first}")
        package = first / "lib" / "cmake" / "vantolex"
        for file in package.iterdir():
            self.assertNotIn(str(first), file.read_text(), file.name)
        os.rename(first, prefix)
        return prefix

    def cmake(self, *args, check=True):
        done = subprocess.run(["cmake", *map(str, args)], capture_output=True, text=True,
                              cwd=self.dir)
        if check and done.returncode != 0:
            raise AssertionError(f"cmake {' '.join(map(str, args))}: {done.returncode}\n"
                                 f"{done.stdout}{done.stderr}")
        return done

    def configure(self, source, build, prefix, *extra, check=True, generator="Ninja"):
        return self.cmake("-S", source, "-B", build, "-G", generator,
                          f"-DCMAKE_TOOLCHAIN_FILE={self.toolchain}",
                          f"-DCMAKE_PREFIX_PATH={prefix}", *extra, check=check)

    def test_sample_packs_runs_and_packs_again_only_on_change(self):
        prefix = self.install()
        packer = prefix / "bin" / "vantolex-pack"
        sample, build = self.dir / "sample", self.dir / "build"
        shutil.copytree(SAMPLE, sample)
        assets = self.dir / "assets"
        harness.make_files(assets, {"a.txt": b"a", "sub/b #1 $x.txt": b"b"})
        tree = self.dir / "tree"
        harness.make_files(tree, {"sample.exe": harness.LAUNCHER.read_bytes(),
                                  "doc/read me #1.txt": b"r"})
        self.configure(sample, build, prefix, f"-DSAMPLE_ASSETS={assets}",
                       f"-DSAMPLE_TREE={tree}")
        self.cmake("--build", build)

        launcher = build / "sample-portable.exe"
        self.assertEqual(sorted_names(packer, launcher),
                         [".\\libgreeting.dll", ".\\message.txt", ".\\sample.exe"])
        # A console program: a console Launcher, passing its status on, without lines of its own.
        self.assertEqual(info_lines(packer, launcher, "subsystem", "exit status", "launcher lines",
                                    "old files"),
                         ["console", "the application's", "off", "removed"])
        result = self.run_exe(launcher)
        self.assertEqual(result.code, 0, result.stderr)
        # The program's lines (in text mode: CRLF), beside any of the Launcher's own.
        lines = dict(re.findall(r"^(exe|dll|message): (.*?)\r?$", result.stdout.decode(), re.M))
        installed = harness.windows_path(self.local / "sample")
        # The Launcher starts it as FOLDER\.\sample.exe.
        self.assertEqual(ntpath.normpath(lines["exe"]).lower(),
                         ntpath.join(installed, "sample.exe").lower())
        self.assertEqual(ntpath.normpath(lines["dll"]).lower(),
                         ntpath.join(installed, "libgreeting.dll").lower())
        self.assertEqual(lines["message"], (SAMPLE / "data" / "message.txt").read_text())

        # Nothing changed: the staging step runs, the pack does not.
        before = launcher.stat().st_mtime_ns
        again = self.cmake("--build", build)
        self.assertNotIn("Packing", again.stdout)
        self.assertEqual(launcher.stat().st_mtime_ns, before)
        # The data file touched, its content the same: packed again.
        os.utime(sample / "data" / "message.txt")
        touched = self.cmake("--build", build)
        self.assertIn("Packing sample-portable", touched.stdout)
        self.assertNotEqual(launcher.stat().st_mtime_ns, before)

        # A folder given as DIRECTORIES: its files, deep and oddly named too, and later a file
        # added and one removed.
        assets_launcher = build / "sample-assets.exe"
        self.cmake("--build", build, "--target", "sample-assets")
        self.assertEqual(sorted_names(packer, assets_launcher),
                         [".\\assets\\a.txt", ".\\assets\\sub\\b #1 $x.txt", ".\\libgreeting.dll",
                          ".\\sample.exe"])
        before = assets_launcher.stat().st_mtime_ns
        self.assertNotIn("Packing", self.cmake("--build", build, "--target", "sample-assets").stdout)
        self.assertEqual(assets_launcher.stat().st_mtime_ns, before)
        (assets / "a.txt").unlink()
        (assets / "sub" / "new.txt").write_bytes(b"new")
        self.assertIn("Packing sample-assets",
                      self.cmake("--build", build, "--target", "sample-assets").stdout)
        self.assertEqual(sorted_names(packer, assets_launcher),
                         [".\\assets\\sub\\b #1 $x.txt", ".\\assets\\sub\\new.txt",
                          ".\\libgreeting.dll", ".\\sample.exe"])

        # A folder packed as it is: a change deep inside it, told by the packer's depfile, packs
        # again.
        tree_launcher = build / "sample-tree.exe"
        self.cmake("--build", build, "--target", "sample-tree")
        self.assertEqual(sorted_names(packer, tree_launcher),
                         [".\\doc\\read me #1.txt", ".\\sample.exe"])
        # SUBSYSTEM, EXIT_STATUS, LAUNCHER_LINES, KEEP_OLD_FILES, PAYLOAD and BLOCK_SIZE reach the
        # packer.
        self.assertEqual(info_lines(packer, tree_launcher, "subsystem", "exit status",
                                    "launcher lines", "old files", "payload kind"),
                         ["console", "0", "on", "kept", "solid, 1 block of 2 MiB"])
        before = tree_launcher.stat().st_mtime_ns
        self.assertNotIn("Packing", self.cmake("--build", build, "--target", "sample-tree").stdout)
        (tree / "doc" / "read me #1.txt").write_bytes(b"changed")
        self.assertIn("Packing sample-tree",
                      self.cmake("--build", build, "--target", "sample-tree").stdout)
        self.assertNotEqual(tree_launcher.stat().st_mtime_ns, before)

        # A pack that fails is the build's failure, with the packer's message.
        shutil.copy(sample / "data" / "message.txt", assets / "sub" / "bad.")
        failed = self.cmake("--build", build, "--target", "sample-assets", check=False)
        self.assertNotEqual(failed.returncode, 0)
        self.assertIn("bad.: the name ends in a dot", failed.stdout + failed.stderr)

    def test_makefiles_pack_again_only_on_change(self):
        """The Makefile generator reads the depfile itself and takes the staging step's outputs in
        its own way: the same rebuilds as under Ninja."""
        prefix = self.install()
        sample, build = self.dir / "sample", self.dir / "build"
        shutil.copytree(SAMPLE, sample)
        assets, tree = self.dir / "assets", self.dir / "tree"
        harness.make_files(assets, {"sub/b #1 $x.txt": b"b"})
        harness.make_files(tree, {"sample.exe": harness.LAUNCHER.read_bytes(),
                                  "doc/read me #1.txt": b"r"})
        self.configure(sample, build, prefix, f"-DSAMPLE_ASSETS={assets}", f"-DSAMPLE_TREE={tree}",
                       generator="Unix Makefiles")
        targets = ("sample-portable", "sample-assets", "sample-tree")
        for target in targets:
            self.cmake("--build", build, "--target", target)
        launchers = {t: build / f"{t}.exe" for t in targets}
        before = {t: launcher.stat().st_mtime_ns for t, launcher in launchers.items()}
        for target in targets:
            self.assertNotIn("Packing", self.cmake("--build", build, "--target", target).stdout)
        self.assertEqual({t: launcher.stat().st_mtime_ns for t, launcher in launchers.items()},
                         before)
        os.utime(sample / "data" / "message.txt")
        (assets / "sub" / "b #1 $x.txt").write_bytes(b"changed")
        (tree / "doc" / "read me #1.txt").write_bytes(b"changed")
        for target in targets:
            with self.subTest(target):
                self.assertIn(f"Packing {target}",
                              self.cmake("--build", build, "--target", target).stdout)

    def test_wrong_uses_stop_at_configure_time(self):
        prefix = self.install()
        project, build = self.dir / "errors", self.dir / "errors-build"
        harness.make_files(project, {
            "CMakeLists.txt": b"cmake_minimum_required(VERSION 3.24)\n"
                              b"project(errors LANGUAGES CXX)\ninclude(\"${CASE}\")\n",
            "main.cc": b"int main() { return 0; }\n",
            "data.txt": b"data",
            "sub/DATA.txt": b"data",
        })
        prelude = ("find_package(vantolex 1.0 REQUIRED)\nadd_executable(app main.cc)\n"
                   "add_library(lib STATIC main.cc)\n")
        call = "vantolex_add_launcher(p TARGET app {})"
        cases = [
            ("wrong version", "find_package(vantolex 2.0 REQUIRED)",
             'Could not find a configuration file for package "vantolex" that is compatible '
             f'with requested version "2.0"'),
            ("no TARGET", "vantolex_add_launcher(p FILES data.txt)",
             "vantolex_add_launcher(p): TARGET is required"),
            ("not a target", "vantolex_add_launcher(p TARGET nothing)",
             "TARGET nothing is not a target"),
            ("not an executable", "vantolex_add_launcher(p TARGET lib)",
             "TARGET lib is a STATIC_LIBRARY, not an executable"),
            ("unknown keyword", call.format("OUTPT p.exe"), "unknown argument OUTPT"),
            ("keyword without value", call.format("ICON"), "ICON needs a value"),
            ("file version of three parts", call.format("FILE_VERSION 1.2.3"),
             "FILE_VERSION 1.2.3 is not four whole numbers A.B.C.D"),
            ("product version part too large", call.format("PRODUCT_VERSION 1.2.3.65536"),
             "PRODUCT_VERSION 1.2.3.65536: 65536 is above 65535"),
            ("project version too large", "project(errors VERSION 1.70000)\n" + call.format(""),
             "FILE_VERSION (from PROJECT_VERSION 1.70000) 1.70000.0.0: 70000 is above 65535"),
            ("version string without =", call.format("VERSION_STRINGS Company"),
             "VERSION_STRINGS entry Company is not Name=Value"),
            ("quality too high", call.format("QUALITY 12"),
             "QUALITY 12 is not a whole number from 0 to 11"),
            ("unknown subsystem", call.format("SUBSYSTEM gui"),
             "SUBSYSTEM gui is neither console nor windows"),
            ("unknown exit status", call.format("EXIT_STATUS 1"),
             "EXIT_STATUS 1 is neither application nor zero"),
            ("unknown payload kind", call.format("PAYLOAD blocks"),
             "PAYLOAD blocks is neither solid nor per-file"),
            ("block size too large", call.format("BLOCK_SIZE 257"),
             "BLOCK_SIZE 257 is not a whole number of MiB from 1 to 256"),
            ("block size of none", call.format("BLOCK_SIZE 0"),
             "BLOCK_SIZE 0 is not a whole number of MiB from 1 to 256"),
            ("payload kind given by an argument", call.format("PACK_OPTIONS --payload=solid"),
             "PACK_OPTIONS --payload: give it as PAYLOAD"),
            ("subsystem given by an argument", call.format("PACK_OPTIONS --subsystem console"),
             "PACK_OPTIONS --subsystem: give it as SUBSYSTEM"),
            ("old files given by an argument", call.format("PACK_OPTIONS --keep-old-files"),
             "PACK_OPTIONS --keep-old-files: give it as KEEP_OLD_FILES"),
            ("missing FILES entry", call.format("FILES data.txt nothere.txt"),
             "FILES entry nothere.txt does not exist"),
            ("folder as FILES", call.format("FILES sub"),
             "FILES entry sub is a folder: give it as DIRECTORIES"),
            ("two FILES on one name", call.format("FILES data.txt sub/DATA.txt"),
             "FILES entry sub/DATA.txt lands on DATA.txt in the staging folder"),
            ("missing icon", call.format("ICON none.ico"), "none.ico is not a file"),
            ("option given by an argument", call.format("PACK_OPTIONS --output=x.exe"),
             "PACK_OPTIONS --output: give it as OUTPUT"),
            ("depfile in PACK_OPTIONS", call.format("PACK_OPTIONS --depfile x.d"),
             "PACK_OPTIONS --depfile: the function gives it itself"),
            ("INPUT_DIR with FILES", call.format("INPUT_DIR in FILES data.txt"),
             "INPUT_DIR packs its folder as it is"),
            ("INPUT_DIR holding the build folder", call.format('INPUT_DIR "${CMAKE_BINARY_DIR}"'),
             "holds the build folder"),
            ("a target of that name", "add_custom_target(p)\n" + call.format(""),
             "a target named p exists already"),
        ]
        for label, body, message in cases:
            with self.subTest(label):
                case = self.dir / "case.cmake"
                case.write_text(body if label == "wrong version" else prelude + body + "\n")
                done = self.configure(project, build, prefix, f"-DCASE={case}", check=False)
                self.assertNotEqual(done.returncode, 0, done.stdout)
                self.assertIn(message, squeezed(done.stderr))
        # Each configuration stopped before the build was generated.
        self.assertFalse((build / "build.ninja").exists())

    def test_windows_zip_package_uses_its_own_packer(self):
        dist = self.dir / "dist"
        make("dist-windows", f"DIST={dist}")
        top = unpack_windows_archive(dist, self.dir / "unpacked")
        sample, build = self.dir / "sample", self.dir / "build"
        shutil.copytree(SAMPLE, sample)
        done = self.configure(sample, build, top, f"-DSAMPLE_ASSETS={sample / 'data'}",
                              f"-DSAMPLE_TREE={sample / 'data'}")
        self.assertIn(f"-- Found vantolex {VERSION}: packer {top}/vantolex-pack.exe, "
                      f"stub {top}/launcher.exe", done.stdout)
        # Found in the zip's cmake/ folder; Linux is told that the packer runs on Windows.
        self.assertIn(f"vantolex_DIR:PATH={top}/cmake", (build / "CMakeCache.txt").read_text())
        self.assertIn("runs on Windows, not on Linux", squeezed(done.stderr))
        self.assertIn(f"{top}/vantolex-pack.exe pack --input-dir",
                      (build / "build.ninja").read_text())


if __name__ == "__main__":
    unittest.main()
