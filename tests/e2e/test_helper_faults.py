"""Memory that the walk's helper threads cannot have leaves the outcome the walk's alone.

The cases of test_same_outcome.py that decode ahead, read ahead in thousands and stop, run in
launcher-helper-faults.exe: there every other allocation of the workers and the writer is
refused (the read buffer, the paths, the decoder's state, tables and output), and an operator
new on one of them would end the run with a line of its own. On one processor there are no
helpers, so the run alone is the one-thread walk's; with workers, each refused allocation must
come out as a finding of nothing, or as content left to the walk, which redoes the work at the
entry's turn and meets there what it meets alone (including the stop where memory runs out for
an entry it needs).
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import test_same_outcome  # noqa: E402

CASES = {
    "test_thousands_of_tiny_entries",
    "test_large_entries_beyond_the_budget",
    "test_a_stop_at_entry_k_comes_after_every_earlier_entry_is_written",
    "test_a_stream_the_walk_never_needs_costs_no_more_than_the_budget",
    "test_names_that_alias_one_file",
}


class HelperFaultsTest(test_same_outcome.SameOutcomeTest):
    STUB = harness.HELPER_FAULTS_LAUNCHER

    def outcome(self, *args, **kwargs):
        result = super().outcome(*args, **kwargs)
        self.assertNotIn(b"on a helper thread", result["stderr"])
        return result


for _name in dir(test_same_outcome.SameOutcomeTest):
    if _name.startswith("test_") and _name not in CASES:
        setattr(HelperFaultsTest, _name, None)  # not collected: not callable

if __name__ == "__main__":
    unittest.main()
