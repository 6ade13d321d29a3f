"""End to end: the Launcher's start-up under Wine: finding and checking its payload section, the
command line's conversion, the fatal stop's exit code, and the console channels' rules for every
kind of standard handle.

Runs that must stop early point `Local AppData` at a folder that cannot exist, so that a run
which wrongly got past the payload would end with "not found data local dir" and status 0
instead of touching anything. Runs that go all the way start the probe (tests/probe) from a real
payload; they assert only what start-up and the console channels decide.
"""
import re
import shutil
import struct
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
from harness import windows_path  # noqa: E402

PROBE = harness.WINDOWS_DIR / "probe.exe"
NOT_FOUND = b"not found data local dir"
NOT_VALID = b"bin file is not valid!"
# A local data folder whose name needs more than ASCII (and more than the BMP) to print right.
UNICODE_LOCAL = "L\u00f3cal-\U0001f600"


def be32(n):
    return struct.pack(">I", n)


def mentions(text, numbers):
    """Whether `text` holds every number of `numbers` as a decimal word (repeats counted)."""
    found = re.findall(rb"(?<![0-9])[0-9]+(?![0-9])", text)
    rest = list(found)
    for n in numbers:
        word = str(n).encode()
        if word not in rest:
            return False
        rest.remove(word)
    return True


def real_block():
    """A payload the Launcher can run: the probe as its main exe and one data file."""
    return harness.block([harness.file_record(".\\probe.exe", PROBE.read_bytes()),
                          harness.file_record(".\\data\\readme.txt", b"read me\n")],
                         tail=b".\\probe.exe")


class StartupTest(harness.LauncherTest):
    def launcher(self, block, name="launcher.exe"):
        return harness.embed(block, self.dir / name, self.dir)

    def drive_launcher(self, launcher, **kw):
        kw.setdefault("stdout", "pipe")
        kw.setdefault("stderr", "pipe")
        return self.drive_exe(launcher, **kw)

    def assert_untouched(self):
        self.assertFalse(self.install_dir.exists(), "the install folder was touched")


class PayloadSection(StartupTest):
    def setUp(self):
        super().setUp()
        harness.set_local_appdata(harness.MISSING_LOCAL_APPDATA)

    def test_no_payload_section_is_the_overrun_stop_for_end_8(self):
        r = self.drive_launcher(harness.LAUNCHER)
        self.assert_fast_fail(r.exit_code)
        self.assertTrue(mentions(r.stderr, [8, 0]), r.stderr)
        self.assertNotIn(NOT_VALID, r.stderr)
        self.assertNotIn(NOT_FOUND, r.stderr)
        self.assertEqual(r.stdout, b"")

    def test_a_bad_opening_marker_is_not_valid(self):
        rest = harness.file_record(".\\a.txt", b"a") + b"vantolex.\\a.txt"
        for marker in (b"VANTOLEX", b"Vantolex", b"vantoleX", b"xantolex", b"vantolex"[:7] + b"\0",
                       b"\xffantolex"):
            with self.subTest(marker=marker):
                r = self.drive_launcher(self.launcher(marker + rest))
                self.assert_fast_fail(r.exit_code)
                self.assertIn(NOT_VALID, r.stderr)
                self.assertNotIn(NOT_FOUND, r.stderr)
                self.assertEqual(r.stdout, b"")

    def test_a_bad_end_marker_in_another_case_is_read_as_a_record(self):
        # Only the opening marker gives "not valid"; "VANTOLEX" where the end marker belongs is
        # a name length of 0x56414e54 bytes, far past the block.
        block = b"vantolex" + b"VANTOLEX" + b".\\x.exe"
        r = self.drive_launcher(self.launcher(block))
        self.assert_fast_fail(r.exit_code)
        self.assertTrue(mentions(r.stderr, [8 + 4 + 0x56414E54, len(block)]), r.stderr)
        self.assertNotIn(NOT_VALID, r.stderr)

    def test_the_fatal_stop_is_non_zero_from_the_linux_side_too(self):
        r = self.run_exe(self.launcher(b"VANTOLEX" + b"vantolex"))
        self.assertNotEqual(r.code, 0)
        self.assertIn(r.code, [c & 0xFF for c in harness.FAST_FAIL_CODES])
        self.assertIn(NOT_VALID, r.stderr)

    def test_overrun_stops_name_the_offset_needed_and_the_length(self):
        one = harness.record("a", b"x")  # 4 + 1 + 4 + 1 + 32 bytes
        cases = [  # (what, block, the end the reader needed)
            ("shorter than the marker", b"vanto", 8),
            ("the opening marker alone", b"vantolex", 16),
            ("seven bytes after the marker", b"vantolex" + b"vantole", 16),
            ("name past the end", b"vantolex" + be32(100) + b"abcd", 8 + 4 + 100),
            ("name ends at the end", b"vantolex" + be32(4) + b"abcd", 16),
            ("name one byte longer", b"vantolex" + be32(5) + b"abcd", 17),
            ("name length 2^32-1", b"vantolex" + be32(0xFFFFFFFF) + b"abcd", 8 + 4 + 0xFFFFFFFF),
            ("data past the end", b"vantolex" + be32(1) + b"a" + be32(50) + b"xyz", 8 + 4 + 1 + 4 + 50),
            ("data length 2^32-1", b"vantolex" + be32(1) + b"a" + be32(0xFFFFFFFF) + b"xyz",
             8 + 4 + 1 + 4 + 0xFFFFFFFF),
            ("digest cut short", b"vantolex" + be32(1) + b"a" + be32(3) + b"xyz" + b"0" * 31,
             8 + 4 + 1 + 4 + 3 + 32),
            ("records fill the block, no end marker", b"vantolex" + one, 8 + len(one) + 8),
            ("five bytes after a record", b"vantolex" + one + one[:5], 8 + len(one) + 8),
            ("second record's digest cut short", b"vantolex" + one + one[:20],
             8 + len(one) + 4 + 1 + 4 + 1 + 32),
        ]
        for what, block, end in cases:
            with self.subTest(what):
                r = self.drive_launcher(self.launcher(block))
                self.assert_fast_fail(r.exit_code)
                self.assertTrue(mentions(r.stderr, [end, len(block)]),
                                f"expected {end} and {len(block)} in {r.stderr!r}")
                self.assertNotIn(NOT_VALID, r.stderr)
                # The payload is parsed before the folder lookup.
                self.assertNotIn(NOT_FOUND, r.stderr)
                self.assertEqual(r.stdout, b"")

    def test_a_valid_block_gets_past_the_reader(self):
        for what, block in (("no records", harness.block()),
                            ("markers alone", b"vantolex" * 2),
                            ("a real payload", real_block())):
            with self.subTest(what):
                r = self.drive_launcher(self.launcher(block))
                self.assertEqual(r.exit_code, 0)
                self.assertEqual(r.stderr, NOT_FOUND + b"\n")
                self.assertEqual(r.stdout, b"")
        r = self.run_exe(self.launcher(harness.block()))
        self.assertEqual((r.code, r.stderr), (0, NOT_FOUND + b"\n"))


class CommandLine(StartupTest):
    def setUp(self):
        super().setUp()
        self.packed = self.launcher(real_block())
        self.quoted = '"' + windows_path(self.packed) + '"'

    def test_an_unpaired_surrogate_is_a_fatal_stop_before_anything_is_touched(self):
        cases = [  # (command line, the element as the diagnostic quotes it)
            (self.quoted + " ok \ud800", r'"\u{d800}"'),
            (self.quoted + " a\udc00b", r'"a\u{dc00}b"'),
            (self.quoted + ' "x y\udbff"', r'"x y\u{dbff}"'),
            (self.quoted + " \udc00\ud800", r'"\u{dc00}\u{d800}"'),
            ('"C:\\l\ud800.exe" ok', r'"C:\\l\u{d800}.exe"'),
        ]
        for cmdline, shown in cases:
            with self.subTest(shown):
                r = self.drive_launcher(self.packed, cmdline=cmdline)
                self.assert_fast_fail(r.exit_code)
                self.assertIn(shown.lower().encode(), r.stderr.lower())
                self.assertEqual(r.stdout, b"")
                self.assert_untouched()

    def test_only_the_first_bad_element_is_reported(self):
        r = self.drive_launcher(self.packed, cmdline=self.quoted + " \ud801 \ud802")
        self.assert_fast_fail(r.exit_code)
        self.assertIn(b"d801", r.stderr.lower())
        self.assertNotIn(b"d802", r.stderr.lower())

    def test_surrogate_pairs_convert(self):
        harness.set_local_appdata(harness.MISSING_LOCAL_APPDATA)
        r = self.drive_launcher(self.packed,
                                cmdline='"\U0001f600\\l.exe" \U0001f600 "\U00010000 \U0010ffff"')
        self.assertEqual((r.exit_code, r.stderr), (0, NOT_FOUND + b"\n"))


class ConsoleChannels(StartupTest):
    """The same full start with each kind of standard handle."""

    def setUp(self):
        super().setUp()
        self.local = self.dir / UNICODE_LOCAL
        self.local.mkdir()
        self.install_dir = self.local / "vantolex"
        harness.set_local_appdata(windows_path(self.local))
        self.packed = self.launcher(real_block())
        self.probe_out = self.dir / "probe.rec"
        self.probe_env = {"VANTOLEX_PROBE_OUT": windows_path(self.probe_out)}

    def start(self, **kw):
        self.probe_out.unlink(missing_ok=True)
        kw.setdefault("wine_extra", self.probe_env)
        return self.drive_exe(self.packed, **kw)

    def assert_started(self, r):
        self.assertEqual(r.exit_code, 0)
        self.assertTrue(self.probe_out.exists(), "the application was not started")

    def test_file_and_pipe_get_utf8(self):
        out, err = self.dir / "out.txt", self.dir / "err.txt"
        for what, kw in (("files", {"stdout": out, "stderr": err}),
                         ("pipes", {"stdout": "pipe", "stderr": "pipe"}),
                         ("one pipe for both", {"stdout": "pipe", "stderr": "stdout"}),
                         ("inherited files", {"stdout": "inherit", "stderr": "inherit"})):
            with self.subTest(what):
                r = self.start(**kw)
                self.assert_started(r)
                stdout = {"files": lambda: out.read_bytes(), "inherited files":
                          lambda: r.inherited_stdout}.get(what, lambda: r.stdout)()
                # Every line on standard output names the install folder: UTF-8, exactly.
                self.assertIn(UNICODE_LOCAL.encode("utf-8"), stdout)
                self.assertTrue(stdout.endswith(b"\n"))
                self.assertNotIn(b"\0", stdout)

    def test_missing_or_invalid_handles_drop_the_lines(self):
        for spec in ("null", "invalid"):
            with self.subTest(spec):
                r = self.start(stdin=spec, stdout=spec, stderr=spec)
                self.assert_started(r)
                self.assertEqual((r.inherited_stdout, r.inherited_stderr), (b"", b""))
        # A handle value that names nothing: the early end's line is dropped the same way.
        harness.set_local_appdata(harness.MISSING_LOCAL_APPDATA)
        for spec in ("null", "invalid", "value:1234"):
            with self.subTest(spec, end="early"):
                r = self.start(stdin=spec, stdout=spec, stderr=spec)
                self.assertEqual(r.exit_code, 0)

    def test_no_handles_on_a_fatal_stop(self):
        harness.set_local_appdata(harness.MISSING_LOCAL_APPDATA)
        r = self.drive_exe(self.launcher(b"VANTOLEX", name="bad.exe"),
                           stdin="null", stdout="null", stderr="null")
        self.assert_fast_fail(r.exit_code)

    def test_stdout_into_a_pipe_whose_reader_has_gone_is_a_fatal_stop(self):
        r = self.start(stdout="broken-pipe", stderr="pipe")
        self.assert_fast_fail(r.exit_code)
        self.assertIn(b"failed printing to stdout: ", r.stderr)
        self.assertEqual(r.stderr.count(b"\n"), 1, r.stderr)
        self.assertFalse(self.probe_out.exists(), "the application was started")

    def test_stderr_into_a_pipe_whose_reader_has_gone_is_a_fatal_stop(self):
        # The early end writes its one line to stderr; that write fails, and the stop's own line
        # to the same stderr is lost.
        harness.set_local_appdata(harness.MISSING_LOCAL_APPDATA)
        r = self.start(stdout="pipe", stderr="broken-pipe")
        self.assert_fast_fail(r.exit_code)
        self.assertEqual(r.stdout, b"")

    def test_a_console_gets_utf16(self):
        r = self.start(console=True)
        self.assert_started(r)
        self.assertIn(UNICODE_LOCAL, r.console)
        harness.set_local_appdata(harness.MISSING_LOCAL_APPDATA)
        r = self.start(console=True)
        self.assertEqual(r.exit_code, 0)
        self.assertEqual(r.console, NOT_FOUND.decode() + "\n")

    def test_console_for_stderr_and_a_file_for_stdout(self):
        out = self.dir / "out.txt"
        r = self.start(console=True, stdout=out, stderr="console")
        self.assert_started(r)
        self.assertIn(UNICODE_LOCAL.encode("utf-8"), out.read_bytes())
        self.assertEqual(r.console, "")


if __name__ == "__main__":
    unittest.main()
