"""The packed Launcher's version information and manifest, as Wine itself reads them
(version_dump: GetFileVersionInfoW, VerQueryValueW, FindResourceW): the main executable's
version resource copied, the options setting or making one, a damaged one left out with a
warning, the Launcher's own manifest always, and `info` showing each."""
import shutil
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ElementTree
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

WINE_PROGRAMS = Path("/usr/lib/x86_64-linux-gnu/wine/x86_64-windows")
REGEDIT = WINE_PROGRAMS / "regedit.exe"  # has a version resource
NOTEPAD = WINE_PROGRAMS / "notepad.exe"  # has none, and a manifest of its own
VERSION_DUMP = harness.WINDOWS_DIR / "version_dump.exe"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPATIBILITY = "{urn:schemas-microsoft-com:compatibility.v1}"
WINDOWS_SETTINGS = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"


def damaged_copy(source, target):
    """`source` with its version resource's root length set past the resource's end."""
    data = bytearray(Path(source).read_bytes())
    key = "VS_VERSION_INFO\0".encode("utf-16-le")
    at = data.index(key) - 6
    data[at:at + 2] = b"\xff\xff"
    Path(target).write_bytes(bytes(data))


class Version(harness.LauncherTest):
    def seen_by_wine(self, path, *names):
        result = self.run_exe(VERSION_DUMP, [harness.windows_path(path), *names])
        self.assertEqual(result.code, 0, result.stderr)
        facts = {}
        for line in result.stdout.decode("utf-8").splitlines():
            key, value = line.split("=", 1)
            facts[key] = value
        return facts

    def packed(self, main_exe, name, extra=()):
        app = self.dir / name
        app.mkdir()
        shutil.copy(main_exe, app / Path(main_exe).name)
        return harness.pack(app, self.dir / (name + ".exe"), exe=Path(main_exe).name, extra=extra)

    def info(self, path):
        result = subprocess.run([str(harness.PACK), "info", str(path)], capture_output=True,
                                text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        return dict(line.split(": ", 1) for line in result.stdout.splitlines())

    def test_the_main_executables_version_is_copied(self):
        source = self.seen_by_wine(REGEDIT)
        for name in ("FileDescription", "ProductName", "FileVersion"):
            self.assertTrue(source.get("string " + name), source)
        packed = self.packed(REGEDIT, "copied")
        seen = self.seen_by_wine(packed)
        self.assertEqual({k: v for k, v in seen.items() if k != "manifest"},
                         {k: v for k, v in source.items() if k != "manifest"})
        info = self.info(packed)
        self.assertEqual(info["version FileDescription"], source["string FileDescription"])
        self.assertEqual(info["version ProductName"], source["string ProductName"])
        self.assertEqual(info["version file"], source["file_version"])

    def test_options_override_the_fields(self):
        packed = self.packed(REGEDIT, "set", extra=(
            "--file-version", "7.6.5.4", "--version-string", "FileDescription=Portable Editor",
            "--version-string", "Comments=Übertragbar"))
        seen = self.seen_by_wine(packed, "Comments")
        self.assertEqual(seen["file_version"], "7.6.5.4")
        self.assertEqual(seen["string FileVersion"], "7.6.5.4")
        self.assertEqual(seen["string FileDescription"], "Portable Editor")
        self.assertEqual(seen["string Comments"], "Übertragbar")
        self.assertEqual(seen["string ProductName"],
                         self.seen_by_wine(REGEDIT)["string ProductName"])  # kept

    def test_options_make_one_for_an_executable_without(self):
        self.assertEqual(self.seen_by_wine(NOTEPAD)["version"], "none")
        self.assertEqual(self.seen_by_wine(self.packed(NOTEPAD, "plain"))["version"], "none")
        packed = self.packed(NOTEPAD, "made", extra=(
            "--product-version", "2.0.0.1", "--file-version", "2.0.0.17",
            "--version-string", "FileDescription=Notes", "--version-string", "ProductName=Notes"))
        seen = self.seen_by_wine(packed)
        self.assertEqual(seen["translation"], "040904B0")
        self.assertEqual(seen["file_version"], "2.0.0.17")
        self.assertEqual(seen["product_version"], "2.0.0.1")
        self.assertEqual(seen["string FileDescription"], "Notes")
        self.assertEqual(seen["string ProductName"], "Notes")
        self.assertEqual(seen["string ProductVersion"], "2.0.0.1")
        info = self.info(packed)
        self.assertEqual(info["version product"], "2.0.0.1")
        self.assertEqual(info["version FileDescription"], "Notes")

    def test_a_damaged_version_resource_is_left_out_with_a_warning(self):
        app = self.dir / "damaged"
        app.mkdir()
        damaged_copy(REGEDIT, app / "regedit.exe")
        result = subprocess.run(
            [str(harness.PACK), "pack", "--input-dir", str(app), "--output",
             str(self.dir / "damaged.exe"), "--stub", str(harness.LAUNCHER), "--quiet"],
            capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr,
                         f"vantolex-pack: warning: {app / 'regedit.exe'}: its version resource "
                         "is damaged (a node's length runs past its parent); it is not copied\n")
        self.assertEqual(self.seen_by_wine(self.dir / "damaged.exe")["version"], "none")
        self.assertEqual(self.info(self.dir / "damaged.exe")["version"], "none")

    def test_the_launchers_own_manifest_and_it_still_starts(self):
        for label, main_exe in (("notepad", NOTEPAD), ("regedit", REGEDIT)):
            with self.subTest(label):
                packed = self.packed(main_exe, label)
                manifest = bytes.fromhex(self.seen_by_wine(packed)["manifest"])
                self.assertEqual(manifest, bytes.fromhex(
                    self.seen_by_wine(harness.LAUNCHER)["manifest"]))
                root = ElementTree.fromstring(manifest)  # well-formed, or this raises
                levels = [e.get("level") for e in root.iter(ASM_V3 + "requestedExecutionLevel")]
                self.assertEqual(levels, ["asInvoker"])
                self.assertEqual(len(list(root.iter(COMPATIBILITY + "supportedOS"))), 4)
                self.assertEqual([e.text for e in root.iter(WINDOWS_SETTINGS + "longPathAware")],
                                 ["true"])
                info = self.info(packed)
                self.assertEqual(info["manifest execution level"], "asInvoker")
                self.assertEqual(info["manifest long path aware"], "true")
                self.assertEqual(info["checksum stored"], info["checksum computed"])
                self.assertEqual(info["signature"], "none")
                self.assertEqual(info["payload entries"], "1")
                self.assertEqual(info["payload executable"], ".\\" + main_exe.name)

        # With its manifest and a version resource, the Launcher still starts its application.
        packed = self.packed(harness.WINDOWS_DIR / "probe.exe", "probe",
                             extra=("--version-string", "FileDescription=Probe"))
        result = self.run_exe(packed)
        self.assertEqual(result.code, 0, result.stderr)
        self.assertIn(b"executing ", result.stdout)
        self.assertTrue((self.install_dir / "probe.exe").is_file())


if __name__ == "__main__":
    unittest.main()
