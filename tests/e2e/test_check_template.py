"""quorlan-bridge --check-template against the fake node: one line on standard output and
the exit status that tells the outcome."""

import os
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from fake_node import Fault, FakeNode

BRIDGE = os.environ.get("QUORLAN_BRIDGE_BIN", "quorlan-bridge")
PASSED = "Node OK, template OK, ready to mine"
# Characters that break a line for Unicode-aware readers or reorder how it is shown.
LAYOUT_CONTROLS = set("\u2028\u2029\u061c\u200e\u200f\u202a\u202b\u202c\u202d\u202e"
                      "\u2066\u2067\u2068\u2069")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class CheckTemplateTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def start_node(self, **options):
        node = FakeNode(**options).start()
        self.addCleanup(node.stop)
        return node

    def check(self, url, node_keys="", log=None):
        """Runs the check; gives (status, stdout lines, stderr lines)."""
        config = os.path.join(self.dir.name, "bridge.toml")
        with open(config, "w") as f:
            f.write(f'[node]\nrpc_url = "{url}"\ntimeout_secs = 5\n')
            if "cookie_path" not in node_keys and "rpc_user" not in node_keys:
                f.write(f'cookie_path = "{self.dir.name}/no-cookie"\n')
            f.write(node_keys)
        env = {k: v for k, v in os.environ.items() if k != "QUORLAN_BRIDGE_LOG"}
        env["NO_COLOR"] = "1"
        if log is not None:
            env["QUORLAN_BRIDGE_LOG"] = log
        run = subprocess.run([BRIDGE, "--check-template", "--config", config],
                             capture_output=True, text=True, env=env, timeout=60)
        return run.returncode, run.stdout.splitlines(), run.stderr.splitlines()

    def assert_one_line(self, out, line):
        self.assertEqual(out, [line])

    def test_a_node_that_serves_and_accepts_passes(self):
        for chain, network in (("regtest", "Regtest"), ("main", "Mainnet"), ("test", "Testnet")):
            with self.subTest(chain=chain):
                node = self.start_node(chain=chain)
                status, out, err = self.check(node.url, log="info")
                self.assertEqual(status, 0, err)
                self.assert_one_line(out, PASSED)
                self.assertTrue(any(f"Connected to quorland at {node.url}: {network}, height 100"
                                    in line for line in err), err)
                self.assertTrue(any("the node accepted the proposal: the assembled block is well "
                                    "formed" in line for line in err), err)
                # the proposal is the block the template describes
                self.assertEqual(len(node.proposals), 1)
                self.assertIsNone(node.check_proposal(node.proposals[0], node.template()))

    def test_interim_heads_before_every_answer_are_skipped(self):
        node = self.start_node(chain="regtest")
        node.set(interim_heads=[b"HTTP/1.1 102 Processing\r\n\r\n",
                                b"HTTP/1.1 103 Early Hints\r\nLink: </rpc.css>; rel=preload\r\n\r\n"])
        status, out, err = self.check(node.url)
        self.assertEqual((status, out, err), (0, [PASSED], []))
        self.assertIn("getblocktemplate", node.methods())

    def test_default_logging_writes_only_warnings_and_errors(self):
        node = self.start_node()
        status, out, err = self.check(node.url)
        self.assertEqual(status, 0, err)
        self.assert_one_line(out, PASSED)
        for line in err:
            self.assertRegex(line, r"^\S+Z (WARN |ERROR) ")

    def test_an_answer_too_large_to_hold_is_a_failed_request_with_status_1(self):
        for length in (4611686018427387904, 9223372036854775807):
            with self.subTest(length=length):
                node = self.start_node()
                node.inject(Fault(method="getblocktemplate", status=200, body=b'{"result":',
                                  content_length=length))
                status, out, err = self.check(node.url)
                self.assertEqual(status, 1, err)
                self.assert_one_line(
                    out, f"the request to {node.url} failed: the node announced a body of {length} "
                         "bytes, more than the bridge can hold (16777216 bytes). Check that "
                         "node.rpc_url is quorland's [rpc] listen_addr")
                self.assertEqual(node.proposals, [])

    def test_no_node_listening_is_unreachable_with_status_4(self):
        port = free_port()
        url = f"http://127.0.0.1:{port}/"
        status, out, _ = self.check(url)
        self.assertEqual(status, 4)
        self.assert_one_line(
            out,
            f"Can't reach quorland at {url}: Connection refused (os error 111). Start it, with "
            f'listen_addr = "127.0.0.1:{port}" under [rpc] in dizovero.toml.')

    def test_a_syncing_node_gives_status_3(self):
        cases = [
            # blocks, estimate, mempool inactive, line
            (100, 1000, False, "Node is still syncing: height 100 / 1000 (10%). "
                               "Wait, then run --check-template again."),
            (998, 1000, True, "Node synced, waiting for the mempool to start (height 998). "
                              "Wait, then run --check-template again."),
        ]
        for blocks, estimate, mempool_inactive, line in cases:
            with self.subTest(blocks=blocks, mempool_inactive=mempool_inactive):
                node = self.start_node()
                node.set_syncing(blocks, estimate, mempool_inactive)
                status, out, _ = self.check(node.url)
                self.assertEqual(status, 3)
                self.assert_one_line(out, line)

    def test_a_syncing_node_whose_chain_cannot_be_read_shows_its_own_words(self):
        node = self.start_node()
        node.set_syncing(100, 1000)
        # the connection's getblockchaininfo goes through; the sync report's one fails
        node.inject(Fault(method="getblockchaininfo", after=1, status=500,
                          body={"error": {"code": -1, "message": "busy"}}))
        status, out, _ = self.check(node.url)
        self.assertEqual(status, 3)
        self.assert_one_line(
            out,
            "dizovero is still syncing (has not synced to the chain tip yet). Wait for it to "
            "reach the tip. Wait, then run --check-template again.")

    def test_a_not_ready_refusal_while_connecting_gives_status_3(self):
        node = self.start_node()
        node.inject(Fault(method="getblockchaininfo", status=200,
                          body={"error": {"code": -10, "message": "no chain tip available yet"}}))
        status, out, _ = self.check(node.url)
        self.assertEqual(status, 3)
        self.assert_one_line(out, "dizovero is still syncing (no chain tip available yet). "
                                  "Wait for it to reach the tip")

    def test_a_configured_network_that_differs_fails_with_status_1(self):
        node = self.start_node(chain="regtest")
        status, out, _ = self.check(node.url, 'network = "Mainnet"\n')
        self.assertEqual(status, 1)
        self.assert_one_line(
            out,
            "node.network in the bridge config says Mainnet, but quorland is on Regtest: remove "
            "node.network from the bridge config, or point node.rpc_url at a Mainnet node")
        self.assertNotIn("getblocktemplate", node.methods())

    def test_a_configured_network_that_matches_passes(self):
        node = self.start_node(chain="test")
        status, out, _ = self.check(node.url, 'network = "Testnet"\n')
        self.assertEqual(status, 0)
        self.assert_one_line(out, PASSED)

    def test_chains_the_bridge_does_not_know(self):
        for chain in ("testnet", "Main", ""):
            with self.subTest(chain=chain):
                node = self.start_node(chain=chain)
                status, out, _ = self.check(node.url)
                self.assertEqual(status, 1)
                self.assert_one_line(
                    out,
                    f'dizovero reports chain "{chain}", which this bridge does not know. Use '
                    "quorland and quorlan-bridge from the same release")

    def test_a_bad_merkle_root_fails_before_any_proposal(self):
        node = self.start_node()
        wrong = "ab" * 32
        node.template_changes = {"defaultroots": {"merkleroot": wrong}}
        status, out, _ = self.check(node.url)
        self.assertEqual(status, 1)
        self.assertEqual(len(out), 1)
        self.assertTrue(out[0].startswith(
            f"dizovero's block template can't be used: the template's merkle root {wrong} is "
            "not the root "), out)
        self.assertTrue(out[0].endswith(
            " of its own transaction hashes. Check that quorland and quorlan-bridge are the "
            "same release"), out)
        self.assertEqual(node.proposals, [])

    def test_a_rejected_proposal_logs_the_reason_and_fails(self):
        node = self.start_node()
        node.proposal_answer = "bad-txns-inputs-missingorspent"
        status, out, err = self.check(node.url)
        self.assertEqual(status, 1)
        self.assert_one_line(
            out,
            "the node rejected the proposed block: bad-txns-inputs-missingorspent. Check that "
            "quorland and quorlan-bridge are the same release")
        errors = [line for line in err if " ERROR " in line]
        self.assertEqual(len(errors), 1, err)
        self.assertTrue(errors[0].endswith(
            "ERROR quorlan_bridge: the node rejected the proposal "
            "reason=bad-txns-inputs-missingorspent"), errors)

    def test_credentials(self):
        cookie = os.path.join(self.dir.name, ".cookie")
        cases = [
            # node options, [node] keys, status, line
            ({"user": "miner", "password": "s3cret"},
             'rpc_user = "miner"\nrpc_password = "s3cret"\n', 0, PASSED),
            ({"user": "miner", "password": "s3cret"},
             'rpc_user = "miner"\nrpc_password = "wrong"\n', 1,
             "dizovero refused the bridge's RPC credentials: check node.rpc_user and "
             "node.rpc_password, or remove both to use the node's cookie"),
            ({"cookie_path": cookie}, f'cookie_path = "{cookie}"\n', 0, PASSED),
            ({"user": "miner", "password": "s3cret"}, 'rpc_user = "miner"\n', 1,
             "node.rpc_user and node.rpc_password go together: set both, or neither"),
        ]
        for options, keys, expected_status, line in cases:
            with self.subTest(keys=keys):
                node = self.start_node(**options)
                status, out, _ = self.check(node.url, keys)
                self.assertEqual(status, expected_status)
                self.assert_one_line(out, line)

    def test_a_url_without_a_host_fails_with_status_1(self):
        status, out, _ = self.check("127.0.0.1:18732")
        self.assertEqual(status, 1)
        self.assert_one_line(
            out,
            "the request to 127.0.0.1:18732 failed: relative URL without a base. Check that "
            "node.rpc_url is quorland's [rpc] listen_addr")

    def test_an_unusable_template_answer_is_a_bad_response(self):
        node = self.start_node()
        node.template_changes = {"version": None}
        status, out, _ = self.check(node.url)
        self.assertEqual(status, 1)
        self.assert_one_line(
            out,
            "could not read the response to getblocktemplate: missing field `version`. Check "
            "that node.rpc_url is quorland's, and that quorland and quorlan-bridge are the same "
            "release")

    def test_the_line_stays_one_line_whatever_the_node_says(self):
        # Node texts with a forged second line, terminal escapes, DEL and C1 controls: the
        # line shows them escaped, so a script reading it sees one line and nothing
        # reaches the terminal as a control sequence.
        tail = ". Check that quorland and quorlan-bridge are the same release"
        cases = [
            # what the node is made to say, status, line
            ({"proposal_answer": f"bad\n{PASSED}"}, None, 1,
             f"the node rejected the proposed block: bad\\n{PASSED}{tail}"),
            ({"chain": "\x1b[2Jmain"}, None, 1,
             'dizovero reports chain "\\u{1b}[2Jmain", which this bridge does not know. Use '
             "quorland and quorlan-bridge from the same release"),
            ({}, Fault(method="getblocktemplate", status=200,
                       body={"error": {"code": -1, "message": "boom\x9b2J\x7f\x07"}}), 1,
             "dizovero returned error -1 to getblocktemplate: boom\\u{9b}2J\\u{7f}\\u{7}"),
            ({}, Fault(method="getblockchaininfo", status=200,
                       body={"error": {"code": -10, "message": "syncing\r\x1b[1A"}}), 3,
             "dizovero is still syncing (syncing\\r\\u{1b}[1A). Wait for it to reach the tip"),
            # a line separator (a second line to Unicode-aware readers), and bidirectional
            # controls that reorder how the rest of the line is shown
            ({"chain": f"x\u2028{PASSED}"}, None, 1,
             f'dizovero reports chain "x\\u{{2028}}{PASSED}", which this bridge does not know. '
             "Use quorland and quorlan-bridge from the same release"),
            ({"proposal_answer": "bad\u202e\u2066enim\u2069\u200f\u061c é 中 🙂"}, None, 1,
             "the node rejected the proposed block: bad\\u{202e}\\u{2066}enim\\u{2069}"
             f"\\u{{200f}}\\u{{61c}} é 中 🙂{tail}"),
        ]
        for attributes, fault, expected_status, line in cases:
            with self.subTest(line=line):
                node = self.start_node()
                node.set(**attributes)
                if fault:
                    node.inject(fault)
                status, out, _ = self.check(node.url)
                self.assertEqual(status, expected_status)
                self.assert_one_line(out, line)
                self.assertFalse([c for c in out[0] if ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F
                                  or c in LAYOUT_CONTROLS])

    def test_an_interrupt_while_the_node_holds_its_answer_ends_the_check_at_once(self):
        # The check keeps Ctrl-C's default action: it ends there and then, by the signal.
        node = self.start_node()
        node.inject(Fault(method="getblocktemplate", delay=30))
        config = os.path.join(self.dir.name, "bridge.toml")
        with open(config, "w") as f:
            f.write(f'[node]\nrpc_url = "{node.url}"\ntimeout_secs = 20\n'
                    f'cookie_path = "{self.dir.name}/no-cookie"\n')
        # SIGINT as a terminal gives it, even if this runner was started with it ignored
        process = subprocess.Popen([BRIDGE, "--check-template", "--config", config],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        self.addCleanup(lambda: process.poll() is None and (process.kill(), process.wait()))
        deadline = time.monotonic() + 30
        while "getblocktemplate" not in node.methods():
            self.assertLess(time.monotonic(), deadline, node.methods())
            self.assertIsNone(process.poll())
            time.sleep(0.05)
        process.send_signal(signal.SIGINT)
        self.assertEqual(process.wait(timeout=2), -signal.SIGINT)

    def test_a_config_error_stays_one_line(self):
        # The reader's error names a key from the file, which can hold any character.
        status, out, _ = self.check("http://127.0.0.1:1", '"x\\u001b[2J" = 1\n')
        self.assertEqual(status, 1)
        self.assertEqual(len(out), 1, out)
        self.assertIn("x\\u{1b}[2J", out[0])
        self.assertNotIn("\x1b", out[0])


if __name__ == "__main__":
    unittest.main()
