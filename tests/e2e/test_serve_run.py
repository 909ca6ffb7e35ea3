"""The serving bridge from start to end against the fake node: the start-up order and its
lines, waiting for the node, the fatal start-up failures, and the interrupt."""

import json
import os
import re
import resource
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time
import unittest

from fake_node import FakeNode

BRIDGE = os.environ.get("QUORLAN_BRIDGE_BIN", "quorlan-bridge")
INTERRUPTED = "interrupted, shutting down"
# A log line without colours: its level and its message.
LOG_LINE = re.compile(r"^\S+Z +(TRACE|DEBUG|INFO|WARN|ERROR) \S+: (.*)$")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def runnable_by_anyone(test):
    """A folder that any user may enter, with a copy of the bridge that any user may run,
    and what the bridge's environment needs there: for a test that runs it as another user,
    as the checkout may sit where only its owner may go (a home folder of mode 700). A
    ThreadSanitizer build reads its suppressions from the checkout, so they are copied too.
    Skips the test when the system's folder for temporary files is out of reach as well."""
    folder = tempfile.mkdtemp()
    test.addCleanup(shutil.rmtree, folder, ignore_errors=True)
    os.chmod(folder, 0o755)
    parent = os.path.dirname(folder)
    while parent != os.path.dirname(parent):
        if not os.stat(parent).st_mode & stat.S_IXOTH:
            test.skipTest(f"no folder that another user may enter: {parent} is closed to them")
        parent = os.path.dirname(parent)
    binary = os.path.join(folder, "quorlan-bridge")
    shutil.copy(BRIDGE if os.path.isabs(BRIDGE) else shutil.which(BRIDGE), binary)
    os.chmod(binary, 0o755)
    env = {}
    if "thread" in os.environ.get("QB_SANITIZE", ""):
        suppressions = os.path.join(folder, "tsan.supp")
        shutil.copy(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake", "tsan.supp"),
                    suppressions)
        os.chmod(suppressions, 0o644)
        options = os.environ.get("TSAN_OPTIONS", "")
        env["TSAN_OPTIONS"] = f"{options}:suppressions={suppressions}".lstrip(":")
    return folder, binary, env


def default_interrupt():
    """For preexec_fn: SIGINT as a terminal gives it, even when this test runner was started
    with it ignored (a background job of a shell without job control)."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def status_bytes(pid, name):
    """A size from the process's /proc status (VmSize, VmPeak, ...), in bytes."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(name + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no {name}")


def eventually(condition, timeout=20):
    """Waits until `condition()` holds; fails after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("the condition did not come true")
        time.sleep(0.05)


def stacks_below_pointers(pid):
    """{tid: (name, bytes)} for each thread of process `pid` but its main one: the stack
    below the thread's stack pointer, down to the guard page under its stack, read while
    the thread waits in a system call."""
    with open(f"/proc/{pid}/maps") as maps:
        regions = [tuple(int(x, 16) for x in line.split()[0].split("-")) for line in maps]
    found = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        if int(tid) == pid:
            continue
        with open(f"/proc/{pid}/task/{tid}/comm") as comm:
            name = comm.read().strip()
        fields = []

        def waiting():
            # "number args... sp pc" in a system call, "running" otherwise
            with open(f"/proc/{pid}/task/{tid}/syscall") as syscall:
                fields[:] = syscall.read().split()
            return len(fields) >= 3

        eventually(waiting, timeout=5)
        sp = int(fields[-2], 16)
        found[tid] = (name, next(sp - low for low, high in regions if low <= sp < high))
    return found


def opening_a_fifo(pid):
    """The threads of process `pid` that wait in open(2) for a FIFO's other end."""
    found = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/wchan") as wchan:
                if wchan.read().strip() == "wait_for_partner":
                    found.append(int(tid))
        except FileNotFoundError:  # the thread ended meanwhile
            pass
    return found


class Bridge:
    """One quorlan-bridge process with a small config; its log lines are gathered as they
    come. Waits are bounded by generous deadlines, never by sleeping. `launcher`: a
    command that runs the bridge, given its command line (e.g. a filter's launcher)."""

    def __init__(self, test, url, node="", mining="", stratum="", log="info", env=None, launcher=()):
        self.dir = tempfile.TemporaryDirectory()
        test.addCleanup(self.dir.cleanup)
        config = os.path.join(self.dir.name, "bridge.toml")
        with open(config, "w") as f:
            f.write(f'[node]\nrpc_url = "{url}"\n')
            if "timeout_secs" not in node:
                f.write("timeout_secs = 5\n")
            if "cookie_path" not in node and "rpc_user" not in node:
                f.write(f'cookie_path = "{self.dir.name}/no-cookie"\n')
            f.write(node)
            f.write("\n[mining]\n")
            for key in ("poll_interval_secs", "retry_interval_secs"):
                if key not in mining:
                    f.write(f"{key} = 1\n")
            f.write(mining)
            if "listen_addr" not in stratum:
                stratum = 'listen_addr = "127.0.0.1:0"\n' + stratum
            f.write("\n[stratum]\n" + stratum)
        env_changes = env or {}
        env = {k: v for k, v in os.environ.items() if k != "QUORLAN_BRIDGE_LOG"}
        env["NO_COLOR"] = "1"
        env["QUORLAN_BRIDGE_LOG"] = log
        env.update(env_changes)
        self.lines = []
        self.done = False  # the output stream has ended
        self.changed = threading.Condition()
        self.process = subprocess.Popen([*launcher, BRIDGE, "--config", config], stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True, env=env,
                                        cwd=self.dir.name)
        test.addCleanup(self.kill)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            with self.changed:
                self.lines.append(line.rstrip("\n"))
                self.changed.notify_all()
        with self.changed:
            self.done = True
            self.changed.notify_all()

    def matching(self, pattern, level=None):
        """Lines whose message part matches `pattern` (a regular expression)."""
        head = r"^\S+Z +" + (level if level else r"\w+") + r" \S+: "
        regex = re.compile(head + r".*?" + pattern)
        with self.changed:
            return [line for line in self.lines if regex.search(line)]

    def wait_for(self, pattern, level=None, count=1, timeout=30):
        """Waits until `count` lines match; gives them."""
        deadline = time.monotonic() + timeout
        with self.changed:  # re-entrant: matching takes it too
            while True:
                found = self.matching(pattern, level)
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0 or self.done:
                    raise AssertionError(f"no {count} lines matching {pattern!r}:\n"
                                         + "\n".join(self.lines))
                self.changed.wait(min(left, 0.5))

    def index(self, pattern, level=None):
        first = self.wait_for(pattern, level)[0]
        with self.changed:
            return self.lines.index(first)

    def port(self):
        line = self.wait_for(r"Listening for miners on ")[0]
        return int(line.rsplit(":", 1)[1])

    def interrupt(self):
        self.process.send_signal(signal.SIGINT)
        return self.wait_exit()

    def wait_exit(self, timeout=30):
        status = self.process.wait(timeout=timeout)
        with self.changed:
            self.changed.wait_for(lambda: self.done, timeout=10)
        return status

    def text(self):
        with self.changed:
            return "\n".join(self.lines)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        with self.changed:
            self.changed.wait_for(lambda: self.done, timeout=10)
        self.process.stdout.close()


class ServeTestCase(unittest.TestCase):
    def start_node(self, **options):
        node = FakeNode(**options).start()
        self.addCleanup(node.stop)
        return node

    def bridge(self, url, **options):
        return Bridge(self, url, **options)


class StartUpTest(ServeTestCase):
    def test_start_up_order_then_an_interrupt_ends_with_status_0(self):
        node = self.start_node()
        node.set(long_poll_hold=120)  # the interrupt comes during a held long poll
        bridge = self.bridge(node.url, stratum="keep_jobs = 10\nmax_connections = 32\n")
        bridge.wait_for(r"new work height=101 transactions=2 tip_changed=false", "INFO")
        order = [
            bridge.index(r"keep_jobs = 10 must be larger than max_connections = 32, with room for 2 "
                         r"jobs per connection: keeping 64\. Set keep_jobs = 64 or more in the "
                         r"config file$", "WARN"),
            bridge.index(r"Listening for miners on 127\.0\.0\.1:\d+$", "INFO"),
            bridge.index(re.escape(f"Connected to quorland at {node.url}: Regtest, height 100") + "$",
                         "INFO"),
            bridge.index(r"new work ", "INFO"),
        ]
        self.assertEqual(order, sorted(order), bridge.text())
        self.assertEqual(len(bridge.matching(r"keep_jobs = ")), 1)

        # the listener serves: a connection is taken and logged
        with socket.create_connection(("127.0.0.1", bridge.port()), timeout=10):
            bridge.wait_for(r"miner connected", "INFO")

        eventually(lambda: "longpollid" in str(node.requests[-1].params))
        # the held call does not hold up the shutdown
        bridge.process.send_signal(signal.SIGINT)
        self.assertEqual(bridge.wait_exit(timeout=20), 0, bridge.text())
        self.assertEqual(len(bridge.matching(re.escape(INTERRUPTED) + "$", "INFO")), 1, bridge.text())
        self.assertEqual(bridge.matching(r"", "ERROR"), [])

    def test_an_interrupt_during_the_self_test_ends_with_status_0(self):
        node = self.start_node()
        bridge = self.bridge(node.url)
        # the first line, written once the file is read and Ctrl-C is held for the run;
        # the engine's self-test runs next, for a second or so
        bridge.wait_for(r"Using the config file ", "INFO")
        self.assertEqual(bridge.interrupt(), 0, bridge.text())
        self.assertEqual(len(bridge.matching(re.escape(INTERRUPTED) + "$", "INFO")), 1, bridge.text())
        self.assertEqual(bridge.matching(r"", "ERROR"), [])

    def test_only_the_main_thread_takes_the_interrupt_when_rpc_url_names_a_host(self):
        # The node is looked up by name, on a thread of the resolver's own: one that took
        # Ctrl-C would run the interrupt's handler away from the thread that watches it.
        node = self.start_node()
        url = f"http://localhost:{node.port}"
        bridge = self.bridge(url)
        bridge.wait_for(re.escape(f"Connected to quorland at {url}: "), "INFO")
        bridge.wait_for(r"new work ", "INFO")
        pid = bridge.process.pid
        taking = []
        for tid in os.listdir(f"/proc/{pid}/task"):
            if int(tid) == pid:
                continue
            try:
                with open(f"/proc/{pid}/task/{tid}/status") as status:
                    fields = dict(line.split(":", 1) for line in status if ":" in line)
            except FileNotFoundError:  # the thread ended meanwhile
                continue
            if not int(fields["SigBlk"], 16) & (1 << (signal.SIGINT - 1)):
                taking.append(f"{fields['Name'].strip()} ({tid})")
        self.assertEqual(taking, [])
        self.assertEqual(bridge.interrupt(), 0, bridge.text())
        self.assertEqual(bridge.matching(r"", "ERROR"), [])

    def test_every_thread_gets_the_stack_size_the_environment_names(self):
        # Those the bridge starts and those a library starts without a size of its own
        # (Asio's resolver thread, named as the main thread is) alike.
        size = 16 * 1024 * 1024  # far from the system's default
        node = self.start_node()
        bridge = self.bridge(node.url, env={"QUORLAN_BRIDGE_MIN_STACK": str(size)})
        bridge.wait_for(r"new work ", "INFO")
        try:
            stacks = stacks_below_pointers(bridge.process.pid)
        except PermissionError:
            self.skipTest("the threads' system calls cannot be read here")
        with open(f"/proc/{bridge.process.pid}/comm") as comm:
            main_name = comm.read().strip()
        names = {name for name, _ in stacks.values()}
        self.assertLessEqual({"qb-worker", "randomx", main_name}, names)
        for tid, (name, below) in stacks.items():
            # near the top: under the thread's own frames, its control block and its static
            # TLS (most of a megabyte under ThreadSanitizer)
            self.assertTrue(size * 3 // 4 < below <= size, f"{name} ({tid}): {below} bytes")
        self.assertEqual(bridge.interrupt(), 0, bridge.text())

    def test_an_interrupt_while_the_config_file_is_read_ends_the_process_at_once(self):
        # A config file whose reading blocks (a FIFO, a stalled network mount): Ctrl-C ends
        # the bridge there and then, by the signal's default action.
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        fifo = os.path.join(folder.name, "bridge.toml")
        os.mkfifo(fifo)
        process = subprocess.Popen([BRIDGE, "-c", fifo], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, cwd=folder.name,
                                   preexec_fn=default_interrupt)
        self.addCleanup(lambda: process.poll() is None and (process.kill(), process.wait()))

        writer = []

        def bridge_reads():
            # The write end opens once the bridge has the FIFO open for reading; nothing
            # is ever written, so its read waits.
            try:
                writer.append(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
            except OSError:  # no reader yet
                return False
            return True

        eventually(bridge_reads)
        self.addCleanup(os.close, writer[0])
        process.send_signal(signal.SIGINT)
        self.assertEqual(process.wait(timeout=2), -signal.SIGINT)

    def test_an_interrupt_while_the_cookie_is_read_ends_with_status_0(self):
        # A cookie whose reading blocks (a FIFO nobody writes): it is read once the
        # interrupt is watched, so Ctrl-C ends the bridge in good order.
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        cookie = os.path.join(folder.name, ".cookie")
        os.mkfifo(cookie)
        bridge = self.bridge(f"http://127.0.0.1:{free_port()}", node=f'cookie_path = "{cookie}"\n')
        eventually(lambda: opening_a_fifo(bridge.process.pid))
        self.assertEqual(bridge.interrupt(), 0, bridge.text())
        self.assertEqual(len(bridge.matching(re.escape(INTERRUPTED) + "$", "INFO")), 1, bridge.text())
        self.assertEqual(bridge.matching(r"", "ERROR"), [])
        self.assertEqual(bridge.matching(r"Listening for miners"), [])

    def test_default_sizing_logs_no_warning(self):
        node = self.start_node()
        bridge = self.bridge(node.url)
        bridge.wait_for(r"new work ")
        self.assertEqual(bridge.matching(r"keep_jobs"), [])
        self.assertEqual(bridge.interrupt(), 0)

    def test_listen_addr_in_use_fails_before_the_node_is_asked(self):
        node = self.start_node()
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            port = taken.getsockname()[1]
            bridge = self.bridge(node.url, stratum=f'listen_addr = "127.0.0.1:{port}"\n')
            self.assertEqual(bridge.wait_exit(), 1, bridge.text())
        bridge.wait_for(
            re.escape(f"could not listen for miners on 127.0.0.1:{port}: Address already in use "
                      "(os error 98). Stop whatever is using it (another quorlan-bridge?), or set "
                      "listen_addr under [stratum] in the bridge config") + "$", "ERROR")
        self.assertEqual(node.methods(), [])

    def test_credentials_by_halves_fail_before_binding(self):
        node = self.start_node()
        bridge = self.bridge(node.url, node='rpc_user = "miner"\n')
        self.assertEqual(bridge.wait_exit(), 1, bridge.text())
        bridge.wait_for(re.escape("node.rpc_user and node.rpc_password go together: set both, or "
                                  "neither") + "$", "ERROR")
        self.assertEqual(bridge.matching(r"Listening for miners"), [])
        self.assertEqual(node.methods(), [])


class InterruptTest(ServeTestCase):
    """However the interrupts come, and whatever runs when they come, the bridge ends with
    status 0, every line written and the shutdown line last."""

    def assert_ended_well(self, bridge, status):
        self.assertEqual(status, 0, bridge.text())
        self.assertEqual(len(bridge.matching(re.escape(INTERRUPTED) + "$", "INFO")), 1, bridge.text())
        self.assertRegex(bridge.lines[-1], r"^\S+Z  INFO quorlan_bridge: " + re.escape(INTERRUPTED) + "$",
                         bridge.text())

    def test_interrupts_close_together_are_all_taken_by_the_bridge(self):
        # Two at once (a signal to the process and to its group), two a millisecond apart
        # (timeout -s INT, a service manager's stop), a second one once the shutdown line is
        # out (Ctrl-C pressed twice); while the node is awaited and while serving.
        node = self.start_node()
        down = f"http://127.0.0.1:{free_port()}"
        for phase, url, ready in (("waiting for the node", down, r"Waiting for quorland at "),
                                  ("serving", node.url, r"new work ")):
            for gap in (0, 0.001, "after the line"):
                for run in range(3):
                    with self.subTest(phase=phase, gap=gap, run=run):
                        bridge = self.bridge(url)
                        bridge.wait_for(ready)
                        bridge.process.send_signal(signal.SIGINT)
                        if gap == "after the line":
                            bridge.wait_for(re.escape(INTERRUPTED) + "$", "INFO")
                        else:
                            time.sleep(gap)
                        if bridge.process.poll() is None:
                            bridge.process.send_signal(signal.SIGINT)
                        self.assert_ended_well(bridge, bridge.wait_exit())

    def test_work_under_way_logs_before_the_shutdown_line_or_not_at_all(self):
        # Miners keep sending shares for jobs the bridge never issued, each refused with an
        # INFO line, while the interrupt comes.
        node = self.start_node()
        for run in range(3):
            with self.subTest(run=run):
                bridge = self.bridge(node.url)
                bridge.wait_for(r"new work ")
                port = bridge.port()
                stop = threading.Event()

                def flood(n):
                    try:
                        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                            login = {"id": 1, "jsonrpc": "2.0", "method": "login",
                                     "params": {"login": f"rig{n}", "pass": "x", "agent": "flood/1.0"}}
                            s.sendall((json.dumps(login) + "\n").encode())
                            reader = s.makefile("r")
                            session = json.loads(reader.readline())["result"]["id"]
                            share = {"id": 2, "jsonrpc": "2.0", "method": "submit",
                                     "params": {"id": session, "job_id": "nope", "nonce": "00000000",
                                                "result": "00" * 32}}
                            line = (json.dumps(share) + "\n").encode() * 50
                            while not stop.is_set():
                                s.sendall(line)
                                s.recv(1 << 16)
                    except (OSError, ValueError, KeyError):
                        pass  # the bridge went

                floods = [threading.Thread(target=flood, args=(n,), daemon=True) for n in range(4)]
                for thread in floods:
                    thread.start()
                bridge.wait_for(r"rejected a share ", "INFO", count=200)
                status = bridge.interrupt()
                stop.set()
                for thread in floods:
                    thread.join(timeout=10)
                self.assert_ended_well(bridge, status)


class ThreadStartTest(unittest.TestCase):
    def test_a_thread_that_cannot_start_is_named_with_the_tables_status(self):
        # Each run may start one thread fewer than the last, as `ulimit -u` (RLIMIT_NPROC)
        # allows, counted for a user that runs nothing else; root is never held to it.
        if os.geteuid() != 0:
            self.skipTest("needs root, to run the bridge as the user nobody")
        if os.environ.get("QB_SANITIZE"):
            # LeakSanitizer stops the world with a thread of its own at the exit, which the
            # limit refuses too, and nobody may not write the reports' folder.
            self.skipTest("a sanitizer's runtime needs threads of its own")
        folder, bridge, _ = runnable_by_anyone(self)
        config = os.path.join(folder, "bridge.toml")
        with open(config, "w") as f:
            f.write(f'[node]\nrpc_url = "http://127.0.0.1:{free_port()}"\n'
                    f'cookie_path = "{folder}/no-cookie"\n'
                    '[stratum]\nlisten_addr = "127.0.0.1:0"\n')
        os.chmod(config, 0o644)
        env = {k: v for k, v in os.environ.items() if k != "QUORLAN_BRIDGE_LOG"}
        env.update(NO_COLOR="1", QUORLAN_BRIDGE_WORKER_THREADS="2", HOME=folder)

        failures = {}
        for threads in range(1, 20):
            def as_nobody(threads=threads):
                os.setgroups([])
                os.setgid(65534)
                os.setuid(65534)
                resource.setrlimit(resource.RLIMIT_NPROC, (threads, threads))

            process = subprocess.Popen([bridge, "-c", config], stdout=subprocess.PIPE,
                                       stderr=subprocess.STDOUT, text=True, env=env,
                                       cwd=folder, preexec_fn=as_nobody)
            lines = []
            for line in process.stdout:
                lines.append(line.rstrip("\n"))
                if "Listening for miners" in line:
                    process.send_signal(signal.SIGINT)
            status = process.wait(timeout=30)
            process.stdout.close()
            if any("Listening for miners" in line for line in lines):
                self.assertEqual(status, 0, lines)
                break
            failures[threads] = (status, lines[-1] if lines else "")
        else:
            self.fail(f"the bridge never got as far as listening: {failures}")

        # Every thread's failure names it; the runtime's own threads and the log's writer end
        # it with 101, as the README's table says, every later one ends the serving run with
        # status 1.
        seen = set()
        for threads, (status, line) in failures.items():
            with self.subTest(threads=threads):
                if line.startswith("Failed building the Runtime: could not start a worker thread "):
                    self.assertEqual(status, 101)
                    seen.add("worker")
                    continue
                if line.startswith('Unable to install global subscriber: could not start the thread "qb-log" '):
                    self.assertEqual(status, 101)
                    seen.add("log")
                    continue
                match = LOG_LINE.match(line)
                self.assertIsNotNone(match, line)
                self.assertEqual(status, 1, line)
                self.assertEqual(match.group(1), "ERROR", line)
                self.assertRegex(match.group(2), r"could not start (the thread \"randomx\"|the thread "
                                 r"that looks up host names) with a stack of \d+ bytes: Resource "
                                 r"temporarily unavailable$")
                seen.add(match.group(2).split(" with ")[0])
        self.assertLessEqual({"worker", "log", "could not start the thread that looks up host names",
                              "RandomX failed: could not start the thread \"randomx\""}, seen, failures)


class NodeWaitTest(ServeTestCase):
    def test_node_down_warns_per_attempt_and_an_interrupt_ends_the_wait(self):
        port = free_port()
        url = f"http://127.0.0.1:{port}"
        bridge = self.bridge(url)
        warnings = bridge.wait_for(re.escape(f"Waiting for quorland at {url}: ") + r"\S", "WARN", count=2)
        # the URL and the cause only, not the advice of the whole error
        self.assertNotIn("Start it", warnings[0])
        self.assertEqual(bridge.interrupt(), 0, bridge.text())
        bridge.wait_for(re.escape(INTERRUPTED) + "$", "INFO")
        self.assertEqual(bridge.matching(r"", "ERROR"), [])

    def test_a_node_that_comes_up_later_is_served(self):
        port = free_port()
        url = f"http://127.0.0.1:{port}"
        bridge = self.bridge(url)
        bridge.wait_for(re.escape(f"Waiting for quorland at {url}: "), "WARN")
        self.start_node(port=port, chain="main")
        bridge.wait_for(re.escape(f"Connected to quorland at {url}: Mainnet, height 100"), "INFO")
        bridge.wait_for(r"new work height=101 ", "INFO")
        self.assertEqual(bridge.interrupt(), 0)

    def test_node_errors_while_waiting_are_retried(self):
        node = self.start_node()
        node.inject(method="getblockchaininfo", status=500,
                    body={"result": None, "error": {"code": -28, "message": "Loading block index"},
                          "id": 0}, times=2)
        bridge = self.bridge(node.url)
        bridge.wait_for(r"Loading block index", "WARN", count=2)
        bridge.wait_for(r"Connected to quorland at ", "INFO")
        bridge.wait_for(r"new work ", "INFO")
        self.assertEqual(bridge.interrupt(), 0)

    def test_wrong_network_is_fatal_after_binding(self):
        node = self.start_node(chain="regtest")
        bridge = self.bridge(node.url, node='network = "Mainnet"\n')
        self.assertEqual(bridge.wait_exit(), 1, bridge.text())
        listening = bridge.index(r"Listening for miners on ", "INFO")
        failed = bridge.index(
            re.escape("node.network in the bridge config says Mainnet, but quorland is on Regtest: "
                      "remove node.network from the bridge config, or point node.rpc_url at a "
                      "Mainnet node") + "$", "ERROR")
        self.assertLess(listening, failed)
        self.assertEqual(bridge.matching(r"Connected to quorland"), [])
        self.assertEqual(node.methods(), ["getblockchaininfo"])

    def test_unknown_chain_is_fatal_without_retry(self):
        node = self.start_node(chain="signet")
        bridge = self.bridge(node.url)
        self.assertEqual(bridge.wait_exit(), 1, bridge.text())
        bridge.wait_for(re.escape('dizovero reports chain "signet", which this bridge does not know'),
                        "ERROR")
        self.assertEqual(bridge.matching(r"", "WARN"), [])
        self.assertEqual(node.methods(), ["getblockchaininfo"])


if __name__ == "__main__":
    unittest.main()
