"""The fake node itself: the behaviours the serving tests lean on (consistent templates,
long polls, the cookie on restart, faults, and the control API of a separate process)."""

import base64
import hashlib
import http.client
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

from fake_node import Fault, FakeNode, merkle_root, seed_height_for


def read_text(path):
    with open(path) as f:
        return f.read().strip()


def call(url, method, params, auth=None, timeout=10):
    body = json.dumps({"id": 0, "jsonrpc": "2.0", "method": method, "params": params}).encode()
    headers = {"Content-Type": "application/json"}
    if auth is not None:
        headers["Authorization"] = "Basic " + base64.b64encode(auth.encode()).decode()
    request = urllib.request.Request(url, data=body, headers=headers)
    with urllib.request.urlopen(request, timeout=timeout) as answer:
        return json.loads(answer.read())


class FakeNodeTest(unittest.TestCase):
    def start(self, **options):
        node = FakeNode(**options).start()
        self.addCleanup(node.stop)
        return node

    def test_templates_agree_with_the_chain(self):
        node = self.start(chain="main", height=4200, transactions=3)
        template = call(node.url, "getblocktemplate", [{"mode": "template"}])["result"]
        leaves = [bytes.fromhex(t["hash"])[::-1]
                  for t in [template["coinbasetxn"]] + template["transactions"]]
        self.assertEqual(template["defaultroots"]["merkleroot"], merkle_root(leaves)[::-1].hex())
        for t in [template["coinbasetxn"]] + template["transactions"]:
            data = bytes.fromhex(t["data"])
            self.assertEqual(t["hash"], hashlib.sha256(hashlib.sha256(data).digest()).digest()[::-1].hex())
        self.assertEqual(template["height"], 4201)
        self.assertEqual(template["seedheight"], seed_height_for(4201))
        self.assertEqual(template["seedheight"], 4096)
        seed_block = call(node.url, "getblockhash", [4096])["result"]
        self.assertEqual(template["seedhash"], bytes.fromhex(seed_block)[::-1].hex())
        tip = call(node.url, "getblockhash", [4200])["result"]
        self.assertEqual(template["previousblockhash"], tip)
        self.assertEqual(template["bits"], "1f07ffff")
        self.assertEqual(template["target"], "0007ffff" + "0" * 56)

    def test_a_reorg_replaces_the_blocks_from_its_height(self):
        node = self.start(height=2200)

        def chain(*heights):
            return [call(node.url, "getblockhash", [h])["result"] for h in heights]

        def keyed():
            template = call(node.url, "getblocktemplate", [{"mode": "template"}])["result"]
            seed_block = bytes.fromhex(chain(2048)[0])[::-1].hex()
            self.assertEqual(template["seedhash"], seed_block)
            self.assertEqual(template["previousblockhash"], chain(template["height"] - 1)[0])
            return template["seedhash"], template["previousblockhash"], template["longpollid"]

        before, blocks = keyed(), chain(1999, 2048, 2100, 2200)
        node.reorg(2100)  # above the seed block: same key, new tip
        above, blocks_above = keyed(), chain(1999, 2048, 2100, 2200)
        self.assertEqual(blocks_above[:2], blocks[:2])
        self.assertTrue(all(a != b for a, b in zip(blocks_above[2:], blocks[2:])))
        self.assertEqual(above[0], before[0])
        self.assertNotEqual(above[1], before[1])
        self.assertNotEqual(above[2], before[2])  # a held long poll is released

        node.reorg(2000, tip=2150)  # past the seed block: a new key
        past = keyed()
        self.assertEqual(chain(1999, 2200), [blocks[0], None])  # 2200 is above the tip now
        self.assertNotEqual(past[0], before[0])
        self.assertEqual(call(node.url, "getblocktemplate", [{"mode": "template"}])["result"]["height"],
                         2151)

    def test_a_long_poll_is_held_until_new_work(self):
        node = self.start()
        first = call(node.url, "getblocktemplate", [{"mode": "template"}])["result"]
        threading.Timer(1.0, node.new_block).start()
        started = time.monotonic()
        second = call(node.url, "getblocktemplate",
                      [{"longpollid": first["longpollid"], "mode": "template"}])["result"]
        self.assertGreaterEqual(time.monotonic() - started, 0.9)
        self.assertNotEqual(second["longpollid"], first["longpollid"])
        self.assertEqual(second["height"], first["height"] + 1)

        node.long_poll_hold = 1.0
        third = call(node.url, "getblocktemplate",
                     [{"longpollid": second["longpollid"], "mode": "template"}])["result"]
        self.assertEqual(third["longpollid"], second["longpollid"])

    def test_the_cookie_changes_on_restart(self):
        with tempfile.TemporaryDirectory() as directory:
            cookie = os.path.join(directory, ".cookie")
            node = self.start(cookie_path=cookie)
            old = read_text(cookie)
            self.assertTrue(old.startswith("__cookie__:"))
            self.assertEqual(call(node.url, "getblockhash", [0], auth=old)["error"], None)
            node.restart()
            with self.assertRaises(urllib.error.HTTPError) as refused:
                call(node.url, "getblockhash", [0], auth=old)
            self.assertEqual(refused.exception.code, 401)
            new = read_text(cookie)
            self.assertNotEqual(new, old)
            self.assertEqual(call(node.url, "getblockhash", [0], auth=new)["error"], None)

    def test_faults_apply_in_order_and_wear_off(self):
        node = self.start()
        node.inject(Fault(method="getblockhash", status=404, body="<html></html>",
                          content_type="text/html"))
        node.inject(Fault(status=200, body={"error": {"code": -1, "message": "any"}}, times=2))
        with self.assertRaises(urllib.error.HTTPError) as missing:
            call(node.url, "getblockhash", [0])
        self.assertEqual(missing.exception.code, 404)
        self.assertEqual(call(node.url, "getblockchaininfo", [])["error"]["message"], "any")
        self.assertEqual(call(node.url, "getblockhash", [0])["error"]["message"], "any")
        self.assertIsNone(call(node.url, "getblockhash", [0])["error"])
        self.assertEqual(node.methods(), ["getblockhash", "getblockchaininfo", "getblockhash",
                                          "getblockhash"])

    def test_a_taken_block_is_in_the_chain_whatever_became_of_its_answer(self):
        # A block made from the template: the node checks it as a proposal first.
        node = self.start(height=100)
        template = call(node.url, "getblocktemplate", [{"mode": "template"}])["result"]
        header = (template["version"].to_bytes(4, "little")
                  + bytes.fromhex(template["previousblockhash"])[::-1]
                  + bytes.fromhex(template["defaultroots"]["merkleroot"])[::-1]
                  + bytes.fromhex(template["blockcommitmentshash"])[::-1]
                  + bytes(4) + int(template["bits"], 16).to_bytes(4, "little") + bytes(32))
        block = (header + b"\x00" + bytes([len(template["transactions"]) + 1])
                 + bytes.fromhex(template["coinbasetxn"]["data"])
                 + b"".join(bytes.fromhex(t["data"]) for t in template["transactions"])).hex()
        self.assertIsNone(call(node.url, "getblocktemplate", [{"mode": "proposal", "data": block}])["result"])
        block_hash = hashlib.sha256(hashlib.sha256(bytes.fromhex(block)[:141]).digest()).digest()[::-1].hex()
        node.set(advance_on_submit=True)
        # The answer dropped, or held far longer than the caller waits (2 s): either way
        # the call gets no answer, and the node holds the block.
        for fields in ({"drop": True}, {"delay": 60.0}):
            with self.subTest(**fields):
                node.set(tip=100, taken_blocks={}, submitted=[])
                node.inject(Fault(method="submitblock", taken=True, **fields))
                with self.assertRaises((urllib.error.URLError, ConnectionError, TimeoutError,
                                        http.client.HTTPException)):
                    call(node.url, "submitblock", [block], timeout=2)
                self.assertEqual(call(node.url, "getblockhash", [101])["result"], block_hash)
                self.assertEqual(call(node.url, "getblocktemplate", [{"mode": "template"}])["result"]
                                 ["previousblockhash"], block_hash)
                self.assertEqual(call(node.url, "submitblock", [block])["result"], "duplicate")
                self.assertEqual(node.submitted, [block])

    def test_a_separate_process_is_driven_through_the_control_api(self):
        process = subprocess.Popen([sys.executable, "fake_node.py", "--chain", "test"],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                   cwd=os.path.dirname(os.path.abspath(__file__)))
        self.addCleanup(process.wait, 10)
        self.addCleanup(process.stdout.close)
        self.addCleanup(process.stdin.close)
        port = int(process.stdout.readline().split()[1])
        url = f"http://127.0.0.1:{port}"

        def control(command, **args):
            body = json.dumps({"command": command, "args": args}).encode()
            with urllib.request.urlopen(urllib.request.Request(f"{url}/_control", data=body),
                                        timeout=10) as answer:
                return json.loads(answer.read())["result"]

        control("set_syncing", blocks=5, estimated=50)
        self.assertEqual(call(url, "getblocktemplate", [{"mode": "template"}])["error"]["code"], -10)
        control("set_synced")
        control("set", submit_answer="rejected")
        self.assertEqual(call(url, "submitblock", ["00"])["result"], "rejected")
        self.assertEqual(control("submitted"), ["00"])
        self.assertEqual([r["method"] for r in control("requests")],
                         ["getblocktemplate", "submitblock"])


if __name__ == "__main__":
    unittest.main()
