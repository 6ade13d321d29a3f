"""End to end: a DLL planted beside the Launcher is never loaded.

A Launcher typically runs from a Downloads folder that may hold anything. For each name, the
marker DLL (tests/plant) is copied beside a packed Launcher as NAME.dll and forced native-first
with WINEDLLOVERRIDES=NAME=n,b (plain "=n" would make every load of the name from System32 fail),
then one whole start runs from that folder: install mode (wipe, extraction, launch of the
probe), current directory in the same folder. The marker writes NAME.dll.loaded beside itself if
any process loads it. A control program that loads NAME with the default search order shows that
the planted copy does get picked up and marks itself when something searches the folder.
"""
import shutil
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
from harness import windows_path  # noqa: E402

MARKER = harness.WINDOWS_DIR / "marker.dll"
CONTROL = harness.WINDOWS_DIR / "plant_load.exe"
PROBE = harness.WINDOWS_DIR / "probe.exe"

# The mingw runtime's DLLs (a non-static build would import them), DLLs that Wine's builtin
# system DLLs import and that Wine searches in the program's folder, and other common targets.
# Left out: msvcrt (imported by every mingw program; a KnownDLL on Windows, but under Wine a
# native-first override loads a planted copy at load time), and kernel32, kernelbase and ntdll,
# which Wine never takes from a program's folder.
PLANTED_NAMES = [
    "libstdc++-6", "libgcc_s_seh-1", "libwinpthread-1",
    "bcrypt", "bcryptprimitives", "version", "uxtheme", "cryptbase", "cryptsp", "combase",
    "ucrtbase", "win32u", "shcore", "propsys", "windows.storage", "shell32", "ole32", "oleaut32",
    "user32", "advapi32", "gdi32", "sechost", "rpcrt4", "msvcp_win", "profapi", "userenv",
    "shlwapi", "dwmapi", "cfgmgr32", "imm32", "winmm", "dbghelp", "apphelp", "sspicli",
    "secur32", "powrprof", "iertutil", "urlmon", "ws2_32", "ntmarta", "wldp", "comctl32",
    "kernel.appcore", "msctf", "textinputframework", "coremessaging", "wintypes", "clbcatq",
    "edputil", "netapi32", "crypt32", "dnsapi", "iphlpapi", "mpr", "setupapi", "wtsapi32",
    "winsta", "sxs", "rsaenh",
]


class Planting(harness.LauncherTest):
    def test_no_planted_dll_is_loaded(self):
        block = harness.block([harness.file_record(".\\probe.exe", PROBE.read_bytes()),
                               harness.file_record(".\\data\\readme.txt", b"read me\n")],
                              tail=b".\\probe.exe")
        packed = harness.embed(block, self.dir / "packed.exe", self.dir)
        probe_out = self.dir / "probe.rec"
        loaded = {}
        for name in PLANTED_NAMES:
            with self.subTest(name):
                folder = self.dir / name
                folder.mkdir()
                launcher = folder / "Setup-Install.exe"
                shutil.copy(packed, launcher)
                shutil.copy(CONTROL, folder / "plant_load.exe")
                shutil.copy(MARKER, folder / (name + ".dll"))
                mark = folder / (name + ".dll.loaded")
                wine = {"WINEDLLOVERRIDES": f"{name}=n,b",
                        "VANTOLEX_PROBE_OUT": windows_path(probe_out)}

                probe_out.unlink(missing_ok=True)
                r = harness.drive(launcher, cwd=folder, stdout="pipe", stderr="pipe",
                                  scratch=folder / "io", wine_extra=wine)
                if mark.exists():
                    loaded[name] = mark.read_text()
                    mark.unlink()
                self.assertEqual(r.exit_code, 0, r)
                self.assertTrue(probe_out.exists(), "the start did not run through")

                control = harness.drive(folder / "plant_load.exe",
                                        cmdline=f"plant_load.exe {name}.dll", cwd=folder,
                                        scratch=folder / "control", wine_extra=wine)
                self.assertEqual(control.exit_code, 0)
                self.assertTrue(mark.exists(), "the planted copy is not picked up at all")
        self.assertEqual(loaded, {}, "planted DLLs were loaded (by the programs listed)")


if __name__ == "__main__":
    unittest.main()
