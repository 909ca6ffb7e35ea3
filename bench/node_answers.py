"""What answers a node may send cost `quorlan-bridge --check-template`: time, peak memory,
exit status and the line it prints, for one or more bridges in one run.

    python3 bench/node_answers.py [--bridge build/bin/quorlan-bridge ...] [--timeout-secs 2]
                                  [--rounds 3] [--transactions 5000] [--only TEXT]

A raw loopback server answers every request with one form of answer, sent as fast as the
bridge reads:
- endless ones, each part of an answer that never ends: a status line, one header field,
  header fields, a chunk-size line, a chunk extension, trailer fields, 1-byte chunks (bare,
  and with long extensions), and interim "100 Continue" heads; each must end at its bound or at the deadline;
- the node's own answers (the fake node of tests/e2e, through the server) with interim
  102 and 103 heads before each, which must pass;
- the node's own answers with heads near the 8 KiB bound: a long status line, long
  fields, an interim head before them, a long field folded over several lines, each as
  many bytes in all as the form's name says; those over 8192 bytes in all must fail, the
  others pass;
- the fake node's answers with a getblocktemplate answer of --transactions transactions
  re-sent in 16-byte chunks, and the same with Content-Length, which must pass.
Each form runs --rounds times after one untimed check that lets the server make and keep
its answers; the table gives the median time and the largest peak RSS.
"""

import argparse
import os
import random
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)

import fake_node  # noqa: E402
from template_intake_e2e import transactions_of  # noqa: E402

CHUNKED = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
ENDLESS = [
    ("status line", b"HTTP/1.1 200 O", b"K"),
    ("header field", b"HTTP/1.1 200 OK\r\nX-Long: ", b"a"),
    ("header fields", b"HTTP/1.1 200 OK\r\n", b"X-Field: a\r\n"),
    ("chunk-size line", CHUNKED, b"0"),
    ("chunk extension", CHUNKED + b"1;", b"a"),
    ("trailer fields", CHUNKED + b"0\r\n", b"X-Trailer: a\r\n"),
    ("1-byte chunks", CHUNKED, b"1\r\n \r\n"),
    ("1-byte chunks, 1000-byte extensions", CHUNKED, b"1;" + b"e" * 1000 + b"\r\n \r\n"),
    ("100 Continue heads", b"", b"HTTP/1.1 100 Continue\r\n\r\n"),
]
# (name, interim heads, bytes of the status line, bytes of the fields), each part with its
# line ends, the fields with the blank line that ends them.
CONTINUE = b"HTTP/1.1 100 Continue\r\n\r\n"
LONG_HEADS = [
    ("4,000-byte status line, 8,002 bytes of fields", b"", 4000, 8002),
    ("8,000-byte status line, 8,102 bytes of fields", b"", 8000, 8102),
    ("100 Continue, 60-byte status line, 8,120 bytes of fields (8,205 in all)", CONTINUE, 60, 8120),
    ("17-byte status line, 8,194 bytes of fields", b"", 17, 8194),
    ("100 Continue, 60-byte status line, 8,107 bytes of fields (8,192 in all)", CONTINUE, 60, 8107),
    ("4,000-byte status line, 4,000 bytes of fields (8,000 in all)", b"", 4000, 4000),
]
# (name, bytes of the whole head, the fold, how many): the node's answers with one long
# field folded over several lines (obs-fold), in a head of that many bytes in all.
FOLDED_HEADS = [
    ("4,300-byte head, one field of over 4,096 bytes folded once", 4300, b"\r\n ", 1),
    ("8,192-byte head, one field folded seven times", 8192, b"\r\n\t \t", 7),
    ("8,193-byte head, one field folded once", 8193, b"\r\n ", 1),
]
INTERIM = b"HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </rpc.css>; rel=preload\r\n\r\n"


def read_request(connection, buffered=b""):
    """One request's bytes (head and body), or None when the peer closed."""
    data = buffered
    while b"\r\n\r\n" not in data:
        more = connection.recv(65536)
        if not more:
            return None, b""
        data += more
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        more = connection.recv(65536)
        if not more:
            return None, b""
        rest += more
    return head + b"\r\n\r\n" + rest[:length], rest[length:]


RELAYED = {}


def relay(request, node_port):
    """The fake node's whole answer to one request, as (status line, body). Kept per
    request: every check sends the same requests, so that later rounds cost the server
    only the sending."""
    if request in RELAYED:
        return RELAYED[request]
    RELAYED[request] = relay_once(request, node_port)
    return RELAYED[request]


def relay_once(request, node_port):
    with socket.create_connection(("127.0.0.1", node_port)) as upstream:
        upstream.sendall(request.replace(b"Connection: keep-alive", b"Connection: close"))
        data = b""
        while b"\r\n\r\n" not in data:
            data += upstream.recv(65536)
        head, _, body = data.partition(b"\r\n\r\n")
        length = next(int(line.split(b":")[1]) for line in head.split(b"\r\n")
                      if line.lower().startswith(b"content-length:"))
        while len(body) < length:
            body += upstream.recv(65536)
    return head.split(b"\r\n")[0], body


class Server:
    """Answers every request on every connection with `answer(request)`: either bytes to
    send whole, or (first bytes, endless piece) to send the piece after them until the
    bridge goes away."""

    def __init__(self, answer):
        self.answer = answer
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(connection,), daemon=True).start()

    def serve(self, connection):
        buffered = b""
        try:
            while True:
                request, buffered = read_request(connection, buffered)
                if request is None:
                    return
                answer = self.answer(request)
                if isinstance(answer, bytes):
                    connection.sendall(answer)
                    continue
                first, piece = answer
                connection.sendall(first)
                block = piece * max(1, 262144 // len(piece))
                while True:
                    connection.sendall(block)
        except OSError:
            pass
        finally:
            connection.close()

    def close(self):
        self.listener.close()


def run_check(bridge, url, timeout_secs, folder):
    """(seconds, peak RSS in MiB, exit status, the line printed) of one check. The peak is
    taken by GNU time (Debian's package "time"): a child started from this process would
    count this process's own memory in its peak."""
    config = os.path.join(folder, "bridge.toml")
    with open(config, "w") as f:
        f.write(f'[node]\nrpc_url = "{url}"\ntimeout_secs = {timeout_secs}\n'
                f'cookie_path = "{folder}/no-cookie"\n')
    env = dict(os.environ, NO_COLOR="1")
    env.pop("QUORLAN_BRIDGE_LOG", None)
    peak_file = os.path.join(folder, "peak")
    start = time.monotonic()
    run = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak_file, bridge, "--check-template",
                          "--config", config], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    took = time.monotonic() - start
    with open(peak_file) as f:
        peak_kib = int(f.read().split()[-1])
    return took, peak_kib / 1024, run.returncode, run.stdout.decode(errors="replace").strip()


def forms(node):
    """(name, answer function) for every form measured."""
    for name, first, piece in ENDLESS:
        yield name, (lambda first, piece: lambda request: (first, piece))(first, piece)

    def interim(request):
        status_line, body = relay(request, node.port)
        return (INTERIM + status_line + b"\r\nContent-Type: application/json\r\nContent-Length: "
                + str(len(body)).encode() + b"\r\n\r\n" + body)

    yield "102 and 103 before each answer", interim

    for name, before, status_bytes, field_bytes in LONG_HEADS:
        def long_head(request, before=before, status_bytes=status_bytes, field_bytes=field_bytes):
            status_line, body = relay(request, node.port)
            code = status_line.split(b" ")[1]
            prefix = b"HTTP/1.1 " + code + b" "
            status = prefix + b"O" * (status_bytes - len(prefix) - 2) + b"\r\n"
            fields = b"Content-Type: application/json\r\nContent-Length: " + str(len(body)).encode() + b"\r\n"
            padding = b"X-Padding: "
            fields += padding + b"p" * (field_bytes - len(fields) - len(padding) - 4) + b"\r\n\r\n"
            assert len(status) == status_bytes and len(fields) == field_bytes
            return before + status + fields + body

        yield name, long_head

    for name, total, fold, folds in FOLDED_HEADS:
        def folded_head(request, total=total, fold=fold, folds=folds):
            status_line, body = relay(request, node.port)
            head = (status_line + b"\r\nContent-Type: application/json\r\nContent-Length: "
                    + str(len(body)).encode() + b"\r\nX-Fold: ")
            letters = total - len(head) - folds * len(fold) - 4
            lines = [b"f" * (letters // (folds + 1))] * folds
            lines.append(b"f" * (letters - len(lines) * (letters // (folds + 1))))
            head += fold.join(lines) + b"\r\n\r\n"
            assert len(head) == total
            return head + body

        yield name, folded_head

    encoded = {}

    for chunk in (0, 16):
        def sized_or_chunked(request, chunk=chunk):
            if (request, chunk) in encoded:
                return encoded[request, chunk]
            encoded[request, chunk] = encode(request, chunk)
            return encoded[request, chunk]

        def encode(request, chunk):
            status_line, body = relay(request, node.port)
            if chunk == 0 or b"getblocktemplate" not in request or b'"proposal"' in request:
                return (status_line + b"\r\nContent-Type: application/json\r\nContent-Length: "
                        + str(len(body)).encode() + b"\r\n\r\n" + body)
            pieces = [b"%x\r\n%s\r\n" % (len(body[i:i + chunk]), body[i:i + chunk])
                      for i in range(0, len(body), chunk)]
            return status_line + b"\r\nTransfer-Encoding: chunked\r\n\r\n" + b"".join(pieces) + b"0\r\n\r\n"

        name = "full block, Content-Length" if chunk == 0 else f"full block, {chunk}-byte chunks"
        yield name, sized_or_chunked


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bridge", action="append")
    parser.add_argument("--timeout-secs", type=int, default=2)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--transactions", type=int, default=5000)
    parser.add_argument("--only", help="measure only the forms whose name holds this text")
    args = parser.parse_args()
    named = args.bridge or [os.path.join(HERE, "..", "build", "bin", "quorlan-bridge")]
    bridges = [os.path.abspath(b) for b in named]

    node = fake_node.FakeNode(chain="regtest")
    node.template_changes = transactions_of(args.transactions, random.Random(1))
    node.start()

    print(f"timeout_secs = {args.timeout_secs}, {args.rounds} rounds, median time and largest peak RSS")
    print("| answer | " + " | ".join(named) + " |")
    print("|---|" + "---|" * len(bridges))
    with tempfile.TemporaryDirectory() as folder:
        for name, answer in forms(node):
            if args.only and args.only not in name:
                continue
            server = Server(answer)
            cells = []
            # One check first, untimed: it makes the answers the server keeps.
            run_check(bridges[0], f"http://127.0.0.1:{server.port}", args.timeout_secs, folder)
            for bridge in bridges:
                runs = [run_check(bridge, f"http://127.0.0.1:{server.port}", args.timeout_secs, folder)
                        for _ in range(args.rounds)]
                took = statistics.median(r[0] for r in runs)
                peak = max(r[1] for r in runs)
                statuses = sorted({r[2] for r in runs})
                line = runs[-1][3]
                cells.append(f"{took:.2f} s, {peak:.1f} MiB, status {'/'.join(map(str, statuses))}: {line[:90]}")
            server.close()
            print(f"| {name} | " + " | ".join(cells) + " |", flush=True)
    node.stop()


if __name__ == "__main__":
    main()
