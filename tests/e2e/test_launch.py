"""End to end: the Launcher starting the unpacked application and waiting for it, under Wine.

The application is the probe (tests/probe), which records the command line, environment,
current directory and standard handles it received. The test driver starts the Launcher where a
test needs an exact command line (element 0 included), an exact environment block, or chosen
standard handles; plain runs go through Wine's loader with files for stdio.
"""
import itertools
import shutil
import struct
import subprocess
import sys
import unittest
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
from harness import windows_path  # noqa: E402

PROBE = harness.WINDOWS_DIR / "probe.exe"
APP_EXE = "probe.exe"
# The exe's name as the packer stores it, relative to the install folder.
STORED_EXE = ".\\" + APP_EXE


def split_entry(entry):
    """An environment entry's name and value; the name ends at the first '=' after its start."""
    eq = entry.find("=", 1)
    return (entry[:eq], entry[eq + 1:]) if eq > 0 else None


@dataclass
class Record:
    """What the probe received."""
    fields: dict

    def __getattr__(self, name):
        try:
            return self.fields[name]
        except KeyError:
            raise AttributeError(name) from None

    @property
    def argv(self):
        return self.fields["argv"].split("\0")[:-1]

    @property
    def env(self):
        """The environment block's variables, in block order, as (name, value)."""
        entries = self.fields["environment"].split("\0")[:-1]
        return [v for v in (split_entry(e) for e in entries) if v is not None]

    def env_named(self, name):
        """Every variable whose name equals `name` with letter case ignored."""
        return [(n, v) for n, v in self.env if n.upper() == name.upper()]

    def handles(self):
        return (self.stdin, self.stdout, self.stderr)


def read_record(path):
    data = Path(path).read_bytes()
    pos = 0

    def text():
        nonlocal pos
        (n,) = struct.unpack_from("<I", data, pos)
        value = data[pos + 4:pos + 4 + 2 * n].decode("utf-16-le", "surrogatepass")
        pos += 4 + 2 * n
        return value

    fields = {}
    while pos < len(data):
        name = text()
        fields[name] = text()
    return Record(fields)


def brotli(data):
    return subprocess.run(["brotli", "-c"], input=data, stdout=subprocess.PIPE,
                          check=True).stdout


class LaunchTest(harness.LauncherTest):
    def setUp(self):
        super().setUp()
        self.record_path = self.dir / "probe.rec"
        self.app = self.dir / "app"
        (self.app / "data").mkdir(parents=True)
        shutil.copy(PROBE, self.app / APP_EXE)
        (self.app / "data" / "note.txt").write_bytes(b"a data file\n")
        self.program_path = windows_path(self.install_dir) + "\\" + STORED_EXE
        self.probe_env = {"VANTOLEX_PROBE_OUT": windows_path(self.record_path)}
        self.last_run = None

    def launcher(self, name="vantolex.exe"):
        return harness.pack(self.app, self.dir / name, exe=APP_EXE)

    def record(self):
        # What the Launcher itself said tells why, when it ended without starting the probe.
        self.assertTrue(self.record_path.exists(), f"the probe did not run; the Launcher's run: "
                        f"{self.last_run!r}")
        record = read_record(self.record_path)
        self.record_path.unlink()
        return record

    def launch(self, launcher, args=(), env=None, cwd=None):
        """A start through Wine's loader, stdio in files; returns the result and the record."""
        result = self.run_exe(launcher, args, env={**self.probe_env, **(env or {})}, cwd=cwd)
        self.last_run = result
        return result, self.record() if self.record_path.exists() else None

    def drive(self, launcher, cmdline=None, **kw):
        """A start by the test driver, which reports the Launcher's full exit code."""
        self.last_run = harness.drive(app=launcher, cmdline=cmdline, scratch=self.dir / "drive",
                                      wine_extra=self.probe_env, **kw)
        return self.last_run

    def quoted_launcher(self, launcher, tail=""):
        return '"' + windows_path(launcher) + '"' + tail

    def plant_stray(self):
        self.install_dir.mkdir(exist_ok=True)
        stray = self.install_dir / "stray.txt"
        stray.write_bytes(b"left from an earlier version\n")
        return stray

    def probe_block(self, *entries):
        """A small environment block for the Launcher, plus what the probe needs to record."""
        return [*entries, "VANTOLEX_PROBE_OUT=" + windows_path(self.record_path)]


class StartModes(LaunchTest):
    def test_mode_follows_the_file_name_and_the_arguments(self):
        # (Launcher file name, its command line after element 0, the child's after the quoted
        # program path, whether install_dir was wiped first)
        cases = [
            ("Setup-Install.EXE", "", " --install", True),
            ("Setup-Install.EXE", ' ""', ' ""', False),
            ("Setup-Install.EXE", " x", " x", False),
            ("Client-QS.exe", "", " --quick_support", False),
            ("vantolex.exe", " a --silent-install b", " a --silent-install b", True),
            ("vantolex.exe", "", "", False),
        ]
        packed = self.launcher()
        for name, tail, child_tail, wiped in cases:
            with self.subTest(name=name, tail=tail):
                launcher = self.dir / name
                if launcher != packed:
                    shutil.copy(packed, launcher)
                stray = self.plant_stray()
                report = self.drive(launcher, self.quoted_launcher(launcher, tail))
                self.assertEqual(report.exit_code, 0)
                record = self.record()
                self.assertEqual(record.command_line, f'"{self.program_path}"{child_tail}')
                self.assertEqual(stray.exists(), not wiped)
                self.assertTrue((self.install_dir / APP_EXE).exists())

    def test_element_0_does_not_name_the_appname_variable(self):
        # Element 0 decides the mode; VANTOLEX_APPNAME always comes from the module's path.
        launcher = self.launcher("vantolex.exe")
        self.drive(launcher, "C:\\somewhere\\Other-Install.exe")
        record = self.record()
        self.assertEqual(record.command_line, f'"{self.program_path}" --install')
        self.assertEqual(record.env_named("VANTOLEX_APPNAME"), [("VANTOLEX_APPNAME",
                                                                 "vantolex.exe")])


class Arguments(LaunchTest):
    def test_arguments_are_quoted_as_the_runtime_parses_them(self):
        # (as written on the Launcher's command line, the argument, as the child receives it)
        cases = [
            ('"two words"', "two words", '"two words"'),
            ('""', "", '""'),
            ('a\\"b', 'a"b', 'a\\"b'),
            ("C:\\dir\\", "C:\\dir\\", "C:\\dir\\"),
            ('"C:\\my dir\\\\"', "C:\\my dir\\", '"C:\\my dir\\\\"'),
            ("a" + "\\" * 5 + '"b', 'a\\\\"b', "a" + "\\" * 5 + '"b'),
            ('"tab\there"', "tab\there", '"tab\there"'),
            ('"say ""hi"""', 'say "hi"', '"say \\"hi\\""'),
            ("\\\\server\\share\\x", "\\\\server\\share\\x", "\\\\server\\share\\x"),
            ('"\u00e9 \U0001f600"', "\u00e9 \U0001f600", '"\u00e9 \U0001f600"'),
            ("--silent-install", "--silent-install", "--silent-install"),
        ]
        launcher = self.launcher()
        tail = "".join(" " + given for given, _, _ in cases)
        self.drive(launcher, self.quoted_launcher(launcher, tail))
        record = self.record()
        expected = f'"{self.program_path}"' + "".join(" " + sent for _, _, sent in cases)
        self.assertEqual(record.command_line, expected)
        self.assertEqual(record.argv[0], self.program_path)
        for (given, arg, _), received in zip(cases, record.argv[1:]):
            with self.subTest(given=given):
                self.assertEqual(received, arg)
        self.assertEqual(len(record.argv), len(cases) + 1)

    def test_no_arguments_give_only_the_quoted_program_path(self):
        result, record = self.launch(self.launcher())
        self.assertEqual(result.code, 0, result)
        self.assertEqual(record.command_line, f'"{self.program_path}"')
        self.assertEqual(record.argv, [self.program_path])


class Environment(LaunchTest):
    def test_inherited_appname_in_lower_case_keeps_its_name_and_gets_the_file_name(self):
        launcher = self.launcher("My Launcher.exe")
        block = self.probe_block("PATH=C:\\windows\\system32", "vantolex_appname=inherited")
        self.drive(launcher, self.quoted_launcher(launcher), env=block)
        record = self.record()
        self.assertEqual(record.env_named("VANTOLEX_APPNAME"),
                         [("vantolex_appname", "My Launcher.exe")])

    def test_names_collapse_by_case_drive_entries_stay_and_the_block_is_sorted(self):
        launcher = self.launcher()
        block = self.probe_block(
            "=D:=D:\\elsewhere",
            "Zeta=z",
            "Foo_Case=first",
            "=C:=C:\\somewhere",
            "alpha=a",
            "FOO_CASE=middle",
            "_under=u",
            "Beta=b",
            "foo_case=last",
            "empty=",
        )
        self.drive(launcher, self.quoted_launcher(launcher), env=block)
        record = self.record()
        self.assertEqual(record.env_named("Foo_Case"), [("Foo_Case", "last")])
        self.assertEqual(record.env_named("=C:"), [("=C:", "C:\\somewhere")])
        self.assertEqual(record.env_named("=D:"), [("=D:", "D:\\elsewhere")])
        self.assertEqual(record.env_named("empty"), [("empty", "")])
        self.assertEqual(record.env_named("VANTOLEX_APPNAME"), [("VANTOLEX_APPNAME",
                                                                 "vantolex.exe")])
        # Ordinal with case ignored folds to upper case, so "_" sorts after every letter. Wine
        # appends variables of its own after the block; only ours are checked for order.
        ours = {split_entry(e)[0].upper() for e in block} | {"VANTOLEX_APPNAME"}
        names = [n for n, _ in record.env if n.upper() in ours]
        self.assertEqual(names, ["=C:", "=D:", "alpha", "Beta", "empty", "Foo_Case",
                                 "VANTOLEX_APPNAME", "VANTOLEX_PROBE_OUT", "Zeta", "_under"])


class StandardHandles(LaunchTest):
    def test_stdout_to_a_file_holds_the_launcher_lines_then_the_childs(self):
        launcher = self.launcher()
        env = {"VANTOLEX_PROBE_STDOUT": "probe: hello"}
        self.launch(launcher, env=env)
        # The second start has a progress line for every entry before the executing line.
        result, record = self.launch(launcher, env=env)
        self.assertEqual(result.code, 0)
        lines = result.stdout.decode().split("\n")
        self.assertEqual(lines[-3:], ["executing " + self.program_path, "probe: hello", ""])
        self.assertEqual(sorted(lines[:-3]), sorted(["skip " + STORED_EXE,
                                                     "skip .\\data\\note.txt"]))
        self.assertEqual(result.stderr, b"")
        self.assertEqual(record.stdout, "disk")

    def test_child_gets_the_launchers_handles(self):
        stdin_file = self.dir / "stdin.txt"
        stdin_file.write_bytes(b"")
        err_file = self.dir / "stderr.txt"
        file_in = stdin_file
        file_out = self.dir / "stdout.txt"
        file_err = err_file
        # (driver's handles for the Launcher, kinds the probe sees for stdin, stdout, stderr)
        cases = [
            ({"stdin": "null", "stdout": "null", "stderr": "null"}, ("null", "null", "null")),
            ({"stdin": "null", "stdout": "null", "stderr": file_err}, ("null", "null", "disk")),
            ({"stdin": file_in, "stdout": file_out, "stderr": file_err},
             ("disk", "disk", "disk")),
            ({"stdin": "null", "stdout": "pipe", "stderr": "null"}, ("null", "pipe", "null")),
            # INVALID_HANDLE_VALUE counts as absent: the child gets null, not the bad value.
            ({"stdin": "invalid", "stdout": "invalid", "stderr": file_err},
             ("null", "null", "disk")),
        ]
        launcher = self.launcher()
        for handles, kinds in cases:
            with self.subTest(handles=handles):
                report = self.drive(launcher, self.quoted_launcher(launcher), **handles)
                self.assertEqual(report.exit_code, 0)
                self.assertEqual(self.record().handles(), kinds)
        # Only stderr: the executing line had nowhere to go, and stderr got nothing.
        self.assertEqual(err_file.read_bytes(), b"")

    def test_child_in_a_console_writes_to_the_launchers_console(self):
        launcher = self.launcher()
        report = self.drive(launcher, self.quoted_launcher(launcher), stdin="console",
                            stdout="console", stderr="console", console=True)
        self.assertEqual(report.exit_code, 0)
        self.assertEqual(self.record().handles(), ("console", "console", "console"))
        # The console wraps long rows; the line is there once the rows are put together.
        self.assertIn("executing " + self.program_path, report.console.replace("\n", ""))


class ChildEnd(LaunchTest):
    def test_launcher_ends_with_the_childs_status_or_with_0_when_packed_so(self):
        out = self.dir / "stdout.txt"
        launchers = {"application": self.launcher(),
                     "zero": harness.pack(self.app, self.dir / "zero.exe", exe=APP_EXE,
                                          extra=["--exit-status", "zero"])}
        cases = [("0", 0), ("1", 1), ("3", 3), ("255", 255), ("3221225477", 0xC0000005),
                 ("crash", 0xC0000005), ("terminate", 0xC000013A)]
        for (how, code), (status, launcher) in itertools.product(cases, launchers.items()):
            with self.subTest(how=how, exit_status=status):
                block = self.probe_block("VANTOLEX_PROBE_EXIT=" + how)
                report = self.drive(launcher, self.quoted_launcher(launcher), env=block,
                                    stdout=out, stderr="pipe")
                self.assertEqual(report.exit_code, code if status == "application" else 0)
                self.assertTrue(self.record_path.exists())
                self.record()
                # Nothing after the executing line, and nothing on stderr.
                lines = out.read_bytes().decode().split("\n")
                self.assertEqual(lines[-2:], ["executing " + self.program_path, ""])
                self.assertEqual(report.stderr, b"")


class Placement(LaunchTest):
    def test_current_directory_is_the_launchers(self):
        elsewhere = self.dir / "elsewhere"
        elsewhere.mkdir()
        _, record = self.launch(self.launcher(), cwd=elsewhere)
        self.assertEqual(record.current_directory.rstrip("\\"),
                         windows_path(elsewhere).rstrip("\\"))

    def test_long_program_path_starts_and_keeps_its_form_on_the_command_line(self):
        # The length comes from folders inside the application: Wine does not accept a local
        # application-data folder much longer than MAX_PATH. Wine 8's CreateProcessW fails with
        # error 2 for any application name of MAX_PATH units or more, plain or extended-length
        # (the prefix counted), so the longest case here stays below that.
        base = len(windows_path(self.install_dir) + "\\.\\" + "\\" + APP_EXE)
        for length in (246, 247, 255):
            with self.subTest(length=length):
                if length - base - 101 < 1:
                    self.skipTest(f"the install folder alone takes {base} of {length} units")
                shutil.rmtree(self.app)
                inner = "d" * (length - base - 101) + "\\" + "e" * 100
                folder = self.app / inner.replace("\\", "/")
                folder.mkdir(parents=True)
                shutil.copy(PROBE, folder / APP_EXE)
                exe = inner + "\\" + APP_EXE
                launcher = harness.pack(self.app, self.dir / "vantolex.exe",
                                        exe=exe.replace("\\", "/"))
                program_path = windows_path(self.install_dir) + "\\.\\" + exe
                self.assertEqual(len(program_path), length)
                result, record = self.launch(launcher)
                self.assertEqual(result.code, 0, result.stderr)
                self.assertEqual(result.stdout.decode().splitlines()[-1],
                                 "executing " + program_path)
                self.assertEqual(record.command_line, f'"{program_path}"')
                self.assertEqual(record.argv, [program_path])
                # The module is the file that was meant. Wine reports the normalised path for the
                # plain and the extended-length form alike, so which form was handed over is not
                # visible here (extended_length_path has its unit test).
                self.assertNotIn("\\.\\", record.module)
                self.assertTrue(record.module.endswith(program_path.replace("\\.\\", "\\")[2:]),
                                record.module)


class LaunchFailure(LaunchTest):
    def test_missing_main_executable(self):
        content = b"present\n"
        block = harness.block([harness.record(".\\data.txt", brotli(content),
                                              harness.md5_hex(content).encode())],
                              tail=b".\\missing.exe")
        launcher = harness.embed(block, self.dir / "vantolex.exe", self.dir)
        result = self.run_exe(launcher)
        self.assertNotEqual(result.code, 0)
        missing = windows_path(self.install_dir) + "\\.\\missing.exe"
        self.assertEqual(result.stdout.decode().splitlines()[-1], "executing " + missing)
        stderr = result.stderr.decode()
        self.assertIn('failed to execute "vantolex.exe": ', stderr)
        self.assertIn("(error 2)", stderr)
        self.assertTrue((self.install_dir / "data.txt").exists())


class ForeignApplication(LaunchTest):
    def test_wine_cmd_receives_its_arguments_intact(self):
        system32 = harness.WINE_PREFIX / "drive_c" / "windows" / "system32"
        app = self.dir / "cmdapp"
        app.mkdir()
        shutil.copy(system32 / "cmd.exe", app / "cmd.exe")
        # A windows Launcher: its "executing " line shows where cmd's output begins.
        launcher = harness.pack(app, self.dir / "vantolex.exe", exe="cmd.exe",
                                subsystem="windows")
        result = self.run_exe(launcher, ["/c", "echo", "hello", "two words", 'a"b', ""])
        self.assertEqual(result.code, 0, result.stderr)
        lines = result.stdout.decode(errors="replace").replace("\r\n", "\n").split("\n")
        program = windows_path(self.install_dir) + "\\.\\cmd.exe"
        at = lines.index("executing " + program)
        # cmd echoes the rest of its command line as it arrived, quoting included.
        self.assertEqual(lines[at + 1], 'hello "two words" a\\"b ""')


if __name__ == "__main__":
    unittest.main()
