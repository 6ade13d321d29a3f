"""The built Launcher's PE properties, read with the packer's own PE reader (pe_dump, built in the
host tree): as the build leaves it, with a block embedded, and packed from a folder of a windows
program and of a console program, whose subsystem the packed Launcher takes."""
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

ALLOWED_DLLS = {"kernel32.dll", "msvcrt.dll", "ntdll.dll"}
WINDOWS_GUI, WINDOWS_CUI = "2", "3"
DYNAMIC_BASE, HIGH_ENTROPY_VA, NX_COMPAT = 0x0040, 0x0020, 0x0100
RT_ICON, RT_RCDATA, RT_GROUP_ICON, RT_MANIFEST = 3, 10, 14, 24


def objdump_imports(path):
    """The DLL names binutils reads from the import table, as an independent second reading."""
    objdump = shutil.which("x86_64-w64-mingw32-objdump")
    if objdump is None:
        return None
    out = subprocess.run([objdump, "-p", str(path)], check=True, capture_output=True, text=True)
    return [line.split(":", 1)[1].strip() for line in out.stdout.splitlines()
            if line.strip().startswith("DLL Name:")]


class PeProperties(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        work = harness.WINDOWS_DIR / "e2e" / "pe_properties"
        shutil.rmtree(work, ignore_errors=True)
        work.mkdir(parents=True)
        embedded = harness.embed(harness.block(), work / "embedded.exe", work)
        app, console_app = work / "app", work / "console_app"
        app.mkdir()
        console_app.mkdir()
        shutil.copy(harness.WINDOWS_DIR / "probe.exe", app / "probe.exe")
        shutil.copy(harness.WINDOWS_DIR / "holder.exe", console_app / "holder.exe")
        packed = harness.pack(app, work / "packed.exe", exe="probe.exe")
        packed_console = harness.pack(console_app, work / "packed_console.exe", exe="holder.exe")
        cls.images = {"stub": harness.LAUNCHER, "embedded": embedded, "packed": packed,
                      "packed console": packed_console}
        # The stub is a windows program, and so is a Launcher embed made from it; a packed one is
        # what its main executable is (probe.exe a windows program, holder.exe a console one).
        cls.subsystems = {"stub": WINDOWS_GUI, "embedded": WINDOWS_GUI, "packed": WINDOWS_GUI,
                          "packed console": WINDOWS_CUI}

    def test_properties(self):
        for label, path in self.images.items():
            with self.subTest(label):
                facts = harness.pe_dump(path)
                self.assertEqual(facts["machine"], ["0x8664"])
                self.assertEqual(facts["magic"], ["0x20b"])
                self.assertEqual(facts["subsystem"], [self.subsystems[label]])

                flags = int(facts["dll_characteristics"][0], 16)
                for name, bit in (("DYNAMIC_BASE", DYNAMIC_BASE),
                                  ("HIGH_ENTROPY_VA", HIGH_ENTROPY_VA), ("NX_COMPAT", NX_COMPAT)):
                    self.assertTrue(flags & bit, f"{name} is not set in 0x{flags:04x}")

                imports = facts.get("import", [])
                self.assertIn("kernel32.dll", [d.lower() for d in imports])
                self.assertLessEqual({d.lower() for d in imports}, ALLOWED_DLLS)
                second = objdump_imports(path)
                if second is not None:
                    self.assertEqual([d.lower() for d in imports], [d.lower() for d in second])
                self.assertEqual(facts["delay_imports"], ["0"])

                # The icon and the Launcher's own manifest, and in a packed one its settings; the
                # probe and the holder have no version resource, so the packed ones have none
                # either.
                settings = [RT_RCDATA] if label.startswith("packed") else []
                self.assertEqual(sorted(int(t) for t in facts.get("resource_type", [])),
                                 sorted([RT_ICON, RT_GROUP_ICON, RT_MANIFEST] + settings))
                self.assertNotIn("resource_name", facts)

    def test_payload_is_the_packed_images_last_section(self):
        self.assertNotIn(".payload", harness.pe_dump(self.images["stub"])["section"])
        for label in ("embedded", "packed", "packed console"):
            self.assertEqual(harness.pe_dump(self.images[label])["section"][-1], ".payload", label)


if __name__ == "__main__":
    unittest.main()
