"""The proof of work inside the serving bridge: RandomX keys that flip with the chain tip,
a reorg that replaces the key, a system that refuses executable memory, and a machine that
cannot be built."""

import os
import re
import resource
import time
import unittest

from fake_miner import FakeMiner, nonce_hex, pow_result
from test_serve_run import ServeTestCase, eventually, free_port, status_bytes

# Built beside the test programs (deny_write_execute.c); ctest names it.
DENY_WRITE_EXECUTE = os.path.abspath(os.environ.get(
    "DENY_WRITE_EXECUTE_BIN",
    os.path.join(os.path.dirname(__file__), "..", "..", "build", "tests", "deny_write_execute")))
SANITIZED = bool(os.environ.get("QB_SANITIZE"))
BUILT = r"built a RandomX light-mode machine "
FAILURE = "RandomX failed: Problem creating the RandomX object: Could not allocate cache"


def vm_size_bytes(pid):
    return status_bytes(pid, "VmSize")


def run_failures(bridge):
    """The lines that end the bridge with the RandomX failure (target quorlan_bridge)."""
    return len([line for line in bridge.lines if line.endswith(" ERROR quorlan_bridge: " + FAILURE)])


def long_polled_with(node, longpollid):
    return any(r.method == "getblocktemplate" and r.params and r.params[0].get("longpollid") == longpollid
               for r in list(node.requests))


class FlippingKeysTest(ServeTestCase):
    def test_keys_that_flip_for_seconds_build_few_machines_before_a_share(self):
        # Heights 2112 and 2113 take their keys from seed heights 0 and 2048: a tip that
        # flips between them asks for the other machine with every template.
        node = self.start_node(height=2111)
        bridge = self.bridge(node.url, stratum="share_difficulty = 1\n")
        bridge.wait_for(BUILT + "algorithm=rx/quorlan key=" + node.block_hash(0).hex(), "INFO")
        flips = 0
        deadline = time.monotonic() + 4
        while time.monotonic() < deadline:
            flips += 1
            node.move_tip(2111 + flips % 2)
            time.sleep(0.05)
        final = f"{node.tip}-{node.work}"
        eventually(lambda: long_polled_with(node, final))  # the last template is out

        # The reply waits for the machines queued before the share, however long.
        with FakeMiner(bridge.port(), timeout=300) as miner:
            job = miner.login()
            self.assertEqual(job["height"], node.tip + 1)
            self.assertEqual(miner.submit(job, nonce_hex(1), pow_result(job, 1)), "OK")
        templates = len(bridge.matching(r"new work height=211[23] "))
        builds = len(bridge.matching(BUILT))
        self.assertGreater(templates, 20, bridge.text())
        self.assertLess(builds, templates / 2, f"{builds} machines for {templates} templates")
        self.assertEqual(bridge.matching(r"", "ERROR"), [], bridge.text())
        self.assertEqual(bridge.interrupt(), 0)


class ReorgTest(ServeTestCase):
    def test_a_reorg_past_the_seed_block_serves_the_new_chains_key(self):
        # Templates at 2201 take their key from block 2048; the reorg replaces blocks 2000
        # up, the seed block among them. `unusable`: the new chain's first template is
        # refused, and its next one still reads the key again.
        cases = [
            ("with seedhash", {}, False),
            ("without seedhash", {"seedhash": None}, False),
            ("without seedhash, the new chain's first template unusable", {"seedhash": None}, True),
        ]
        for name, changes, unusable in cases:
            with self.subTest(name):
                with_seedhash = "seedhash" not in changes
                node = self.start_node(height=2200)
                changes = {"submitold": None, **changes}  # only a new tip retires jobs
                node.set(template_changes=changes)
                old_key = node.block_hash(2048).hex()
                bridge = self.bridge(node.url, stratum="share_difficulty = 1\n")
                bridge.wait_for(BUILT + "algorithm=rx/quorlan key=" + old_key, "INFO")
                with FakeMiner(bridge.port()) as miner:
                    old_job = miner.login()
                    self.assertEqual(old_job["seed_hash"], old_key)
                    node.new_work()
                    self.assertEqual(miner.next_job()["seed_hash"], old_key)
                    self.assertEqual(node.methods().count("getblockhash"), 1)  # none for the same tip

                    if unusable:
                        node.set(template_changes={**changes, "defaultroots": {"merkleroot": "00" * 32}})
                    node.reorg(2000)
                    new_key = node.block_hash(2048).hex()
                    if unusable:
                        bridge.wait_for(r"dizovero's block template can't be used: ", "ERROR")
                        node.set(template_changes=changes)
                        node.new_work()
                    bridge.wait_for(r"new work height=2201 transactions=2 tip_changed=true$", "INFO")
                    job = miner.next_job()
                    self.assertEqual((job["height"], job["seed_hash"]), (2201, new_key), bridge.text())
                    self.assertEqual(node.methods().count("getblockhash"), 2)  # one for the new chain
                    self.assertEqual(miner.submit(old_job, nonce_hex(1), pow_result(old_job, 1)),
                                     "Job not found")
                    # Checked under the new key, not the old one.
                    self.assertEqual(miner.submit(job, nonce_hex(1), pow_result(job, 1)), "OK")
                    under_old_key = pow_result({**job, "seed_hash": old_key}, 2)
                    self.assertEqual(miner.submit(job, nonce_hex(2), under_old_key), "Invalid share")

                    # A new tip above the seed block: the key is read again only without
                    # seedhash, and it is the same key.
                    node.new_block()
                    self.assertEqual(miner.next_job()["seed_hash"], new_key)
                    self.assertEqual(node.methods().count("getblockhash"), 2 if with_seedhash else 3)
                self.assertEqual(len(bridge.matching(r"fetched a RandomX key ")), 2, bridge.text())
                bridge.wait_for(r"fetched a RandomX key seed_height=2048 seed_hash=" + new_key + "$", "INFO")
                self.assertEqual(len(bridge.matching(r"", "ERROR")), 1 if unusable else 0, bridge.text())
                self.assertEqual(bridge.interrupt(), 0, bridge.text())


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


class AddressSpaceTest(ServeTestCase):
    def test_a_machine_that_cannot_be_built_ends_the_bridge(self):
        port = free_port()
        bridge = self.bridge(f"http://127.0.0.1:{port}")
        # Waiting for the node: the self-test's cache has been given back.
        bridge.wait_for(r"Waiting for quorland at ", "WARN")
        pid = bridge.process.pid
        # Room for serving, not for a 256 MiB cache.
        room = vm_size_bytes(pid) + (100 << 20)
        resource.prlimit(pid, resource.RLIMIT_AS, (room, resource.RLIM_INFINITY))
        self.start_node(port=port)
        self.assertEqual(bridge.wait_exit(), 1, bridge.text())
        bridge.wait_for(r"could not build a RandomX machine error=" + re.escape(FAILURE) + "$", "ERROR")
        self.assertEqual(run_failures(bridge), 1, bridge.text())

    @unittest.skipIf(SANITIZED, "a limit below the address space in use leaves a sanitizer's own "
                                "allocator no room")
    def test_a_share_whose_machine_cannot_be_built_is_answered_and_ends_the_bridge(self):
        node = self.start_node()
        node.set(template_changes={"submitold": None})  # the first job outlives the second template
        # Two workers, whatever the machine: under a limit below what is in use, a worker
        # that allocates for the first time finds no room for its arena, and with one a
        # core a large machine has many such workers.
        bridge = self.bridge(node.url, stratum="share_difficulty = 1\n",
                             env={"QUORLAN_BRIDGE_WORKER_THREADS": "2"})
        bridge.wait_for(BUILT + "algorithm=rx/quorlan ", "INFO")
        with FakeMiner(bridge.port()) as miner:
            job = miner.login()
            value = pow_result(job, 1)
            node.set(template_changes={"submitold": None, "algo": "rx/quorlan2"})
            node.new_work()
            bridge.wait_for(BUILT + "algorithm=rx/quorlan2 ", "INFO")
            # Less than the machine held: the one the share needs has no room once it is gone.
            pid = bridge.process.pid
            room = vm_size_bytes(pid) - (200 << 20)
            resource.prlimit(pid, resource.RLIMIT_AS, (room, resource.RLIM_INFINITY))
            try:
                answer = miner.submit(job, nonce_hex(1), value)
            except (AssertionError, OSError):
                # The answer is given before the bridge is told to end, but its end can
                # still overtake the write.
                answer = None
        self.assertIn(answer, ("Server error", None))
        self.assertEqual(bridge.wait_exit(), 1, bridge.text())
        self.assertEqual(run_failures(bridge), 1, bridge.text())
        if answer:
            bridge.wait_for(r"could not recompute the proof of work of a share error="
                            + re.escape(f'"{FAILURE}"') + "$", "ERROR")


if __name__ == "__main__":
    unittest.main()
