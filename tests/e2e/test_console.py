"""End to end: a Launcher packed from a command-line application, under Wine: the subsystem it
takes from its main executable, the exit status it passes on, a console Launcher's silence on the
application's standard output and error, Ctrl+C and Ctrl+Break, and the status line of a long
start.

The application is console-tool.exe or window-tool.exe (tests/console, one source in both
subsystems): it writes the bytes it is given, exits with the code it is given, or makes a ready
file and waits for a console control event. Every start goes through the test driver, which
reads the Launcher's full 32-bit exit code (the Linux side sees only its low byte), gives it a
headless console where a case needs one, sends the events and reads the console's text while a
start is held.

What Wine 8 does not let these tests show:
- Ctrl+Break: GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, ...) fails with error 6 under Wine 8,
  whether the group is the id of a process started with CREATE_NEW_PROCESS_GROUP or 0, so no
  Ctrl+Break reaches a process at all. The Ctrl+Break cases skip where the event cannot be sent.
- A child that Ctrl+C ends by the default handling ends with 0 under Wine 8 (Windows gives
  0xC000013A); the case expects whatever the application run directly by the driver ends with.
- A status line shown and erased leaves no trace in the console's final text, so a start that
  ends within the second is not told apart from one that erased its line.
"""
import re
import shutil
import subprocess
import sys
import threading
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
from harness import windows_path  # noqa: E402

TOOLS = {"console": harness.WINDOWS_DIR / "console-tool.exe",
         "windows": harness.WINDOWS_DIR / "window-tool.exe"}
SUBSYSTEM_NUMBERS = {"console": "3", "windows": "2"}
EXE = "tool.exe"
NOT_FOUND = b"not found data local dir\n"
# What the tool exits with after it took an event with its handler.
EVENT_EXIT = {"ctrl_c": 0xC0DE0000, "ctrl_break": 0xC0DE0001}
STATUS_CONTROL_C_EXIT = 0xC000013A
# Output that no conversion may touch: non-ASCII, a NUL, CR LF and no final line feed.
APP_OUT = b"out \xc3\xa9\r\nsecond\x00line"
APP_ERR = b"err line\n"
# Enough files for a first start that is still unpacking after the status line's second.
MANY_FILES = 8000


def tool_args(out=b"", err=b"", exit=None, event=None):
    """The tool's arguments: its output, its exit code, and (READY, "handle" or "default") to
    wait for an event."""
    args = []
    if out:
        args += ["--out", out.hex()]
    if err:
        args += ["--err", err.hex()]
    if exit is not None:
        args += ["--exit", f"{exit:x}"]
    if event is not None:
        args += ["--event", windows_path(event[0]), event[1]]
    return args


class ConsoleTest(harness.LauncherTest):
    def setUp(self):
        super().setUp()
        self.ready = self.dir / "tool.ready"

    def app(self, subsystem="console", files=0):
        """The tool as tool.exe, a data file and `files` more small ones."""
        app = self.dir / f"app-{subsystem}-{files}"
        if not app.exists():
            harness.make_files(app, {"data/note.txt": b"a data file\n"})
            harness.make_files(app, {f"many/f{i:05d}.txt": b"%d\n" % i for i in range(files)})
            shutil.copy(TOOLS[subsystem], app / EXE)
        return app

    def launcher(self, subsystem="console", extra=(), name=None, files=0, **kw):
        parts = [subsystem, *extra, *([f"{files}-files"] if files else [])]
        name = name or "-".join(parts).replace(" ", "_") + ".exe"
        return harness.pack(self.app(subsystem, files), self.dir / name, exe=EXE,
                            extra=["--quality", "1", *extra], **kw)

    def start(self, program, args=(), **kw):
        """`program` started by the driver with `args`; stdout and stderr pipes unless it runs
        in a console."""
        if not kw.get("console"):
            kw.setdefault("stdout", "pipe")
            kw.setdefault("stderr", "pipe")
        kw.setdefault("timeout_ms", 60000)
        cmdline = " ".join(['"' + windows_path(program) + '"', *args])
        self.ready.unlink(missing_ok=True)
        return self.drive_exe(program, cmdline=cmdline, **kw)

    def held_start(self, program, args=(), install_dir=None, **kw):
        """A start while another process holds the install folder's lock, which it lets go once
        the driver has done what `kw` asks (a snapshot, an event)."""
        done = self.dir / "actions.done"
        done.unlink(missing_ok=True)
        outcome = {}

        def start():
            try:
                outcome["result"] = self.start(program, args, actions_done=done, **kw)
            except BaseException as e:  # reported on the test's own thread
                outcome["error"] = e

        with harness.held_install_lock(install_dir or self.install_dir, self.dir):
            thread = threading.Thread(target=start)
            thread.start()
            while thread.is_alive() and not done.exists():
                time.sleep(0.02)
        thread.join()
        if "error" in outcome:
            raise outcome["error"]
        return outcome["result"]

    def not_a_program(self, name, extra=()):
        """A Launcher whose "main executable" is a text file: the launch fails."""
        app = self.dir / "text-app"
        harness.make_files(app, {"notes.txt": b"not a program\n"})
        return harness.pack(app, self.dir / name, exe="notes.txt", extra=extra)

    def embedded(self):
        """The tool embedded in the stub, without settings."""
        block = harness.block([harness.file_record(".\\" + EXE, TOOLS["console"].read_bytes())],
                              tail=b".\\" + EXE.encode())
        return harness.embed(block, self.dir / "embedded.exe", self.dir)


class Subsystem(ConsoleTest):
    def test_the_launcher_takes_its_main_executables_subsystem_unless_told(self):
        cases = [  # (what, the Launcher, its subsystem)
            ("a console program", lambda: self.launcher("console"), "console"),
            ("a windows program", lambda: self.launcher("windows"), "windows"),
            ("console told windows",
             lambda: self.launcher("console", ["--subsystem", "windows"]), "windows"),
            ("windows told console",
             lambda: self.launcher("windows", ["--subsystem", "console"]), "console"),
            ("a text file", lambda: self.not_a_program("text.exe"), "windows"),
            ("embedded", self.embedded, "windows"),
        ]
        for what, make, subsystem in cases:
            with self.subTest(what):
                self.assertEqual(harness.pe_dump(make())["subsystem"],
                                 [SUBSYSTEM_NUMBERS[subsystem]])


class ExitStatus(ConsoleTest):
    CODES = (0, 1, 255, 259, 0xC0000005, 0x80000001, 0xFFFFFFFF)

    def test_the_application_code_is_the_launchers_on_first_and_second_starts(self):
        for subsystem in ("console", "windows"):
            launcher = self.launcher(subsystem)
            for code in self.CODES:
                shutil.rmtree(self.install_dir, ignore_errors=True)
                for start in ("first", "second"):
                    with self.subTest(subsystem=subsystem, code=f"0x{code:08x}", start=start):
                        r = self.start(launcher, tool_args(out=b"x", exit=code))
                        self.assertEqual(r.exit_code, code, r)
                        self.assertTrue(r.stdout.endswith(b"x"), r.stdout)

    def test_exit_status_zero_and_a_launcher_without_settings_end_with_0(self):
        launchers = {
            "--exit-status zero": self.launcher("console", ["--exit-status", "zero"]),
            "--exit-status zero, windows": self.launcher("windows", ["--exit-status", "zero"]),
            "no settings": self.embedded(),
        }
        for what, launcher in launchers.items():
            for code in (1, 259, 0xC0000005):
                with self.subTest(what, code=f"0x{code:08x}"):
                    r = self.start(launcher, tool_args(out=b"ran", exit=code))
                    self.assertEqual(r.exit_code, 0)
                    self.assertTrue(r.stdout.endswith(b"ran"), r.stdout)

    def test_no_local_application_data_folder_is_status_1_unless_zero(self):
        cases = [  # (subsystem, pack options, status)
            ("console", [], 1),
            ("windows", [], 1),
            ("console", ["--exit-status", "zero"], 0),
            ("windows", ["--exit-status", "zero"], 0),
        ]
        launchers = [(s, extra, self.launcher(s, extra), status) for s, extra, status in cases]
        harness.set_local_appdata(harness.MISSING_LOCAL_APPDATA)
        for subsystem, extra, launcher, status in launchers:
            with self.subTest(subsystem=subsystem, options=extra):
                r = self.start(launcher, tool_args(out=b"ran"))
                self.assertEqual((r.exit_code, r.stdout, r.stderr), (status, b"", NOT_FOUND))

    def test_a_fatal_stop_keeps_its_fast_fail_code(self):
        for extra in ([], ["--exit-status", "zero"]):
            tool = self.launcher("console", extra)
            not_a_program = self.not_a_program(f"text{len(extra)}.exe",
                                               ["--subsystem", "console", *extra])
            cases = [  # (what, Launcher, arguments, a word of the stop's line)
                ("an unpaired surrogate", tool, ["\ud800"], b"d800"),
                ("a main executable that is not a program", not_a_program, [],
                 b"failed to execute "),
            ]
            for what, launcher, args, word in cases:
                with self.subTest(what, options=extra):
                    r = self.start(launcher, args)
                    self.assert_fast_fail(r.exit_code)
                    self.assertIn(word, r.stderr.lower())
                    self.assertEqual(r.stderr.count(b"\n"), 1, r.stderr)
                    self.assertEqual(r.stdout, b"")


class OwnLines(ConsoleTest):
    """A console Launcher's standard output and error are its application's alone, unless it is
    packed with --launcher-lines; a windows Launcher prints its lines as before."""

    def test_what_each_kind_of_launcher_prints_around_the_application(self):
        args = tool_args(out=APP_OUT, err=APP_ERR)
        direct = self.start(TOOLS["console"], args)
        self.assertEqual((direct.stdout, direct.stderr), (APP_OUT, APP_ERR))
        kinds = [  # (what, subsystem, pack options, whether its own lines are printed)
            ("console", "console", [], False),
            ("console with --launcher-lines", "console", ["--launcher-lines"], True),
            ("windows", "windows", [], True),
        ]
        note = self.install_dir / "data" / "note.txt"
        starts = [  # (what, set-up, the own line that it prints, on stdout or stderr)
            ("first start", lambda: shutil.rmtree(self.install_dir, ignore_errors=True),
             b"executing ", "stdout"),
            ("second start", lambda: None, b"skip ", "stdout"),
            ("a changed file", lambda: note.write_bytes(b"changed\n"), b"writing ", "stdout"),
            ("a wait of over 5 s for the lock", None,
             b"waiting for another start to finish with " +
             windows_path(self.install_dir).encode(), "stderr"),
        ]
        for what, subsystem, extra, lines in kinds:
            launcher = self.launcher(subsystem, extra)
            for start, set_up, line, channel in starts:
                with self.subTest(what, start=start):
                    if set_up is None:
                        # A console of its own, unused, for the driver's timer.
                        r = self.held_start(launcher, args, console=True, stdout="pipe",
                                            stderr="pipe", snapshot=7000)
                    else:
                        set_up()
                        r = self.start(launcher, args)
                    self.assertEqual(r.exit_code, 0)
                    if not lines:
                        self.assertEqual((r.stdout, r.stderr), (APP_OUT, APP_ERR))
                        continue
                    self.assertTrue(r.stdout.endswith(APP_OUT), r.stdout)
                    self.assertTrue(r.stderr.endswith(APP_ERR), r.stderr)
                    own = {"stdout": r.stdout[:-len(APP_OUT)],
                           "stderr": r.stderr[:-len(APP_ERR)]}
                    self.assertIn(b"executing ", own["stdout"])
                    self.assertIn(line, own[channel])


class ControlEvents(ConsoleTest):
    """Ctrl+C and Ctrl+Break in a console Launcher. The driver sends Ctrl+C to the whole console
    (the Launcher, the application and the driver's own copy, which takes it) and Ctrl+Break to
    the Launcher's own process group."""

    def sent(self, r, event):
        if r.events.get(event) != "sent":
            self.skipTest(f"{event} could not be sent here: {r.events.get(event)}")

    def test_once_the_application_runs_it_decides_and_the_launcher_ends_with_its_status(self):
        launcher = self.launcher("console")
        for event in ("ctrl_c", "ctrl_break"):
            for handling in ("handle", "default"):
                with self.subTest(event, application=handling):
                    args = tool_args(out=b"running\n", event=(self.ready, handling))
                    r = self.start(launcher, args, console=True, **{event: self.ready})
                    self.sent(r, event)
                    self.assertFalse(r.timed_out, r)
                    if handling == "handle":
                        expected = EVENT_EXIT[event]
                    else:
                        direct = self.start(TOOLS["console"], args, console=True,
                                            **{event: self.ready})
                        self.assertFalse(direct.timed_out, direct)
                        expected = direct.exit_code
                    self.assertEqual(r.exit_code, expected, f"0x{r.exit_code:08x}")
                    self.assertEqual(r.console, "running\n")

    def test_before_the_application_an_event_ends_the_launcher_at_once(self):
        long_walk = self.launcher("console", files=MANY_FILES)
        many = self.app("console", MANY_FILES)
        held = self.launcher("console")
        args = tool_args(out=b"ran\n")
        for event in ("ctrl_c", "ctrl_break"):
            for what in ("waiting for the lock", "unpacking"):
                with self.subTest(event, before=what):
                    shutil.rmtree(self.install_dir, ignore_errors=True)
                    if what == "unpacking":
                        r = self.start(long_walk, args, console=True, **{event: 1500})
                    else:
                        r = self.held_start(held, args, console=True, **{event: 2000})
                    self.sent(r, event)
                    self.assertEqual(r.exit_code, STATUS_CONTROL_C_EXIT, f"0x{r.exit_code:08x}")
                    # Stopped before the application, its status line erased.
                    self.assertEqual(r.console, "")
                    if what == "unpacking":
                        # The next start repairs what the stopped one left half written.
                        r = self.start(long_walk, tool_args(out=b"ran\n", exit=7))
                        self.assertEqual((r.exit_code, r.stdout), (7, b"ran\n"))
                        for path in (many / "many").iterdir():
                            self.assertEqual((self.install_dir / "many" / path.name).read_bytes(),
                                             path.read_bytes())


class StatusLine(ConsoleTest):
    """The line a console Launcher shows on its stderr console while a start takes more than a
    second, erased before the application writes."""

    def test_a_held_start_says_what_it_waits_for_and_erases_it_before_the_application(self):
        cases = [  # (what, pack arguments, the install folder, the line)
            ("the install folder's name", {}, self.install_dir,
             "Waiting for another start of vantolex"),
            ("the last of two names", {"install_folder": "Example Co/Tool"},
             self.local / "Example Co" / "Tool", "Waiting for another start of Tool"),
            ("the display name", {"extra": ["--display-name", "Example Tool"]}, self.install_dir,
             "Waiting for another start of Example Tool"),
        ]
        for what, pack, install_dir, line in cases:
            with self.subTest(what):
                launcher = self.launcher("console", name="held.exe", **pack)
                r = self.held_start(launcher, tool_args(out=b"app output\n"),
                                    install_dir=install_dir, console=True, snapshot=2500)
                self.assertEqual(r.exit_code, 0)
                self.assertEqual(r.snapshot, line + "\n")
                # The application's first byte is at the start of the line the status was on.
                self.assertEqual(r.console, "app output\n")

    def test_a_long_first_start_shows_its_progress(self):
        launcher = self.launcher("console", files=MANY_FILES)
        r = self.start(launcher, tool_args(out=b"app output\n"), console=True, snapshot=1500)
        self.assertEqual(r.exit_code, 0)
        shown = re.fullmatch(r"Unpacking vantolex: ([0-9]+) % \(([0-9.]+) of ([0-9.]+) MB\)\n",
                             r.snapshot)
        self.assertIsNotNone(shown, r.snapshot)
        percent, handled, total = int(shown[1]), float(shown[2]), shown[3]
        # The whole is the payload's compressed size, in millions with one decimal below 10 MB.
        info = subprocess.run([str(harness.PACK), "info", str(launcher)], capture_output=True,
                              text=True, check=True).stdout
        compressed = int(re.search(r"^payload compressed bytes: ([0-9]+)$", info, re.M)[1])
        self.assertEqual(total, f"{(compressed + 50000) // 100000 / 10:.1f}")
        self.assertTrue(0 < percent < 100, r.snapshot)
        self.assertLessEqual(handled, float(total))
        self.assertEqual(r.console, "app output\n")

    def test_the_launchers_own_lines_on_the_same_console_go_where_the_status_line_was(self):
        launcher = self.launcher("console", ["--launcher-lines"], files=MANY_FILES)
        self.assertEqual(self.start(launcher).exit_code, 0)
        # A second start over a second long: a "skip " line for every file, the status line
        # erased before each and drawn again after it.
        r = self.start(launcher, tool_args(out=b"app output\n"), console=True)
        self.assertEqual(r.exit_code, 0)
        rows = r.console.split("\n")
        self.assertEqual(rows[-3:], ["executing " + windows_path(self.install_dir) + "\\.\\" + EXE,
                                     "app output", ""])
        # The console keeps its last 1000 rows: the last skip lines, each whole and in order.
        skipped = [re.fullmatch(r"skip \.\\many\\f([0-9]{5})\.txt", row) for row in rows[:-3]]
        self.assertTrue(all(skipped), [row for row, m in zip(rows, skipped) if not m][:3])
        numbers = [int(m[1]) for m in skipped]
        self.assertEqual(numbers, list(range(MANY_FILES - len(numbers), MANY_FILES)))

    def test_no_line_when_stderr_is_not_a_console_the_start_is_silent_or_the_launcher_windows(self):
        err = self.dir / "stderr.txt"
        args = tool_args(out=b"app output\n", err=APP_ERR)
        cases = [  # (what, Launcher's subsystem, its arguments, driver options, final text)
            ("stderr a file", "console", args, {"stdout": "console", "stderr": err},
             "app output\n"),
            ("--silent-install", "console", ["--silent-install", *args], {},
             "app output\nerr line\n"),
            # Its "executing " line comes before the application's.
            ("a windows Launcher", "windows", args, {}, "app output\nerr line\n"),
        ]
        for what, subsystem, launcher_args, kw, final in cases:
            with self.subTest(what):
                r = self.held_start(self.launcher(subsystem), launcher_args, console=True,
                                    snapshot=2500, **kw)
                self.assertEqual(r.exit_code, 0)
                self.assertEqual(r.snapshot, "")
                if subsystem == "windows":
                    self.assertTrue(r.console.endswith(final), r.console)
                else:
                    self.assertEqual(r.console, final)
                if "stderr" in kw:
                    self.assertEqual(err.read_bytes(), APP_ERR)

    def test_the_line_is_erased_before_a_fatal_stop(self):
        not_a_program = self.not_a_program("text.exe", ["--subsystem", "console"])
        long_walk = self.launcher("console", files=MANY_FILES)

        def folder_at_the_last_file():
            shutil.rmtree(self.install_dir, ignore_errors=True)
            (self.install_dir / "many" / f"f{MANY_FILES - 1:05d}.txt").mkdir(parents=True)

        cases = [  # (what, set-up, the start, the line shown, the stop's first word)
            ("a stop at the end of a long walk", folder_at_the_last_file,
             lambda: self.start(long_walk, console=True, snapshot=1500),
             r"Unpacking vantolex: [0-9]{1,2} % ", ""),
            ("a failed launch after a wait", lambda: None,
             lambda: self.held_start(not_a_program, console=True, snapshot=2500),
             r"Waiting for another start of vantolex\n$", "failed to execute "),
        ]
        for what, set_up, start, shown, stop in cases:
            with self.subTest(what):
                set_up()
                r = start()
                self.assert_fast_fail(r.exit_code)
                self.assertRegex(r.snapshot, "^" + shown)
                # The stop's line alone, from the start of the line the status was on.
                self.assertEqual(r.console.count("\n"), 1, r.console)
                self.assertRegex(r.console, "^" + re.escape(stop) + r"[^ \n]")
                self.assertNotIn("Unpacking", r.console)
                self.assertNotIn("Waiting", r.console)


if __name__ == "__main__":
    unittest.main()
