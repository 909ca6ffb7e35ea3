"""A fake stratum miner for the bridge's end-to-end tests.

    miner = FakeMiner(port)                      # connects to 127.0.0.1:port
    job = miner.login()                          # the first job
    result = pow_result(job, nonce=1)            # the value the bridge will recompute
    miner.submit(job, nonce_hex(1), result)      # "OK" or the error message
    miner.next_job()                             # the next pushed job

The proof of work is computed by the engine tool `rxhash` that is built beside the bridge
(QUORLAN_BRIDGE_BIN's directory), or named by RXHASH_BIN.
"""

import json
import os
import socket
import subprocess
import time

BRIDGE = os.environ.get("QUORLAN_BRIDGE_BIN", "quorlan-bridge")
RXHASH = os.environ.get("RXHASH_BIN", os.path.join(os.path.dirname(os.path.abspath(BRIDGE)), "rxhash"))

NONCE_OFFSET = 108  # bytes into the 140-byte header blob


def nonce_hex(nonce):
    """The nonce as a miner writes it: its four header bytes, little-endian, in order."""
    return nonce.to_bytes(4, "little").hex()


def header_with_nonce(job, nonce):
    blob = bytes.fromhex(job["blob"])
    return blob[:NONCE_OFFSET] + nonce.to_bytes(4, "little") + blob[NONCE_OFFSET + 4:]


def pow_result(job, nonce):
    """The proof-of-work value of `job` with `nonce`, as hex: the hash for rx/quorlan,
    the commitment for rx/quorlan2."""
    header = header_with_nonce(job, nonce).hex()
    args = [RXHASH, "--key-hex", job["seed_hash"], "--input-hex", header, "--vm", "compiled"]
    if job["algo"] == "rx/quorlan2":
        args += ["--version", "2", "--commitment"]
    out = subprocess.run(args, check=True, capture_output=True, text=True, timeout=120).stdout.split("\n")
    if job["algo"] == "rx/quorlan2":
        return next(line.split()[1] for line in out if line.startswith("commitment "))
    return out[0].strip()


def meets(value_hex, target):
    """The value read little-endian is at most the target (an int)."""
    return int.from_bytes(bytes.fromhex(value_hex), "little") <= target



def login_once_there_is_work(login, timeout=10):
    """The reply to `login`, asked again while the bridge has no template to give. The
    bridge logs "new work" just before it publishes the template, so a login sent at that
    line may still find none."""
    deadline = time.monotonic() + timeout
    while True:
        reply = login()
        no_work = (reply.get("error") or {}).get("message", "").startswith("No work")
        if not no_work or time.monotonic() > deadline:
            return reply
        time.sleep(0.05)


class FakeMiner:
    """One stratum connection: one request at a time, pushed jobs kept aside."""

    def __init__(self, port, timeout=30):
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.reader = self.socket.makefile("r", encoding="utf-8", newline="\n")
        self.next_id = 1
        self.jobs = []
        self.session = None

    def close(self):
        self.reader.close()
        self.socket.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send_raw(self, data):
        self.socket.sendall(data if isinstance(data, bytes) else data.encode())

    def read(self):
        """The next message; None when the bridge closed the connection."""
        line = self.reader.readline()
        return json.loads(line) if line else None

    def closed(self):
        """True when the bridge closes the connection with nothing more to read."""
        try:
            return self.reader.readline() == ""
        except OSError:
            return True

    def call(self, method, params):
        request_id = self.next_id
        self.next_id += 1
        message = {"id": request_id, "jsonrpc": "2.0", "method": method, "params": params}
        self.send_raw(json.dumps(message) + "\n")
        while True:
            reply = self.read()
            if reply is None:
                raise AssertionError("the bridge closed the connection")
            if reply.get("method") == "job":
                self.jobs.append(reply["params"])
            elif reply.get("id") == request_id:
                return reply

    def login(self, name="fake-miner", algos=("rx/quorlan", "rx/quorlan2")):
        params = {"login": name, "pass": "x", "agent": "fake-miner/1.0", "algo": list(algos)}
        reply = login_once_there_is_work(lambda: self.call("login", params))
        self.session = reply["result"]["id"]
        return reply["result"]["job"]

    def submit(self, job, nonce, result, **extra):
        params = {"id": self.session, "job_id": job["job_id"], "nonce": nonce, "result": result}
        params.update(extra)
        reply = self.call("submit", params)
        return reply["error"]["message"] if reply.get("error") else reply["result"]["status"]

    def next_job(self):
        while not self.jobs:
            message = self.read()
            if message is None:
                raise AssertionError("the bridge closed the connection")
            if message.get("method") == "job":
                self.jobs.append(message["params"])
        return self.jobs.pop(0)
