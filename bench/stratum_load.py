#!/usr/bin/env python3
"""The serving bridge under many logged-in miners: its CPU per new template and its memory
per connected miner.

Starts the real quorlan-bridge against the fake node of the end-to-end tests, logs in N
miners from 127.0.0.1 (one asyncio connection each), then has the node find new blocks one
after another and waits each time until every miner has received its new job. The bridge's
CPU time (user + system, from /proc/<pid>/stat, and the nanosecond run time of all its
threads from /proc/<pid>/task/*/schedstat) is read around each template; its RSS is read
before the miners connect and once they are all logged in.

    python3 bench/stratum_load.py --bridge build/bin/quorlan-bridge --miners 1000 8000

--perf FILE records a profile of the bridge during the templates (perf from linux-perf).
Several --bridge binaries (say the one before a change and the one after) are measured in
one run, each at every miner count, so the figures compare as ratios. Everything stays on
the loopback address; every wait is bounded and the script stops by itself.
"""

import argparse
import asyncio
import json
import os
import re
import resource
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from fake_node import FakeNode  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
CONNECT_BATCH = 500  # connections opened at once, below the listen backlog


def cpu_ticks(pid):
    """utime + stime of the whole process, in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def cpu_ns(pid):
    """Run time of every thread of the process, in nanoseconds."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass  # a thread that just ended
    return total


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M).group(1))


class Bridge:
    def __init__(self, binary, node_url, miners, cores, workdir):
        config = os.path.join(workdir, "bridge.toml")
        with open(config, "w") as f:
            f.write(f'[node]\nrpc_url = "{node_url}"\ntimeout_secs = 10\n'
                    f'cookie_path = "{workdir}/no-cookie"\n'
                    "[mining]\npoll_interval_secs = 1\nretry_interval_secs = 1\n"
                    '[stratum]\nlisten_addr = "127.0.0.1:0"\n'
                    f"max_connections = {miners}\nmax_connections_per_address = {miners}\n"
                    f"keep_jobs = {2 * miners}\n"
                    "login_timeout_secs = 600\nidle_timeout_secs = 600\nwrite_timeout_secs = 60\n")
        self.log_path = os.path.join(workdir, "bridge.log")
        self.log = open(self.log_path, "w")
        env = dict(os.environ, QUORLAN_BRIDGE_LOG="info", NO_COLOR="1")
        command = [os.path.abspath(binary), "--config", config]
        if cores:
            command = ["taskset", "-c", cores] + command  # taskset execs: the pid stays
        self.process = subprocess.Popen(command, stdout=self.log, stderr=subprocess.STDOUT, env=env,
                                        cwd=workdir)
        self.pid = self.process.pid

    def wait_for(self, pattern, timeout=60):
        deadline = time.monotonic() + timeout
        regex = re.compile(pattern)
        while time.monotonic() < deadline:
            with open(self.log_path) as f:
                for line in f:
                    found = regex.search(line)
                    if found:
                        return found
            if self.process.poll() is not None:
                break
            time.sleep(0.1)
        raise RuntimeError(f"the bridge never logged {pattern!r}; see {self.log_path}")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


class Miners:
    """N stratum connections; each counts the jobs pushed to it."""

    def __init__(self, count):
        self.count = count
        self.jobs = 0  # pushes received by all miners together
        self.changed = asyncio.Event()
        self.writers = []
        self.tasks = []

    async def connect(self, port, timeout):
        async def one(index):
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            login = {"id": 1, "jsonrpc": "2.0", "method": "login",
                     "params": {"login": f"load-{index}", "pass": "x", "agent": "stratum-load/1.0",
                                "algo": ["rx/quorlan", "rx/quorlan2"]}}
            writer.write((json.dumps(login) + "\n").encode())
            reply = json.loads(await reader.readline())
            if reply.get("error"):
                raise RuntimeError(f"login refused: {reply['error']}")
            self.writers.append(writer)
            self.tasks.append(asyncio.create_task(self._read(reader)))

        for start in range(0, self.count, CONNECT_BATCH):
            batch = range(start, min(start + CONNECT_BATCH, self.count))
            await asyncio.wait_for(asyncio.gather(*(one(i) for i in batch)), timeout)

    async def _read(self, reader):
        while True:
            line = await reader.readline()
            if not line:
                return
            if b'"method":"job"' in line.replace(b" ", b""):
                self.jobs += 1
                self.changed.set()

    async def wait_jobs(self, total, timeout):
        deadline = time.monotonic() + timeout
        while self.jobs < total:
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError(f"only {self.jobs} of {total} jobs arrived")
            self.changed.clear()
            try:
                await asyncio.wait_for(self.changed.wait(), min(left, 1.0))
            except asyncio.TimeoutError:
                pass

    def close(self):
        for task in self.tasks:
            task.cancel()
        for writer in self.writers:
            writer.close()


async def measure(binary, miners, templates, cores, timeout, profile=None):
    node = FakeNode(chain="regtest").start()
    node.set(long_poll_hold=600)
    with tempfile.TemporaryDirectory() as workdir:
        bridge = Bridge(binary, node.url, miners, cores, workdir)
        crowd = Miners(miners)
        try:
            port = int(bridge.wait_for(r"Listening for miners on \S+:(\d+)").group(1))
            bridge.wait_for(r"new work height=")
            await asyncio.sleep(1.0)
            rss_before = rss_kib(bridge.pid)
            await crowd.connect(port, timeout)
            await asyncio.sleep(1.0)  # let the last logins settle
            rss_logged_in = rss_kib(bridge.pid)

            profiler = None
            if profile:
                # DWARF call graphs: the build keeps no frame pointers.
                profiler = subprocess.Popen(["perf", "record", "-F", "400", "--call-graph", "dwarf,16384",
                                             "-p", str(bridge.pid), "-o", profile],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                await asyncio.sleep(1.0)
            per_template_ns, per_template_ticks = [], []
            for k in range(1, templates + 1):
                ns, ticks = cpu_ns(bridge.pid), cpu_ticks(bridge.pid)
                node.new_block()
                await crowd.wait_jobs(k * miners, timeout)
                await asyncio.sleep(0.3)  # the template task's next long poll, and quiet
                per_template_ns.append(cpu_ns(bridge.pid) - ns)
                per_template_ticks.append(cpu_ticks(bridge.pid) - ticks)
            rss_after = rss_kib(bridge.pid)
            if profiler:
                profiler.send_signal(signal.SIGINT)
                profiler.wait(timeout=60)
        finally:
            crowd.close()
            bridge.stop()
            node.stop()
    per_template_ns.sort()
    return {
        "miners": miners,
        "us_per_miner": per_template_ns[len(per_template_ns) // 2] / 1000 / miners,  # median template
        "us_per_miner_ticks": sum(per_template_ticks) / TICKS * 1e6 / templates / miners,
        "kib_per_miner": (rss_logged_in - rss_before) / miners,
        "kib_per_miner_after": (rss_after - rss_before) / miners,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bridge", action="append", required=True, help="a quorlan-bridge binary (repeatable)")
    parser.add_argument("--miners", type=int, nargs="+", default=[1000, 8000])
    parser.add_argument("--templates", type=int, default=10, help="new blocks per measurement")
    parser.add_argument("--cores", default="0-3", help="taskset list for the bridge ('' for none)")
    parser.add_argument("--timeout", type=float, default=120, help="seconds any one wait may take")
    parser.add_argument("--perf", metavar="FILE", help="perf record the bridge during the templates (one run only)")
    args = parser.parse_args()

    wanted = max(args.miners) + 1000
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))  # the bridge inherits it
    if args.cores:
        # The miners and the node on the other cores, so they do not take the bridge's.
        others = set(range(os.cpu_count())) - set(parse_cores(args.cores))
        if others:
            os.sched_setaffinity(0, others)

    results = {}
    for binary in args.bridge:
        for miners in args.miners:
            result = asyncio.run(measure(binary, miners, args.templates, args.cores, args.timeout, args.perf))
            results[(binary, miners)] = result
            print(f"{binary} miners={miners}: {result['us_per_miner']:.2f} us CPU per template per miner "
                  f"(ticks: {result['us_per_miner_ticks']:.2f}), {result['kib_per_miner']:.1f} KiB RSS per "
                  f"logged-in miner ({result['kib_per_miner_after']:.1f} after the templates)", flush=True)

    low, high = min(args.miners), max(args.miners)
    for binary in args.bridge:
        growth = results[(binary, high)]["us_per_miner"] / results[(binary, low)]["us_per_miner"]
        print(f"{binary}: CPU per template per miner at {high} / at {low} = {growth:.2f}")
    if len(args.bridge) > 1:
        first = args.bridge[0]
        for binary in args.bridge[1:]:
            for miners in args.miners:
                ratio = results[(binary, miners)]["us_per_miner"] / results[(first, miners)]["us_per_miner"]
                print(f"miners={miners}: {binary} / {first} CPU per template = {ratio:.2f}")


def parse_cores(text):
    cores = []
    for part in text.split(","):
        low, _, high = part.partition("-")
        cores.extend(range(int(low), int(high or low) + 1))
    return cores


if __name__ == "__main__":
    main()
