"""Runs the real Launcher under Wine for the end-to-end tests.

Output is captured through files, never pipes: Wine's helper processes can inherit a pipe and
hold it open after the program has ended. Every test gets its own folder under the Windows build
tree, and its own local application-data folder through the prefix's registry (environment
variables do not move that known folder under Wine).

The tests' folders are seen from Windows through a drive letter of their own, so every path the
Launcher prints, creates or starts has the same length wherever the checkout is: a clone at a long
path would otherwise push the install folders past what Wine accepts, and the cases that are about
path lengths could not be set up.
"""
import hashlib
import os
import re
import resource
import shutil
import struct
import subprocess
import tempfile
import time
import unittest
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path

SOURCE_DIR = Path(os.environ["VANTOLEX_SOURCE_DIR"])
WINDOWS_DIR = Path(os.environ["VANTOLEX_WINDOWS_DIR"])
HOST_DIR = Path(os.environ["VANTOLEX_HOST_DIR"])
WINE_PREFIX = Path(os.environ["VANTOLEX_WINE_PREFIX"])

LAUNCHER = WINDOWS_DIR / "launcher.exe"
# The same Launcher with its walk's helper threads under test (shared/helper_threads.h).
HELPER_FAULTS_LAUNCHER = WINDOWS_DIR / "launcher-helper-faults.exe"
PACK = HOST_DIR / "vantolex-pack"
DRIVER = WINDOWS_DIR / "test_driver.exe"
# Every Wine process of the tests starts with Linux's address-space randomisation off; the reason
# is in tools/wine/run. Children that a Windows program starts inherit that.
WINE = ["setarch", "-R", "/usr/lib/wine/wine64"]

# The root of every test's folder, and the drive letter that Windows programs see it as.
E2E_ROOT = WINDOWS_DIR / "e2e"
E2E_DRIVE = "V:"

SHELL_FOLDERS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders"
DEFAULT_LOCAL_APPDATA = r"%USERPROFILE%\AppData\Local"


def wine_env(extra=None):
    env = dict(os.environ)
    env["WINEPREFIX"] = str(WINE_PREFIX)
    env["WINEDEBUG"] = "-all"
    overrides = "winedbg.exe=d"
    if extra and "WINEDLLOVERRIDES" in extra:
        overrides += ";" + extra["WINEDLLOVERRIDES"]
    if extra:
        env.update(extra)
    env["WINEDLLOVERRIDES"] = overrides
    return env


def map_e2e_drive():
    """Makes E2E_DRIVE the prefix's drive for E2E_ROOT. Wine reads a drive from its link in the
    prefix's dosdevices folder, so the link is replaced in one rename: a program starting at the
    same time sees the old link or the new one, never none."""
    E2E_ROOT.mkdir(parents=True, exist_ok=True)
    dosdevices = WINE_PREFIX / "dosdevices"
    link = dosdevices / E2E_DRIVE.lower()
    target = str(E2E_ROOT.resolve())
    if link.is_symlink() and os.readlink(link) == target:
        return
    fresh = dosdevices / f".{E2E_DRIVE[0].lower()}.{os.getpid()}"
    fresh.unlink(missing_ok=True)
    os.symlink(target, fresh)
    os.replace(fresh, link)


def windows_path(path):
    """The Windows form of an absolute Linux path: under E2E_ROOT on E2E_DRIVE, elsewhere on Z:
    (Wine's drive for /). Wine names a Linux path by the deepest drive that holds it, so this is
    also the form in which Wine reports such a path, as a current directory for example."""
    resolved = Path(path).resolve()
    try:
        inside = resolved.relative_to(E2E_ROOT.resolve())
    except ValueError:
        return "Z:" + str(resolved).replace("/", "\\")
    return E2E_DRIVE + "\\" + ("" if inside == Path(".") else str(inside).replace("/", "\\"))


# The e2e tests run after the fixture that makes the prefix; a test that needs no Wine may import
# this module before there is one.
if (WINE_PREFIX / "dosdevices").is_dir():
    map_e2e_drive()


@dataclass
class Result:
    code: int  # as the Linux side sees it: the Windows exit code & 0xFF
    stdout: bytes
    stderr: bytes


def run(program, args=(), env=None, cwd=None, stdin_bytes=b"", timeout=120, scratch=None,
        data_limit=None):
    """Runs a Windows program under Wine with stdin/stdout/stderr redirected to files. With
    `data_limit` (bytes), the process's data segment limit (RLIMIT_DATA), which the programs it
    starts inherit."""
    scratch = Path(scratch or WINDOWS_DIR / "e2e-scratch")
    scratch.mkdir(parents=True, exist_ok=True)
    out_path, err_path, in_path = scratch / "stdout", scratch / "stderr", scratch / "stdin"
    in_path.write_bytes(stdin_bytes)
    with open(in_path, "rb") as i, open(out_path, "wb") as o, open(err_path, "wb") as e:
        limit = None
        if data_limit is not None:
            def limit():
                resource.setrlimit(resource.RLIMIT_DATA, (data_limit, data_limit))
        proc = subprocess.run([*WINE, str(program), *args], stdin=i, stdout=o, stderr=e,
                              env=wine_env(env), cwd=cwd, timeout=timeout, preexec_fn=limit)
    return Result(proc.returncode, out_path.read_bytes(), err_path.read_bytes())


# What a parent sees of a fast-fail termination: `int $0x29` gives STATUS_STACK_BUFFER_OVERRUN,
# RaiseFailFastException STATUS_FAIL_FAST_EXCEPTION. The Linux side sees only the low byte.
FAST_FAIL_CODES = (0xC0000409, 0xC0000602)

# A local application-data folder that cannot exist: the known-folder query fails for it.
MISSING_LOCAL_APPDATA = r"Q:\nowhere\Local"

NULL_COMMAND_LINE = object()  # drive(cmdline=NULL_COMMAND_LINE): lpCommandLine is NULL


@dataclass
class DriveResult:
    """What test_driver.exe reported about one CreateProcessW start."""
    exit_code: int | None  # the full 32-bit exit code; None when the start failed
    create_error: int | None  # GetLastError() of a failed CreateProcessW
    timed_out: bool
    alive: str | None  # with timed_out: the program's children still running then
    stdout: bytes | None  # what a "pipe" stdout carried (None for any other kind)
    stderr: bytes | None
    console: str | None  # with console=True: the console's text, rows joined by "\n"
    snapshot: str | None  # with snapshot: the console's text then, in the same form
    events: dict  # "ctrl_c" and "ctrl_break" of those sent: "sent", or "failed:ERROR"
    inherited_stdout: bytes  # the driver's own stdout/stderr files, i.e. what "inherit" got
    inherited_stderr: bytes


def utf16_hex(text):
    """`text` as UTF-16 units in hex; lone surrogates ("\\ud800") pass through as units."""
    return text.encode("utf-16-be", "surrogatepass").hex()


def environment_block(variables):
    """A UTF-16LE environment block from "NAME=value" strings or a dict, in the given order."""
    if isinstance(variables, dict):
        variables = [f"{k}={v}" for k, v in variables.items()]
    return b"".join(v.encode("utf-16-le", "surrogatepass") + b"\0\0" for v in variables) + b"\0\0"


def _handle_spec(spec):
    if isinstance(spec, Path):
        return "file:" + windows_path(spec)
    return spec


def drive(app=None, cmdline=None, env=None, cwd=None, stdin=None, stdout=None, stderr=None,
          console=False, inherit=True, creation_flags=0, timeout_ms=120000, scratch=None,
          wine_extra=None, timeout=300, affinity=None, data_limit=None, ctrl_c=None,
          ctrl_break=None, snapshot=None, actions_done=None):
    """Starts `app` through test_driver.exe (CreateProcessW inside Wine) and returns what it saw.

    app: the program (a Path, or a Windows path as str); lpApplicationName, or None for NULL.
    cmdline: the whole lpCommandLine, element 0 included, any UTF-16 units (str with lone
      surrogates allowed); default the quoted app path; NULL_COMMAND_LINE for NULL.
    env: None (the driver's own), a dict or a list of "NAME=value" strings (the exact block).
    cwd: the current directory (a Path, or a Windows path as str); None for the driver's own.
    stdin/stdout/stderr: None leaves the handles alone (no STARTF_USESTDHANDLES unless another is
      given; then "inherit"), a Path (a file, created), or one of "inherit", "null", "invalid",
      "value:HEX", "pipe" (captured), "broken-pipe" (reader closed), "console" (with console=True),
      and for stderr "stdout" (the same handle as stdout).
    console: run inside a working headless console and return its text.
    wine_extra: environment for Wine itself (WINEDLLOVERRIDES is merged, as in run()).
    affinity: the program's processor affinity mask (an int), set before it runs.
    data_limit: the driver's and so the program's data segment limit in bytes (see run()).
    ctrl_c, ctrl_break, snapshot (with console=True): when the driver sends Ctrl+C to the whole
      console, sends Ctrl+Break to the program's own process group (which it then starts with
      CREATE_NEW_PROCESS_GROUP), or reads the console's text: a Path (once that file exists) or
      a number of ms after the start.
    actions_done: a Path the driver creates once those have all come, or the program ended.
    """
    scratch = Path(scratch or WINDOWS_DIR / "e2e-scratch")
    scratch.mkdir(parents=True, exist_ok=True)
    report = scratch / "driver-report"
    report.unlink(missing_ok=True)
    args = ["--report", windows_path(report), "--timeout-ms", str(timeout_ms)]
    if app is not None:
        args += ["--app-hex", utf16_hex(windows_path(app) if isinstance(app, Path) else app)]
    if cmdline is NULL_COMMAND_LINE:
        args += ["--cmdline-hex", "-"]
    elif cmdline is not None:
        args += ["--cmdline-hex", utf16_hex(cmdline)]
    if env is not None:
        env_file = scratch / "driver-env"
        env_file.write_bytes(environment_block(env))
        args += ["--env", windows_path(env_file)]
    if cwd is not None:
        args += ["--cwd-hex", utf16_hex(windows_path(cwd) if isinstance(cwd, Path) else cwd)]
    for name, spec in (("--stdin", stdin), ("--stdout", stdout), ("--stderr", stderr)):
        if spec is not None:
            args += [name, _handle_spec(spec)]
    if not inherit:
        args.append("--no-inherit")
    if creation_flags:
        args += ["--creation-flags", f"{creation_flags:x}"]
    if console:
        args.append("--console")
    if affinity is not None:
        args += ["--affinity", f"{affinity:x}"]
    for name, when in (("--ctrl-c", ctrl_c), ("--ctrl-break", ctrl_break),
                       ("--snapshot", snapshot)):
        if when is not None:
            args += [name, "file:" + windows_path(when) if isinstance(when, Path) else f"ms:{when}"]
    if actions_done is not None:
        args += ["--actions-done", windows_path(actions_done)]
    own = run(DRIVER, args, env=wine_extra, scratch=scratch / "driver-io", timeout=timeout,
              data_limit=data_limit)
    if own.code != 0 or not report.exists():
        raise AssertionError(f"test_driver failed ({own.code}): {own.stdout!r} {own.stderr!r}")
    fields = dict(line.split("=", 1) for line in report.read_text().splitlines())
    texts = {name: bytes.fromhex(fields[name]).decode("utf-16-le", "surrogatepass")
             for name in ("console", "snapshot") if name in fields}
    for name in ("stdout", "stderr"):
        if fields.get(name + "_still_open"):
            raise AssertionError(f"the {name} pipe stayed open after the program ended")
    return DriveResult(
        exit_code=int(fields["exit_code"], 16) if "exit_code" in fields else None,
        create_error=int(fields["create_error"]) if "create_error" in fields else None,
        timed_out="timed_out" in fields,
        alive=fields.get("alive"),
        stdout=bytes.fromhex(fields["stdout"]) if "stdout" in fields else None,
        stderr=bytes.fromhex(fields["stderr"]) if "stderr" in fields else None,
        console=texts.get("console"),
        snapshot=texts.get("snapshot"),
        events={name: fields[name] for name in ("ctrl_c", "ctrl_break") if name in fields},
        inherited_stdout=own.stdout,
        inherited_stderr=own.stderr)


def set_local_appdata(value):
    """Points the prefix's `Local AppData` at `value` (a Windows path) for the next process."""
    with tempfile.TemporaryFile(dir=WINDOWS_DIR) as said:
        done = subprocess.run([*WINE, "reg", "add", SHELL_FOLDERS, "/v", "Local AppData", "/t",
                               "REG_EXPAND_SZ", "/d", value, "/f"], env=wine_env(),
                              stdin=subprocess.DEVNULL, stdout=said, stderr=said)
        if done.returncode != 0:
            said.seek(0)
            raise AssertionError(f"reg add of Local AppData = {value} ended with "
                                 f"{done.returncode}: {said.read()!r}")


# The install folder of the tests' Launchers, under the local application-data folder: the one
# `LauncherTest.install_dir` names.
TEST_INSTALL_FOLDER = "vantolex"
# The Launcher's own install list, at the top of an install folder of a Launcher with settings:
# the comparisons of a folder with the payload's files leave it out.
INSTALL_LIST = ".vantolex-install-list"


def pack(input_dir, output, exe=None, extra=(), install_folder=TEST_INSTALL_FOLDER,
         subsystem=None):
    """Packs with the packer's defaults but --install-folder `install_folder`, so that every test
    finds its Launcher's files in its `install_dir`; None leaves the folder to the packer's
    default (the main executable's name). `subsystem` ("console" or "windows") overrides the
    main executable's: a test that reads the Launcher's own lines with a console program as the
    main executable packs a windows Launcher, which prints them."""
    args = [str(PACK), "pack", "--input-dir", str(input_dir), "--output", str(output),
            "--stub", str(LAUNCHER), "--quiet", *extra]
    if subsystem is not None:
        args += ["--subsystem", subsystem]
    if exe is not None:
        args += ["--exe", exe]
    if install_folder is not None:
        args += ["--install-folder", install_folder]
    subprocess.run(args, check=True)
    return Path(output)


def payload_names(launcher, packer=PACK):
    """The entry names of a packed Launcher's payload, of either kind, in payload order, as the
    packer's `list` reads them."""
    listed = subprocess.run([str(packer), "list", str(launcher)], capture_output=True, text=True,
                            check=True).stdout
    return [line.split(None, 2)[2] for line in listed.splitlines()
            if re.match(r"\s*(\d+|-)\s+[0-9a-f]{32}\s", line)]


def embed(block, output, workdir, stub=None):
    """A Launcher (`stub`, by default launcher.exe) whose `.payload` section holds exactly `block`
    (any bytes, valid or not), and no settings: it installs into `vantolex`, as every Launcher did
    before the setting."""
    block_path = Path(workdir) / (Path(output).name + ".block")
    block_path.write_bytes(block)
    subprocess.run([str(PACK), "embed", "--block", str(block_path), "--stub", str(stub or LAUNCHER),
                    "--output", str(output)], check=True)
    return Path(output)


def record(name, data, md5=None):
    """One payload record; `md5` defaults to the digest of `data` (not of its decoding)."""
    name = name.encode() if isinstance(name, str) else name
    md5 = md5 if md5 is not None else hashlib.md5(data).hexdigest().encode()
    return struct.pack(">I", len(name)) + name + struct.pack(">I", len(data)) + data + md5


def varied_bytes(size):
    """Text with long repeats far apart and noise between them, so that small and large
    windows both find matches at every distance."""
    out = bytearray()
    i = 0
    while len(out) < size:
        out += b"record %08d of the packed file; " % (i * 7919 % 100003)
        out += bytes((i * 31 + k * 17) & 0xFF for k in range(i % 23))
        i += 1
    return bytes(out[:size])


def brotli_compress(data):
    return subprocess.run(["brotli", "-c"], input=data, stdout=subprocess.PIPE,
                          check=True).stdout


def file_record(name, content):
    """A well-formed record for a file: `content` Brotli-compressed, with its MD5."""
    return record(name, brotli_compress(content), md5_hex(content).encode())


def block(records=(), tail=b".\\vantolex.exe"):
    return b"vantolex" + b"".join(records) + b"vantolex" + tail


SOLID_MIN_BLOCK_SIZE = 64 << 10


def _stored_meta_blocks(data):
    """`data` (not empty) as uncompressed meta-blocks of at most 64 KiB, none of them the last."""
    out = bytearray()
    for i in range(0, len(data), 65536):
        piece = data[i:i + 65536]
        r = len(piece) - 1
        out += bytes([(r & 31) << 3, (r >> 5) & 0xFF, 8 + (r >> 13)]) + piece
    return bytes(out)


def solid_block(entries, exe=".\\vantolex.exe", block_size=SOLID_MIN_BLOCK_SIZE):
    """A payload block of the solid kind (the layout in the Launcher's solid_format.h) holding
    `entries`, each (name, content, damaged). Each block's stream is hand-made: every entry's
    part of a block is a stored meta-block of its own, so that a damaged entry (its first part
    cut short, which ends its block's stream there) leaves the entries before it sound."""
    head = bytearray()
    contents = bytearray()
    damaged_at = None
    starts = []
    for name, content, damaged in entries:
        name = name.encode() if isinstance(name, str) else name
        head += struct.pack(">I", len(name)) + name + md5_hex(content).encode()
        head += struct.pack(">QQ", len(content), len(contents))
        if content:
            starts.append(len(contents))
        if damaged and damaged_at is None:
            damaged_at = len(contents)
        contents += content
    total = len(contents)
    count = (total + block_size - 1) // block_size
    streams = []
    for b in range(count):
        begin, end = b * block_size, min(total, (b + 1) * block_size)
        cuts = sorted({begin, end, *(s for s in starts if begin < s < end)})
        stream = bytearray([12])
        cut_short = False
        for lo, hi in zip(cuts, cuts[1:]):
            part = _stored_meta_blocks(bytes(contents[lo:hi]))
            if lo == damaged_at:
                stream += part[:len(part) // 2]
                cut_short = True
                break
            stream += part
        if not cut_short:
            stream.append(3)
        streams.append(bytes(stream))
    exe = exe.encode() if isinstance(exe, str) else exe
    out = bytearray(b"vtxsolid")
    out += struct.pack(">IIIIQ", 1, block_size, len(entries), count, total)
    out += struct.pack(">I", len(exe)) + exe + head
    for stream in streams:
        out += struct.pack(">I", len(stream)) + stream
    return bytes(out + b"vtxsolid")


@contextmanager
def held(path, share, scratch):
    """Another process (holder.exe) holds `path` open for reading with `share` ("none", "read",
    ...) until the block ends; its ready and stop marker files go in `scratch`."""
    with _holding([windows_path(path), share], scratch, path):
        yield


@contextmanager
def held_install_lock(install_dir, scratch):
    """Another process (holder.exe) holds the mutex of `install_dir` (a Linux path), as a
    Launcher does from its wipe to the end of its walk, until the block ends."""
    folded = windows_path(install_dir).lower()
    name = "Local\\vantolex-" + md5_hex(folded.encode())
    with _holding(["--mutex", name], scratch, name):
        yield


@contextmanager
def _holding(args, scratch, what):
    ready, stop = scratch / "held.ready", scratch / "held.stop"
    ready.unlink(missing_ok=True)
    stop.unlink(missing_ok=True)
    holder = subprocess.Popen(
        [*WINE, str(WINDOWS_DIR / "holder.exe"), *args, windows_path(ready), windows_path(stop)],
        env=wine_env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while not ready.exists():
            if holder.poll() is not None:
                raise AssertionError("holder.exe could not hold %s" % what)
            if time.monotonic() > deadline:
                raise AssertionError("holder.exe did not get ready")
            time.sleep(0.02)
        yield
    finally:
        stop.write_bytes(b"")
        holder.wait(timeout=60)


@contextmanager
def running(program, scratch, args=()):
    """`program` runs under Wine until the block ends: a test application from tests/running, or a
    Launcher that starts one (its environment reaches the application). It gets
    VANTOLEX_TEST_READY and VANTOLEX_TEST_STOP, the block begins once the application has made
    the ready file, and the stop file ends it. Yields the Popen object; its standard output goes
    to `scratch`/running.out."""
    scratch = Path(scratch)
    scratch.mkdir(parents=True, exist_ok=True)
    ready, stop = scratch / "running.ready", scratch / "running.stop"
    ready.unlink(missing_ok=True)
    stop.unlink(missing_ok=True)
    env = wine_env({"VANTOLEX_TEST_READY": windows_path(ready),
                    "VANTOLEX_TEST_STOP": windows_path(stop)})
    with open(scratch / "running.out", "wb") as out:
        proc = subprocess.Popen([*WINE, str(program), *args], env=env, stdin=subprocess.DEVNULL,
                                stdout=out, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while not ready.exists():
            if proc.poll() is not None:
                raise AssertionError(f"{program} ended ({proc.returncode}) before it was ready")
            if time.monotonic() > deadline:
                raise AssertionError(f"{program} did not get ready")
            time.sleep(0.02)
        yield proc
    finally:
        stop.write_bytes(b"")
        proc.wait(timeout=60)


def pe_dump(path):
    """The packer's PE reader's view of an executable: each key=value line of pe_dump, as a
    dict of lists in the order printed."""
    out = subprocess.run([str(HOST_DIR / "pe_dump"), str(path)], check=True, capture_output=True,
                         text=True)
    facts = {}
    for line in out.stdout.splitlines():
        key, value = line.split("=", 1)
        facts.setdefault(key, []).append(value)
    return facts


def make_files(root, files):
    """Writes `files` ({"relative/path": content}) under `root`, making the folders."""
    for rel, content in files.items():
        path = Path(root) / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)


def md5_hex(data):
    return hashlib.md5(data).hexdigest()


class LauncherTest(unittest.TestCase):
    """A test with its own folder (`self.dir`) and its own local application-data folder
    (`self.local`, with `self.install_dir` = its TEST_INSTALL_FOLDER, where the Launchers of
    pack() and embed() install) set for every run."""

    def setUp(self):
        self.dir = E2E_ROOT / self.id().replace("__main__.", "")
        shutil.rmtree(self.dir, ignore_errors=True)
        self.dir.mkdir(parents=True)
        self.local = self.dir / "Local"
        self.local.mkdir()
        self.install_dir = self.local / TEST_INSTALL_FOLDER
        set_local_appdata(windows_path(self.local))

    def tearDown(self):
        set_local_appdata(DEFAULT_LOCAL_APPDATA)

    def run_exe(self, program, args=(), **kw):
        kw.setdefault("scratch", self.dir / "io")
        return run(program, args, **kw)

    def drive_exe(self, app, **kw):
        """drive() with this test's scratch folder."""
        kw.setdefault("scratch", self.dir / "io")
        return drive(app, **kw)

    def assert_fast_fail(self, code):
        """`code` (a full exit code from drive()) is the fast-fail termination's."""
        self.assertIn(code, FAST_FAIL_CODES, f"exit code 0x{code:08x} is not a fast fail")
