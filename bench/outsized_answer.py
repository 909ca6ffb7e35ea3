"""What one outsized template answer costs a serving bridge, and what stays after it.

    python3 bench/outsized_answer.py [--bridge build/bin/quorlan-bridge]
                                     [--transactions 4829] [--rounds 5]
                                     [--outsized-bytes 16700000] [--workers 4]

The fake node of tests/e2e serves full-block templates (--transactions transactions of
200 to 400 bytes, about 3.5 MB of JSON at the default), then one answer that also carries
an unknown member holding a list of zeros, written compactly ("0," a zero: the densest
JSON there is to parse, about twelve bytes of parser memory a byte), sized to
--outsized-bytes in all (just under the bridge's 16 MiB body limit by default), then the
ordinary templates again. After each stage the bridge's resident memory (VmRSS) and its
peak since the stage began (VmHWM, reset through clear_refs) are printed.
"""

import argparse
import json
import os
import random
import re
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)

import fake_node  # noqa: E402
from template_intake_e2e import transactions_of  # noqa: E402


def memory_kib(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                fields[name] = int(value.split()[0])
    return fields


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bridge", default=os.path.join(HERE, "..", "build", "bin", "quorlan-bridge"))
    parser.add_argument("--transactions", type=int, default=4829)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--outsized-bytes", type=int, default=16_700_000)
    parser.add_argument("--workers", type=int, default=4)
    args = parser.parse_args()
    args.bridge = os.path.abspath(args.bridge)

    ordinary = transactions_of(args.transactions, random.Random(1))
    ordinary_bytes = len(json.dumps(ordinary))
    zeros = max(0, (args.outsized_bytes - ordinary_bytes - 600) // 2)
    outsized = dict(ordinary, padding=[0] * zeros)

    # Every answer written compactly, as a node does.
    original_send = fake_node.RpcHandler.send

    def compact_send(self, status, body, content_type="application/json", content_length=None):
        if not isinstance(body, (bytes, str)):
            body = json.dumps(body, separators=(",", ":")).encode()
        return original_send(self, status, body, content_type, content_length)

    fake_node.RpcHandler.send = compact_send

    node = fake_node.FakeNode(chain="regtest").start()
    node.set(template_changes=ordinary)
    lines = []
    changed = threading.Condition()
    with tempfile.TemporaryDirectory() as folder:
        config = os.path.join(folder, "bridge.toml")
        with open(config, "w") as f:
            f.write(f'[node]\nrpc_url = "{node.url}"\ncookie_path = "{folder}/none"\n'
                    '[mining]\nlong_poll = true\npoll_interval_secs = 1\nretry_interval_secs = 1\n'
                    '[stratum]\nlisten_addr = "127.0.0.1:0"\n')
        env = dict(os.environ, NO_COLOR="1", QUORLAN_BRIDGE_LOG="info",
                   QUORLAN_BRIDGE_WORKER_THREADS=str(args.workers))
        bridge = subprocess.Popen([args.bridge, "--config", config], stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True, env=env, cwd=folder)

        def read():
            for line in bridge.stdout:
                with changed:
                    lines.append(line.rstrip("\n"))
                    changed.notify_all()

        threading.Thread(target=read, daemon=True).start()

        def wait_for(pattern, count):
            regex = re.compile(pattern)
            with changed:
                if not changed.wait_for(lambda: len([x for x in lines if regex.search(x)]) >= count, timeout=120):
                    raise SystemExit("the bridge did not say " + pattern + ":\n" + "\n".join(lines[-20:]))

        works = 1

        def serve(changes, rounds):
            nonlocal works
            node.set(template_changes=changes)
            for _ in range(rounds):
                node.new_work()
                works += 1
                wait_for(r" new work ", works)

        def report(stage):
            kib = memory_kib(bridge.pid)
            print(f"{stage:<42} RSS {kib['VmRSS'] / 1024:7.1f} MiB   peak in stage {kib['VmHWM'] / 1024:7.1f} MiB")
            reset_peak(bridge.pid)

        try:
            wait_for(r"built a RandomX light-mode machine", 1)
            wait_for(r" new work ", 1)
            report("started, first template")
            serve(ordinary, args.rounds)
            report(f"after {args.rounds} full-block templates")
            serve(outsized, 1)
            report(f"after one answer of {len(json.dumps(outsized, separators=(',', ':'))) / 2**20:.1f} MiB")
            serve(ordinary, args.rounds)
            report(f"after {args.rounds} full-block templates again")
        finally:
            bridge.terminate()
            bridge.wait()
            node.stop()
    print(f"full-block template: about {ordinary_bytes / 1e6:.1f} MB of JSON, {args.workers} worker threads")


if __name__ == "__main__":
    main()
