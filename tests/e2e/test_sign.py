"""A packed Launcher signed with osslsigncode (a throwaway certificate made with openssl): the
signature verifies, the packer still lists and verifies the payload, the signed file runs under
Wine, and a signed file is refused as a stub. Also the unsigned output's PE checksum, which
osslsigncode computes independently. The packed file carries a version resource made by the
options and the Launcher's manifest, so the rewritten resources are what gets signed; and it is
packed twice, once as the stub's windows program and once made a console one, whose header field
the packer changes and its checksum covers."""
import re
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402


def tool(*args):
    return subprocess.run([str(a) for a in args], capture_output=True, text=True)


class Signing(harness.LauncherTest):
    def setUp(self):
        super().setUp()
        app = self.dir / "app"
        (app / "data").mkdir(parents=True)
        shutil.copy(harness.WINDOWS_DIR / "probe.exe", app / "probe.exe")
        (app / "data" / "notes.txt").write_text("signed and sealed")
        options = ("--file-version", "1.2.3.4", "--version-string", "FileDescription=Signed")
        self.packed = {
            "windows": harness.pack(app, self.dir / "packed.exe", exe="probe.exe", extra=options),
            "console": harness.pack(app, self.dir / "console.exe", exe="probe.exe",
                                    extra=options + ("--subsystem", "console")),
        }

    def test_the_checksum_is_the_files(self):
        # osslsigncode prints the stored and the calculated checksum in its own way per version:
        # bookworm's 2.5 always prints both ("Current PE checksum   : X" and "Calculated PE
        # checksum: X"); 2.9 prints one "PE checksum : X" line when they agree and a warning with
        # both when not. Every value it prints must be the same one, and not zero.
        for label, packed in self.packed.items():
            with self.subTest(label):
                result = tool("osslsigncode", "verify", "-in", packed)
                self.assertNotIn("invalid PE checksum", result.stdout)
                values = re.findall(r"^(?:Current |Calculated )?PE checksum\s*: ([0-9A-Fa-f]{8})$",
                                    result.stdout, re.M)
                self.assertTrue(values, result.stdout)
                self.assertEqual(set(values), {values[0]}, result.stdout)
                self.assertNotEqual(int(values[0], 16), 0)

    def test_a_signed_launcher(self):
        key, cert = self.dir / "key.pem", self.dir / "cert.pem"
        made = tool("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", cert, "-days", "2", "-subj", "/CN=vantolex test")
        self.assertEqual(made.returncode, 0, made.stderr)
        for label, packed in self.packed.items():
            with self.subTest(label):
                signed = self.dir / f"signed-{label}.exe"
                sign = tool("osslsigncode", "sign", "-certs", cert, "-key", key, "-n",
                            "vantolex test", "-h", "sha256", "-in", packed, "-out", signed)
                self.assertEqual(sign.returncode, 0, sign.stdout + sign.stderr)

                check = tool("osslsigncode", "verify", "-in", signed, "-CAfile", cert)
                self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
                self.assertIn("Signature verification: ok", check.stdout)
                self.assertNotIn("invalid PE checksum", check.stdout)

                for command in ("list", "verify"):
                    result = tool(harness.PACK, command, signed)
                    self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                    self.assertIn(".\\data\\notes.txt", result.stdout)

                info = tool(harness.PACK, "info", signed)
                self.assertEqual(info.returncode, 0, info.stderr)
                self.assertRegex(info.stdout, r"(?m)^signature: present \(\d+ bytes\)$")
                self.assertIn(f"subsystem: {label}\n", info.stdout)
                self.assertIn("version FileDescription: Signed\n", info.stdout)
                self.assertIn("manifest execution level: asInvoker\n", info.stdout)

                result = self.run_exe(signed)
                self.assertEqual(result.code, 0, result.stderr)
                self.assertEqual((self.install_dir / "data" / "notes.txt").read_text(),
                                 "signed and sealed")

        # A new section would void the signature: a signed file is no stub.
        signed = self.dir / "signed-windows.exe"
        refusal = "has a certificate table"
        packed_again = tool(harness.PACK, "pack", "--input-dir", self.dir / "app", "--output",
                            self.dir / "again.exe", "--stub", signed, "--quiet")
        self.assertEqual(packed_again.returncode, 1)
        self.assertIn(refusal, packed_again.stderr)
        block = self.dir / "block.bin"
        block.write_bytes(harness.block())
        embedded = tool(harness.PACK, "embed", "--block", block, "--stub", signed, "--output",
                        self.dir / "again.exe")
        self.assertEqual(embedded.returncode, 1)
        self.assertIn(refusal, embedded.stderr)
        self.assertFalse((self.dir / "again.exe").exists())


if __name__ == "__main__":
    unittest.main()
