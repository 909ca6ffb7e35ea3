"""The address space a serving bridge takes, by worker count, and what it does under an
address-space limit (ulimit -v).

    python3 bench/address_space.py [--bridge [NAME=]PATH ...] [--workers 1,2,4,8]
                                   [--limit-mib N] [--transactions N[,N...]]

Each bridge serves the fake node of tests/e2e with QUORLAN_BRIDGE_WORKER_THREADS set to
each count in turn, its templates of --transactions transactions of 200 to 400 bytes
(4829, about 3.5 MB of JSON, is a full block; by default the fake node's 2); a miner
submits one share (share_difficulty 1, its value computed by rxhash, build/bin/rxhash or
RXHASH_BIN), so that the proof-of-work machine is built and used. Then the bridge's VmPeak and VmSize (address space) and VmHWM and VmRSS (memory)
are printed, or, when it has ended, its exit status and its ERROR lines. --limit-mib sets
RLIMIT_AS for the bridge before it starts, as `ulimit -v` does in a shell. Last come the
README's table rows (VmPeak by worker count, one row per --transactions), the address
space each worker adds, and where it settles (VmSize) with the most workers.
"""

import argparse
import os
import random
import resource
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)
os.environ.setdefault("RXHASH_BIN", os.path.join(HERE, "..", "build", "bin", "rxhash"))

import fake_node  # noqa: E402
from fake_miner import FakeMiner, nonce_hex, pow_result  # noqa: E402
from outsized_answer import memory_kib  # noqa: E402
from template_intake_e2e import LoggedBridge, add_bridge_option, bridges_to_measure, transactions_of  # noqa: E402

MACHINE = ("built a RandomX light-mode machine", "could not build a RandomX machine")


def status_mib(pid):
    return {name: kib // 1024 for name, kib in memory_kib(pid, ("VmPeak", "VmSize", "VmHWM", "VmRSS")).items()}


def settled(bridge, deadline):
    """Waits until the bridge has built its first machine, failed to, or ended."""
    while time.monotonic() < deadline and bridge.process.poll() is None:
        with bridge.changed:
            if any(m in line for line in bridge.lines for m in MACHINE):
                return
        time.sleep(0.1)


def measure(binary, workers, limit_mib, transactions):
    def limit():
        if limit_mib:
            resource.setrlimit(resource.RLIMIT_AS, (limit_mib << 20, limit_mib << 20))

    node = fake_node.FakeNode(chain="regtest").start()
    if transactions:
        node.set(template_changes=transactions_of(transactions, random.Random(1)))
    with tempfile.TemporaryDirectory() as folder:
        bridge = LoggedBridge(binary, node.url, folder, env={"QUORLAN_BRIDGE_WORKER_THREADS": str(workers)},
                              stratum="share_difficulty = 1\n", preexec_fn=limit)
        try:
            settled(bridge, time.monotonic() + 60)
            answer = "no share sent"
            if bridge.process.poll() is None:
                port = int(bridge.wait_for("Listening for miners on ", 1)[0].rsplit(":", 1)[1])
                try:
                    with FakeMiner(port, timeout=60) as miner:
                        job = miner.login()
                        answer = miner.submit(job, nonce_hex(1), pow_result(job, 1))
                except (OSError, AssertionError) as error:
                    answer = f"no answer ({error})"
                time.sleep(1)
            status = bridge.process.poll()
            if status is None:
                mib = status_mib(bridge.process.pid)
                return mib, f"serving, share {answer!r}, " + ", ".join(
                    f"{name} {value} MiB" for name, value in mib.items())
            with bridge.changed:
                errors = [line.split(" ", 2)[2] for line in bridge.lines if " ERROR " in line]
            return None, f"exited {status}, share {answer!r}, ERROR lines: {errors}"
        finally:
            if bridge.process.poll() is None:
                bridge.stop()
            node.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_bridge_option(parser)
    parser.add_argument("--workers", default="1,2,4,8")
    parser.add_argument("--limit-mib", type=int, default=0)
    parser.add_argument("--transactions", default="0", help="transactions a template, or a list: 0,4829")
    args = parser.parse_args()
    counts = [int(w) for w in args.workers.split(",")]
    sizes = [int(t) for t in args.transactions.split(",")]
    for name, path in bridges_to_measure(args):
        table = {}
        for transactions in sizes:
            for workers in counts:
                mib, outcome = measure(path, workers, args.limit_mib, transactions)
                table[transactions, workers] = mib
                print(f"{name}, {transactions or 'small'} transactions, {workers} workers: {outcome}", flush=True)
        # The rows as the README gives them.
        print("README: | Worker threads | " + " | ".join(str(w) for w in counts) + " |")
        for transactions in sizes:
            label = "small templates" if transactions == 0 else (
                "full-block templates" if transactions == 4829 else f"{transactions}-transaction templates")
            cells = [f"{table[transactions, w]['VmPeak']:,} MiB" if table[transactions, w] else "ended"
                     for w in counts]
            print(f"README: | {label} | " + " | ".join(cells) + " |")
            ends = [w for w in (counts[0], counts[-1]) if table[transactions, w]]
            if len(ends) == 2 and ends[1] > ends[0]:
                step = (table[transactions, ends[1]]["VmSize"] - table[transactions, ends[0]]["VmSize"]) / (
                    ends[1] - ends[0])
                print(f"README: {label}: {step:.0f} MiB a worker from {ends[0]} to {ends[1]} workers, once settled (VmSize)")
            most = table[transactions, counts[-1]]
            if most:
                print(f"README: With {counts[-1]} workers and {label} the address space settles at "
                      f"{most['VmSize']:,} MiB; the peak stands {most['VmPeak'] - most['VmSize']} MiB above it")

if __name__ == "__main__":
    main()
