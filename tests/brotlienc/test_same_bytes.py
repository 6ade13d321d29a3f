"""The Windows tree's encoder, built from Debian's source package, against the installed
libbrotlienc: the same program (the packer's way of encoding a file) built against each, on the
same inputs, gives the same bytes. Run by ctest in the Windows tree."""
import os
import random
import shutil
import subprocess
import unittest
from pathlib import Path

SOURCE_DIR = Path(os.environ["VANTOLEX_SOURCE_DIR"])
WINDOWS_DIR = Path(os.environ["VANTOLEX_WINDOWS_DIR"])
HOST_DIR = Path(os.environ["VANTOLEX_HOST_DIR"])
WINE_PREFIX = Path(os.environ["VANTOLEX_WINE_PREFIX"])
WINE_RUN = SOURCE_DIR / "tools" / "wine" / "run"
WORK = WINDOWS_DIR / "brotlienc-test"


def text(size, seed):
    rng = random.Random(seed)
    words = ["".join(rng.choice("etaoinshrdlucmfwypvbgkjqxz") for _ in range(rng.randint(1, 9)))
             for _ in range(3000)]
    out = []
    while sum(map(len, out)) < size:
        out.append(" ".join(rng.choice(words) for _ in range(rng.randint(4, 16))) + ".\n")
    return "".join(out).encode()[:size]


def mixed(size, seed):
    """Noise, copies of earlier stretches at every distance and runs: what makes the encoder
    choose between literals, near and far copies, and (in pieces) copies across a piece's start."""
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        kind = rng.randrange(3)
        if kind == 0 or len(out) < 4096:
            out += rng.randbytes(rng.randint(16, 4096))
        elif kind == 1:
            start = rng.randrange(len(out) - 64)
            out += out[start:start + rng.randint(8, 4096)]
        else:
            out += bytes([rng.randrange(256)]) * rng.randint(3, 300)
    return bytes(out[:size])


class SameBytes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(WORK, ignore_errors=True)
        WORK.mkdir(parents=True)
        cls.inputs = {
            "empty": b"",
            "one-byte": b"x",
            "text": text(400_000, 1),
            # A real PE file, as most of what the packer compresses is.
            "launcher": (WINDOWS_DIR / "launcher.exe").read_bytes(),
            "mixed-3MiB": mixed(3 << 20, 2),
        }
        for name, data in cls.inputs.items():
            (WORK / name).write_bytes(data)

    def encode(self, windows, name, quality, window, chunk):
        out = WORK / f"{name}.q{quality}.w{window}.c{chunk}.{'windows' if windows else 'host'}"
        args = [str(WORK / name), str(out), str(quality), str(window), str(chunk)]
        if windows:
            exe = WINDOWS_DIR / "brotlienc_encode.exe"
            command = [str(WINE_RUN), str(WINE_PREFIX), str(exe)]
            # Wine's drive for / is Z:.
            args = ["Z:" + a.replace("/", "\\") for a in args[:2]] + args[2:]
        else:
            command = [str(HOST_DIR / "brotlienc_encode")]
        log = WORK / "log"
        with open(log, "wb") as o:
            code = subprocess.run(command + args, stdin=subprocess.DEVNULL, stdout=o,
                                  stderr=subprocess.STDOUT, timeout=300).returncode
        self.assertEqual(code, 0, log.read_bytes().decode(errors="replace"))
        return out.read_bytes()

    def test_same_bytes(self):
        # (quality, window, chunk bytes): the packer's default quality and a middle one that
        # takes other paths through the encoder; whole files, and files in pieces.
        settings = [(11, 22, 0), (5, 22, 0), (11, 24, 1 << 20), (5, 22, 1 << 20)]
        for name, data in self.inputs.items():
            for quality, window, chunk in settings:
                if chunk and len(data) < 2 * chunk:
                    continue
                with self.subTest(input=name, quality=quality, window=window, chunk=chunk):
                    host = self.encode(False, name, quality, window, chunk)
                    windows = self.encode(True, name, quality, window, chunk)
                    self.assertTrue(host == windows,
                                    f"{len(host)} bytes from the host, {len(windows)} from Windows")


if __name__ == "__main__":
    unittest.main()
