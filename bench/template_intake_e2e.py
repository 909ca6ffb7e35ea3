"""The bridge's time from the node's last byte of a template answer to its "new work" line,
against Python's json.loads of the same bytes, measured in one run.

    python3 bench/template_intake_e2e.py [--bridge build/bin/quorlan-bridge]
                                         [--transactions 5000] [--rounds 10]

The fake node of tests/e2e serves templates of --transactions transactions of 200 to 400
bytes, consistent with their merkle root; every round asks it for new work, which
releases the bridge's long poll. The node notes the time just before it hands the last
byte of each answer to the socket; the bridge's log line carries its own time (the same
clock, to the microsecond).
"""

import argparse
import datetime
import hashlib
import json
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import fake_node  # noqa: E402


def sha256d(data):
    return hashlib.sha256(hashlib.sha256(data).digest()).digest()


def transactions_of(count, rng):
    def one(size):
        data = rng.randbytes(size)
        return {"data": data.hex(), "hash": sha256d(data)[::-1].hex(), "fee": 1000, "depends": []}

    coinbase = one(250)
    transactions = [one(rng.randint(200, 400)) for _ in range(count)]
    leaves = [bytes.fromhex(t["hash"])[::-1] for t in [coinbase] + transactions]
    return {"coinbasetxn": coinbase, "transactions": transactions,
            "defaultroots": {"merkleroot": fake_node.merkle_root(leaves)[::-1].hex()},
            "sizelimit": 4_000_000}


def log_time(line):
    stamp = line.split()[0]
    return datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def minor_faults(pid):
    """The process's minor page faults so far (fresh memory touched, a page at a time)."""
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[7])


def add_bridge_option(parser):
    """--bridge [NAME=]PATH, repeatable; see bridges_to_measure."""
    parser.add_argument("--bridge", action="append",
                        help="[NAME=]PATH of a bridge binary (default build/bin/quorlan-bridge)")


def bridges_to_measure(args):
    """(name, absolute path) of each --bridge, the name the path when none is given."""
    entries = args.bridge or [os.path.join(HERE, "..", "build", "bin", "quorlan-bridge")]
    return [(name or path, os.path.abspath(path)) for name, _, path in (e.rpartition("=") for e in entries)]


class LoggedBridge:
    """A bridge long-polling the fake node at `node_url`, its log lines gathered as they come.
    `node` and `stratum` are added to its [node] and [stratum] tables; `env` to its
    environment (a QUORLAN_BRIDGE_LOG there replaces "info"); `preexec_fn` runs in the
    child before the bridge starts (to set a limit, say); `launcher`, a program that runs
    the bridge (its path and arguments follow)."""

    def __init__(self, binary, node_url, folder, env=None, stratum="", preexec_fn=None, node="",
                 retry_interval_secs=1, launcher=None):
        config = os.path.join(folder, "bridge.toml")
        with open(config, "w") as f:
            f.write(f'[node]\nrpc_url = "{node_url}"\ncookie_path = "{folder}/none"\n' + node +
                    '[mining]\nlong_poll = true\npoll_interval_secs = 1\n'
                    f'retry_interval_secs = {retry_interval_secs}\n'
                    '[stratum]\nlisten_addr = "127.0.0.1:0"\n' + stratum)
        env = dict(os.environ, NO_COLOR="1", QUORLAN_BRIDGE_LOG="info") | (env or {})
        command = ([launcher] if launcher else []) + [binary, "--config", config]
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True, env=env, cwd=folder,
                                        preexec_fn=preexec_fn)
        self.lines = []
        self.changed = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            with self.changed:
                self.lines.append(line.rstrip("\n"))
                self.changed.notify_all()

    def wait_for(self, pattern, count, timeout=60):
        """The lines matching `pattern` once there are `count` of them."""
        regex = re.compile(pattern)
        with self.changed:
            ok = self.changed.wait_for(lambda: len([x for x in self.lines if regex.search(x)]) >= count,
                                       timeout=timeout)
            if not ok:
                raise SystemExit("the bridge did not say " + pattern + ":\n" + "\n".join(self.lines[-40:]))
            return [x for x in self.lines if regex.search(x)]

    def stop(self):
        self.process.terminate()
        self.process.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bridge", default=os.path.join(HERE, "..", "build", "bin", "quorlan-bridge"))
    parser.add_argument("--transactions", type=int, default=5000)
    parser.add_argument("--rounds", type=int, default=10)
    args = parser.parse_args()
    args.bridge = os.path.abspath(args.bridge)

    sent = []  # (time of the last byte, body) of every large answer
    original_send = fake_node.RpcHandler.send

    # A large answer goes out as all but its last byte, then the time, then the last byte:
    # the time is then that of the last byte, whenever this thread gets to run again.
    def timed_send(self, status, body, content_type="application/json"):
        if not isinstance(body, (bytes, str)):
            body = json.dumps(body).encode()
        if len(body) < 10_000:
            return original_send(self, status, body, content_type)
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body[:-1])
        last_byte = time.time()
        self.wfile.write(body[-1:])
        sent.append((last_byte, body))

    fake_node.RpcHandler.send = timed_send

    node = fake_node.FakeNode(chain="regtest").start()
    node.set(template_changes=transactions_of(args.transactions, random.Random(1)))
    with tempfile.TemporaryDirectory() as folder:
        bridge = LoggedBridge(args.bridge, node.url, folder)
        wait_for = bridge.wait_for
        try:
            wait_for(r"built a RandomX light-mode machine", 1)
            latencies = []
            faults = []
            for round_number in range(args.rounds):
                before = len(sent)
                faults_before = minor_faults(bridge.process.pid)
                node.new_work()
                work = wait_for(r" new work ", round_number + 2)[-1]
                deadline = time.monotonic() + 10
                while len(sent) == before and time.monotonic() < deadline:
                    time.sleep(0.001)
                latencies.append(log_time(work) - sent[before][0])
                faults.append(minor_faults(bridge.process.pid) - faults_before)
        finally:
            bridge.stop()
            node.stop()

    body = sent[-1][1]
    loads = []
    for _ in range(args.rounds * 2):
        start = time.perf_counter()
        json.loads(body)
        loads.append(time.perf_counter() - start)

    def ms(seconds):
        return f"{seconds * 1000:.2f} ms"

    print(f"answer: {len(body)} bytes, {args.transactions} transactions, {args.rounds} rounds")
    print("rounds:", " ".join(f"{x * 1000:.1f}" for x in latencies), "ms")
    print(f"bridge page faults per template: median {statistics.median(faults):.0f}")
    print(f"last byte to new work: median {ms(statistics.median(latencies))}, min {ms(min(latencies))}")
    print(f"json.loads:            median {ms(statistics.median(loads))}, min {ms(min(loads))}")
    print(f"ratio: median {statistics.median(latencies) / statistics.median(loads):.2f}, "
          f"min {min(latencies) / min(loads):.2f}")


if __name__ == "__main__":
    main()
