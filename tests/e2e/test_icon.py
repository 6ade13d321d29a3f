"""The packed Launcher's application icon, as the packer's reader and as Wine itself read it: the
main executable's first icon group, the images of an --icon file, or the Launcher's own; and
always exactly one icon group, beside only the Launcher's manifest (none of these main
executables has a version resource)."""
import shutil
import struct
import sys
import unittest
import zlib
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

WINE_PROGRAMS = Path("/usr/lib/x86_64-linux-gnu/wine/x86_64-windows")
NOTEPAD = WINE_PROGRAMS / "notepad.exe"
ICON_DUMP = harness.WINDOWS_DIR / "icon_dump.exe"
RT_ICON, RT_RCDATA, RT_GROUP_ICON, RT_MANIFEST = 3, 10, 14, 24


def png(size, color):
    """A size x size RGBA PNG of one color with a transparent diagonal."""
    rows = b"".join(b"\0" + b"".join(bytes(color) if x != y else b"\0\0\0\0"
                                     for x in range(size)) for y in range(size))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data)))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def bitmap(size, color):
    """A size x size 32-bit icon bitmap (XOR pixels, then the AND mask) of one color."""
    pixels = bytes(color) * (size * size)
    mask = b"\0" * (((size + 31) // 32 * 4) * size)
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0, len(pixels) + len(mask),
                         0, 0, 0, 0)
    return header + pixels + mask


def ico(images):
    """An .ico file of (size, data) images."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


class Icon(harness.LauncherTest):
    def icon_seen_by_wine(self, path):
        result = self.run_exe(ICON_DUMP, [harness.windows_path(path)])
        self.assertEqual(result.code, 0, result.stderr)
        return result.stdout.decode().splitlines()

    def assert_only_one_icon(self, path):
        """One icon group, beside the Launcher's manifest and its settings record alone."""
        facts = harness.pe_dump(path)
        self.assertEqual(sorted(int(t) for t in facts["resource_type"]),
                         [RT_ICON, RT_RCDATA, RT_GROUP_ICON, RT_MANIFEST])
        self.assertNotIn("resource_name", facts)
        self.assertEqual(facts["checksum"], facts["true_checksum"])
        self.assertEqual(self.icon_seen_by_wine(path)[0], "groups=1")

    def test_the_main_executables_icon(self):
        app = self.dir / "app"
        app.mkdir()
        shutil.copy(NOTEPAD, app / "notepad.exe")
        (app / "readme.txt").write_text("notes")
        packed = harness.pack(app, self.dir / "packed.exe", exe="notepad.exe")

        # Read back: the same group entries and image bytes, in the same order.
        source_icon = harness.pe_dump(NOTEPAD)["icon"]
        self.assertGreater(len(source_icon), 1)
        self.assertEqual(harness.pe_dump(packed)["icon"], source_icon)
        self.assert_only_one_icon(packed)

        # Read by the system: what it draws at each size is Notepad's, not the Launcher's.
        seen = self.icon_seen_by_wine(packed)
        self.assertEqual(seen, self.icon_seen_by_wine(NOTEPAD))
        self.assertNotEqual(seen, self.icon_seen_by_wine(harness.LAUNCHER))

    def test_an_icon_file_and_the_output_still_runs(self):
        app = self.dir / "app"
        app.mkdir()
        shutil.copy(harness.WINDOWS_DIR / "probe.exe", app / "probe.exe")
        icon_file = self.dir / "app.ico"
        icon_file.write_bytes(ico([(256, png(256, (200, 40, 40, 255))),
                                   (32, bitmap(32, (40, 200, 40, 255))),
                                   (16, bitmap(16, (40, 40, 200, 255)))]))
        packed = harness.pack(app, self.dir / "packed.exe", exe="probe.exe",
                              extra=("--icon", str(icon_file)))
        self.assert_only_one_icon(packed)
        self.assertEqual(self.icon_seen_by_wine(packed)[1:], self.icon_seen_by_wine(icon_file)[1:])

        # The rewritten image loads and starts its application.
        result = self.run_exe(packed)
        self.assertEqual(result.code, 0, result.stderr)
        self.assertIn(b"executing ", result.stdout)
        self.assertTrue((self.install_dir / "probe.exe").is_file())

    def test_without_an_icon_the_launchers_own_stays(self):
        app = self.dir / "app"
        app.mkdir()
        shutil.copy(harness.WINDOWS_DIR / "probe.exe", app / "probe.exe")  # has no icon
        packed = harness.pack(app, self.dir / "packed.exe", exe="probe.exe")
        self.assertNotIn("icon", harness.pe_dump(app / "probe.exe"))
        self.assertEqual(harness.pe_dump(packed)["icon"], harness.pe_dump(harness.LAUNCHER)["icon"])
        self.assertEqual(self.icon_seen_by_wine(packed), self.icon_seen_by_wine(harness.LAUNCHER))
        self.assert_only_one_icon(packed)


if __name__ == "__main__":
    unittest.main()
