"""RandomX interpreted against compiled, as a unit with MemoryDenyWriteExecute=yes runs it:
a share's hash and the bridge's start-up self-test, in one run.

    python3 bench/interpreted.py [--build build] [--runs 5] [--starts 5]

The hash: --runs runs of build/bench/bench_hash_compiled, each timing the light-mode hash
compiled and interpreted for both versions one after the other (Google Benchmark's time
per hash), and the ratio interpreted / compiled of each run. The self-test: --starts
starts of the bridge (build/bin/quorlan-bridge) with the plain system and as many under
build/tests/deny_write_execute, taken in turn; each start is timed from the bridge's first
log line to its "Listening for miners" line, which comes once the self-test has passed
(a RandomX hash of a known input, with the 256 MiB cache built for it). No node is
needed: the bridge is stopped at that line. The figures depend on the processor, which
is printed, and on what else the machine runs: compare the ratios.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from template_intake_e2e import LoggedBridge, log_time  # noqa: E402

BENCHMARKS = {("compiled", 1): "BM_LightHashCompiledV1", ("compiled", 2): "BM_LightHashCompiledV2",
              ("interpreted", 1): "BM_LightHashInterpretedV1", ("interpreted", 2): "BM_LightHashInterpretedV2"}
ALGORITHMS = {1: "rx/quorlan", 2: "rx/quorlan2"}


def processor():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "an unknown processor"


def hash_run(program):
    """Milliseconds per hash of each benchmark, from one run of the program."""
    out = subprocess.run([program, "--benchmark_filter=BM_LightHash", "--benchmark_format=json"],
                         check=True, capture_output=True, text=True).stdout
    times = {b["name"]: b["real_time"] for b in json.loads(out)["benchmarks"]}
    return {key: times[name] for key, name in BENCHMARKS.items()}


def start_seconds(bridge, launcher, folder):
    """Seconds from the bridge's first log line to "Listening for miners"."""
    started = LoggedBridge(bridge, "http://127.0.0.1:9", folder, launcher=launcher)
    try:
        listening = started.wait_for(r"Listening for miners on ", 1, timeout=60)[0]
        with started.changed:
            first = started.lines[0]
        return log_time(listening) - log_time(first)
    finally:
        started.stop()


def span(values, digits):
    return (f"{min(values):.{digits}f}" if f"{min(values):.{digits}f}" == f"{max(values):.{digits}f}"
            else f"{min(values):.{digits}f} to {max(values):.{digits}f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--starts", type=int, default=5)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    print(f"on {processor()}, {len(os.sched_getaffinity(0))} processors available", flush=True)

    runs = []
    for number in range(1, args.runs + 1):
        runs.append(hash_run(os.path.join(build, "bench", "bench_hash_compiled")))
        one = runs[-1]
        print(f"hash run {number}: " + ", ".join(
            f"{ALGORITHMS[v]} {one[('interpreted', v)]:.1f} ms interpreted, {one[('compiled', v)]:.1f} ms compiled "
            f"({one[('interpreted', v)] / one[('compiled', v)]:.1f} times)" for v in (1, 2)), flush=True)

    bridge = os.path.join(build, "bin", "quorlan-bridge")
    launcher = os.path.join(build, "tests", "deny_write_execute")
    starts = {"compiled": [], "interpreted": []}
    with tempfile.TemporaryDirectory() as folder:
        for _ in range(args.starts):
            starts["compiled"].append(start_seconds(bridge, None, folder))
            starts["interpreted"].append(start_seconds(bridge, launcher, folder))
    for kind, values in starts.items():
        print(f"self-test {kind}: " + " ".join(f"{s:.3f}" for s in values) + " s", flush=True)

    def hashes(v, compiled_word, slower_word):
        interpreted = [r[("interpreted", v)] for r in runs]
        compiled = [r[("compiled", v)] for r in runs]
        ratios = [r[("interpreted", v)] / r[("compiled", v)] for r in runs]
        return (f"{span(interpreted, 0)} ms against {span(compiled, 0)} ms{compiled_word} for `{ALGORITHMS[v]}` "
                f"({span(ratios, 1)} times{slower_word})")

    print(f"README: A share's hash then takes {hashes(1, ' compiled', ' slower')} and {hashes(2, '', '')}, "
          f"in {args.runs} runs of `build/bench/bench_hash_compiled`; the start-up self-test, mostly the building of its cache, "
          f"{statistics.median(starts['interpreted']):.2f} s against {statistics.median(starts['compiled']):.2f} s "
          f"(medians of {args.starts} starts)")
    print(f"README: the next lines come when it has passed, "
          f"{span(starts['compiled'], 1)} s later on this machine")


if __name__ == "__main__":
    main()
