"""What one outsized template answer costs a serving bridge, and what stays after it.

    python3 bench/outsized_answer.py [--bridge build/bin/quorlan-bridge]
                                     [--transactions 4829] [--rounds 5]
                                     [--outsized-bytes 16700000] [--workers 4 | 1,4,8]

The fake node of tests/e2e serves full-block templates (--transactions transactions of
200 to 400 bytes, about 3.5 MB of JSON at the default), then one answer that also carries
an unknown member holding a list of zeros, written compactly ("0," a zero: the densest
JSON there is to parse, about twelve bytes of parser memory a byte), sized to
--outsized-bytes in all (just under the bridge's 16 MiB body limit by default), then the
ordinary templates again; an outsized answer that the bridge has no memory for (under
`ulimit -v`, say) is a failed call, whose first WARN line is printed. After each stage the bridge's resident memory (VmRSS) and its
peak since the stage began (VmHWM, reset through clear_refs) are printed, with the peak of
its address space since it started (VmPeak); then, for each --workers count (a fresh
bridge each), the line the README gives.
"""

import argparse
import json
import os
import random
import re
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)

import fake_node  # noqa: E402
from template_intake_e2e import LoggedBridge, transactions_of  # noqa: E402


def memory_kib(pid, names=("VmRSS", "VmHWM", "VmPeak")):
    """The `names` fields of the process's /proc status, in KiB, in the file's order."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in names:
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
    parser.add_argument("--workers", default="4", help="worker threads, or a list: 1,4,8")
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

    answer_mib = len(json.dumps(outsized, separators=(",", ":"))) / 2**20
    print(f"full-block template: about {ordinary_bytes / 1e6:.1f} MB of JSON", flush=True)
    for workers in (int(w) for w in str(args.workers).split(",")):
        print(f"{workers} worker threads:", flush=True)
        stages = measure(args, workers, ordinary, outsized, answer_mib)
        first, full, answer, again = (stages[k] for k in ("first", "full", "answer", "again"))
        print(f"README: {workers} worker{'s' if workers > 1 else ''}: {first['VmRSS']:.0f} MiB after its first template, "
              f"{full['VmRSS']:.0f} MiB once it had served full-block templates; one answer of "
              f"{answer_mib:.1f} MiB raised the peak to {answer['VmHWM']:.0f} MiB, "
              f"{answer['VmHWM'] - full['VmRSS']:.0f} MiB over the usual; {answer['VmRSS']:.0f} MiB right "
              f"after it, {again['VmRSS']:.0f} MiB after the next full-block templates; address space "
              f"{full['VmPeak']:,.0f} MiB, {answer['VmPeak']:,.0f} MiB with the answer "
              f"({answer['VmPeak'] - full['VmPeak']:+.0f} MiB)", flush=True)


def measure(args, workers, ordinary, outsized, answer_mib):
    """RSS, peak RSS in the stage and address-space peak (MiB) after each stage."""
    node = fake_node.FakeNode(chain="regtest").start()
    node.set(template_changes=ordinary)
    stages = {}
    with tempfile.TemporaryDirectory() as folder:
        bridge = LoggedBridge(args.bridge, node.url, folder,
                              env={"QUORLAN_BRIDGE_WORKER_THREADS": str(workers)})

        def serve(changes, rounds, answered=r" new work "):
            node.set(template_changes=changes)
            for _ in range(rounds):
                with bridge.changed:
                    before = len([line for line in bridge.lines if re.search(answered, line)])
                node.new_work()
                bridge.wait_for(answered, before + 1, timeout=120)

        def report(key, stage):
            kib = memory_kib(bridge.process.pid)
            stages[key] = {name: value / 1024 for name, value in kib.items()}
            print(f"  {stage:<42} RSS {kib['VmRSS'] / 1024:7.1f} MiB   peak in stage {kib['VmHWM'] / 1024:7.1f} MiB"
                  f"   address space peak {kib['VmPeak'] / 1024:7.1f} MiB", flush=True)
            reset_peak(bridge.process.pid)

        try:
            bridge.wait_for(r"built a RandomX light-mode machine", 1, timeout=120)
            bridge.wait_for(r" new work ", 1, timeout=120)
            report("first", "started, first template")
            serve(ordinary, args.rounds)
            report("full", f"after {args.rounds} full-block templates")
            # An answer the bridge has no memory for (under `ulimit -v`, say) is a failed
            # call, and the node's answer stays the same until the next stage.
            serve(outsized, 1, answered=r" new work | WARN .*could not set aside memory")
            with bridge.changed:
                failed = [line.split(" ", 2)[2] for line in bridge.lines if " WARN " in line]
            report("answer", f"after one answer of {answer_mib:.1f} MiB" + (" (failed)" if failed else ""))
            for line in failed[:1]:
                print("  " + line)
            serve(ordinary, args.rounds)
            report("again", f"after {args.rounds} full-block templates again")
        finally:
            bridge.stop()
            node.stop()
    return stages

if __name__ == "__main__":
    main()
