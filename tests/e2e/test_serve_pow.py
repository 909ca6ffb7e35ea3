"""The proof of work inside the serving bridge: a system that refuses executable memory."""

import os
import re
import unittest

from fake_miner import FakeMiner, nonce_hex, pow_result
from test_serve_run import ServeTestCase

# Built beside the test programs (deny_write_execute.c); ctest names it.
DENY_WRITE_EXECUTE = os.path.abspath(os.environ.get(
    "DENY_WRITE_EXECUTE_BIN",
    os.path.join(os.path.dirname(__file__), "..", "..", "build", "tests", "deny_write_execute")))


class WriteExecuteRefusedTest(ServeTestCase):
    def test_without_executable_memory_shares_are_checked_interpreted(self):
        node = self.start_node()
        bridge = self.bridge(node.url, stratum="share_difficulty = 1\n", launcher=[DENY_WRITE_EXECUTE])
        bridge.wait_for(r"new work height=101 ", "INFO")
        warning = ("the system refuses memory that is writable and executable, so RandomX runs "
                   "interpreted: the same values, several times slower. Under systemd, "
                   "MemoryDenyWriteExecute=yes in the unit refuses it error=\"Operation not "
                   "permitted (os error 1)\"")
        self.assertEqual(len(bridge.matching(re.escape(warning) + "$", "WARN")), 1, bridge.text())
        with FakeMiner(bridge.port()) as miner:
            job = miner.login()
            for algo in ("rx/quorlan", "rx/quorlan2"):
                with self.subTest(algo):
                    if job["algo"] != algo:
                        node.set(template_changes={"algo": algo})
                        node.new_work()
                    while job["algo"] != algo:
                        job = miner.next_job()
                    value = pow_result(job, 1)  # computed compiled, outside the filter
                    self.assertEqual(miner.submit(job, nonce_hex(2), value), "Invalid share")
                    self.assertEqual(miner.submit(job, nonce_hex(1), value), "OK")
        self.assertEqual(len(bridge.matching(r"MemoryDenyWriteExecute")), 1, bridge.text())
        self.assertEqual(bridge.matching(r"", "ERROR"), [], bridge.text())
        self.assertEqual(bridge.interrupt(), 0, bridge.text())


if __name__ == "__main__":
    unittest.main()
