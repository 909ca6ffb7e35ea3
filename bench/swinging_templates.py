"""A serving bridge's memory while ordinary templates swing between large and small, as a
chain's do after each block, and the page faults of a template that grows; several
builds side by side, in one run.

    python3 bench/swinging_templates.py --bridge [NAME=]PATH [--bridge [NAME=]PATH ...]
                                        [--templates 240] [--interval 0.3] [--large-every 4]
                                        [--growing 120] [--workers N[,N...]] [--seed 1]

Each bridge long-polls a fake node of its own (tests/e2e). Swinging: every --interval
seconds every node gets the same new template, every --large-every-th with 2000 to 5000
transactions of 200 to 400 random bytes and the others with 0 to 40; the bridges'
resident memory (VmRSS) is printed every 40 templates. Growing: fresh bridges, then
--growing templates that grow from 2000 transactions by 25 each (the room the bridge
keeps for a larger template is crossed now and then), and the bridges' minor page faults
per template (fresh memory touched, a page at a time). Workers: the bridge's default
(the processors it may run on) unless --workers is given; a list runs each bridge once
with each count, side by side. Last, each bridge's RSS at the 40th, 240th and 480th
template as the README gives it.
"""

import argparse
import os
import random
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)

import fake_node  # noqa: E402
from outsized_answer import memory_kib  # noqa: E402
from template_intake_e2e import LoggedBridge, minor_faults, transactions_of  # noqa: E402

CHECKPOINT = 40


class Served:
    """One bridge on a fake node of its own."""

    def __init__(self, name, binary, folder, env, first):
        self.name = name
        self.node = fake_node.FakeNode(chain="regtest").start()
        self.node.set(template_changes=first)
        self.bridge = LoggedBridge(binary, self.node.url, folder, env=env)
        self.works = 0

    def ready(self):
        self.bridge.wait_for(r"built a RandomX light-mode machine", 1, timeout=300)
        self.bridge.wait_for(r" new work ", 1, timeout=120)
        self.works = 1

    def offer(self, changes):
        self.node.set(template_changes=changes)
        self.node.new_work()
        self.works += 1

    def taken(self):
        self.bridge.wait_for(r" new work ", self.works, timeout=120)

    def rss_mib(self):
        return memory_kib(self.bridge.process.pid)["VmRSS"] / 1024

    def faults(self):
        return minor_faults(self.bridge.process.pid)

    def stop(self):
        self.bridge.stop()
        self.node.stop()


def serve_all(builds, folder, first, label):
    served = []
    try:
        for name, binary, env in builds:
            path = os.path.join(folder, f"{label}-{len(served)}")
            os.mkdir(path)
            served.append(Served(name, binary, path, env, first))
        for one in served:
            one.ready()
    except BaseException:
        for one in served:
            one.stop()
        raise
    return served


def run_templates(served, templates, interval, on_template):
    """Offers every template to every bridge, one every `interval` seconds; `on_template`
    sees each bridge's minor faults from one offer to the next."""
    start = time.monotonic()
    for number, changes in enumerate(templates, 1):
        faults = [one.faults() for one in served]
        for one in served:
            one.offer(changes)
        for one in served:
            one.taken()
        time.sleep(max(0.0, start + number * interval - time.monotonic()))
        on_template(number, [one.faults() - before for one, before in zip(served, faults)])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bridge", action="append", required=True,
                        help="a bridge binary, NAME=PATH or PATH; give several to compare builds")
    parser.add_argument("--templates", type=int, default=240)
    parser.add_argument("--interval", type=float, default=0.3)
    parser.add_argument("--large-every", type=int, default=4)
    parser.add_argument("--growing", type=int, default=120)
    parser.add_argument("--workers", help="worker threads, or a list (1,4,8): each build with each")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    builds = []
    for entry in args.bridge:
        name, _, path = entry.rpartition("=")
        for workers in (args.workers.split(",") if args.workers else [None]):
            env = {} if workers is None else {"QUORLAN_BRIDGE_WORKER_THREADS": workers}
            label = (name or path) + ("" if workers is None else f", {workers} worker{'s' if workers != '1' else ''}")
            builds.append((label, os.path.abspath(path), env))
    width = max(12, *(len(name) for name, _, _ in builds))

    def row(label, cells):
        print(f"{label:<22}" + "".join(f"{cell:>{width + 2}}" for cell in cells), flush=True)

    rng = random.Random(args.seed)
    small = lambda: transactions_of(rng.randint(0, 40), rng)  # noqa: E731

    with tempfile.TemporaryDirectory() as folder:
        # Swinging sizes.
        served = serve_all(builds, folder, small(), "swinging")
        rss = {}
        large_faults = [[] for _ in builds]
        small_faults = [[] for _ in builds]
        try:
            workers = "the default workers" if args.workers is None else f"{args.workers} workers"
            print(f"swinging: {args.templates} templates, every {args.large_every}th of 2000-5000 "
                  f"transactions, the others of 0-40, one every {args.interval} s, {workers}")
            row("RSS (MiB) at template", [name for name, _, _ in builds])

            def on_swing(number, faults):
                large = number % args.large_every == 0
                for i, count in enumerate(faults):
                    (large_faults if large else small_faults)[i].append(count)
                if number % CHECKPOINT == 0 or number == args.templates:
                    rss[number] = [one.rss_mib() for one in served]
                    row(f"  {number}", [f"{mib:.1f}" for mib in rss[number]])

            def swinging():
                for number in range(1, args.templates + 1):
                    large = number % args.large_every == 0
                    yield transactions_of(rng.randint(2000, 5000), rng) if large else small()

            run_templates(served, swinging(), args.interval, on_swing)
        finally:
            for one in served:
                one.stop()
        if CHECKPOINT in rss and args.templates in rss:
            row(f"  {args.templates} - {CHECKPOINT}",
                [f"{last - first:+.1f}" for first, last in zip(rss[CHECKPOINT], rss[args.templates])])
        row("  faults, large (median)", [f"{statistics.median(f):.0f}" for f in large_faults])
        row("  faults, large (mean)", [f"{statistics.mean(f):.0f}" for f in large_faults])
        settled = CHECKPOINT // args.large_every
        if all(len(f) > settled for f in large_faults):
            row(f"    after the {CHECKPOINT}th", [f"{statistics.mean(f[settled:]):.0f}" for f in large_faults])
        row("  faults, small (median)", [f"{statistics.median(f):.0f}" for f in small_faults])
        for i, (name, _, _) in enumerate(builds):
            marks = sorted(rss)
            at = ", ".join(f"{rss[n][i]:.0f} MiB at the {n}th" for n in marks if n in (CHECKPOINT, 240, 480)
                           or n == args.templates)
            rise = ""
            if CHECKPOINT in rss and 240 in rss:
                rise = f"; from the {CHECKPOINT}th to the 240th, {rss[240][i] - rss[CHECKPOINT][i]:+.1f} MiB"
            print(f"README: {name}: {at}{rise}", flush=True)

        # Growing sizes.
        if args.growing:
            served = serve_all(builds, folder, transactions_of(2000, rng), "growing")
            faults = [[] for _ in builds]
            try:
                def on_growing(number, counts):
                    for i, count in enumerate(counts):
                        faults[i].append(count)

                growing = (transactions_of(2000 + 25 * n, rng) for n in range(1, args.growing + 1))
                run_templates(served, growing, args.interval, on_growing)
                rss_end = [one.rss_mib() for one in served]
            finally:
                for one in served:
                    one.stop()
            print(f"growing: {args.growing} templates from 2025 to {2000 + 25 * args.growing} transactions")
            row("  faults (median)", [f"{statistics.median(f):.0f}" for f in faults])
            row("  faults (mean)", [f"{statistics.mean(f):.0f}" for f in faults])
            row("  RSS at the end (MiB)", [f"{mib:.1f}" for mib in rss_end])


if __name__ == "__main__":
    main()
