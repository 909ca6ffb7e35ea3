"""The template task inside the serving bridge: following the node with long polling and
polling, waiting out a syncing or failing node, the RandomX key checks, and the retiring
of old jobs when the chain tip moves."""

import json
import os
import re
import resource
import socket
import tempfile
import time
import unittest

from fake_miner import FakeMiner, login_once_there_is_work, nonce_hex, pow_result
from fake_node import Fault
from test_serve_run import INTERRUPTED, ServeTestCase, eventually, opening_a_fifo, status_bytes

SANITIZED = bool(os.environ.get("QB_SANITIZE"))

LOW_RESULT = "ff" * 32  # above every share target: refused before any proof of work


def merkle_root(job):
    """The merkle root in a job's blob (bytes 36 to 67): it changes with every template."""
    return job["blob"][72:136]


def other_template(job):
    return lambda pushed: merkle_root(pushed) != merkle_root(job)


def template_calls(node):
    """The params object of every getblocktemplate call in template mode, in order."""
    calls = []
    for request in list(node.requests):
        if request.method != "getblocktemplate":
            continue
        params = request.params[0] if request.params else {}
        if params.get("mode", "template") == "template":
            calls.append(params)
    return calls


def key_reads(node):
    """The getblockhash calls that followed each getblocktemplate call, in order (the last
    one's may be still to come)."""
    reads = []
    for method in node.methods():
        if method == "getblocktemplate":
            reads.append(0)
        elif method == "getblockhash" and reads:
            reads[-1] += 1
    return reads


class Miner:
    """A bare stratum client: one request at a time, pushed jobs kept aside."""

    def __init__(self, port):
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.reader = self.socket.makefile("r", encoding="utf-8")
        self.next_id = 1
        self.jobs = []

    def close(self):
        self.reader.close()
        self.socket.close()

    def _read(self):
        line = self.reader.readline()
        if not line:
            raise AssertionError("the bridge closed the connection")
        return json.loads(line)

    def call(self, method, params):
        request_id = self.next_id
        self.next_id += 1
        message = {"id": request_id, "jsonrpc": "2.0", "method": method, "params": params}
        self.socket.sendall((json.dumps(message) + "\n").encode())
        while True:
            reply = self._read()
            if reply.get("method") == "job":
                self.jobs.append(reply["params"])
            elif reply.get("id") == request_id:
                return reply

    def next_job(self, wanted=lambda job: True):
        """The next pushed job that `wanted` accepts; others are skipped."""
        while True:
            job = self.jobs.pop(0) if self.jobs else None
            if job is None:
                message = self._read()
                if message.get("method") != "job":
                    continue
                job = message["params"]
            if wanted(job):
                return job

    def login(self):
        params = {"login": "e2e", "pass": "x", "agent": "e2e-miner/1.0", "algo": ["rx/quorlan"]}
        reply = login_once_there_is_work(lambda: self.call("login", params))
        self.session = reply["result"]["id"]
        return reply["result"]["job"]

    def submit(self, job, nonce="00000001", result=LOW_RESULT):
        reply = self.call("submit", {"id": self.session, "job_id": job["job_id"], "nonce": nonce,
                                     "result": result})
        return reply["error"]["message"] if reply.get("error") else reply["result"]["status"]


class LongPollTest(ServeTestCase):
    def test_long_polls_follow_new_work_and_time_outs_ask_again(self):
        node = self.start_node()
        node.set(long_poll_hold=30)
        bridge = self.bridge(node.url, node="long_poll_timeout_secs = 2\n")
        bridge.wait_for(r"new work height=101 transactions=2 tip_changed=false$", "INFO")
        bridge.wait_for(r"no new work from the node, asking again seconds=2$", "INFO")
        node.new_work()
        bridge.wait_for(r"new work height=101 ", "INFO", count=2)
        node.new_block()
        bridge.wait_for(r"new work height=102 transactions=2 tip_changed=true$", "INFO")

        calls = template_calls(node)
        self.assertNotIn("longpollid", calls[0])
        # the id of the first answer is sent at once, and again after the time-out
        self.assertEqual(calls[1].get("longpollid"), "100-0")
        self.assertEqual(calls[2].get("longpollid"), "100-0")
        self.assertIn("100-1", [c.get("longpollid") for c in calls])
        # one key for the seed epoch, one machine for it
        self.assertEqual(node.methods().count("getblockhash"), 1)
        bridge.wait_for(r"fetched a RandomX key seed_height=0 seed_hash=" + node.block_hash(0).hex() + "$",
                        "INFO")
        self.assertEqual(len(bridge.matching(r"fetched a RandomX key")), 1)
        bridge.wait_for(r"built a RandomX light-mode machine ", "INFO")
        self.assertEqual(len(bridge.matching(r"built a RandomX light-mode machine ")), 1)
        self.assertEqual(bridge.matching(r"longpollid"), [])
        self.assertEqual(bridge.interrupt(), 0, bridge.text())

    def test_a_template_without_longpollid_is_polled_with_a_warning(self):
        node = self.start_node()
        node.set(template_changes={"longpollid": None})
        bridge = self.bridge(node.url)
        warning = (r"the node's template has no longpollid, polling every 1 seconds instead$")
        bridge.wait_for(warning, "WARN", count=2)
        bridge.wait_for(r"new work ", "INFO", count=2)
        self.assertTrue(all("longpollid" not in c for c in template_calls(node)))
        self.assertEqual(bridge.interrupt(), 0)

    def test_every_answer_that_gives_no_new_id_is_followed_by_a_pause(self):
        # A pause never ends early, so with one second's polling a window of W seconds
        # holds at most W + 1 calls, plus the at-once long poll of the first answer,
        # however slow the machine. Without the pause the bridge asks hundreds of times.
        window = 3
        cases = [
            ("the node repeats the id", {"long_poll_hold": 0}, ""),
            ("the node gives no id", {"template_changes": {"longpollid": None}}, ""),
            ("long polling off", {}, "long_poll = false\n"),
        ]
        for name, node_state, mining in cases:
            with self.subTest(name):
                node = self.start_node()
                node.set(**node_state)
                bridge = self.bridge(node.url, mining=mining)
                bridge.wait_for(r"new work height=101 ", "INFO")
                before = len(template_calls(node))
                time.sleep(window)
                calls = len(template_calls(node)) - before
                self.assertLessEqual(calls, window + 2, bridge.text()[-2000:])
                self.assertEqual(bridge.interrupt(), 0)

    def test_long_polling_off_never_sends_an_id(self):
        node = self.start_node()
        bridge = self.bridge(node.url, mining="long_poll = false\n")
        bridge.wait_for(r"new work ", "INFO", count=3)
        self.assertTrue(all("longpollid" not in c for c in template_calls(node)))
        self.assertEqual(bridge.matching(r"longpollid"), [])
        self.assertEqual(bridge.interrupt(), 0)

    def test_pauses_and_time_outs_beyond_the_clock_wait_instead_of_firing(self):
        huge = 10_000_000_000  # seconds: more than a nanosecond clock can count
        node = self.start_node()
        bridge = self.bridge(
            node.url,
            node=f"timeout_secs = {huge}\nlong_poll_timeout_secs = {huge}\n",
            mining=f"long_poll = false\npoll_interval_secs = {huge}\nretry_interval_secs = {huge}\n",
            stratum=f"login_timeout_secs = {huge}\nidle_timeout_secs = {huge}\n"
                    f"write_timeout_secs = {huge}\nban_secs = {huge}\n")
        bridge.wait_for(r"new work ", "INFO")
        miner = Miner(bridge.port())
        self.addCleanup(miner.close)
        self.assertIn("job_id", miner.login())
        self.assertEqual(miner.call("keepalived", {"id": miner.session})["result"]["status"],
                         "KEEPALIVED")
        # the pause after the first template lasts: the node is not asked again
        time.sleep(2)
        self.assertEqual(len(template_calls(node)), 1, bridge.text())
        self.assertEqual(bridge.matching(r"closing a connection"), [])
        self.assertEqual(bridge.matching(r"Waiting for quorland|timed out"), [])
        self.assertEqual(bridge.interrupt(), 0)


class NodeStateTest(ServeTestCase):
    def test_a_syncing_node_is_waited_out_with_its_progress(self):
        node = self.start_node()
        node.set_syncing(50, estimated=100)
        bridge = self.bridge(node.url)
        bridge.wait_for(r"Connected to quorland at .*height 50$", "INFO")
        bridge.wait_for(re.escape("Waiting for node to sync: height 50 / 100 (50%)") + "$", "INFO",
                        count=2)
        node.set_syncing(99, estimated=100, mempool_inactive=True)
        bridge.wait_for(re.escape("Node synced, waiting for the mempool to start (height 99)") + "$",
                        "INFO")
        node.set_synced()
        synced = bridge.index(r"Node synced, serving work at height 101$", "INFO")
        served = bridge.index(r"new work height=101 ", "INFO")
        self.assertLess(synced, served)
        self.assertEqual(len(bridge.matching(r"Node synced, serving work")), 1)
        self.assertEqual(bridge.interrupt(), 0)

    def test_failed_template_calls_warn_and_retry(self):
        node = self.start_node()
        node.inject(Fault(method="getblocktemplate", status=500,
                          body={"result": None, "error": {"code": -1, "message": "boom"}, "id": 1},
                          times=2))
        bridge = self.bridge(node.url)
        bridge.wait_for(r"dizovero returned error -1 to getblocktemplate: boom$", "WARN", count=2)
        bridge.wait_for(r"new work height=101 ", "INFO")
        self.assertEqual(bridge.matching(r"", "ERROR"), [])
        self.assertEqual(bridge.interrupt(), 0)

    def test_an_interrupt_while_the_cookie_is_read_again_ends_with_status_0(self):
        # The node refuses the cookie and the file is now one whose reading blocks (a FIFO
        # nobody writes): the read again holds up neither the interrupt nor the exit.
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        node_cookie = os.path.join(folder.name, "node-cookie")
        node = self.start_node(cookie_path=node_cookie)
        cookie = os.path.join(folder.name, ".cookie")
        with open(node_cookie) as source, open(cookie, "w") as copy:
            copy.write(source.read())
        bridge = self.bridge(node.url, node=f'cookie_path = "{cookie}"\n')
        bridge.wait_for(r"new work height=101 ", "INFO")
        os.remove(cookie)
        os.mkfifo(cookie)
        node.restart()  # a new cookie: the next call is refused
        eventually(lambda: opening_a_fifo(bridge.process.pid))
        self.assertEqual(bridge.interrupt(), 0, bridge.text())
        self.assertEqual(len(bridge.matching(re.escape(INTERRUPTED) + "$", "INFO")), 1, bridge.text())
        self.assertEqual(bridge.matching(r"", "ERROR"), [])

    def test_a_node_restart_is_waited_out_with_the_miners_kept(self):
        # The node goes away under a held long poll and comes back on the same port with
        # a new cookie and a new block: the miners stay connected and get its work.
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        cookie = os.path.join(folder.name, ".cookie")
        node = self.start_node(cookie_path=cookie)
        bridge = self.bridge(node.url, node=f'cookie_path = "{cookie}"\n')
        bridge.wait_for(r"new work height=101 ", "INFO")
        miner = Miner(bridge.port())
        self.addCleanup(miner.close)
        first = miner.login()
        eventually(lambda: "longpollid" in str(node.requests[-1].params))

        node.stop()
        bridge.wait_for(re.escape(f"Waiting for quorland at {node.url}: Connection refused (os error 111)")
                        + "$", "WARN", count=2)
        self.start_node(port=node.port, cookie_path=cookie, height=101)
        pushed = miner.next_job(lambda job: job["height"] == 102)
        self.assertNotEqual(pushed["job_id"], first["job_id"])
        bridge.wait_for(r"new work height=102 transactions=2 tip_changed=true$", "INFO")
        self.assertEqual(len(bridge.matching(re.escape(f"Reloaded the node's RPC cookie at {cookie}") + "$",
                                             "INFO")), 1, bridge.text())
        # the first connection's line only, and no miner left
        self.assertEqual(len(bridge.matching(r"Connected to quorland")), 1, bridge.text())
        self.assertEqual(bridge.matching(r"miner disconnected"), [], bridge.text())
        self.assertEqual(bridge.matching(r"", "ERROR"), [], bridge.text())
        self.assertEqual(miner.call("keepalived", {"id": miner.session})["result"]["status"], "KEEPALIVED")
        self.assertEqual(bridge.interrupt(), 0)

    def test_a_long_poll_answer_too_large_to_hold_is_a_failed_call(self):
        # The first template is answered; the long polls after it announce bodies that no
        # process can hold, send a few bytes and close.
        lengths = (4611686018427387904, 9223372036854775807)
        node = self.start_node()
        node.inject(Fault(method="getblocktemplate", status=200, body=b'{"result":{"ver',
                          content_length=lengths[0], after=1))
        node.inject(Fault(method="getblocktemplate", status=200, body=b'{"result":{"ver',
                          content_length=lengths[1]))
        bridge = self.bridge(node.url)
        bridge.wait_for(r"new work height=101 ", "INFO")
        miner = Miner(bridge.port())
        self.addCleanup(miner.close)
        first = miner.login()
        for length in lengths:
            bridge.wait_for(re.escape(f"the request to {node.url} failed: the node announced a body of "
                                      f"{length} bytes, more than the bridge can hold (16777216 bytes). "
                                      "Check that node.rpc_url is quorland's [rpc] listen_addr") + "$",
                            "WARN")
        # the template task goes on: new work reaches the miner
        node.new_work()
        pushed = miner.next_job(other_template(first))
        self.assertEqual(pushed["height"], 101)
        self.assertEqual(miner.submit(pushed), "Low difficulty share")
        self.assertEqual(bridge.matching(r"", "ERROR"), [], bridge.text())
        self.assertEqual(bridge.interrupt(), 0, bridge.text())

    @unittest.skipIf(SANITIZED, "a limit below the address space in use leaves a sanitizer's own "
                                "allocator no room")
    def test_an_answer_without_memory_is_a_failed_call_and_the_last_template_is_served(self):
        # Full-block templates (about 3.5 MB of JSON), then an answer near the 16 MiB bound
        # whose reading needs far more memory than the limit leaves: room for its body,
        # twice over, but not for the parser's indexes of it (four bytes a byte).
        node = self.start_node(transactions=12000)
        bridge = self.bridge(node.url, stratum="share_difficulty = 1\n",
                             env={"QUORLAN_BRIDGE_WORKER_THREADS": "2"})
        bridge.wait_for(r"built a RandomX light-mode machine ", "INFO")
        bridge.wait_for(r"new work height=101 transactions=12000 ", "INFO")
        node.new_work()
        bridge.wait_for(r"new work height=101 transactions=12000 ", "INFO", count=2)
        outsized_bytes = 16_000_000
        pid = bridge.process.pid
        room = status_bytes(pid, "VmPeak") + 2 * outsized_bytes
        resource.prlimit(pid, resource.RLIMIT_AS, (room, resource.RLIM_INFINITY))

        with node.lock:
            ordinary_bytes = len(json.dumps({"result": node.template(), "error": None, "id": 1}))
        node.set(template_changes={"padding": [0] * ((outsized_bytes - ordinary_bytes) // 3)})  # "0, " each
        node.new_work()
        warning = bridge.wait_for(re.escape(f"the request to {node.url} failed: the bridge could not set aside memory "
                                            "to read the node's answer of ") + r"(\d+) bytes\. "
                                  + re.escape("Check that node.rpc_url is quorland's [rpc] listen_addr") + "$",
                                  "WARN", timeout=60)[0]
        answer_bytes = int(re.search(r"answer of (\d+) bytes", warning).group(1))
        self.assertTrue(outsized_bytes - 1000 < answer_bytes < 16 * 1024 * 1024, warning)

        # The last template is served: a login gets its job, and a share is checked.
        with FakeMiner(bridge.port()) as miner:
            job = miner.login()
            self.assertEqual(job["height"], 101)
            self.assertEqual(miner.submit(job, nonce_hex(1), pow_result(job, 1)), "OK")
            # The next ordinary answer is taken and reaches the miner.
            node.set(template_changes={})
            node.new_work()
            bridge.wait_for(r"new work height=10\d transactions=12000 ", "INFO", count=3, timeout=60)
            self.assertNotEqual(miner.next_job()["job_id"], job["job_id"])
        self.assertEqual(bridge.matching(r"", "ERROR"), [], bridge.text())
        self.assertEqual(bridge.interrupt(), 0, bridge.text())


class RandomXKeyTest(ServeTestCase):
    # An unusable template's long-poll id is still sent, and the node would hold that
    # poll; plain polling shows the retries.
    def bridge(self, url, **options):
        return super().bridge(url, mining="long_poll = false\n", **options)

    def test_a_wrong_seed_height_is_refused_before_any_key_lookup(self):
        node = self.start_node()
        node.set(template_changes={"seedheight": 2048})
        bridge = self.bridge(node.url)
        refusal = re.escape("the node says the RandomX key for block 101 is the block at height "
                            "2048, but specification section 5.4.2 says 0. Check that quorland and "
                            "quorlan-bridge are the same release") + "$"
        bridge.wait_for(refusal, "ERROR", count=2)
        self.assertNotIn("getblockhash", node.methods())
        self.assertEqual(bridge.matching(r"new work"), [])
        # the next good template is served
        node.set(template_changes={})
        bridge.wait_for(r"new work height=101 ", "INFO")
        self.assertEqual(bridge.interrupt(), 0)

    def test_an_invalid_template_is_refused_and_retried(self):
        node = self.start_node()
        node.set(template_changes={"defaultroots": {"merkleroot": "00" * 32}})
        bridge = self.bridge(node.url)
        refusals = bridge.wait_for(r"dizovero's block template can't be used: .*\. Check that quorland "
                                   r"and quorlan-bridge are the same release$", "ERROR", count=2)
        self.assertIn("0" * 64, refusals[0])
        self.assertEqual(bridge.matching(r"new work"), [])
        node.set(template_changes={})
        bridge.wait_for(r"new work height=101 ", "INFO")
        self.assertEqual(bridge.interrupt(), 0)

    def test_a_seed_hash_that_differs_from_the_chain_is_refused(self):
        node = self.start_node()
        node.set(template_changes={"seedhash": "ab" * 32})
        bridge = self.bridge(node.url)
        refusal = re.escape(f"the node's RandomX key for seed height 0 is {'ab' * 32}, but the block "
                            f"at that height hashes to {node.block_hash(0).hex()}. Check that "
                            "quorland and quorlan-bridge are the same release") + "$"
        bridge.wait_for(refusal, "ERROR", count=2)
        # one call for each refused template: the first finds no key cached, each later one
        # asks the chain again before it refuses, as the cached key may have gone in a reorg
        self.assertEqual(key_reads(node)[:2], [1, 1], node.methods())
        self.assertEqual(len(bridge.matching(r"fetched a RandomX key")), 1, bridge.text())
        self.assertEqual(bridge.matching(r"new work"), [])
        self.assertEqual(bridge.interrupt(), 0)

    def test_without_the_chain_the_stated_key_is_used_and_no_key_is_unusable(self):
        node = self.start_node()
        node.inject(Fault(method="getblockhash", status=500,
                          body={"result": None, "error": {"code": -1, "message": "no index"}, "id": 1},
                          times=1000))
        node.set(template_changes={"seedhash": None})
        bridge = self.bridge(node.url)
        bridge.wait_for(r"dizovero returned error -1 to getblockhash: no index$", "ERROR", count=2)
        self.assertEqual(bridge.matching(r"new work"), [])

        node.set(template_changes={})
        bridge.wait_for(r"could not check the node's RandomX key against the chain, using it "
                        r"unchecked error=\"dizovero returned error -1 to getblockhash: no index\" "
                        r"seed_height=0$", "WARN")
        bridge.wait_for(r"new work height=101 ", "INFO")
        self.assertEqual(bridge.matching(r"fetched a RandomX key"), [])
        self.assertEqual(bridge.interrupt(), 0)


class RetireJobsTest(ServeTestCase):
    def test_a_new_tip_retires_the_jobs_of_older_templates(self):
        node = self.start_node()
        node.set(template_changes={"submitold": None})  # only a new tip retires jobs
        bridge = self.bridge(node.url)
        bridge.wait_for(r"new work height=101 ", "INFO")
        miner = Miner(bridge.port())
        self.addCleanup(miner.close)
        first = miner.login()
        self.assertEqual(miner.submit(first), "Low difficulty share")

        node.new_work()  # same tip: the first job stays valid
        second = miner.next_job(other_template(first))
        self.assertEqual(miner.submit(first, nonce="00000002"), "Low difficulty share")

        node.new_block()
        third = miner.next_job(lambda job: job["height"] == 102)
        bridge.wait_for(r"new work height=102 transactions=2 tip_changed=true$", "INFO")
        self.assertEqual(miner.submit(first, nonce="00000003"), "Job not found")
        self.assertEqual(miner.submit(second, nonce="00000003"), "Job not found")
        self.assertEqual(miner.submit(third), "Low difficulty share")
        self.assertEqual(bridge.interrupt(), 0)

    def test_submitold_false_retires_on_every_template(self):
        node = self.start_node()  # its templates say submitold false
        bridge = self.bridge(node.url)
        bridge.wait_for(r"new work height=101 ", "INFO")
        miner = Miner(bridge.port())
        self.addCleanup(miner.close)
        first = miner.login()
        node.new_work()
        second = miner.next_job(other_template(first))
        bridge.wait_for(r"new work height=101 transactions=2 tip_changed=false$", "INFO", count=2)
        self.assertEqual(miner.submit(first), "Job not found")
        self.assertEqual(miner.submit(second), "Low difficulty share")
        self.assertEqual(bridge.interrupt(), 0)


if __name__ == "__main__":
    unittest.main()
