"""A share's reply time before and after the chain tip flips across a RandomX key change,
and how many machines the bridge built for the flips; several builds, one after another.

    python3 bench/flipping_keys.py [--bridge [NAME=]PATH ...] [--seconds 5] [--interval 0.05]

The fake node of tests/e2e serves heights 2112 and 2113 (seed heights 0 and 2048, two
keys), one after the other every --interval seconds for --seconds; each flip releases the
bridge's long poll, so every template asks the bridge for the other machine. A miner
submits one share (share_difficulty 1, its value computed by rxhash beforehand, untimed)
before the flips and one once the last template is out; the time from sending a share to
its reply is printed, with the templates and the "built a RandomX light-mode machine"
lines of the flips, and how long after the last flip the last machine was built (the
share's value takes rxhash about a second, during which the bridge may build it). The
shares' values come from build/bin/rxhash, or RXHASH_BIN.
"""

import argparse
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)
os.environ.setdefault("RXHASH_BIN", os.path.join(HERE, "..", "build", "bin", "rxhash"))

import fake_node  # noqa: E402
from fake_miner import FakeMiner, nonce_hex, pow_result  # noqa: E402
from template_intake_e2e import LoggedBridge, add_bridge_option, bridges_to_measure, log_time  # noqa: E402

BUILT = "built a RandomX light-mode machine"


def timed_share(port, nonce):
    """Seconds from sending one share of the current job to its reply, and the reply."""
    with FakeMiner(port, timeout=600) as miner:
        job = miner.login()
        value = pow_result(job, nonce)
        start = time.monotonic()
        answer = miner.submit(job, nonce_hex(nonce), value)
        return time.monotonic() - start, answer


def measure(binary, seconds, interval):
    node = fake_node.FakeNode(chain="regtest", height=2111).start()
    with tempfile.TemporaryDirectory() as folder:
        bridge = LoggedBridge(binary, node.url, folder, stratum="share_difficulty = 1\n")
        try:
            bridge.wait_for(BUILT, 1)
            port = int(bridge.wait_for("Listening for miners on ", 1)[0].rsplit(":", 1)[1])
            quiet, quiet_answer = timed_share(port, 1)
            templates_before = len(bridge.wait_for("new work ", 1))
            builds_before = len(bridge.wait_for(BUILT, 1))

            flips = 0
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline:
                flips += 1
                node.move_tip(2111 + flips % 2)
                time.sleep(interval)
            last_flip = time.time()
            final = f"{node.tip}-{node.work}"
            while not any(r.method == "getblocktemplate" and r.params
                          and r.params[0].get("longpollid") == final for r in list(node.requests)):
                time.sleep(0.05)

            flipped, flipped_answer = timed_share(port, 2)
            templates = len(bridge.wait_for("new work ", 1)) - templates_before
            built = bridge.wait_for(BUILT, 1)
            builds = len(built) - builds_before
            drained = log_time(built[-1]) - last_flip
            return flips, templates, builds, drained, quiet, quiet_answer, flipped, flipped_answer
        finally:
            bridge.stop()
            node.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_bridge_option(parser)
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("--interval", type=float, default=0.05)
    args = parser.parse_args()
    for name, path in bridges_to_measure(args):
        flips, templates, builds, drained, quiet, quiet_answer, flipped, flipped_answer = measure(
            path, args.seconds, args.interval)
        print(f"{name}: {flips} flips, {templates} templates, {builds} machines built, "
              f"the last {drained:.2f} s after the last flip; "
              f"a share's reply {quiet:.2f} s before the flips ({quiet_answer}), "
              f"{flipped:.2f} s after ({flipped_answer})", flush=True)


if __name__ == "__main__":
    main()
