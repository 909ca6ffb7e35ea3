"""A fake Quorlan node for the bridge's tests: a JSON-RPC server over HTTP/1.1.

It serves a small, consistent chain (block hashes, a tip height) and block templates that
agree with themselves: merkle roots over their transaction hashes, nBits and targets for
the chosen chain, RandomX seed heights and seed hashes taken from that chain. It answers
"getblockchaininfo", "getblocktemplate" (template mode, long polling, proposal mode),
"getblockhash" and "submitblock", checks block proposals against the template they were
built from, and records every request and every submitted block.

In-process use (unittest):

    node = FakeNode(chain="regtest")            # or "main", "test", any other text
    node.start()                                 # listens on 127.0.0.1, a free port
    ... node.url ...                             # "http://127.0.0.1:PORT"
    node.inject(Fault(method="getblocktemplate", status=500,
                      body={"error": {"code": -1, "message": "boom"}}))
    node.requests                                # list of Request, in arrival order
    node.stop()

Credentials: FakeNode(user="u", password="p") requires basic authentication with them;
FakeNode(cookie_path=path) writes "__cookie__:<random>" to that file and requires it;
node.restart() writes a new cookie (as a restarted node does). Without either, any
request is served.

State and faults (all methods are thread-safe):
- set_syncing(blocks, estimated=None, mempool_inactive=False): getblocktemplate answers
  error -10 (or the "mempool is not active" refusal), getblockchaininfo reports `blocks`
  and `estimated`; set_synced() ends it.
- new_work(): a new template (new longpollid) on the same tip; new_block(): the tip moves
  up by one; move_tip(tip): the tip moves to `tip`, up or down (a tip that flips between
  two branches); reorg(height, tip=None): the blocks from `height` up are replaced by
  those of another branch (as regtest's invalidateblock and new blocks on top do), so
  getblockhash, previousblockhash and, past the seed block, seedhash change; the tip
  moves to `tip` when given. Each releases held long polls.
- template_changes: a dict merged into every template served (e.g. to break the merkle
  root: {"defaultroots": {"merkleroot": "00" * 32}}); None values delete the key.
- proposal_answer: None to check proposals (null when well formed, a reason otherwise),
  or a fixed text to reject every proposal with.
- submit_answer: the result for submitblock (default None, accepted); with
  advance_on_submit set, an accepted block also moves the tip up (as new_block()) and
  becomes the chain's block at its height: getblockhash answers its hash, the next
  template builds on it, and the same block sent again is answered "duplicate".
- interim_heads: raw interim heads (b"HTTP/1.1 102 Processing\\r\\n\\r\\n", ...) written, each
  on its own, before every answer to a JSON-RPC call.
- inject(Fault(...)): a one-shot (or `times`-shot) fault for a method, or for any method:
  a fixed HTTP status and body (JSON value, or bytes/str sent as they are, with its
  content type), a delay before answering, or a dropped connection; with `taken` set,
  the call is carried out first (a submitblock's block is stored) and only its answer is
  delayed or dropped, as by a node that takes a block and answers late, or a proxy that
  gives up on it. Faults are used in the order they were injected.
- long_poll_hold: seconds a getblocktemplate with the current longpollid is held before
  the same template is answered (default 30).
- close_reused: when set, a kept-alive connection is closed, unanswered and unread, as
  soon as its next request arrives (as a node does whose keep-alive time-out ends just
  then); `reused_closed` counts those requests.
- drop_first_submit: when set, the next submitblock that arrives on a kept-alive
  connection is stored and its connection closed unanswered (a node that goes down
  between storing a block and answering, or a proxy that times out); while it is set, a
  block the node already holds is answered "duplicate" (or submit_answer, when that is
  set) and not stored again. With restart_on_dropped_submit also set, the node restarts
  (a new cookie, see restart()) as it drops that connection.

Control from another process: run `python3 fake_node.py --chain regtest [--user U
--password P | --cookie PATH] [--port N] [--long-poll-hold SECONDS]`; it prints "PORT <n>" on its first line and
serves until standard input closes. POST to /_control with {"command": NAME, "args":
{...}} calls the method NAME (inject takes the Fault fields as args; "requests",
"submitted" and "proposals" answer the recorded lists) and answers {"result": ...}.
"""

import base64
import hashlib
import http.server
import json
import os
import secrets
import select
import socket
import socketserver
import sys
import threading
import time

TESTNET_GENESIS_HASH = "05a60a92d99d85997cce3b87616c089f6124d7342af37106edc76126334a2c38"

BITS = {"main": 0x1F07FFFF, "test": 0x1F07FFFF, "regtest": 0x207FFFFF}


def sha256d(data):
    return hashlib.sha256(hashlib.sha256(data).digest()).digest()


def display_hex(internal):
    return internal[::-1].hex()


def merkle_root(leaves):
    if not leaves:
        return bytes(32)
    level = list(leaves)
    while len(level) > 1:
        if len(level) % 2:
            level.append(level[-1])
        level = [sha256d(level[i] + level[i + 1]) for i in range(0, len(level), 2)]
    return level[0]


def bits_to_target(bits):
    mantissa = bits & 0x007FFFFF
    exponent = bits >> 24
    if exponent <= 3:
        return mantissa >> (8 * (3 - exponent))
    return mantissa << (8 * (exponent - 3))


def seed_height_for(height):
    return 0 if height < 2113 else (height - 65) & ~0x7FF


def compact_size(n):
    if n < 253:
        return bytes([n])
    if n <= 0xFFFF:
        return b"\xfd" + n.to_bytes(2, "little")
    if n <= 0xFFFFFFFF:
        return b"\xfe" + n.to_bytes(4, "little")
    return b"\xff" + n.to_bytes(8, "little")


class Fault:
    """One injected fault. `status`/`body` replace the answer (body: a JSON value, or
    bytes/str sent unchanged with `content_type`); `content_length` announces that length
    instead of the body's, and the connection is closed once the body is sent; `delay`
    waits first; `drop` closes the connection without an answer. `method` None matches
    any method; the first `after` matching calls are answered normally. `taken` carries
    the call out before the delay or the drop, which then hold or lose only its answer."""

    def __init__(self, method=None, status=None, body=None, content_type="application/json",
                 delay=0.0, drop=False, times=1, after=0, content_length=None, taken=False):
        self.method = method
        self.after = after  # matching calls let through before the fault applies
        self.status = status
        self.body = body
        self.content_type = content_type
        self.delay = delay
        self.drop = drop
        self.times = times
        # announced in place of the body's own length; the body is sent and the
        # connection closed
        self.content_length = content_length
        self.taken = taken


class Request:
    """One recorded RPC request."""

    def __init__(self, raw, body, authorization, path, headers=None):
        self.headers = dict(headers or {})  # header names as sent
        self.raw = raw                      # the body bytes as received
        self.body = body                    # parsed JSON, or None
        self.authorization = authorization  # the Authorization header, or None
        self.path = path
        self.method = body.get("method") if isinstance(body, dict) else None
        self.params = body.get("params") if isinstance(body, dict) else None
        self.id = body.get("id") if isinstance(body, dict) else None
        self.at = time.time()               # when it arrived, its body read

    def as_dict(self):
        return {"raw": self.raw.decode("utf-8", "replace"), "method": self.method,
                "params": self.params, "id": self.id, "authorization": self.authorization,
                "path": self.path, "headers": self.headers}


class FakeNode:
    def __init__(self, chain="regtest", user=None, password=None, cookie_path=None,
                 height=100, transactions=2, host="127.0.0.1", port=0):
        self.chain = chain
        self.user, self.password = user, password
        self.cookie_path = cookie_path
        self.host, self.port = host, port
        self.lock = threading.Condition()
        self.tip = height
        self.transaction_count = transactions
        self.work = 0
        self.reorgs = []  # the first replaced height of each reorg, in order
        self.syncing = None
        self.template_changes = {}
        self.proposal_answer = None
        self.submit_answer = None
        self.advance_on_submit = False
        self.taken_blocks = {}  # height -> hash (internal order) of a block the node took
        self.long_poll_hold = 30.0
        self.close_reused = False
        self.reused_closed = 0
        self.interim_heads = []
        self.drop_first_submit = False
        self.first_submit_dropped = False
        self.restart_on_dropped_submit = False
        self.faults = []
        self.requests = []
        self.submitted = []
        self.proposals = []
        self.server = None
        self.cookie = None
        if cookie_path is not None:
            self._write_cookie()

    # --- life ---------------------------------------------------------------------

    def start(self):
        node = self

        class Handler(RpcHandler):
            fake = node

        self.server = Server((self.host, self.port), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return self

    def stop(self):
        if self.server is not None:
            with self.lock:
                self.work += 1
                self.lock.notify_all()
            self.server.shutdown()
            self.server.close_all()
            self.server.server_close()
            self.server = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def url(self):
        return f"http://{self.host}:{self.port}"

    def restart(self):
        """A node restart: a new cookie, and every open connection is closed."""
        with self.lock:
            if self.cookie_path is not None:
                self._write_cookie()
        if self.server is not None:
            self.server.close_all()

    def _write_cookie(self):
        self.cookie = "__cookie__:" + secrets.token_hex(16)
        with open(self.cookie_path, "w") as f:
            f.write(self.cookie + "\n")

    # --- control ------------------------------------------------------------------

    def inject(self, fault=None, **fields):
        with self.lock:
            self.faults.append(fault if fault is not None else Fault(**fields))

    def clear_faults(self):
        with self.lock:
            self.faults.clear()

    def set_syncing(self, blocks, estimated=None, mempool_inactive=False):
        with self.lock:
            self.syncing = (blocks, estimated, mempool_inactive)

    def set_synced(self):
        with self.lock:
            self.syncing = None

    def new_work(self):
        with self.lock:
            self.work += 1
            self.lock.notify_all()

    def new_block(self):
        with self.lock:
            self.tip += 1
            self.work += 1
            self.lock.notify_all()

    def move_tip(self, tip):
        with self.lock:
            self.tip = tip
            self.work += 1
            self.lock.notify_all()

    def reorg(self, height, tip=None):
        with self.lock:
            self.reorgs.append(height)
            if tip is not None:
                self.tip = tip
            self.work += 1
            self.lock.notify_all()

    def set(self, **fields):
        """Sets plain attributes (template_changes, proposal_answer, submit_answer,
        advance_on_submit, long_poll_hold, close_reused, drop_first_submit,
        restart_on_dropped_submit, interim_heads, chain, tip, transaction_count)."""
        with self.lock:
            for name, value in fields.items():
                setattr(self, name, value)

    def methods(self):
        with self.lock:
            return [r.method for r in self.requests]

    # --- the chain ----------------------------------------------------------------

    def block_hash(self, height):
        """The chain's block at `height`, internal order."""
        if height in self.taken_blocks:
            return self.taken_blocks[height]
        if height == 0 and self.chain == "test":
            return bytes.fromhex(TESTNET_GENESIS_HASH)[::-1]
        # Each reorg that reached this height gives the block another branch's hash.
        branch = "".join(f" reorg {i}" for i, start in enumerate(self.reorgs) if height >= start)
        return sha256d(f"{self.chain} block {height}{branch}".encode())

    def _transaction(self, label):
        data = sha256d(label.encode()) * 3
        return {"data": data.hex(), "hash": display_hex(sha256d(data))}

    def template(self):
        """The current template as the node writes it (call with the lock held)."""
        height = self.tip + 1
        bits = BITS.get(self.chain, BITS["regtest"])
        coinbase = self._transaction(f"coinbase {height} {self.work}")
        transactions = [self._transaction(f"tx {height} {self.work} {i}")
                        for i in range(self.transaction_count)]
        leaves = [bytes.fromhex(t["hash"])[::-1] for t in [coinbase] + transactions]
        now = int(time.time())
        seed_height = seed_height_for(height)
        template = {
            "version": 4,
            "previousblockhash": display_hex(self.block_hash(self.tip)),
            "blockcommitmentshash": display_hex(sha256d(f"commitments {height}".encode())),
            "defaultroots": {"merkleroot": display_hex(merkle_root(leaves))},
            "transactions": transactions,
            "coinbasetxn": coinbase,
            "longpollid": f"{self.tip}-{self.work}",
            "target": f"{bits_to_target(bits):064x}",
            "mintime": now - 600,
            "curtime": now,
            "maxtime": now + 600,
            "bits": f"{bits:08x}",
            "height": height,
            "sizelimit": 2000000,
            "submitold": False,
            "seedhash": self.block_hash(seed_height).hex(),
            "seedheight": seed_height,
            "algo": "rx/quorlan",
        }
        for key, value in self.template_changes.items():
            if value is None:
                template.pop(key, None)
            else:
                template[key] = value
        return template

    def check_proposal(self, data_hex, template):
        """None when the block is the one the template describes, else a reason."""
        try:
            block = bytes.fromhex(data_hex)
        except (ValueError, TypeError):
            return "bad-hex"
        if len(block) < 142:
            return "bad-length"
        header = block[:140]
        if int.from_bytes(header[0:4], "little") != template["version"]:
            return "bad-version"
        if header[4:36] != bytes.fromhex(template["previousblockhash"])[::-1]:
            return "bad-prevblk"
        if header[36:68] != bytes.fromhex(template["defaultroots"]["merkleroot"])[::-1]:
            return "bad-txnmrklroot"
        if header[68:100] != bytes.fromhex(template["blockcommitmentshash"])[::-1]:
            return "bad-blockcommitments"
        if int.from_bytes(header[104:108], "little") != int(template["bits"], 16):
            return "bad-diffbits"
        body = (b"\x00" + compact_size(len(template["transactions"]) + 1)
                + bytes.fromhex(template["coinbasetxn"]["data"])
                + b"".join(bytes.fromhex(t["data"]) for t in template["transactions"]))
        if block[140:] != body:
            return "bad-txns"
        return None

    # --- answering ----------------------------------------------------------------

    def take_fault(self, method):
        with self.lock:
            for fault in self.faults:
                if fault.method is None or fault.method == method:
                    if fault.after > 0:
                        fault.after -= 1
                        return None
                    fault.times -= 1
                    if fault.times <= 0:
                        self.faults.remove(fault)
                    return fault
        return None

    def authorized(self, header):
        with self.lock:
            if self.user is not None:
                expected = f"{self.user}:{self.password}"
            elif self.cookie_path is not None:
                expected = self.cookie
            else:
                return True
        wanted = "Basic " + base64.b64encode(expected.encode()).decode()
        return header == wanted

    def answer(self, method, params):
        """The (result, error) pair for one call."""
        with self.lock:
            if method == "getblockchaininfo":
                if self.syncing is not None:
                    blocks, estimated, _ = self.syncing
                    info = {"chain": self.chain, "blocks": blocks}
                    if estimated is not None:
                        info["estimatedheight"] = estimated
                    return info, None
                return {"chain": self.chain, "blocks": self.tip,
                        "estimatedheight": self.tip}, None
            if method == "getblockhash":
                height = params[0] if isinstance(params, list) and params else None
                if not isinstance(height, int) or height < 0 or height > self.tip:
                    return None, {"code": -8, "message": "Block height out of range"}
                return display_hex(self.block_hash(height)), None
            if method == "submitblock":
                block = params[0] if params else None
                if (self.drop_first_submit or self.advance_on_submit) and block in self.submitted:
                    return self.submit_answer or "duplicate", None
                self.submitted.append(block)
                if self.submit_answer is None and self.advance_on_submit:
                    try:
                        # The block's hash: its 140-byte header and the empty solution's length.
                        self.taken_blocks[self.tip + 1] = sha256d(bytes.fromhex(block)[:141])
                    except (ValueError, TypeError):
                        pass
                    self.tip += 1
                    self.work += 1
                    self.lock.notify_all()
                return self.submit_answer, None
            if method != "getblocktemplate":
                return None, {"code": -32601, "message": "Method not found"}
            request = params[0] if isinstance(params, list) and params else {}
            if request.get("mode") == "proposal":
                self.proposals.append(request.get("data"))
                if self.proposal_answer is not None:
                    return self.proposal_answer, None
                return self.check_proposal(request.get("data"), self.template()), None
            if self.syncing is not None:
                if self.syncing[2]:
                    return None, {"code": -10, "message": "mempool is not active yet"}
                return None, {"code": -10, "message": "has not synced to the chain tip yet"}
            long_poll_id = request.get("longpollid")
            if long_poll_id is not None and long_poll_id == self.template()["longpollid"]:
                work = self.work
                deadline = time.monotonic() + self.long_poll_hold
                while self.work == work and time.monotonic() < deadline:
                    self.lock.wait(deadline - time.monotonic())
            return self.template(), None

    def control(self, command, args):
        if command == "inject":
            self.inject(Fault(**args))
            return None
        if command in ("requests",):
            with self.lock:
                return [r.as_dict() for r in self.requests]
        if command in ("submitted", "proposals", "cookie"):
            with self.lock:
                return getattr(self, command)
        if command in ("clear_faults", "set_syncing", "set_synced", "new_work", "new_block",
                       "move_tip", "reorg", "restart", "set", "methods"):
            return getattr(self, command)(**args)
        raise ValueError(f"unknown command {command}")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, *args, **kwargs):
        self.open_sockets = set()
        self.sockets_lock = threading.Lock()
        super().__init__(*args, **kwargs)

    def process_request_thread(self, request, client_address):
        with self.sockets_lock:
            self.open_sockets.add(request)
        try:
            super().process_request_thread(request, client_address)
        finally:
            with self.sockets_lock:
                self.open_sockets.discard(request)

    def handle_error(self, request, client_address):
        # A client that went away before its answer (a bridge killed while a fault holds
        # the answer) is no fault of the node's: nothing to show.
        if isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            return
        super().handle_error(request, client_address)

    def close_all(self):
        with self.sockets_lock:
            for s in list(self.open_sockets):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


class RpcHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    fake = None

    def log_message(self, *args):
        pass

    def handle(self):
        self.close_connection = True
        self.reused = False
        self.handle_one_request()
        while not self.close_connection:
            select.select([self.connection], [], [])
            with self.fake.lock:
                if self.fake.close_reused:
                    self.fake.reused_closed += 1
                    return  # closed with the request unread
            self.reused = True
            self.handle_one_request()

    def setup(self):
        super().setup()
        # Headers and body go out in separate writes: without this, Nagle's algorithm
        # and delayed acknowledgements add tens of milliseconds to every answer.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def send(self, status, body, content_type="application/json", content_length=None):
        if not isinstance(body, (bytes, str)):
            body = json.dumps(body)
        if isinstance(body, str):
            body = body.encode()
        if self.path != "/_control":
            with self.fake.lock:
                interim_heads = list(self.fake.interim_heads)
            for head in interim_heads:
                self.wfile.write(head)
                self.wfile.flush()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body) if content_length is None else content_length))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length)
        try:
            body = json.loads(raw)
        except ValueError:
            body = None

        if self.path == "/_control":
            try:
                result = self.fake.control(body["command"], body.get("args", {}))
                self.send(200, {"result": result})
            except Exception as error:  # a bad command is the test's bug: show it
                self.send(400, {"error": str(error)})
            return

        request = Request(raw, body, self.headers.get("Authorization"), self.path,
                          self.headers.items())
        with self.fake.lock:
            self.fake.requests.append(request)
            store_and_drop = (request.method == "submitblock" and self.reused
                              and self.fake.drop_first_submit and not self.fake.first_submit_dropped)
            if store_and_drop:
                self.fake.first_submit_dropped = True
                params = request.params
                self.fake.submitted.append(params[0] if isinstance(params, list) and params else None)
        if store_and_drop:
            if self.fake.restart_on_dropped_submit:
                self.fake.restart()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return

        fault = self.fake.take_fault(request.method)
        if fault is not None and not fault.taken:
            if self.delay_or_drop(fault):
                return
            if fault.status is not None:
                self.send(fault.status, b"" if fault.body is None else fault.body,
                          fault.content_type, fault.content_length)
                if fault.content_length is not None:
                    self.close_connection = True
                    self.wfile.flush()
                    self.connection.shutdown(socket.SHUT_RDWR)
                return

        if not self.fake.authorized(request.authorization):
            self.send(401, b"", "text/plain")
            return
        if not isinstance(body, dict):
            self.send(400, {"result": None, "error": {"code": -32700, "message": "Parse error"},
                            "id": None})
            return
        result, error = self.fake.answer(request.method, request.params)
        # A taken fault: the call is carried out, its answer held or lost.
        if fault is not None and self.delay_or_drop(fault):
            return
        self.send(200, {"result": result, "error": error, "id": request.id})

    def delay_or_drop(self, fault):
        """Waits the fault's delay, then closes the connection unanswered if it drops:
        whether it did."""
        if fault.delay:
            time.sleep(fault.delay)
        if fault.drop:
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
        return fault.drop


def main(argv):
    import argparse

    parser = argparse.ArgumentParser(description="A fake Quorlan node for tests")
    parser.add_argument("--chain", default="regtest")
    parser.add_argument("--user")
    parser.add_argument("--password")
    parser.add_argument("--cookie")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--height", type=int, default=100)
    parser.add_argument("--long-poll-hold", type=float, default=30.0,
                        help="seconds a long poll is held before the same work is answered")
    args = parser.parse_args(argv)
    node = FakeNode(chain=args.chain, user=args.user, password=args.password,
                    cookie_path=args.cookie, height=args.height, port=args.port)
    node.long_poll_hold = args.long_poll_hold
    node.start()
    print(f"PORT {node.port}", flush=True)
    sys.stdin.read()
    node.stop()


if __name__ == "__main__":
    main(sys.argv[1:])
