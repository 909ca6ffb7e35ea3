"""The node call when the system lets it down: a name lookup that never answers, and no
file descriptor left for the call's socket. The check and the serving bridge alike."""

import os
import re
import resource
import subprocess
import tempfile
import threading
import time
import unittest

from fake_node import FakeNode
from test_serve_run import LOG_LINE, Bridge

BRIDGE = os.environ.get("QUORLAN_BRIDGE_BIN", "quorlan-bridge")
HERE = os.path.dirname(os.path.abspath(__file__))
SILENT_HOST = "silent.invalid"
SANITIZED = bool(os.environ.get("QB_SANITIZE"))


def limit_descriptors(limit):
    """For preexec_fn: at most `limit` open files in the bridge."""
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))


class ConfiguredBridge(Bridge):
    """A serving bridge from the test's own config file, started with `preexec`."""

    def __init__(self, test, config, env, preexec=None):
        self.lines = []
        self.done = False
        self.changed = threading.Condition()
        self.process = subprocess.Popen([BRIDGE, "--config", config], stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True, env=env,
                                        preexec_fn=preexec)
        test.addCleanup(self.kill)
        threading.Thread(target=self._read, daemon=True).start()


class NodeSystemTestCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.env = {k: v for k, v in os.environ.items() if k != "QUORLAN_BRIDGE_LOG"}
        self.env["NO_COLOR"] = "1"

    def config(self, url, node_keys=""):
        """A config with a one-second call and a one-second retry."""
        path = os.path.join(self.dir.name, "bridge.toml")
        if "rpc_user" not in node_keys:
            node_keys += f'cookie_path = "{self.dir.name}/no-cookie"\n'
        with open(path, "w") as f:
            f.write(f'[node]\nrpc_url = "{url}"\ntimeout_secs = 1\n{node_keys}'
                    "[mining]\npoll_interval_secs = 1\nretry_interval_secs = 1\n"
                    '[stratum]\nlisten_addr = "127.0.0.1:0"\n')
        return path

    def check(self, config, preexec=None):
        """Runs the check; gives (status, stdout lines, seconds taken)."""
        start = time.monotonic()
        run = subprocess.run([BRIDGE, "--check-template", "--config", config], capture_output=True,
                             text=True, env=self.env, preexec_fn=preexec, timeout=120)
        return run.returncode, run.stdout.splitlines(), time.monotonic() - start

    def serve(self, config, preexec=None):
        env = dict(self.env, QUORLAN_BRIDGE_LOG="info")
        return ConfiguredBridge(self, config, env, preexec)


class SilentResolverTest(NodeSystemTestCase):
    """rpc_url names a host whose lookup never answers. The bridge runs with a getaddrinfo
    of tests/e2e/silent_resolver.c preloaded, which blocks for that one name (until the
    test releases it, or a minute has passed) and passes every other name on: the
    machine's resolver configuration is left alone, and the bridge's own code runs as it
    is."""

    def setUp(self):
        super().setUp()
        library = os.path.join(self.dir.name, "silent_resolver.so")
        subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", library,
                        os.path.join(HERE, "silent_resolver.c"), "-ldl"], check=True)
        self.lookups = os.path.join(self.dir.name, "lookups")
        self.release = os.path.join(self.dir.name, "release")
        self.env.update(LD_PRELOAD=library, QB_SILENT_HOST=SILENT_HOST, QB_SILENT_SECS="60",
                        QB_SILENT_LOG=self.lookups, QB_SILENT_RELEASE=self.release)
        # A sanitized bridge would refuse to start with a library ahead of its runtime.
        self.env["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                          "verify_asan_link_order=0"]))
        self.url = f"http://{SILENT_HOST}:18732"

    def lookups_started(self):
        try:
            with open(self.lookups) as f:
                return len(f.read().splitlines())
        except FileNotFoundError:
            return 0

    def test_the_check_ends_at_its_deadline_with_the_lookup_unanswered(self):
        status, out, took = self.check(self.config(self.url))
        self.assertEqual(status, 4)
        self.assertEqual(out, [f"Can't reach quorland at {self.url}: operation timed out. Start it, "
                               f'with listen_addr = "{SILENT_HOST}:18732" under [rpc] in dizovero.toml.'])
        # the lookup went to the silent resolver, which holds it for a minute: neither the
        # call nor the process's exit waited for it
        self.assertEqual(self.lookups_started(), 1)
        self.assertLess(took, 10)

    def test_serving_retries_at_each_deadline_and_later_calls_share_the_lookup(self):
        bridge = self.serve(self.config(self.url))
        waiting = re.escape(f"Waiting for quorland at {self.url}: ")
        bridge.wait_for(waiting + "operation timed out$", "WARN", count=3, timeout=20)
        # Each call after the first waited for the lookup that was under way; none left
        # one queued behind it. Released, the lookup ends at once, and so does any queued.
        open(self.release, "w").close()
        bridge.wait_for(waiting + re.escape("Host not found (non-authoritative), try again later") + "$",
                        "WARN")
        # the first lookup, and at most the one the next call started after it ended
        self.assertLessEqual(self.lookups_started(), 2)
        self.assertEqual(bridge.interrupt(), 0, bridge.text())


class DescriptorsRunOutTest(NodeSystemTestCase):
    """The node is up, but the bridge may not open the call's socket: the lowest limit of
    open files at which the bridge starts and calls the node is found by trying."""

    def setUp(self):
        super().setUp()
        if SANITIZED:
            # Out of descriptors, a sanitizer's own checks fail: UndefinedBehaviorSanitizer
            # reported objects with an "invalid vptr" whose "memory cannot be printed" at
            # every limit below the one that let the call through.
            self.skipTest("a sanitizer's runtime needs descriptors of its own")
        node = FakeNode(user="miner", password="s3cret").start()
        self.addCleanup(node.stop)
        self.url = node.url
        # credentials in the config: no cookie file is read before the call
        self.config_path = self.config(node.url, 'rpc_user = "miner"\nrpc_password = "s3cret"\n')
        self.cause = "Too many open files (os error 24)"

    def lowest_checked_limit(self):
        """The first limit of open files at which the check gets to the node's answer."""
        for limit in range(3, 64):
            status, _, _ = self.check(self.config_path, limit_descriptors(limit))
            if status == 0:
                return limit
        self.fail("no limit of open files let the check call the node")

    def test_the_check_names_the_missing_descriptor_at_every_limit(self):
        # The check sets up all it needs before it reads the file, and its call's socket
        # takes the file's descriptor again: every limit below the one it passes at ends it
        # with the cause named in its one line.
        for limit in range(3, self.lowest_checked_limit()):
            with self.subTest(limit=limit):
                run = subprocess.run([BRIDGE, "--check-template", "--config", self.config_path],
                                     capture_output=True, text=True, env=self.env,
                                     preexec_fn=limit_descriptors(limit), timeout=120)
                if run.returncode == 127:  # the loader's, before the bridge runs
                    continue
                text = run.stdout + run.stderr
                self.assertIn(run.returncode, (1, 4, 101), text)
                self.assertIn(self.cause, text)
                self.assertNotIn("Operation canceled", text)

    def test_serving_names_it_at_every_attempt(self):
        # Serving holds more descriptors than the check before it calls the node.
        start = self.lowest_checked_limit()
        for limit in range(start, start + 32):
            bridge = self.serve(self.config_path, limit_descriptors(limit))
            try:
                bridge.wait_for(r"Waiting for quorland at |Connected to quorland at ")
            except AssertionError:  # the bridge ended before it called the node
                continue
            waiting = re.escape(f"Waiting for quorland at {self.url}: ") + r"(.*)$"
            found = bridge.wait_for(waiting, "WARN", count=2)
            self.assertEqual([re.search(waiting, line).group(1) for line in found], [self.cause] * 2,
                             bridge.text())
            self.assertEqual(bridge.matching(r"Connected to quorland"), [])
            return
        self.fail("no limit of open files let the serving bridge call the node")

    def test_no_limit_ends_the_bridge_by_a_signal(self):
        # At every limit up to the one it serves with, the bridge either serves or ends
        # with its status and a line that names the cause; never by a signal (an abort).
        for limit in range(3, 64):
            with self.subTest(limit=limit):
                bridge = self.serve(self.config_path, limit_descriptors(limit))
                try:
                    bridge.wait_for(r"new work |Waiting for quorland at ")
                except AssertionError:  # it ended first
                    status = bridge.wait_exit()
                    if status == 127:  # the loader's, before the bridge runs
                        continue
                    self.assertIn(status, (1, 101), bridge.text())
                    last = bridge.text().splitlines()[-1]
                    self.assertIn(self.cause, last, bridge.text())
                    # ... and what could not be opened: never the cause alone.
                    logged = LOG_LINE.match(last)
                    self.assertNotEqual(logged.group(2) if logged else last, self.cause, bridge.text())
                    continue
                self.assertEqual(bridge.interrupt(), 0, bridge.text())
                if bridge.matching(r"new work "):
                    return
        self.fail("no limit of open files let the serving bridge serve")


if __name__ == "__main__":
    unittest.main()
