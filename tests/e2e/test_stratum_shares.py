"""Shares from a fake miner through the whole bridge: recomputed by the engine, answered,
and a share that meets the network target submitted to the fake node once per template."""

import os
import re
import tempfile
import unittest

from fake_node import Fault
from fake_miner import FakeMiner, header_with_nonce, meets, nonce_hex, pow_result
from test_serve_run import ServeTestCase, stacks_below_pointers

REGTEST_TARGET = 0x7FFFFF << 232  # nBits 0x207fffff


class SharesEndToEndTest(ServeTestCase):
    def submit_a_block(self, miner):
        """Logs in and submits the first nonce whose value is a block; it must be answered OK."""
        job = miner.login()
        nonce = 1
        while not meets(pow_result(job, nonce), REGTEST_TARGET):
            nonce += 1
            self.assertLess(nonce, 40, "no block among 40 nonces")
        self.assertEqual(miner.submit(job, nonce_hex(nonce), pow_result(job, nonce)), "OK")

    def test_shares_are_judged_and_a_block_goes_to_the_node_once_per_template(self):
        node = self.start_node(chain="regtest")
        bridge = self.bridge(node.url, stratum="share_difficulty = 1\n")
        bridge.wait_for(r"new work height=101 ", "INFO")
        with FakeMiner(bridge.port()) as miner:
            job = miner.login()
            self.assertEqual(job["algo"], "rx/quorlan")

            # Nonces sorted by whether their value is a block (about half of them are).
            blocks, shares = [], []
            nonce = 0
            while len(blocks) < 2 or not shares:
                nonce += 1
                value = pow_result(job, nonce)
                (blocks if meets(value, REGTEST_TARGET) else shares).append((nonce, value))
                self.assertLess(nonce, 40, "no block among 40 nonces")

            nonce, value = shares[0]
            self.assertEqual(miner.submit(job, nonce_hex(nonce), "00" * 32), "Invalid share")
            self.assertEqual(miner.submit(job, nonce_hex(nonce), value), "Duplicate share")
            if len(shares) > 1:
                nonce, value = shares[1]
                self.assertEqual(miner.submit(job, nonce_hex(nonce), value.upper()), "OK")
                bridge.wait_for(r"share accepted miner=\"fake-miner\" job_id=", "INFO")

            nonce, value = blocks[0]
            self.assertEqual(miner.submit(job, nonce_hex(nonce), value), "OK")
            bridge.wait_for(r"share meets the network target, submitting the block miner=\"fake-miner\" "
                            r"height=101 algorithm=rx/quorlan block=[0-9a-f]{64}$", "INFO")
            bridge.wait_for(r"the node accepted the block height=101 block=[0-9a-f]{64}$", "INFO")
            self.assertEqual(len(node.submitted), 1)
            self.assertTrue(node.submitted[0].startswith(header_with_nonce(job, nonce).hex()))

            nonce, value = blocks[1]
            self.assertEqual(miner.submit(job, nonce_hex(nonce), value), "OK")
            bridge.wait_for(r"a block from this template already went to the node, not submitting another "
                            r"miner=\"fake-miner\" height=101 ", "INFO")
            self.assertEqual(len(node.submitted), 1)
        bridge.wait_for(r"miner disconnected peer=127\.0\.0\.1:\d+$", "INFO")
        self.assertEqual(bridge.matching(r"", "ERROR"), [], bridge.text())
        self.assertEqual(bridge.interrupt(), 0)

    def test_a_block_reaches_a_node_that_has_just_closed_the_kept_alive_connection(self):
        node = self.start_node(chain="regtest")
        bridge = self.bridge(node.url, stratum="share_difficulty = 1\n",
                             log="info,quorlan_bridge::node=debug")
        bridge.wait_for(r"new work height=101 ", "INFO")
        # The connection the bridge keeps for its next call is now closed by the node the
        # moment that call goes out on it.
        node.set(close_reused=True)
        with FakeMiner(bridge.port()) as miner:
            self.submit_a_block(miner)
            submitting = bridge.index(r"share meets the network target, submitting the block ", "INFO")
            accepted = bridge.index(r"the node accepted the block height=101 block=[0-9a-f]{64}$", "INFO")
        again = bridge.index(r"the node closed a kept-alive connection before answering a request it may "
                             r"have read, sending the request again on a new connection cause=", "DEBUG")
        self.assertLess(submitting, again, bridge.text())
        self.assertLess(again, accepted, bridge.text())
        self.assertGreaterEqual(node.reused_closed, 1)
        self.assertEqual(node.methods().count("submitblock"), 1)
        self.assertEqual(len(node.submitted), 1)
        self.assertEqual(bridge.matching(r"", "ERROR"), [], bridge.text())
        self.assertEqual(bridge.interrupt(), 0)

    def test_a_node_that_sends_interim_heads_before_every_answer_is_served(self):
        # 102 Processing and 103 Early Hints come before every answer: each call still gets
        # its own answer, so work is published, a block is taken and the next tip followed.
        node = self.start_node(chain="regtest")
        node.set(interim_heads=[b"HTTP/1.1 102 Processing\r\n\r\n",
                                b"HTTP/1.1 103 Early Hints\r\nLink: </rpc.css>; rel=preload\r\n\r\n"])
        bridge = self.bridge(node.url, stratum="share_difficulty = 1\n")
        bridge.wait_for(r"new work height=101 ", "INFO")
        with FakeMiner(bridge.port()) as miner:
            self.submit_a_block(miner)
            bridge.wait_for(r"the node accepted the block height=101 block=[0-9a-f]{64}$", "INFO")
            self.assertEqual(len(node.submitted), 1)
            node.new_block()
            while miner.next_job()["height"] != 102:
                pass
        bridge.wait_for(r"new work height=102 transactions=2 tip_changed=true$", "INFO")
        self.assertEqual(bridge.matching(r"", "WARN"), [], bridge.text())
        self.assertEqual(bridge.matching(r"", "ERROR"), [], bridge.text())
        self.assertEqual(bridge.interrupt(), 0)

    def test_duplicate_means_taken_only_for_a_block_the_node_got_twice(self):
        # (name, fake node settings, submitblock requests, expected log line and level)
        accepted = (r"the node accepted the block height=101 block=[0-9a-f]{64}$", "INFO")
        cases = [
            # The node stores the first copy and drops the connection unanswered; the
            # copy sent again is a block it already holds.
            ("stored, then the connection dropped", {"drop_first_submit": True}, 2, accepted),
            ("stored, dropped, then inconclusive",
             {"drop_first_submit": True, "submit_answer": "duplicate-inconclusive"}, 2,
             (r"the node did not take the block height=101 block=[0-9a-f]{64} "
              r'outcome="duplicate-inconclusive"$', "WARN")),
            ("one copy answered duplicate", {"submit_answer": "duplicate"}, 1,
             (r'the node did not take the block height=101 block=[0-9a-f]{64} outcome="duplicate"$',
              "WARN")),
        ]
        for name, settings, requests, (line, level) in cases:
            with self.subTest(name):
                node = self.start_node(chain="regtest")
                bridge = self.bridge(node.url, stratum="share_difficulty = 1\n",
                                     log="debug")
                bridge.wait_for(r"new work height=101 ", "INFO")
                node.set(**settings)
                with FakeMiner(bridge.port()) as miner:
                    self.submit_a_block(miner)
                    outcome = bridge.index(line, level)
                self.assertEqual(node.methods().count("submitblock"), requests)
                self.assertEqual(len(node.submitted), 1)
                self.assertEqual(bridge.matching(r"", "ERROR"), [], bridge.text())
                why = r"the node answered duplicate to the block sent a second time: it took the first copy"
                if level == "INFO":
                    self.assertEqual(bridge.matching(r"", "WARN"), [], bridge.text())
                    again = bridge.index(r"sending the request again on a new connection", "DEBUG")
                    self.assertLess(again, bridge.index(why, "DEBUG"), bridge.text())
                    self.assertLess(bridge.index(why, "DEBUG"), outcome, bridge.text())
                else:
                    self.assertEqual(bridge.matching(why, "DEBUG"), [], bridge.text())
                self.assertEqual(bridge.interrupt(), 0)

    def test_a_block_stored_before_a_restart_with_a_new_cookie_is_taken(self):
        # The node stores the block, drops the connection unanswered and restarts with a
        # new cookie: the copy sent again is refused, the cookie is read again, and the
        # third copy is answered "duplicate", for the block the node holds.
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        node = self.start_node(chain="regtest", cookie_path=os.path.join(folder.name, ".cookie"))
        bridge = self.bridge(node.url, node=f'cookie_path = "{node.cookie_path}"\n',
                             stratum="share_difficulty = 1\n", log="info,quorlan_bridge::node=debug")
        bridge.wait_for(r"new work height=101 ", "INFO")
        node.set(drop_first_submit=True, restart_on_dropped_submit=True)
        with FakeMiner(bridge.port()) as miner:
            self.submit_a_block(miner)
            bridge.wait_for(r"the node accepted the block height=101 block=[0-9a-f]{64}$", "INFO")
        bridge.wait_for(r"Reloaded the node's RPC cookie at ", "INFO")
        self.assertEqual(bridge.matching(r"the node did not take the block"), [], bridge.text())
        self.assertEqual(node.methods().count("submitblock"), 3)
        self.assertEqual(len(node.submitted), 1)
        self.assertEqual(bridge.matching(r"", "ERROR"), [], bridge.text())
        self.assertEqual(bridge.interrupt(), 0)

    def test_a_block_answered_with_a_body_too_large_to_hold_fails_and_the_miner_is_answered(self):
        node = self.start_node(chain="regtest")
        bridge = self.bridge(node.url, stratum="share_difficulty = 1\n")
        bridge.wait_for(r"new work height=101 ", "INFO")
        node.inject(Fault(method="submitblock", status=200, body=b'{"result":nu',
                          content_length=9223372036854775807))
        with FakeMiner(bridge.port()) as miner:
            self.submit_a_block(miner)  # answered OK
        failure = (r"could not submit the block to the node height=101 error=\"the request to "
                   + re.escape(node.url) + r" failed: the node announced a body of "
                   r"9223372036854775807 bytes, more than the bridge can hold \(16777216 bytes\)\. "
                   r"Check that node\.rpc_url is quorland's \[rpc\] listen_addr\"$")
        bridge.wait_for(failure, "ERROR")
        # the failed call recorded nothing: the next block of the template goes out
        with FakeMiner(bridge.port()) as miner:
            self.submit_a_block(miner)
        bridge.wait_for(r"the node accepted the block height=101 block=[0-9a-f]{64}$", "INFO")
        self.assertEqual(node.methods().count("submitblock"), 2)
        self.assertEqual(bridge.interrupt(), 0)

    def test_the_smallest_stack_size_serves_miners_shares_and_new_blocks(self):
        # QUORLAN_BRIDGE_MIN_STACK=1 is raised to the floor of 256 KiB. Raised only to the
        # system's 16 KiB, a worker overflowed its stack in a node call on such a run.
        node = self.start_node(chain="regtest")
        bridge = self.bridge(node.url, stratum="share_difficulty = 1\nmax_connections_per_address = 20\n",
                             env={"QUORLAN_BRIDGE_MIN_STACK": "1"})
        bridge.wait_for(r"new work height=101 ", "INFO")
        miners = []
        for i in range(20):
            miner = FakeMiner(bridge.port())
            self.addCleanup(miner.close)
            miner.login(name=f"miner-{i}")
            miners.append(miner)
        latest = [None] * len(miners)
        for height in range(102, 107):
            node.new_block()
            for i, miner in enumerate(miners):
                latest[i] = miner.next_job()
                while latest[i]["height"] != height:
                    latest[i] = miner.next_job()

        # A share from one miner after another until two are plain shares and one is a
        # block (about half the values meet the network target).
        shares = blocks = 0
        for i, (miner, job) in enumerate(zip(miners, latest)):
            if shares >= 2 and blocks >= 1:
                break
            value = pow_result(job, i + 1)
            self.assertEqual(miner.submit(job, nonce_hex(i + 1), value), "OK")
            if meets(value, REGTEST_TARGET):
                blocks += 1
            else:
                shares += 1
        self.assertEqual((shares >= 2, blocks >= 1), (True, True), "no two shares and a block")
        bridge.wait_for(r"share accepted miner=\"miner-\d+\" ", "INFO", count=shares)
        bridge.wait_for(r"the node accepted the block height=106 block=[0-9a-f]{64}$", "INFO")
        self.assertEqual(len(node.submitted), 1)

        # Every thread has room left below its waits: that of the floor, not of the
        # system's minimum (under ThreadSanitizer, 128 KiB beyond its thread-local storage).
        try:
            stacks = stacks_below_pointers(bridge.process.pid)
        except PermissionError:
            stacks = {}
        for tid, (name, below) in stacks.items():
            self.assertGreaterEqual(below, 64 * 1024, f"{name} ({tid})")
        self.assertEqual(bridge.matching(r"", "ERROR"), [], bridge.text())
        self.assertEqual(bridge.interrupt(), 0)

    def test_a_miner_that_sends_nothing_is_closed_after_the_login_time_out(self):
        node = self.start_node(chain="regtest")
        bridge = self.bridge(node.url, stratum="login_timeout_secs = 1\n", log="debug")
        bridge.wait_for(r"new work height=101 ", "INFO")
        with FakeMiner(bridge.port()) as miner:
            self.assertTrue(miner.closed())
        bridge.wait_for(re.escape('closing a connection that sent nothing miner=""') + "$", "DEBUG")
        self.assertEqual(bridge.interrupt(), 0)


if __name__ == "__main__":
    unittest.main()
