"""The bridge behind an HTTP proxy: how late a block reaches the miners when the proxy cuts
the long poll, and what the proxy's own answers look like in the bridge's log.

    python3 bench/behind_proxy.py [--bridge build/bin/quorlan-bridge]
                                  [--proxy nginx,nginx-keepalive,haproxy,squid]
                                  [--proxy-timeout 5] [--hold 60] [--retry 5]
                                  [--long-poll-timeouts 3600,4] [--blocks 3] [--into-pause 0.3]
                                  [--cases long-poll,node-down,submit]

Each proxy runs in the foreground from a configuration of its own in a temporary folder,
on a free loopback port, and is stopped at the end; none of the system's services is
touched. nginx (with and without keep-alive to the node) and haproxy stand in front of
the node, the bridge's rpc_url naming them; squid is a forward proxy, named by
HTTP_PROXY. Their read timeout is --proxy-timeout seconds (nginx's proxy_read_timeout,
haproxy's timeout server, squid's read_timeout); "default" leaves nginx's and squid's
unset (60 s and 15 minutes). The fake node of tests/e2e holds each long poll --hold
seconds. Cases:
- long-poll: for each of --long-poll-timeouts, --blocks blocks, each found --into-pause
  seconds after the proxy's read timeout has passed on the bridge's current long poll
  (counted from its arrival at the node): the time from the block to the bridge's "new
  work ... tip_changed=true", and the WARN lines meanwhile;
- node-down: the node stopped behind the proxy while the bridge serves: its next WARN lines;
- submit: a block that the node takes and answers late (past the proxy's timeout) or not
  at all (the connection dropped): the bridge's ERROR line, what getblockhash at the
  block's height answers, and the next "new work".
The bridge's retry_interval_secs is --retry. The proxies come from Debian's nginx, haproxy
and squid packages (apt-get install nginx haproxy squid); one that is missing is skipped.
"""

import argparse
import json
import os
import pwd
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)
os.environ.setdefault("RXHASH_BIN", os.path.join(HERE, "..", "build", "bin", "rxhash"))

import fake_node  # noqa: E402
from fake_miner import FakeMiner, meets, nonce_hex, pow_result  # noqa: E402
from template_intake_e2e import LoggedBridge, log_time  # noqa: E402
from tinyproxy_helper import free_port  # noqa: E402

PROXY_VARIABLES = ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                   "all_proxy", "NO_PROXY", "no_proxy")
REGTEST_TARGET = fake_node.bits_to_target(fake_node.BITS["regtest"])
NEW_TIP = r" new work height=\d+ transactions=\d+ tip_changed=true"
SUBMIT_OUTCOME = (r"could not submit the block|the node accepted the block|the node rejected the block"
                  r"|the node did not take the block")


class Proxy:
    """One proxy process; `forward` proxies are named by HTTP_PROXY, the others by rpc_url."""

    forward = False
    program = None
    default_timeout = None  # seconds, when the configuration sets none; None: no limit

    def __init__(self, timeout):
        self.timeout = timeout  # seconds, or None for the proxy's default
        self.dir = tempfile.mkdtemp(prefix=f"qb-{self.name}-")
        os.chmod(self.dir, 0o755)
        self.port = free_port()
        self.process = None

    @classmethod
    def available(cls):
        return shutil.which(cls.program) is not None or os.path.exists(f"/usr/sbin/{cls.program}")

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def timeout_seconds(self):
        """The read timeout in force, or None for none."""
        return self.timeout if self.timeout is not None else self.default_timeout

    def setting(self):
        """The read timeout as the proxy's configuration names it."""
        raise NotImplementedError

    def start(self, node_port):
        command = self.command(node_port)
        self.process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"{self.name} ended at start ({self.process.returncode}): {command}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return self
            except OSError:
                time.sleep(0.05)
        raise RuntimeError(f"{self.name} did not listen on {self.port}")

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        return path


class Nginx(Proxy):
    name = "nginx"
    program = "nginx"
    default_timeout = 60
    keepalive = False

    def setting(self):
        return "proxy_read_timeout " + ("60s (its default)" if self.timeout is None else f"{self.timeout}s")

    def config(self, node_port):
        keepalive = "        keepalive 8;\n" if self.keepalive else ""
        upstream_http = ('            proxy_http_version 1.1;\n'
                         '            proxy_set_header Connection "";\n') if self.keepalive else ""
        timeout = "" if self.timeout is None else f"            proxy_read_timeout {self.timeout}s;\n"
        return ("daemon off;\nworker_processes 1;\n"
                f"pid {self.dir}/nginx.pid;\nerror_log {self.dir}/error.log;\n"
                "events { worker_connections 64; }\n"
                "http {\n    access_log off;\n"
                f"    client_body_temp_path {self.dir}/body;\n    proxy_temp_path {self.dir}/proxy;\n"
                f"    upstream quorland {{\n        server 127.0.0.1:{node_port};\n{keepalive}    }}\n"
                f"    server {{\n        listen 127.0.0.1:{self.port};\n"
                "        location / {\n            proxy_pass http://quorland;\n"
                f"{upstream_http}{timeout}        }}\n    }}\n}}\n")

    def command(self, node_port):
        config = self.write("nginx.conf", self.config(node_port))
        return [shutil.which("nginx") or "/usr/sbin/nginx", "-p", self.dir, "-e", f"{self.dir}/error.log",
                "-c", config]


class NginxKeepalive(Nginx):
    name = "nginx-keepalive"
    keepalive = True


class Haproxy(Proxy):
    name = "haproxy"
    program = "haproxy"

    def setting(self):
        return "no timeout server" if self.timeout is None else f"timeout server {self.timeout}s"

    def command(self, node_port):
        server = "" if self.timeout is None else f"    timeout server {self.timeout}s\n"
        config = self.write("haproxy.cfg", (
            "global\n    maxconn 64\n"
            "defaults\n    mode http\n    timeout connect 5s\n    timeout client 1h\n"
            f"{server}"
            f"frontend bridge\n    bind 127.0.0.1:{self.port}\n    default_backend quorland\n"
            f"backend quorland\n    server node 127.0.0.1:{node_port} check inter 1s\n"))
        return [shutil.which("haproxy") or "/usr/sbin/haproxy", "-db", "-f", config]


class Squid(Proxy):
    name = "squid"
    program = "squid"
    forward = True
    default_timeout = 900

    def setting(self):
        return "read_timeout " + ("15 minutes (its default)" if self.timeout is None else f"{self.timeout} seconds")

    def command(self, node_port):
        timeout = "" if self.timeout is None else f"read_timeout {self.timeout} seconds\n"
        # Squid drops root for this user, who must write its logs.
        user = "proxy"
        entry = pwd.getpwnam(user)
        os.chown(self.dir, entry.pw_uid, entry.pw_gid)
        config = self.write("squid.conf", (
            f"http_port 127.0.0.1:{self.port}\n"
            "acl bridge src 127.0.0.1\nhttp_access allow bridge\nhttp_access deny all\n"
            f"cache deny all\n{timeout}"
            f"pid_filename {self.dir}/squid.pid\naccess_log stdio:{self.dir}/access.log\n"
            f"cache_log {self.dir}/cache.log\ncoredump_dir {self.dir}\n"
            f"cache_effective_user {user}\nshutdown_lifetime 0 seconds\n"))
        return [shutil.which("squid") or "/usr/sbin/squid", "-N", "-f", config]


PROXIES = {p.name: p for p in (Nginx, NginxKeepalive, Haproxy, Squid)}


def shown(line):
    """A log line without its time stamp."""
    return line.split(" ", 1)[1].strip()


class Setup:
    """A fake node, a proxy in front of it (or beside it) and a bridge through the proxy."""

    def __init__(self, proxy_class, args, folder, long_poll_timeout=None, node=None):
        self.node = node or fake_node.FakeNode(chain="regtest").start()
        self.node.set(long_poll_hold=args.hold)
        self.proxy = proxy_class(args.timeout).start(self.node.port)
        env = {"QUORLAN_BRIDGE_LOG": "info,quorlan_bridge::stratum=debug"}
        if self.proxy.forward:
            env["HTTP_PROXY"] = self.proxy.url
        url = self.node.url if self.proxy.forward else self.proxy.url
        node_keys = "" if long_poll_timeout is None else f"long_poll_timeout_secs = {long_poll_timeout}\n"
        self.bridge = LoggedBridge(args.bridge, url, folder, env=env, stratum="share_difficulty = 1\n",
                                   node=node_keys, retry_interval_secs=args.retry)
        self.bridge.wait_for(r"built a RandomX light-mode machine", 1, timeout=120)
        self.bridge.wait_for(r" new work ", 1, timeout=120)

    def lines(self, pattern):
        with self.bridge.changed:
            return [line for line in self.bridge.lines if re.search(pattern, line)]

    def stop(self):
        self.bridge.stop()
        self.proxy.stop()
        self.node.stop()


def held_long_poll(node, timeout):
    """The arrival time of the latest long poll for the node's current work, once one has come."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with node.lock:
            current = node.template()["longpollid"]
            polls = [r for r in node.requests if r.method == "getblocktemplate" and r.params
                     and r.params[0].get("longpollid") == current]
        if polls:
            return polls[-1].at
        time.sleep(0.005)
    raise SystemExit("no long poll reached the node")


def long_poll_case(proxy_class, args, folder, long_poll_timeout):
    """The delay of each block, the WARN lines, the "no new work" lines, and the seconds
    from each long poll's arrival at the node to the WARN line that ended it."""
    setup = Setup(proxy_class, args, folder, long_poll_timeout)
    cut = setup.proxy.timeout_seconds() or args.hold
    delays = []
    cuts = []
    try:
        for _ in range(args.blocks):
            arrived = held_long_poll(setup.node, args.hold + 60)
            warned = len(setup.lines(r" WARN "))
            # Found just after the proxy has cut this poll (its WARN line), or, when the
            # bridge asks again before the proxy's timeout, just after that timeout.
            found_at = arrived + cut + args.into_pause
            if long_poll_timeout >= cut:
                warnings = setup.bridge.wait_for(r" WARN ", warned + 1, timeout=cut + 30)
                cuts.append(log_time(warnings[warned]) - arrived)
                found_at = log_time(warnings[warned]) + args.into_pause
            time.sleep(max(0.0, found_at - time.time()))
            tips = len(setup.lines(NEW_TIP))
            found = time.time()
            setup.node.new_block()
            line = setup.bridge.wait_for(NEW_TIP, tips + 1, timeout=args.hold + 60)[-1]
            delays.append(log_time(line) - found)
        warnings = setup.lines(r" WARN ")
        infos = setup.lines(r"no new work from the node, asking again")
    finally:
        setup.stop()
    return delays, warnings, infos, cuts


def rpc(url, method, params, proxy=None):
    handlers = [urllib.request.ProxyHandler({"http": proxy} if proxy else {})]
    request = urllib.request.Request(url, json.dumps({"jsonrpc": "2.0", "id": 0, "method": method,
                                                      "params": params}).encode(),
                                     {"Content-Type": "application/json"})
    with urllib.request.build_opener(*handlers).open(request, timeout=30) as answer:
        return json.loads(answer.read())["result"]


def node_down_case(proxy_class, args, folder):
    setup = Setup(proxy_class, args, folder)
    try:
        before = len(setup.lines(r" WARN "))
        setup.node.stop()
        deadline = time.monotonic() + args.retry * 2 + (setup.proxy.timeout_seconds() or args.hold) + 20
        while len(setup.lines(r" WARN ")) < before + 2 and time.monotonic() < deadline:
            time.sleep(0.1)
        return setup.lines(r" WARN ")[before:before + 2]
    finally:
        setup.stop()


def submit_case(proxy_class, args, folder, fault):
    node = fake_node.FakeNode(chain="regtest").start()
    node.set(advance_on_submit=True)
    setup = Setup(proxy_class, args, folder, node=node)
    try:
        port = int(setup.bridge.wait_for("Listening for miners on ", 1)[0].rsplit(":", 1)[1])
        with FakeMiner(port, timeout=120) as miner:
            job = miner.login()
            nonce = 1
            while not meets(pow_result(job, nonce), REGTEST_TARGET):
                nonce += 1
            tips = len(setup.lines(NEW_TIP))
            node.inject(fake_node.Fault(method="submitblock", taken=True, **fault))
            answer = miner.submit(job, nonce_hex(nonce), pow_result(job, nonce))
            submitting = setup.bridge.wait_for(r"share meets the network target, submitting the block", 1)[0]
            outcome = setup.bridge.wait_for(SUBMIT_OUTCOME, 1, timeout=120)[0]
            with setup.bridge.changed:
                lines = setup.bridge.lines
                told = [line for line in lines[lines.index(submitting) + 1:lines.index(outcome) + 1]
                        if "quorlan_bridge::stratum" in line and "block" in line]
            tip = setup.bridge.wait_for(NEW_TIP, tips + 1, timeout=120)[-1]
        height = int(re.search(r" height=(\d+)", submitting).group(1))
        block = re.search(r" block=([0-9a-f]{64})", submitting).group(1)
        url, proxy = (node.url, setup.proxy.url) if setup.proxy.forward else (setup.proxy.url, None)
        held = rpc(url, "getblockhash", [height], proxy)
        copies = len([r for r in list(node.requests) if r.method == "submitblock"])
        return {"answer": answer, "told": told, "tip": tip, "height": height, "block": block,
                "getblockhash": held, "tip_after": log_time(tip) - log_time(submitting), "copies": copies}
    finally:
        setup.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bridge", default=os.path.join(HERE, "..", "build", "bin", "quorlan-bridge"))
    parser.add_argument("--proxy", default="nginx,nginx-keepalive,haproxy,squid")
    parser.add_argument("--proxy-timeout", default="5", help="seconds, or 'default'")
    parser.add_argument("--hold", type=float, default=60, help="seconds the node holds a long poll")
    parser.add_argument("--retry", type=int, default=5, help="the bridge's retry_interval_secs")
    parser.add_argument("--long-poll-timeouts", default="3600,4")
    parser.add_argument("--blocks", type=int, default=3)
    parser.add_argument("--into-pause", type=float, default=0.3)
    parser.add_argument("--cases", default="long-poll,node-down,submit")
    args = parser.parse_args()
    args.bridge = os.path.abspath(args.bridge)
    args.timeout = None if args.proxy_timeout == "default" else int(args.proxy_timeout)
    for name in PROXY_VARIABLES:
        os.environ.pop(name, None)
    cases = args.cases.split(",")

    for name in args.proxy.split(","):
        proxy_class = PROXIES[name]
        if not proxy_class.available():
            print(f"{name}: not installed, skipped", flush=True)
            continue
        described = proxy_class(args.timeout)
        described.stop()
        cut = described.timeout_seconds() or args.hold
        print(f"{name} ({'HTTP_PROXY' if proxy_class.forward else 'rpc_url'}), {described.setting()}; "
              f"the node holds a long poll {args.hold:g} s; retry_interval_secs = {args.retry}", flush=True)
        with tempfile.TemporaryDirectory() as folder:
            if "long-poll" in cases:
                for value in (int(v) for v in args.long_poll_timeouts.split(",")):
                    sub = os.path.join(folder, f"long-poll-{value}")
                    os.mkdir(sub)
                    delays, warnings, infos, cuts = long_poll_case(proxy_class, args, sub, value)
                    late = ", ".join(f"{d:.2f}" for d in delays)
                    cut_text = (", the WARN " + ", ".join(f"{c:.2f}" for c in cuts) + " s after the poll reached "
                                "the node" if cuts else "")
                    print(f"  long_poll_timeout_secs = {value}: {len(delays)} blocks found {args.into_pause:g} s "
                          f"after the proxy's timeout reached the miners {late} s later; "
                          f"{len(warnings)} WARN lines{cut_text}; {len(infos)} 'no new work' INFO lines",
                          flush=True)
                    for line in warnings[:1]:
                        print(f"    {shown(line)}", flush=True)
                    for line in infos[:1]:
                        print(f"    {shown(line)}", flush=True)
            if "node-down" in cases:
                sub = os.path.join(folder, "node-down")
                os.mkdir(sub)
                print("  node stopped behind the proxy:", flush=True)
                for line in node_down_case(proxy_class, args, sub):
                    print(f"    {shown(line)}", flush=True)
            if "submit" in cases:
                hold = cut + 2
                for label, fault in ((f"answered {hold:g} s late", {"delay": hold}),
                                     ("its connection dropped unanswered", {"drop": True})):
                    sub = os.path.join(folder, f"submit-{len(label)}")
                    os.mkdir(sub)
                    outcome = submit_case(proxy_class, args, sub, fault)
                    same = "the block's hash" if outcome["getblockhash"] == outcome["block"] else "another hash"
                    print(f"  a block the node took, {label}: miner answered {outcome['answer']!r}; "
                          f"the node got it {outcome['copies']} time(s); "
                          f"getblockhash {outcome['height']} gives {same}; "
                          f"next new work {outcome['tip_after']:.2f} s after the submit", flush=True)
                    for line in outcome["told"]:
                        print(f"    {shown(line)}", flush=True)
                    print(f"    {shown(outcome['tip'])}", flush=True)


if __name__ == "__main__":
    main()
