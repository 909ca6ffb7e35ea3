#!/usr/bin/env python3
"""The log's path: a burst of share replies with the log read, and a log nobody reads,
for one or more bridges in one run.

    python3 bench/log_path.py --bridge /tmp/before-log/quorlan-bridge --bridge build/bin/quorlan-bridge

Each bridge serves the fake node of tests/e2e with its standard output a pipe, and gets:
- a burst, --rounds times (a fresh bridge each time, the bridges taken in turn): the log
  at --burst-log (debug by default) read as it comes, --connections miners send
  --shares shares each that the bridge refuses before any proof of work ("Invalid job
  id", one INFO line each), --window of them in flight per connection. Measured: the time
  from the first share sent to the last reply read, the bridge's CPU time and context
  switches (all its threads), its peak RSS (VmHWM) and the log lines read, with the
  bridge's WARN lines of dropped lines, if any;
- a stall: the pipe read until a miner has logged in, then left unread while one
  connection sends --stall-shares such shares, far more log than the pipe holds. Measured:
  how many of those shares are answered within --wait seconds, the RSS that the stall
  costs, the time a new miner's login and a share of the earlier miner take to be
  answered (none within --wait: "-"); then the pipe read again, the WARN line that tells
  of the lines dropped; then left unread again and filled again, and the time from SIGINT
  to the end of the process and its status (when it has not ended within --wait, the
  pipe is read again and the time counts on until the end);
- the memory of the log: fresh bridges get --stall-shares such shares, one with the pipe
  unread (its RSS then, and a second after the WARN line once the pipe is read again),
  one with the pipe read throughout; the README's sentence on them comes last.
Everything stays on the loopback address; every wait is bounded.
"""

import argparse
import json
import os
import re
import selectors
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)
os.environ.setdefault("RXHASH_BIN", os.path.join(HERE, "..", "build", "bin", "rxhash"))

from fake_miner import FakeMiner, nonce_hex, pow_result  # noqa: E402
from fake_node import FakeNode  # noqa: E402
from fanout import cpu_ns  # noqa: E402
from outsized_answer import memory_kib  # noqa: E402

WARNING = re.compile(r" WARN quorlan_bridge: the log's reader fell behind: dropped (\d+) lines?$")


def context_switches(pid):
    """Voluntary and involuntary context switches of every thread of the process."""
    switches = re.compile(r"^(?:non)?voluntary_ctxt_switches:\s+(\d+)", re.M)
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                total += sum(int(n) for n in switches.findall(f.read()))
        except FileNotFoundError:
            pass  # a thread that just ended
    return total


def status_kib(pid, field):
    return memory_kib(pid, (field,))[field]


class PipedBridge:
    """A bridge whose log pipe is read, on a thread, only while `reading` is set."""

    def __init__(self, binary, node_url, folder, log):
        config = os.path.join(folder, "bridge.toml")
        with open(config, "w") as f:
            f.write(f'[node]\nrpc_url = "{node_url}"\ncookie_path = "{folder}/none"\n'
                    "[mining]\npoll_interval_secs = 1\nretry_interval_secs = 1\n"
                    '[stratum]\nlisten_addr = "127.0.0.1:0"\nshare_difficulty = 1\n'
                    "max_connections = 256\nmax_connections_per_address = 256\n")
        env = dict(os.environ, NO_COLOR="1", QUORLAN_BRIDGE_LOG=log)
        self.process = subprocess.Popen([os.path.abspath(binary), "--config", config], stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, env=env, cwd=folder)
        self.reading = threading.Event()
        self.reading.set()
        self.changed = threading.Condition()
        self.lines = 0
        self.kept = []  # the lines that are not share refusals
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        fd = self.process.stdout.fileno()
        rest = b""
        while True:
            self.reading.wait()
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                break
            lines = (rest + chunk).split(b"\n")
            rest = lines.pop()
            kept = [line.decode("utf-8", "replace") for line in lines if b" rejected a share " not in line]
            with self.changed:
                self.lines += len(lines)
                self.kept.extend(kept)
                self.changed.notify_all()

    def wait_for(self, pattern, timeout):
        """The first kept line matching `pattern`, or None after `timeout` seconds."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                found = next((line for line in self.kept if regex.search(line)), None)
                left = deadline - time.monotonic()
                if found or left <= 0:
                    return found
                self.changed.wait(left)

    def port(self):
        line = self.wait_for(r"Listening for miners on ", 60)
        return int(line.rsplit(":", 1)[1])

    def stop(self):
        self.reading.set()
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


def share_request(request_id, session, job_id):
    params = {"id": session, "job_id": job_id, "nonce": "00000000", "result": "00" * 32}
    return json.dumps({"id": request_id, "jsonrpc": "2.0", "method": "submit", "params": params}).encode() + b"\n"


class Sharer:
    """A logged-in connection that sends refused shares, `window` in flight."""

    def __init__(self, port, name):
        self.miner = FakeMiner(port, timeout=60)
        self.miner.login(name)
        self.socket = self.miner.socket
        self.socket.setblocking(False)
        self.sent = self.answered = 0
        self.total = 0

    def send(self, count):
        batch = b"".join(share_request(1000 + self.sent + i, self.miner.session, f"nope{self.sent + i}")
                         for i in range(count))
        self.socket.setblocking(True)
        self.socket.sendall(batch)
        self.socket.setblocking(False)
        self.sent += count

    def close(self):
        self.miner.close()


def run_shares(sharers, shares, window, timeout):
    """Sends `shares` refused shares on each sharer, `window` in flight; gives the replies
    read when all are answered or `timeout` seconds have passed."""
    selector = selectors.DefaultSelector()
    for sharer in sharers:
        sharer.total = sharer.sent + shares
        sharer.answered = sharer.sent
        sharer.send(min(window, shares))
        selector.register(sharer.socket, selectors.EVENT_READ, sharer)
    deadline = time.monotonic() + timeout
    replies = 0
    waiting = len(sharers)
    while waiting and time.monotonic() < deadline:
        for key, _ in selector.select(timeout=min(1.0, max(0.0, deadline - time.monotonic()))):
            sharer = key.data
            try:
                data = sharer.socket.recv(1 << 20)
            except BlockingIOError:
                continue
            if not data:
                raise RuntimeError("the bridge closed a connection")
            got = data.count(b"\n")
            replies += got
            sharer.answered += got
            if sharer.answered >= sharer.total:
                selector.unregister(sharer.socket)
                waiting -= 1
            elif sharer.sent - sharer.answered < window // 2 and sharer.sent < sharer.total:
                sharer.send(min(window - (sharer.sent - sharer.answered), sharer.total - sharer.sent))
    selector.close()
    return replies


def burst(binary, args):
    node = FakeNode(chain="regtest").start()
    folder = tempfile.TemporaryDirectory()
    bridge = PipedBridge(binary, node.url, folder.name, args.burst_log)
    sharers = []
    try:
        port = bridge.port()
        bridge.wait_for(r"built a RandomX light-mode machine ", 60)
        sharers = [Sharer(port, f"rig{i}") for i in range(args.connections)]
        time.sleep(0.5)
        lines_before = bridge.lines
        cpu_before = cpu_ns(bridge.process.pid)
        switches_before = context_switches(bridge.process.pid)
        started = time.monotonic()
        replies = run_shares(sharers, args.shares, args.window, args.wait * 10)
        seconds = time.monotonic() - started
        cpu = (cpu_ns(bridge.process.pid) - cpu_before) / 1e9
        switches = context_switches(bridge.process.pid) - switches_before
        expected = args.connections * args.shares
        if replies < expected:
            raise RuntimeError(f"{replies} replies of {expected}")
        # The log lines of the burst, once the writer has caught up.
        deadline = time.monotonic() + args.wait
        while bridge.lines - lines_before < expected and time.monotonic() < deadline:
            time.sleep(0.05)
        dropped = sum(int(WARNING.search(line).group(1)) for line in bridge.kept if WARNING.search(line))
        return {"seconds": seconds, "cpu": cpu, "switches": switches, "hwm_kib": status_kib(bridge.process.pid, "VmHWM"),
                "lines": bridge.lines - lines_before, "dropped": dropped}
    finally:
        for sharer in sharers:
            sharer.close()
        bridge.stop()
        node.stop()
        folder.cleanup()


def timed(action, wait):
    """Seconds `action` took on a thread, or None when it had not ended within `wait`."""
    done = threading.Event()
    outcome = []

    def run():
        try:
            outcome.append(action())
        except OSError as error:  # a socket's time-out
            outcome.append(error)
        done.set()

    started = time.monotonic()
    threading.Thread(target=run, daemon=True).start()
    if not done.wait(wait):
        return None, None
    return time.monotonic() - started, outcome[0]


def stall(binary, args):
    node = FakeNode(chain="regtest").start()
    folder = tempfile.TemporaryDirectory()
    bridge = PipedBridge(binary, node.url, folder.name, "info")
    miners = []
    result = {}
    try:
        port = bridge.port()
        bridge.wait_for(r"built a RandomX light-mode machine ", 60)
        miner = FakeMiner(port, timeout=args.wait * 4)
        miners.append(miner)
        job = miner.login("rig")
        share = pow_result(job, 1)
        flooder = Sharer(port, "flooder")
        miners.append(flooder)
        bridge.wait_for(r'miner logged in miner="flooder" ', 10)
        time.sleep(0.5)
        pid = bridge.process.pid
        rss_before = status_kib(pid, "VmRSS")

        bridge.reading.clear()
        result["answered"] = run_shares([flooder], args.stall_shares, args.window, args.wait)
        time.sleep(0.5)
        result["stall_kib"] = status_kib(pid, "VmRSS") - rss_before

        def login():
            newcomer = FakeMiner(port, timeout=args.wait * 4)
            miners.append(newcomer)
            return newcomer.login("newcomer")

        result["login_s"], _ = timed(login, args.wait)
        result["share_s"], answer = timed(lambda: miner.submit(job, nonce_hex(1), share), args.wait)
        result["share_answer"] = answer

        bridge.reading.set()
        found = bridge.wait_for(WARNING.pattern, args.wait)
        result["warning"] = found[found.index(" WARN ") + 1:] if found else None

        # Stalled again, and the pipe full again, for the interrupt.
        time.sleep(1.0)
        bridge.reading.clear()
        run_shares([flooder], args.stall_shares, args.window, args.wait)
        started = time.monotonic()
        bridge.process.send_signal(signal.SIGINT)
        try:
            status = bridge.process.wait(timeout=args.wait)
            result["sigint"] = f"{time.monotonic() - started:.2f} s, status {status}"
        except subprocess.TimeoutExpired:
            bridge.reading.set()
            status = bridge.process.wait(timeout=60)
            result["sigint"] = (f"none within {args.wait:.0f} s stalled; {time.monotonic() - started:.2f} s "
                                f"once read, status {status}")
        return result
    finally:
        for miner in miners:
            miner.close()
        bridge.stop()
        node.stop()
        folder.cleanup()


def log_memory(binary, args, read):
    """The RSS that --stall-shares refused shares cost a fresh bridge, in KiB: with the
    log read throughout, or left unread and then a second after the WARN line that
    comes once it is read again (no share with a proof of work in between: its machine
    would add its own memory)."""
    node = FakeNode(chain="regtest").start()
    folder = tempfile.TemporaryDirectory()
    bridge = PipedBridge(binary, node.url, folder.name, "info")
    flooder = None
    try:
        port = bridge.port()
        bridge.wait_for(r"built a RandomX light-mode machine ", 60)
        flooder = Sharer(port, "flooder")
        bridge.wait_for(r'miner logged in miner="flooder" ', 10)
        time.sleep(0.5)
        pid = bridge.process.pid
        rss_before = status_kib(pid, "VmRSS")
        if not read:
            bridge.reading.clear()
        run_shares([flooder], args.stall_shares, args.window, args.wait * 10)
        time.sleep(0.5)
        costs = [status_kib(pid, "VmRSS") - rss_before]
        if not read:
            bridge.reading.set()
            bridge.wait_for(WARNING.pattern, args.wait)
            time.sleep(1.0)
            costs.append(status_kib(pid, "VmRSS") - rss_before)
        return costs
    finally:
        if flooder is not None:
            flooder.close()
        bridge.stop()
        node.stop()
        folder.cleanup()


def seconds_text(value):
    return "-" if value is None else f"{value:.3f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bridge", action="append", required=True, help="a quorlan-bridge binary (repeatable)")
    parser.add_argument("--rounds", type=int, default=5, help="bursts per bridge")
    parser.add_argument("--burst-log", default="debug", help="QUORLAN_BRIDGE_LOG during the burst")
    parser.add_argument("--connections", type=int, default=16)
    parser.add_argument("--shares", type=int, default=10000, help="shares per connection in the burst")
    parser.add_argument("--window", type=int, default=64, help="shares in flight per connection")
    parser.add_argument("--stall-shares", type=int, default=20000)
    parser.add_argument("--wait", type=float, default=5, help="seconds a stalled wait may take")
    args = parser.parse_args()
    binaries = [os.path.abspath(b) for b in args.bridge]

    bursts = {b: [] for b in binaries}
    for k in range(args.rounds):
        for index, binary in enumerate(binaries):
            one = burst(binary, args)
            bursts[binary].append(one)
            print(f"burst {k + 1}, bridge {index + 1}: {one['seconds']:.3f} s, CPU {one['cpu']:.3f} s, "
                  f"{one['switches']} context switches, "
                  f"peak RSS {one['hwm_kib']} KiB, {one['lines']} lines, {one['dropped']} dropped", flush=True)
    stalls = {}
    for index, binary in enumerate(binaries):
        stalls[binary] = stall(binary, args)
        stalls[binary]["unread_kib"], stalls[binary]["read_again_kib"] = log_memory(binary, args, read=False)
        stalls[binary]["read_kib"], = log_memory(binary, args, read=True)
        print(f"stall, bridge {index + 1}: {stalls[binary]}", flush=True)

    print()
    print(f"Burst: {args.connections} connections x {args.shares} refused shares, {args.window} in flight each, "
          f"log {args.burst_log!r} read as it comes; median [min-max] of {args.rounds}")
    for index, binary in enumerate(binaries):
        runs = bursts[binary]

        def span(key, digits):
            values = [r[key] for r in runs]
            return f"{statistics.median(values):.{digits}f} [{min(values):.{digits}f}-{max(values):.{digits}f}]"

        ratio = ""
        if index > 0:
            first = statistics.median(r["seconds"] for r in bursts[binaries[0]])
            ratio = f", time / bridge 1 = {statistics.median(r['seconds'] for r in runs) / first:.2f}"
        print(f"  bridge {index + 1} ({binary}): {span('seconds', 3)} s, CPU {span('cpu', 3)} s, "
              f"context switches {span('switches', 0)}, "
              f"peak RSS {span('hwm_kib', 0)} KiB, lines {span('lines', 0)}, dropped {span('dropped', 0)}{ratio}")
    print(f"Stall: {args.stall_shares} refused shares with the log unread, waits bounded at {args.wait:.0f} s")
    for index, binary in enumerate(binaries):
        s = stalls[binary]
        print(f"  bridge {index + 1}: {s['answered']} of {args.stall_shares} answered, stall RSS +{s['stall_kib']} KiB, "
              f"login {seconds_text(s['login_s'])} s, share {seconds_text(s['share_s'])} s ({s['share_answer']}), "
              f"WARN once read: {s['warning'] or '-'}, SIGINT: {s['sigint']}")
    for index, binary in enumerate(binaries):
        s = stalls[binary]
        print(f"README: bridge {index + 1}: {args.stall_shares:,} such shares raised the RSS by "
              f"{s['unread_kib']:,} KiB with the log unread ({s['read_again_kib']:,} KiB once it was read again), "
              f"and by {s['read_kib']:,} KiB with the log read throughout")


if __name__ == "__main__":
    main()
