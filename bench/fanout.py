#!/usr/bin/env python3
"""A new block's fan-out to many miners, against the floor of one thread's plain writes.

In one run, on the loopback address only:
- the floor (bench_fanout_floor): one thread writes one job-sized line to each of N
  connections, the readers drained by another process; its CPU per write and the time to
  write all N;
- each bridge binary given (say the one before a change and the one after), on the cores of
  --cores, against the fake node of the end-to-end tests, with N miners logged in by the
  epoll client (bench_fanout_client, on the other cores): its CPU per template per miner
  over --templates new blocks (all its threads, from /proc), the time from its "new work"
  log line to the moment the last of the N miners read its job, RSS per connected miner,
  log-ins per second, and, with the N miners still connected, a flood of "submit"
  requests refused before any proof of work (replies per second) with the round trip of
  "keepalived" requests, quiet and under the flood.

    python3 bench/fanout.py --floor build/bench/bench_fanout_floor \\
        --client build/bench/bench_fanout_client \\
        --bridge /tmp/before/quorlan-bridge --bridge build/bin/quorlan-bridge

It builds nothing. It prints what it measures as it goes, then one table to paste into a
note. The shares of the flood are refused before any proof of work and count as no bad
share ("Invalid job id" by default, or "Low difficulty share" with --refusal). The hash
path (valid shares, their proof of work recomputed) is not measured: a valid share needs
its RandomX value, which the engine tool rxhash computes one per run after building its
256 MiB cache, and on the fake node's regtest chain every valid share is also a block. --perf FILE records a profile of each bridge during the templates at the largest
count (perf from linux-perf; FILE, or FILE.1, FILE.2 ... for several bridges). Every wait
is bounded; it stops by itself and ends its children.
"""

import argparse
import calendar
import os
import queue
import re
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from fake_node import FakeNode  # noqa: E402

NEW_WORK = re.compile(r"^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{6})Z\s+INFO\s+\S+\s+new work height=(\d+)")


def parse_cores(text):
    cores = []
    for part in text.split(","):
        low, _, high = part.partition("-")
        cores.extend(range(int(low), int(high or low) + 1))
    return cores


def core_list(cores):
    return ",".join(str(c) for c in sorted(cores))


def fields(line):
    """The key=value pairs of a report line, numbers as floats."""
    out = {}
    for word in line.split()[1:]:
        key, _, value = word.partition("=")
        try:
            out[key] = float(value)
        except ValueError:
            out[key] = value
    return out


def cpu_ns(pid):
    """Run time of every thread of the process, in nanoseconds."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that just ended
    return total


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M).group(1))


def log_time_ns(match):
    year, month, day, hour, minute, second, micros = (int(match.group(i)) for i in range(1, 8))
    return (calendar.timegm((year, month, day, hour, minute, second)) * 1_000_000 + micros) * 1000


class LineReader:
    """A child's standard output, read line by line on a thread, so each wait can be bounded."""

    def __init__(self, process, name):
        self.name = name
        self.process = process
        self.lines = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def expect(self, prefix, timeout):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError(f"{self.name} printed no {prefix!r} line within {timeout:.0f} s")
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise RuntimeError(f"{self.name} ended (status {self.process.wait()}) before a {prefix!r} line")
            if line.startswith(prefix + " "):
                return line


def stop_process(process, grace=20):
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class Bridge:
    def __init__(self, binary, node_url, connections, cores, workdir):
        config = os.path.join(workdir, "bridge.toml")
        with open(config, "w") as f:
            f.write(f'[node]\nrpc_url = "{node_url}"\ntimeout_secs = 30\n'
                    f'cookie_path = "{workdir}/no-cookie"\n'
                    "[mining]\npoll_interval_secs = 0\nretry_interval_secs = 1\n"
                    '[stratum]\nlisten_addr = "127.0.0.1:0"\n'
                    f"max_connections = {connections}\nmax_connections_per_address = {connections}\n"
                    f"keep_jobs = {2 * connections}\n"
                    "login_timeout_secs = 3600\nidle_timeout_secs = 3600\nwrite_timeout_secs = 300\n")
        self.log_path = os.path.join(workdir, "bridge.log")
        self.log = open(self.log_path, "w")
        env = dict(os.environ, QUORLAN_BRIDGE_LOG="info", NO_COLOR="1")
        command = [os.path.abspath(binary), "--config", config]
        if cores:
            command = ["taskset", "-c", cores] + command  # taskset execs: the pid stays
        self.process = subprocess.Popen(command, stdout=self.log, stderr=subprocess.STDOUT, env=env, cwd=workdir)
        self.pid = self.process.pid

    def wait_for(self, pattern, timeout):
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

    def log_size(self):
        self.log.flush()
        return os.path.getsize(self.log_path)

    def new_work_after(self, offset):
        """The "new work" lines written after byte `offset`: their times (ns) and heights."""
        found = []
        with open(self.log_path, "rb") as f:
            f.seek(offset)
            for raw in f:
                match = NEW_WORK.match(raw.decode("utf-8", "replace"))
                if match:
                    found.append((log_time_ns(match), int(match.group(8))))
        return found

    def stop(self):
        stop_process(self.process)
        self.log.close()


def start_client(client, port, connections, mode_args, name):
    # 100 connections logging in at once: below the bridge's listen backlog of 128.
    process = subprocess.Popen([os.path.abspath(client), "--port", str(port), "--connections", str(connections),
                                "--window", "100"] + mode_args,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
    return process, LineReader(process, name)


def run_floor(floor, miners, rounds, cores, drain_cpus, timeout):
    command = [os.path.abspath(floor), "--connections", str(miners), "--rounds", str(rounds), "--line-bytes", "460"]
    if drain_cpus:
        command += ["--drain-cpus", drain_cpus]
    if cores:
        command = ["taskset", "-c", cores] + command
    out = subprocess.run(command, capture_output=True, text=True, timeout=timeout + 60, check=False)
    if out.returncode != 0:
        raise RuntimeError(f"the floor failed: {out.stderr.strip()}")
    return fields(next(line for line in out.stdout.splitlines() if line.startswith("FLOOR ")))


def stop_profiler(profiler):
    profiler.send_signal(signal.SIGINT)  # perf writes its file on SIGINT
    try:
        profiler.wait(timeout=120)
    except subprocess.TimeoutExpired:
        profiler.kill()
        profiler.wait()


def measure_bridge(index, binary, args, miners, cores, profile):
    extra = args.flood_connections + args.probes if args.flood_connections else 0
    node = FakeNode(chain="regtest").start()
    node.set(long_poll_hold=600)
    workdir = tempfile.mkdtemp(prefix="fanout-")
    bridge = client = flooder = profiler = None
    result = {"miners": miners}
    try:
        bridge = Bridge(binary, node.url, miners + extra + 16, cores, workdir)
        port = int(bridge.wait_for(r"Listening for miners on \S+:(\d+)", args.timeout).group(1))
        bridge.wait_for(r"new work height=", args.timeout)
        time.sleep(1.0)
        rss_before = rss_kib(bridge.pid)

        client, reader = start_client(args.client, port, miners, ["fanout"], "the fan-out client")
        ready = fields(reader.expect("READY", args.timeout))
        result["logins_per_s"] = ready["logins_per_s"]
        time.sleep(1.0)  # let the last log-ins settle
        result["kib_per_miner"] = (rss_kib(bridge.pid) - rss_before) / miners

        if profile:
            # DWARF call graphs: the build keeps no frame pointers.
            profiler = subprocess.Popen(["perf", "record", "-F", "400", "--call-graph", "dwarf,16384",
                                         "-p", str(bridge.pid), "-o", profile],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1.0)
        cpu_per_miner, latency, client_per_job, spread = [], [], [], []
        for k in range(1, args.templates + 1):
            offset = bridge.log_size()
            before = cpu_ns(bridge.pid)
            node.new_block()
            jobs = fields(reader.expect("JOBS", args.timeout))
            if int(jobs["round"]) != k:
                raise RuntimeError(f"template {k}: the client counted round {int(jobs['round'])}")
            time.sleep(0.3)  # the template task's next long poll, and quiet
            cpu_per_miner.append((cpu_ns(bridge.pid) - before) / 1000 / miners)
            work = bridge.new_work_after(offset)
            if len(work) != 1:
                raise RuntimeError(f"template {k}: {len(work)} \"new work\" lines in the bridge's log")
            latency.append((jobs["last_ns"] - work[0][0]) / 1e6)
            spread.append((jobs["last_ns"] - jobs["first_ns"]) / 1e6)
            client_per_job.append(jobs["cpu_ns"] / 1000 / miners)
            print(f"  template {k}: {cpu_per_miner[-1]:.2f} us CPU per miner, new work -> last job "
                  f"{latency[-1]:.1f} ms (first -> last {spread[-1]:.1f} ms), client {client_per_job[-1]:.2f} us "
                  "per job", flush=True)
        if profiler:
            stop_profiler(profiler)
            profiler = None
        result.update(cpu_per_miner=cpu_per_miner, latency_ms=latency, client_us_per_job=client_per_job,
                      spread_ms=spread)
        result["kib_per_miner_after"] = (rss_kib(bridge.pid) - rss_before) / miners

        if args.flood_connections:
            before = cpu_ns(bridge.pid)
            flooder, flood_reader = start_client(
                args.client, port, args.flood_connections,
                ["flood", "--pipeline", str(args.pipeline), "--probes", str(args.probes),
                 "--quiet-seconds", str(args.quiet_seconds), "--seconds", str(args.flood_seconds),
                 "--rate", str(args.flood_rate),
                 "--refusal", args.refusal], "the flood client")
            flood = fields(flood_reader.expect("FLOOD", args.timeout + args.quiet_seconds + args.flood_seconds))
            flooder.wait(timeout=30)
            if flood["unexpected"]:
                raise RuntimeError(f"the flood had {int(flood['unexpected'])} unexpected replies")
            flood["bridge_us_per_reply"] = (cpu_ns(bridge.pid) - before) / 1000 / max(1, flood["replies"])
            result["flood"] = flood
    finally:
        if profiler:
            stop_profiler(profiler)
        for process in (flooder, client):
            if process is not None and process.poll() is None:
                try:
                    process.stdin.write("QUIT\n")
                    process.stdin.flush()
                except OSError:
                    pass
                try:
                    process.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        if bridge:
            bridge.stop()
        node.stop()
        if args.keep_logs:
            os.makedirs(args.keep_logs, exist_ok=True)
            name = f"bridge{index + 1}-{miners}.log"
            shutil.copy(os.path.join(workdir, "bridge.log"), os.path.join(args.keep_logs, name))
        shutil.rmtree(workdir, ignore_errors=True)
    return result


def span(values, digits=1):
    """median [min-max]"""
    return f"{statistics.median(values):.{digits}f} [{min(values):.{digits}f}-{max(values):.{digits}f}]"


def table(args, floors, results):
    low, high = min(args.miners), max(args.miners)
    bridges = list(range(len(args.bridge)))
    heads = [f"bridge {i + 1}" for i in bridges] + [f"bridge {i + 1} / bridge 1" for i in bridges[1:]] + ["floor"]
    rows = []

    def row(label, per_bridge, floor="", digits=2, unit=""):
        """per_bridge: one number (or text) per bridge; the ratios to bridge 1 follow."""
        cells = []
        for value in per_bridge:
            cells.append(value if isinstance(value, str) else f"{value:.{digits}f}{unit}")
        numbers = [v for v in per_bridge if not isinstance(v, str)]
        for i in bridges[1:]:
            cells.append(f"{per_bridge[i] / per_bridge[0]:.2f} x" if len(numbers) == len(per_bridge)
                         and per_bridge[0] else "")
        rows.append([label] + cells + [floor])

    def med(values):
        return statistics.median(values)

    for n in args.miners:
        f = floors[n]
        cpu = [med(results[(i, n)]["cpu_per_miner"]) for i in bridges]
        row(f"CPU per template per miner, {n:,} miners (us)", cpu,
            f"{f['cpu_us_per_write']:.2f} [{f['cpu_us_min']:.2f}-{f['cpu_us_max']:.2f}] per write")
        rows[-1][1:1 + len(bridges)] = [span(results[(i, n)]["cpu_per_miner"], 2) for i in bridges]
        row(f"  ratio to the floor's CPU per write, {n:,}", [c / f["cpu_us_per_write"] for c in cpu], unit=" x")
    if low != high:
        growth = [med(results[(i, high)]["cpu_per_miner"]) / med(results[(i, low)]["cpu_per_miner"]) for i in bridges]
        row(f"CPU per template per miner, {high:,} / {low:,}", growth,
            f"{floors[high]['cpu_us_per_write'] / floors[low]['cpu_us_per_write']:.2f} x", unit=" x")
    for n in args.miners:
        f = floors[n]
        lat = [med(results[(i, n)]["latency_ms"]) for i in bridges]
        row(f"\"new work\" to the last of {n:,} jobs (ms)", lat,
            f"{f['wall_ms']:.1f} [{f['wall_ms_min']:.1f}-{f['wall_ms_max']:.1f}] to write all {n:,}")
        rows[-1][1:1 + len(bridges)] = [span(results[(i, n)]["latency_ms"], 1) for i in bridges]
        row(f"  ratio to the floor's time to write all, {n:,}", [v / f["wall_ms"] for v in lat], unit=" x")
    for n in args.miners:
        row(f"RSS per connected miner, {n:,} (KiB)", [results[(i, n)]["kib_per_miner"] for i in bridges], digits=1)
    for n in args.miners:
        row(f"log-ins per second, {n:,} (100 at once)", [results[(i, n)]["logins_per_s"] for i in bridges], digits=0)
    if args.flood_connections:
        for n in args.miners:
            flood = [results[(i, n)]["flood"] for i in bridges]
            what = (f"{args.flood_connections} x {args.pipeline} in flight, {n:,} idle" if not args.flood_rate
                    else f"{args.flood_rate:,.0f}/s over {args.flood_connections}, {n:,} idle")
            row(f"cheap share replies per second ({what})", [x["replies_per_s"] for x in flood], digits=0)
            row(f"  bridge CPU per cheap reply, {n:,} (us)", [x["bridge_us_per_reply"] for x in flood])
            if args.flood_rate:
                row(f"  paced submits that found every connection full, {n:,}", [x["behind"] for x in flood], digits=0)
            row(f"keepalive round trip, quiet, {n:,} idle (us, p50 / p99)",
                [f"{x['keepalive_quiet_us_p50']:.0f} / {x['keepalive_quiet_us_p99']:.0f}" for x in flood])
            row(f"keepalive round trip under the flood, {n:,} idle (us, p50 / p99)",
                [f"{x['keepalive_flood_us_p50']:.0f} / {x['keepalive_flood_us_p99']:.0f}" for x in flood])
    for n in args.miners:
        client = [med(results[(i, n)]["client_us_per_job"]) for i in bridges]
        share = [c / med(results[(i, n)]["cpu_per_miner"]) * 100 for i, c in enumerate(client)]
        row(f"client CPU per job read, {n:,} (us; % of the bridge's)",
            [f"{c:.2f} ({s:.1f} %)" for c, s in zip(client, share)],
            f"{floors[n]['drain_cpu_us_per_line']:.2f} per line read by its readers")

    widths = [max(len(r[c]) for r in rows + [["measured in one run"] + heads]) for c in range(len(heads) + 1)]
    lines = ["| " + " | ".join(h.ljust(w) for h, w in zip(["measured in one run"] + heads, widths)) + " |",
             "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    lines += ["| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |" for r in rows]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--floor", required=True, help="the bench_fanout_floor program")
    parser.add_argument("--client", required=True, help="the bench_fanout_client program")
    parser.add_argument("--bridge", action="append", required=True, help="a quorlan-bridge binary (repeatable)")
    parser.add_argument("--miners", type=int, nargs="+", default=[1000, 10000])
    parser.add_argument("--templates", type=int, default=5, help="new blocks per measurement (floor rounds too)")
    parser.add_argument("--cores", default="0-3", help="taskset list for the bridge and the floor's writer")
    parser.add_argument("--timeout", type=float, default=180, help="seconds any one wait may take")
    parser.add_argument("--perf", metavar="FILE", help="perf record each bridge during the templates at the largest count")
    parser.add_argument("--flood-connections", type=int, default=64, help="connections flooding cheap shares (0: none)")
    parser.add_argument("--pipeline", type=int, default=16, help="submits each flooding connection keeps in flight")
    parser.add_argument("--probes", type=int, default=4, help="connections timing keepalives")
    parser.add_argument("--quiet-seconds", type=float, default=2)
    parser.add_argument("--flood-seconds", type=float, default=5)
    parser.add_argument("--flood-rate", type=float, default=0,
                        help="submits per second, paced, so that every bridge meets the same load (0: as fast as it answers)")
    parser.add_argument("--refusal", choices=["invalid-job", "low-difficulty"], default="invalid-job")
    parser.add_argument("--keep-logs", metavar="DIR", help="copy each bridge's log there")
    args = parser.parse_args()
    for path in [args.floor, args.client] + args.bridge:
        if not os.access(path, os.X_OK):
            parser.error(f"{path} is not an executable file")

    wanted = max(args.miners) + args.flood_connections + args.probes + 1000
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, max(wanted, hard)))  # children inherit it
        except (ValueError, OSError):
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    others = ""
    if args.cores:
        # The client, the fake node and the floor's readers on the other cores.
        rest = set(range(os.cpu_count())) - set(parse_cores(args.cores))
        if rest:
            os.sched_setaffinity(0, rest)
            others = core_list(rest)
    print(f"load average at the start: {' '.join(f'{x:.2f}' for x in os.getloadavg())} "
          f"on {os.cpu_count()} cores; bridge and floor writer on {args.cores or 'any'}, the rest on {others or 'any'}",
          flush=True)

    # By count, the floor first and then each bridge: what is compared runs close together,
    # so a change in the machine's other load touches all of it alike.
    floors, results = {}, {}
    for n in args.miners:
        floors[n] = run_floor(args.floor, n, args.templates, args.cores, others, args.timeout)
        f = floors[n]
        print(f"floor {n}: {f['cpu_us_per_write']:.2f} us CPU per write, {f['wall_ms']:.1f} ms to write all, "
              f"{f['drained_ms']:.1f} ms to the last byte read, {f['drain_cpu_us_per_line']:.2f} us CPU per line "
              "read", flush=True)
        for i, binary in enumerate(args.bridge):
            profile = None
            if args.perf and n == max(args.miners):
                profile = args.perf if len(args.bridge) == 1 else f"{args.perf}.{i + 1}"
            print(f"bridge {i + 1} ({binary}), {n} miners:", flush=True)
            r = measure_bridge(i, binary, args, n, args.cores, profile)
            results[(i, n)] = r
            line = (f"  {statistics.median(r['cpu_per_miner']):.2f} us CPU per template per miner, "
                    f"{statistics.median(r['latency_ms']):.1f} ms new work -> last job, "
                    f"{r['kib_per_miner']:.1f} KiB per miner ({r['kib_per_miner_after']:.1f} after the templates), "
                    f"{r['logins_per_s']:.0f} log-ins/s")
            if "flood" in r:
                x = r["flood"]
                line += (f", {x['replies_per_s']:.0f} cheap replies/s ({x['bridge_us_per_reply']:.2f} us bridge CPU "
                         f"each; client busy {x['client_cpu_share'] * 100:.0f} %), keepalive p50/p99 "
                         f"{x['keepalive_quiet_us_p50']:.0f}/{x['keepalive_quiet_us_p99']:.0f} us quiet, "
                         f"{x['keepalive_flood_us_p50']:.0f}/{x['keepalive_flood_us_p99']:.0f} us flooded")
            print(line, flush=True)
            if profile:
                print(f"  profile: {profile}", flush=True)

    print(f"load average at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print()
    for i, binary in enumerate(args.bridge):
        print(f"bridge {i + 1}: {binary}")
    print(f"bridge on cores {args.cores or 'any'}, {args.templates} new blocks per count, a job line of 461 bytes")
    if args.perf:
        print(f"the bridges at {max(args.miners):,} were profiled: perf's own cost is in their figures")
    print()
    print(table(args, floors, results))


if __name__ == "__main__":
    main()
