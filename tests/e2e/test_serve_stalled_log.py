"""The serving bridge with its log on a pipe: while nobody reads the pipe, miners are still
served and an interrupt still ends the bridge at once; while it is read, every line comes
out, in order, to the interrupt's; a reader that falls behind finds a WARN line in place of
the lines dropped. And the bridge whose log writer thread cannot start."""

import fcntl
import json
import os
import re
import resource
import signal
import subprocess
import termios
import threading
import unittest

from fake_miner import FakeMiner, nonce_hex, pow_result
from test_serve_run import INTERRUPTED, Bridge, ServeTestCase, eventually, runnable_by_anyone

MINER_TIMEOUT = 10  # seconds a miner waits for any answer
EXIT_TIMEOUT = 10   # seconds the interrupted bridge may take to end


class GatedBridge(Bridge):
    """A bridge whose log pipe is read only while `reading` is set."""

    def __init__(self, test, url, **options):
        self.reading = threading.Event()
        self.reading.set()
        super().__init__(test, url, **options)
        test.addCleanup(self.reading.set)  # so that the pipe's end is read before the kill's wait

    def _read(self):
        # Whole reads of the descriptor, without a buffer that would read ahead.
        fd = self.process.stdout.fileno()
        rest = b""
        while True:
            self.reading.wait()
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            lines = (rest + chunk).split(b"\n")
            rest = lines.pop()
            with self.changed:
                self.lines.extend(line.decode("utf-8", "replace") for line in lines)
                self.changed.notify_all()
        with self.changed:
            self.done = True
            self.changed.notify_all()

    def unread_bytes(self):
        """What the pipe holds that nobody has read."""
        return int.from_bytes(fcntl.ioctl(self.process.stdout.fileno(), termios.FIONREAD, b"\0" * 4), "little")

    def writing_to_the_pipe(self):
        """Whether a thread of the bridge waits in a write to its standard output."""
        pid = self.process.pid
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{tid}/syscall") as syscall:
                    fields = syscall.read().split()
            except FileNotFoundError:  # the thread ended meanwhile
                continue
            if fields[:2] == ["1", "0x1"]:  # write(1, ...)
                return True
        return False


def refused_shares(miner, job_ids):
    """Sends a share for each job id the bridge never issued, 100 at a time, and gives the
    answers' messages."""
    answers = []
    for start in range(0, len(job_ids), 100):
        batch = job_ids[start:start + 100]
        requests = []
        for job_id in batch:
            params = {"id": miner.session, "job_id": job_id, "nonce": "00000000", "result": "00" * 32}
            requests.append(json.dumps({"id": miner.next_id, "jsonrpc": "2.0", "method": "submit",
                                        "params": params}))
            miner.next_id += 1
        miner.send_raw("\n".join(requests) + "\n")
        while len(answers) < start + len(batch):
            message = miner.read()
            if message is None:
                raise AssertionError("the bridge closed the connection")
            if "id" in message:
                answers.append(message["error"]["message"] if message.get("error") else message["result"])
    return answers


class StalledLogTest(ServeTestCase):
    def test_a_log_nobody_reads_stops_neither_serving_nor_the_interrupt(self):
        node = self.start_node(chain="regtest")
        bridge = GatedBridge(self, node.url, stratum="share_difficulty = 1\n")
        bridge.wait_for(r"new work height=101 ", "INFO")
        port = bridge.port()
        with FakeMiner(port, timeout=MINER_TIMEOUT) as flooder, FakeMiner(port, timeout=MINER_TIMEOUT) as miner:
            job = miner.login("rig")
            result = pow_result(job, 1)
            flooder.login("flooder")
            bridge.wait_for(r'miner logged in miner="flooder" ', "INFO")
            bridge.reading.clear()

            # Far more log than the pipe and one read of it hold: the pipe fills, and its
            # writer waits.
            job_ids = [f"nope{n}" for n in range(2000)]
            self.assertEqual(refused_shares(flooder, job_ids), ["Invalid job id"] * len(job_ids))
            try:
                eventually(bridge.writing_to_the_pipe, timeout=10)
            except PermissionError:
                self.skipTest("the threads' system calls cannot be read here")
            unread = bridge.unread_bytes()

            # A new miner is let in and answered, a share is judged and answered.
            with FakeMiner(port, timeout=MINER_TIMEOUT) as newcomer:
                self.assertEqual(newcomer.login("newcomer")["height"], 101)
            self.assertEqual(miner.submit(job, nonce_hex(1), result), "OK")

            # The interrupt ends it with the pipe still full.
            bridge.process.send_signal(signal.SIGINT)
            self.assertEqual(bridge.process.wait(timeout=EXIT_TIMEOUT), 0)
            self.assertEqual(bridge.unread_bytes(), unread)
        bridge.reading.set()
        bridge.wait_exit()
        self.assertEqual(bridge.matching(r"", "ERROR"), [], bridge.text())

    def test_a_log_that_is_read_gets_every_line_in_order_to_the_interrupt(self):
        node = self.start_node(chain="regtest")
        bridge = GatedBridge(self, node.url)
        bridge.wait_for(r"new work height=101 ", "INFO")
        # Some 500 KB of lines at once, below what the bridge keeps for a slow reader.
        job_ids = [f"j{n:04}" for n in range(3000)]
        with FakeMiner(bridge.port(), timeout=MINER_TIMEOUT) as miner:
            miner.login("rig")
            self.assertEqual(refused_shares(miner, job_ids), ["Invalid job id"] * len(job_ids))
        bridge.wait_for(r"miner disconnected ", "INFO")
        self.assertEqual(bridge.interrupt(), 0)

        shown = [re.search(r' job_id="(\w+)" ', line).group(1) for line in bridge.matching(r"rejected a share ", "INFO")]
        self.assertEqual(shown, job_ids)
        self.assertRegex(bridge.lines[-1], r"^\S+Z  INFO quorlan_bridge: " + re.escape(INTERRUPTED) + "$")
        self.assertEqual(bridge.matching(r"the log's reader fell behind"), [])
        self.assertEqual(bridge.matching(r"", "ERROR"), [], bridge.text())

    def test_a_reader_that_falls_behind_gets_every_line_but_those_a_warning_counts_in_their_place(self):
        node = self.start_node(chain="regtest")
        bridge = GatedBridge(self, node.url)
        bridge.wait_for(r"new work height=101 ", "INFO")
        # About 1.7 MB of lines while the pipe is not read: more than it, one read of it and
        # what the bridge keeps for the reader hold together.
        behind = [f"a{n:05}" for n in range(10000)]
        after = [f"b{n:03}" for n in range(100)]
        # The last line of the start that comes by itself: from here on, only the shares log.
        bridge.wait_for(r"built a RandomX light-mode machine ", "INFO")
        with FakeMiner(bridge.port(), timeout=MINER_TIMEOUT) as miner:
            miner.login("rig")
            bridge.wait_for(r'miner logged in miner="rig" ', "INFO")
            bridge.reading.clear()
            self.assertEqual(refused_shares(miner, behind), ["Invalid job id"] * len(behind))
            bridge.reading.set()
            # The writer catches up, and tells of the lines it dropped.
            bridge.wait_for(r"the log's reader fell behind: dropped ", "WARN")
            self.assertEqual(refused_shares(miner, after), ["Invalid job id"] * len(after))
            bridge.wait_for(re.escape(f'job_id="{after[-1]}" '), "INFO")
        bridge.wait_for(r"miner disconnected ", "INFO")
        self.assertEqual(bridge.interrupt(), 0)

        # Each warning stands where the lines it counts would be.
        warning = re.compile(r"^\S+Z  WARN quorlan_bridge: the log's reader fell behind: dropped (\d+) lines?$")
        expected = behind + after
        next_index = 0
        warnings = 0
        for line in bridge.lines:
            dropped = warning.match(line)
            if dropped:
                self.assertGreater(int(dropped.group(1)), 0, line)
                next_index += int(dropped.group(1))
                warnings += 1
            elif " rejected a share " in line:
                self.assertEqual(re.search(r' job_id="(\w+)" ', line).group(1), expected[next_index], line)
                next_index += 1
        self.assertEqual(next_index, len(expected))
        self.assertGreaterEqual(warnings, 1)
        self.assertRegex(bridge.lines[-1], r"^\S+Z  INFO quorlan_bridge: " + re.escape(INTERRUPTED) + "$")
        self.assertEqual(bridge.matching(r"", "ERROR"), [], bridge.text())


class WriterThreadTest(unittest.TestCase):
    def test_a_log_writer_thread_that_cannot_start_ends_the_bridge_with_status_101(self):
        # The system's thread limit binds any user but root: the bridge runs as nobody, with
        # room for its main thread and one worker (and whatever a sanitizer starts), found
        # by raising the limit one at a time from none.
        if os.geteuid() != 0:
            self.skipTest("only root can run the bridge as another user here")
        _, bridge, env_needed = runnable_by_anyone(self)
        env = dict(os.environ, QUORLAN_BRIDGE_WORKER_THREADS="1", NO_COLOR="1", **env_needed)
        if "address" in os.environ.get("QB_SANITIZE", ""):
            # LeakSanitizer's check at the exit starts a thread of its own, which the limit
            # refuses while the worker just joined still counts (the kernel releases a thread's
            # place a moment after its join returns): a fatal error in some runs under load.
            options = os.environ.get("ASAN_OPTIONS", "")
            env["ASAN_OPTIONS"] = f"{options}:detect_leaks=0".lstrip(":")
        for limit in range(1, 16):
            def limited(limit=limit):
                resource.setrlimit(resource.RLIMIT_NPROC, (limit, limit))
            try:
                run = subprocess.run([bridge, "-c", "missing.toml"], capture_output=True, text=True, env=env,
                                     cwd="/", user=65534, group=65534, extra_groups=[], preexec_fn=limited,
                                     timeout=60)
            except PermissionError:
                self.skipTest("the bridge cannot be run as another user here")
            if not run.stderr.startswith("Failed building the Runtime: "):
                break
        self.assertEqual(run.returncode, 101, run.stderr)
        self.assertEqual(run.stdout, "")
        self.assertRegex(run.stderr, r'^Unable to install global subscriber: could not start the thread "qb-log" '
                                     r"with a stack of \d+ bytes: Resource temporarily unavailable\n$")


if __name__ == "__main__":
    unittest.main()
