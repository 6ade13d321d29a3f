"""The walk with its workers and the walk alone give the same outcome.

Every case is a payload and a state of the install folder. The Launcher runs on it twice with
every processor (workers read, hash and decode ahead of the walk) and once with an affinity of
one processor, set by the test driver before the Launcher's first instruction (the walk alone,
on its own thread; Wine honours the mask in GetProcessAffinityMask). Each run starts from the same
state, and what can be observed must be equal: the exit code, standard output and error, every
file's content, which files were written and which were left alone, the folders.

The payloads are hand-made, with streams of stored meta-blocks (or the brotli tool's for large,
repetitive content), so that names that alias one file, damaged streams and thousands of entries
cost nothing to build.
"""
import contextlib
import hashlib
import os
import re
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import make_files, windows_path  # noqa: E402

PROBE = harness.WINDOWS_DIR / "probe.exe"
RUNNING_APP = {v: harness.WINDOWS_DIR / f"running-app-{v}.exe" for v in (1, 2)}
RUNNING_LIB = {v: harness.WINDOWS_DIR / f"running-lib-{v}.dll" for v in (1, 2)}
ASIDE = ".vantolex-aside-"
OLD_TIME = 1_000_000_000
ONE_PROCESSOR = 0x1
MANY_RUNS = 2  # the runs with workers, whose timing varies


def stored_stream(data):
    """A valid Brotli stream of `data` in uncompressed meta-blocks of at most 64 KiB."""
    if not data:
        return bytes([6])
    out = bytearray([12])
    i = 0
    while i + 65535 < len(data):
        out += bytes([248, 255, 15]) + data[i:i + 65536]
        i += 65536
    if i < len(data):
        r = len(data) - i - 1
        out += bytes([(r & 31) << 3, (r >> 5) & 0xFF, 8 + (r >> 13)]) + data[i:]
    out.append(3)
    return bytes(out)


# What each record that entry() and damaged() made stands for, (name, content, damaged), so that
# test_same_outcome_solid.py can run every case again with the same files in a solid payload.
MADE = {}


def entry(name, content, stream=None):
    """A record whose stream decodes to `content` (or is `stream`), with the digest of `content`."""
    data = stream if stream is not None else stored_stream(content)
    record = harness.record(name, data, harness.md5_hex(content).encode())
    MADE[record] = (name, content, False)
    return record


def damaged(name, content):
    """A record whose stream is cut short: it does not decode."""
    record = harness.record(name, stored_stream(content)[:-3], harness.md5_hex(content).encode())
    MADE[record] = (name, content, True)
    return record


def text(n, tag):
    return (f"{tag}:{n}\n" * (1 + n % 7)).encode()


def pattern(size, seed):
    block = hashlib.sha256(str(seed).encode()).digest() * 64
    return (block * (size // len(block) + 1))[:size]


def written_lines(lines):
    """The lines of files found to differ: each file's "writing" line and its digest line."""
    return [line for line in lines if not line.startswith(("skip ", "executing "))]


def pages(size):
    """`size` rounded up to tmpfs's pages."""
    return (size + 4095) // 4096 * 4096


def compress(data):
    return subprocess.run(["brotli", "-q", "1", "-c"], input=data, check=True,
                          stdout=subprocess.PIPE).stdout


def snapshot(root):
    """Every file's digest and whether it kept its old time, every folder, every link."""
    root = Path(root)
    if not root.exists():
        return None
    state = {}
    for p in sorted(root.rglob("*")):
        rel = p.relative_to(root).as_posix().lower()
        if p.is_symlink():
            state[rel] = ("link", os.readlink(p))
        elif p.is_dir():
            state[rel] = ("folder",)
        else:
            state[rel] = ("file", hashlib.md5(p.read_bytes()).hexdigest(),
                          p.stat().st_mtime_ns == OLD_TIME * 10**9)
    return state


class SameOutcomeTest(harness.LauncherTest):
    STUB = harness.LAUNCHER  # the Launcher every case's payload goes into

    def launcher(self, records, name="vantolex.exe"):
        exe = self.dir / name
        if not exe.exists():
            records = list(records) + [entry(".\\app.exe", PROBE.read_bytes())]
            harness.embed(self.payload_block(records, b".\\app.exe"), exe, self.dir,
                          stub=self.STUB)
        return exe

    def payload_block(self, records, exe):
        return harness.block(records, exe)

    def outcome(self, exe, prepare, affinity, hold=None, stdout=None, data_limit=None, args=()):
        shutil.rmtree(self.install_dir, ignore_errors=True)
        prepare(self.install_dir)
        for p in self.install_dir.rglob("*") if self.install_dir.exists() else ():
            if p.is_file() and not p.is_symlink():
                os.utime(p, (OLD_TIME, OLD_TIME))
        out, err = self.dir / "out", self.dir / "err"
        out.unlink(missing_ok=True)
        handles = {"stdout": stdout or out, "stderr": err, "affinity": affinity,
                   "data_limit": data_limit}
        if args:
            handles["cmdline"] = " ".join([f'"{windows_path(exe)}"', *args])
        if hold is None:
            during = contextlib.nullcontext()
        elif callable(hold):
            during = hold(self.install_dir)
        else:
            during = harness.held(self.install_dir / hold, "none", self.dir)
        with during:
            result = self.drive_exe(exe, **handles)
        self.assertFalse(result.timed_out)
        return {"exit_code": result.exit_code,
                "stdout": out.read_bytes() if out.exists() else None,
                "stderr": err.read_bytes(), "folder": snapshot(self.install_dir)}

    def assert_same_outcome(self, records, prepare, hold=None, stdout=None, data_limit=None,
                            args=()):
        """Runs the case alone and with workers; returns the (common) outcome. `hold` is the name
        of a file another program holds open without sharing during each run, or a function of
        the install folder that gives a context manager for what runs meanwhile; `stdout` is a
        test_driver handle kind for standard output instead of a file; `data_limit` limits the
        Launcher's data segment (bytes); `args` are the Launcher's arguments."""
        exe = self.launcher(records)
        alone = self.outcome(exe, prepare, ONE_PROCESSOR, hold, stdout, data_limit, args)
        for run in range(MANY_RUNS):
            with_workers = self.outcome(exe, prepare, None, hold, stdout, data_limit, args)
            if data_limit is not None:
                # Where memory runs out, the size that could not be had follows what the other
                # threads hold (their stacks, their decoders' state): the stop, its place and
                # what is written are the walk's alone, the figure is not.
                for outcome in (alone, with_workers):
                    outcome["stderr"] = re.sub(rb"memory allocation of \d+ bytes",
                                               b"memory allocation of N bytes", outcome["stderr"])
            for key in alone:
                self.assertEqual(with_workers[key], alone[key], f"{key}, run {run} with workers")
        return alone

    def lines(self, outcome):
        return outcome["stdout"].decode().splitlines()

    def assert_stopped(self, outcome, text):
        self.assertIn(outcome["exit_code"], harness.FAST_FAIL_CODES)
        self.assertIn(text.encode(), outcome["stderr"])

    def test_the_runs_alone_have_one_processor(self):
        exe = self.launcher([])
        record = self.dir / "probe.record"
        wine_extra = {"VANTOLEX_PROBE_OUT": windows_path(record)}
        self.outcome(exe, lambda root: None, ONE_PROCESSOR)  # installs the probe
        for affinity in (ONE_PROCESSOR, None):
            record.unlink(missing_ok=True)
            result = self.drive_exe(exe, affinity=affinity, wine_extra=wine_extra)
            self.assertEqual(result.exit_code, 0)
            data, fields, pos = record.read_bytes(), {}, 0
            while pos < len(data):
                pair = []
                for _ in range(2):
                    n = int.from_bytes(data[pos:pos + 4], "little")
                    pair.append(data[pos + 4:pos + 4 + 2 * n].decode("utf-16-le"))
                    pos += 4 + 2 * n
                fields[pair[0]] = pair[1]
            mask = int(fields["affinity"], 16)
            if affinity is None:
                self.assertEqual(bin(mask).count("1"), len(os.sched_getaffinity(0)))
            else:
                self.assertEqual(mask, affinity)

    # ---- the cases ----

    def test_names_that_alias_one_file(self):
        a, b = b"first content\n", b"second content, longer\n"
        cases = {
            "the same name three times": [entry(".\\a.txt", a), entry(".\\b.txt", b),
                                          entry(".\\a.txt", b), entry(".\\a.txt", a)],
            "letter case": [entry(".\\Data\\x.txt", a), entry(".\\data\\X.TXT", b),
                            entry(".\\DATA\\x.txt", b), entry(".\\data\\x.txt", a)],
            "dot and dot-dot": [entry(".\\sub\\..\\a.txt", a), entry(".\\a.txt", b),
                                entry(".\\sub\\.\\..\\a.txt", b), entry(".\\.\\a.txt", a)],
        }
        states = {
            "no folder": lambda root: None,
            "a.txt holds the first": lambda root: make_files(root, {"a.txt": a,
                                                                    "data/x.txt": a}),
            "a.txt holds the second": lambda root: make_files(root, {"a.txt": b,
                                                                     "data/x.txt": b}),
            "a.txt holds something else": lambda root: make_files(
                root, {"a.txt": b"other", "data/x.txt": b"other", "sub/keep": b"k"}),
        }
        for case, records in cases.items():
            for state, prepare in states.items():
                with self.subTest(case=case, state=state):
                    (self.dir / "vantolex.exe").unlink(missing_ok=True)
                    outcome = self.assert_same_outcome(records, prepare)
                    self.assertEqual(outcome["exit_code"], 0, outcome["stderr"])
                    # The later entries see what the earlier ones wrote: each one that follows
                    # a write of other content rewrites the file, none skips on a stale digest.
                    self.assertGreaterEqual(
                        sum(line.startswith("writing ") for line in self.lines(outcome)),
                        1 if state == "no folder" else 2)

    def test_a_large_file_read_again_right_after_it_was_written(self):
        # Its next entry names it in other letters with the same content: that digest is taken
        # at once, of the whole file, and finds it up to date; the third rewrites it.
        big = pattern(12 << 20, "written")
        records = [entry(".\\big.bin", big), entry(".\\BIG.bin", big),
                   entry(".\\big.BIN", b"small again")]
        for state, prepare in (("no folder", lambda root: None),
                               ("stale", lambda root: make_files(root, {"big.bin": b"old"}))):
            with self.subTest(state):
                (self.dir / "vantolex.exe").unlink(missing_ok=True)
                outcome = self.assert_same_outcome(records, prepare)
                self.assertEqual(outcome["exit_code"], 0, outcome["stderr"])
                lines = self.lines(outcome)
                self.assertIn("skip .\\BIG.bin", lines)
                self.assertEqual(outcome["folder"]["big.bin"][1],
                                 harness.md5_hex(b"small again"))

    def test_a_link_inside_the_folder(self):
        a, b = b"through the file\n", b"through the link\n"
        records = [entry(".\\a.txt", a), entry(".\\link.txt", b), entry(".\\a.txt", b),
                   entry(".\\link.txt", a)]

        def prepare(root):
            make_files(root, {"a.txt": a})
            os.symlink("a.txt", root / "link.txt")

        outcome = self.assert_same_outcome(records, prepare)
        self.assertEqual(outcome["exit_code"], 0, outcome["stderr"])
        # Entry 3 finds what entry 2 wrote through the link, entry 4 what entry 3 left.
        lines = self.lines(outcome)
        self.assertEqual([lines[0], lines[3]], ["skip .\\a.txt", "skip .\\a.txt"])
        self.assertTrue(lines[1].startswith("writing ") and lines[1].endswith("link.txt"))
        self.assertTrue(lines[4].startswith("writing ") and lines[4].endswith("link.txt"))
        self.assertEqual(outcome["folder"]["link.txt"], ("link", "a.txt"))

    def test_a_stop_at_entry_k_comes_after_every_earlier_entry_is_written(self):
        names = [f".\\f{i:02}.bin" for i in range(24)]
        contents = [pattern(50_000 + 3000 * i, i) for i in range(24)]
        k = 13
        good = [entry(n, c) for n, c in zip(names, contents)]

        def all_stale(root):
            make_files(root, {n[2:]: b"stale " + n.encode() for n in names})

        def none_but_k(root):
            make_files(root, {names[k][2:]: b"stale"})

        def k_matches(root):
            make_files(root, {names[k][2:]: contents[k]})

        with self.subTest("a file held against reading"):
            outcome = self.assert_same_outcome(good, all_stale, hold=names[k][2:])
            self.assert_stopped(outcome, "an operation that had to succeed failed")
            self.assertEqual(len(self.lines(outcome)), 2 * k)
            folder = outcome["folder"]
            for i, n in enumerate(names):
                kept_old = folder[n[2:].lower()][2]
                self.assertEqual(kept_old, i >= k, n)

        broken = good[:k] + [damaged(names[k], contents[k])] + good[k + 1:]
        for label, prepare in (("missing", lambda root: None), ("stale", none_but_k),
                               ("stale, all", all_stale)):
            with self.subTest("a stream that does not decode", target=label):
                (self.dir / "vantolex.exe").unlink(missing_ok=True)
                outcome = self.assert_same_outcome(broken, prepare)
                self.assert_stopped(outcome, "Invalid Data")
                folder = outcome["folder"]
                for i, n in enumerate(names):
                    state = folder.get(n[2:].lower())
                    if i < k:
                        self.assertEqual(state[1], harness.md5_hex(contents[i]), n)
                    elif label == "missing" or (label == "stale" and i > k):
                        self.assertIsNone(state, n)
                    else:
                        self.assertTrue(state[2], n)  # untouched
        with self.subTest("a stream that does not decode, its file up to date"):
            (self.dir / "vantolex.exe").unlink(missing_ok=True)
            outcome = self.assert_same_outcome(broken, k_matches)
            self.assertEqual(outcome["exit_code"], 0, outcome["stderr"])
            self.assertIn(f"skip {names[k]}", self.lines(outcome))

        with self.subTest("a folder at the target"):
            (self.dir / "vantolex.exe").unlink(missing_ok=True)
            outcome = self.assert_same_outcome(
                good, lambda root: (root / names[k][2:] / "inner").mkdir(parents=True))
            self.assert_stopped(outcome, "an operation that had to succeed failed")
            self.assertEqual(self.lines(outcome), [])
            self.assertEqual(len([r for r, s in outcome["folder"].items()
                                  if s[0] == "file" and r != harness.INSTALL_LIST]), k)

    def test_a_failed_console_write_stops_after_every_handed_write(self):
        # The first line, the skip of present.txt, finds a pipe without a reader: the stop comes
        # there, after big.bin, handed to the writer, is whole.
        big = pattern(14_800_000, "console")
        records = [entry(".\\big.bin", big), entry(".\\present.txt", b"alpha\n")]
        outcome = self.assert_same_outcome(
            records, lambda root: make_files(root, {"present.txt": b"alpha\n"}),
            stdout="broken-pipe")
        self.assert_stopped(outcome, "failed printing to stdout: ")
        self.assertEqual(outcome["folder"]["big.bin"][1], hashlib.md5(big).hexdigest())

    def test_a_stream_the_walk_never_needs_costs_no_more_than_the_budget(self):
        # The second x.bin declares 1 GiB of zeros under the first one's digest: by its turn the
        # file matches, so the walk skips it. Decoded ahead beyond the budget, it would not fit
        # the Launcher's 512 MiB of data.
        small = b"small content\n"
        zeros = subprocess.run("head -c 1073741824 /dev/zero | brotli -q 1 -c", shell=True,
                               check=True, stdout=subprocess.PIPE).stdout
        records = [entry(".\\x.bin", small),
                   harness.record(".\\x.bin", zeros, harness.md5_hex(small).encode())]
        outcome = self.assert_same_outcome(
            records, lambda root: make_files(root, {"x.bin": b"old\n"}), data_limit=512 << 20)
        self.assertEqual(outcome["exit_code"], 0, outcome["stderr"])
        lines = self.lines(outcome)
        self.assertEqual(lines[2:], ["skip .\\x.bin", lines[-1]])
        self.assertTrue(lines[-1].startswith("executing "))

        # Where the walk does need it, memory runs out at its turn, after the file before it is
        # written, as it does for the walk alone.
        (self.dir / "vantolex.exe").unlink()
        zeros_md5 = subprocess.run("head -c 1073741824 /dev/zero | md5sum", shell=True,
                                   check=True, stdout=subprocess.PIPE).stdout.split()[0]
        big = pattern(6 << 20, "before")
        records = [entry(".\\before.bin", big), harness.record(".\\x.bin", zeros, zeros_md5)]
        outcome = self.assert_same_outcome(records, lambda root: None, data_limit=512 << 20)
        self.assert_stopped(outcome, "memory allocation of ")
        self.assertEqual(outcome["folder"]["before.bin"][1], hashlib.md5(big).hexdigest())

    def test_a_new_file_that_takes_over_a_short_name(self):
        # The new file gets the short name the old one had, LONG~YWJ.TXT, and comes first: by the
        # second entry's turn that name is the new file's, whatever a worker read through it.
        old = b"the old file\n"
        records = [entry(".\\longname-new101836.txt", b"the new file\n"),
                   entry(".\\LONG~YWJ.TXT", old)]
        outcome = self.assert_same_outcome(
            records, lambda root: make_files(root, {"longname-old.txt": old}))
        self.assertEqual(outcome["exit_code"], 0, outcome["stderr"])
        self.assertTrue(self.lines(outcome)[0].endswith("\\LONG~YWJ.TXT"), self.lines(outcome))
        self.assertEqual(outcome["folder"]["longname-new101836.txt"][1], harness.md5_hex(old))

    def test_names_the_system_takes_for_a_device(self):
        # NUL and nul.txt open the null device in any folder, which reads as an empty file: the
        # walk finds nothing there, prints nothing for them and writes into the device, with its
        # workers as alone; the entries after them go on as usual.
        records = [entry(".\\NUL", b"into the device\n"),
                   entry("data\\nul.txt", b"into it too\n"),
                   entry("data\\NUL.bin", pattern(200_000, 1)),
                   entry(".\\after.txt", b"after\n")]
        outcome = self.assert_same_outcome(
            records, lambda root: make_files(root, {"after.txt": b"before\n"}))
        self.assertEqual(outcome["exit_code"], 0, outcome["stderr"])
        lines = self.lines(outcome)
        self.assertTrue(lines[0].startswith("writing ") and lines[0].endswith("\\after.txt"), lines)
        self.assertFalse([line for line in lines if "nul" in line.lower()], lines)
        self.assertEqual(outcome["folder"]["data"], ("folder",))
        self.assertEqual(outcome["folder"]["after.txt"][1], harness.md5_hex(b"after\n"))
        self.assertFalse(any("nul" in name for name in outcome["folder"]),
                         outcome["folder"])

    def test_standard_output_a_file_that_the_payload_names(self):
        # By launch.log's turn the Launcher has written its lines into it: it differs.
        names = ["a.txt", "b.txt", "c.txt"]
        records = [entry(f".\\{n}", f"new {n}\n".encode()) for n in names]
        records.append(entry(".\\launch.log", b""))
        outcome = self.assert_same_outcome(
            records, lambda root: make_files(root, {n: b"old" for n in names}),
            stdout=self.install_dir / "launch.log")
        self.assertEqual(outcome["exit_code"], 0, outcome["stderr"])
        self.assertNotEqual(outcome["folder"]["launch.log"][1], harness.md5_hex(b""))

    def small_volume(self, size):
        """A tmpfs of `size` bytes mounted at the install folder, for this test; skips where it
        cannot be mounted (no privilege, no tmpfs)."""
        self.install_dir.mkdir()
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs",
                                  str(self.install_dir)], capture_output=True)
        if mounted.returncode != 0:
            self.skipTest(f"no small volume to fill: {mounted.stderr!r}")
        self.addCleanup(subprocess.run, ["umount", str(self.install_dir)])

    def test_a_volume_that_fills_up(self):
        # Twenty-four files of 2 MiB, rewritten with 4 MiB each, with 6 MiB free: the space runs
        # out, and every file holds its old content whole or its new one, the same ones alone
        # and with workers however far the writer has come.
        names = [f"f{i:02}.bin" for i in range(24)]
        probe = PROBE.read_bytes()
        self.small_volume(24 * (2 << 20) + pages(len(probe)) + (6 << 20))
        records = []
        new = {n: pattern(4 << 20, i) for i, n in enumerate(names)}
        for n in names:
            records.append(entry(f".\\{n}", new[n], compress(new[n])))
        files = {n: pattern(2 << 20, 100 + i) for i, n in enumerate(names)}
        files["app.exe"] = probe
        outcome = self.assert_same_outcome(records, lambda root: make_files(root, files))
        self.assertEqual(outcome["exit_code"], 0, outcome["stderr"])
        self.assertEqual(len(written_lines(self.lines(outcome))), 2 * len(names),
                         outcome["stdout"])
        found = {n: outcome["folder"][n][1] for n in names}
        written = [n for n in names if found[n] == harness.md5_hex(new[n])]
        kept = [n for n in names if found[n] == harness.md5_hex(files[n])]
        self.assertEqual(sorted(written + kept), names, found)
        self.assertTrue(written and kept, found)

    def test_a_second_version_that_does_not_fit(self):
        # Version 1 holds a library of 3 MiB; version 2's is 6 MiB, with two new files of 2 MiB
        # and 1 MiB, and 2.5 MiB are free. The library does not fit and stays version 1's byte
        # for byte; the first new file fits, the second does not and is not there (rather than
        # cut short); the application starts. Once there is room, the next start writes both.
        probe = PROBE.read_bytes()
        old_lib, new_lib = pattern(3 << 20, 1), pattern(6 << 20, 2)
        added = {"new.bin": pattern(2 << 20, 3), "more.bin": pattern(1 << 20, 4)}
        size = pages(len(probe)) + (3 << 20) + (5 << 19)
        self.small_volume(size)
        records = [entry(".\\lib.dll", new_lib, compress(new_lib))]
        records += [entry(f".\\{n}", c, compress(c)) for n, c in added.items()]
        version_1 = {"app.exe": probe, "lib.dll": old_lib}
        outcome = self.assert_same_outcome(records, lambda root: make_files(root, version_1))
        self.assertEqual(outcome["exit_code"], 0, outcome["stderr"])
        lines = written_lines(self.lines(outcome))
        self.assertEqual(len(lines), 2, lines)
        self.assertTrue(lines[0].startswith("writing ") and lines[0].endswith("\\lib.dll"), lines)
        self.assertEqual(lines[1], f"{harness.md5_hex(new_lib)} -> {harness.md5_hex(old_lib)}")
        self.assertEqual((self.install_dir / "lib.dll").read_bytes(), old_lib)
        self.assertEqual((self.install_dir / "new.bin").read_bytes(), added["new.bin"])
        self.assertFalse((self.install_dir / "more.bin").exists())

        subprocess.run(["mount", "-o", f"remount,size={size + (8 << 20)}", str(self.install_dir)],
                       check=True)
        result = self.drive_exe(self.launcher(records))
        self.assertEqual(result.exit_code, 0)
        self.assertEqual((self.install_dir / "lib.dll").read_bytes(), new_lib)
        self.assertEqual((self.install_dir / "more.bin").read_bytes(), added["more.bin"])

    def test_hidden_and_system_files_stay_as_they_were(self):
        # Windows' emptying open refuses a hidden or a system file; the walk opens a file without
        # emptying it, which would not, so it refuses them itself, and they stay as they were.
        # Wine 8's emptying open takes them (it empties a hidden file): this is the Launcher's
        # rule, not Wine's. Wine keeps the attributes in the user.DOSATTRIB attribute.
        names = {"hidden.txt": b"0x2", "system.txt": b"0x4"}
        records = [entry(f".\\{n}", b"new\n") for n in [*names, "plain.txt"]]

        def installed(root):
            make_files(root, {n: b"old\n" for n in [*names, "plain.txt"]})
            for n, attributes in names.items():
                try:
                    os.setxattr(root / n, "user.DOSATTRIB", attributes)
                except OSError as e:
                    self.skipTest(f"no user attributes here: {e}")

        outcome = self.assert_same_outcome(records, installed)
        self.assertEqual(outcome["exit_code"], 0, outcome["stderr"])
        self.assertEqual(len(written_lines(self.lines(outcome))), 6, outcome["stdout"])
        for n in names:
            self.assertEqual((self.install_dir / n).read_bytes(), b"old\n", n)
        self.assertEqual((self.install_dir / "plain.txt").read_bytes(), b"new\n")

    def test_files_in_use(self):
        # run.exe of version 1 runs from the folder with lib.dll loaded and data.txt mapped. The
        # payload is version 2 of all three: each is renamed aside and written afresh.
        old = {"run.exe": RUNNING_APP[1].read_bytes(), "lib.dll": RUNNING_LIB[1].read_bytes(),
               "data.txt": b"data of version 1\n", "same.txt": b"the same\n"}
        new = {"run.exe": RUNNING_APP[2].read_bytes(), "lib.dll": RUNNING_LIB[2].read_bytes(),
               "data.txt": b"data of version 2\n", "same.txt": b"the same\n"}
        records = [entry(f".\\{n}", c) for n, c in new.items()]

        def installed(root):
            make_files(root, old)

        def runs(root):
            return harness.running(root / "run.exe", self.dir / "old")

        @contextlib.contextmanager
        def runs_from_aside_files(root):
            # As a start that moved them aside would have left them; run.exe is missing.
            with harness.running(root / "run.exe", self.dir / "old"):
                for name in ("run.exe", "lib.dll"):
                    os.rename(root / name, root / (name + ASIDE + "1"))
                yield

        def folder_of(outcome):
            return {k: v[1] for k, v in outcome["folder"].items()}

        md5 = harness.md5_hex
        with self.subTest("an exe, its library and a mapped file in use"):
            outcome = self.assert_same_outcome(records, installed, hold=runs)
            self.assertEqual(outcome["exit_code"], 0, outcome["stderr"])
            self.assertEqual(sum(line.startswith("writing ") for line in self.lines(outcome)), 3)
            folder = folder_of(outcome)
            for name in ("run.exe", "lib.dll", "data.txt"):
                self.assertEqual(folder[name], md5(new[name]), name)
            for name in ("run.exe", "lib.dll"):
                self.assertEqual(folder[name + ASIDE + "1"], md5(old[name]), name)
            # Wine accepts the deletion of a mapped file and carries it out when the mapping
            # goes, here when run.exe ended, before the folder was looked at.
            self.assertNotIn("data.txt" + ASIDE + "1", folder)

        with self.subTest("a file held without delete sharing"):
            (self.dir / "vantolex.exe").unlink()
            outcome = self.assert_same_outcome(
                records, installed, hold=lambda root: harness.held(root / "data.txt", "read",
                                                                   self.dir))
            self.assertEqual(outcome["exit_code"], 0, outcome["stderr"])
            self.assertEqual(folder_of(outcome)["data.txt"], md5(old["data.txt"]))
            self.assertFalse([k for k in outcome["folder"] if ASIDE in k])

        with self.subTest("two names for one file in use"):
            (self.dir / "vantolex.exe").unlink()
            aliases = records + [entry(".\\RUN.EXE", new["run.exe"]),
                                 entry(".\\.\\Lib.dll", old["lib.dll"])]
            outcome = self.assert_same_outcome(aliases, installed, hold=runs)
            self.assertEqual(outcome["exit_code"], 0, outcome["stderr"])
            lines = self.lines(outcome)
            # The second name finds the file written afresh: the same content is skipped, other
            # content is written into it (it is not in use).
            self.assertIn("skip .\\RUN.EXE", lines)
            self.assertEqual(sum(line.startswith("writing ") for line in lines), 4)
            folder = folder_of(outcome)
            self.assertEqual(folder["lib.dll"], md5(old["lib.dll"]))
            self.assertEqual(folder["lib.dll" + ASIDE + "1"], md5(old["lib.dll"]))
            self.assertNotIn("lib.dll" + ASIDE + "2", folder)

        with self.subTest("entries whose names look like aside files"):
            (self.dir / "vantolex.exe").unlink()
            lookalikes = records + [entry(".\\run.exe" + ASIDE + "1", b"one\n"),
                                    entry(".\\RUN.EXE.Vantolex-Aside-2", b"two\n")]
            outcome = self.assert_same_outcome(lookalikes, installed, hold=runs)
            self.assertEqual(outcome["exit_code"], 0, outcome["stderr"])
            folder = folder_of(outcome)
            self.assertEqual(folder["run.exe" + ASIDE + "1"], md5(b"one\n"))
            self.assertEqual(folder["run.exe" + ASIDE + "2"], md5(b"two\n"))
            self.assertEqual(folder["run.exe" + ASIDE + "3"], md5(old["run.exe"]))

        with self.subTest("the silent-install wipe with aside files in use"):
            (self.dir / "vantolex.exe").unlink()
            outcome = self.assert_same_outcome(records, installed, hold=runs_from_aside_files,
                                               args=["--silent-install"])
            self.assertEqual(outcome["exit_code"], 0, outcome["stderr"])
            folder = folder_of(outcome)
            for name, content in new.items():
                self.assertEqual(folder[name], md5(content), name)
            self.assertEqual(folder["run.exe" + ASIDE + "1"], md5(old["run.exe"]))

    def test_thousands_of_tiny_entries(self):
        names = [f".\\d{i % 40:02}\\t{i:04}.txt" for i in range(3000)]
        records = [entry(n, text(i, "new")) for i, n in enumerate(names)]
        # An entry near the end names an early file again in other letters.
        records.insert(2500, entry(names[5].upper(), text(5, "again")))

        def mixed(root):
            files = {}
            for i, n in enumerate(names):
                if i % 3 == 0:
                    files[n[2:].replace("\\", "/")] = text(i, "new")
                elif i % 3 == 1:
                    files[n[2:].replace("\\", "/")] = text(i, "old")
            make_files(root, files)

        for label, prepare in (("no folder", lambda root: None), ("mixed", mixed)):
            with self.subTest(label):
                outcome = self.assert_same_outcome(records, prepare)
                self.assertEqual(outcome["exit_code"], 0, outcome["stderr"])
                self.assertEqual(outcome["folder"]["d05/t0005.txt"][1],
                                 harness.md5_hex(text(5, "again")))

    def test_large_entries_beyond_the_budget(self):
        # Content beyond the 64 MiB that may wait decoded: one entry larger than that alone, and
        # many of a few MiB, among small ones.
        def compress(data):
            return subprocess.run(["brotli", "-q", "1", "-c"], input=data, check=True,
                                  stdout=subprocess.PIPE).stdout

        big = pattern(80 << 20, "big")
        records = [entry(f".\\s{i:03}.txt", text(i, "small")) for i in range(100)]
        for i in range(30):
            content = pattern(3 << 20, i)
            records.insert(3 * i + 1, entry(f".\\m{i:02}.bin", content, compress(content)))
        records.insert(50, entry(".\\big.bin", big, compress(big)))

        def some_stale(root):
            make_files(root, {"big.bin": b"old", "m03.bin": b"old", "s007.txt": b"old"})

        for label, prepare in (("no folder", lambda root: None), ("some stale", some_stale)):
            with self.subTest(label):
                outcome = self.assert_same_outcome(records, prepare)
                self.assertEqual(outcome["exit_code"], 0, outcome["stderr"])
                self.assertEqual(outcome["folder"]["big.bin"][1], hashlib.md5(big).hexdigest())


if __name__ == "__main__":
    unittest.main()
