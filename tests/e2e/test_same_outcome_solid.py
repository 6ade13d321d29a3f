"""The cases of test_same_outcome.py again, with the same files in a payload of the solid kind.

Each case's entries go into blocks of the least size (64 KiB), so that small files share a block
and large ones span several; a damaged entry cuts its block's stream inside its own first bytes,
which leaves the entries before it in that block sound. The outcome of each case must be the
per-file kind's in every respect, the walk alone and with workers: the same lines, stops, files
and folders. A case whose records carry a stream or a digest of their own making, which the solid
kind cannot hold, is the per-file kind's alone. The cases of test_helper_faults.py run here too,
in launcher-helper-faults.exe, where the workers' block buffers and decoders are refused in turn.
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import test_helper_faults  # noqa: E402
import test_same_outcome  # noqa: E402


class SolidMixin:
    def payload_block(self, records, exe):
        made = [test_same_outcome.MADE.get(r) for r in records]
        if None in made:
            self.skipTest("a record of its own making: the per-file kind's alone")
        return harness.solid_block(made, exe)


class SolidSameOutcomeTest(SolidMixin, test_same_outcome.SameOutcomeTest):
    pass


class SolidHelperFaultsTest(SolidMixin, test_helper_faults.HelperFaultsTest):
    pass


if __name__ == "__main__":
    unittest.main()
