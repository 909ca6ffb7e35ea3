"""The node's calls honour the standard proxy variables: through a real tinyproxy when
HTTP_PROXY or ALL_PROXY names it (upper case first), directly when NO_PROXY exempts the
node's host, whatever the proxy variables that do not apply hold."""

import os
import subprocess
import tempfile
import unittest

from fake_node import FakeNode
from tinyproxy_helper import Tinyproxy, free_port

BRIDGE = os.environ.get("QUORLAN_BRIDGE_BIN", "quorlan-bridge")
PASSED = "Node OK, template OK, ready to mine"
PROXY_VARIABLES = ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                   "all_proxy", "NO_PROXY", "no_proxy")


@unittest.skipUnless(Tinyproxy.available(), "tinyproxy is not installed")
class NodeProxyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proxy = Tinyproxy().start()

    @classmethod
    def tearDownClass(cls):
        cls.proxy.stop()

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.node = FakeNode().start()
        self.addCleanup(self.node.stop)

    def check(self, url, variables):
        config = os.path.join(self.dir.name, "bridge.toml")
        with open(config, "w") as f:
            f.write(f'[node]\nrpc_url = "{url}"\ntimeout_secs = 5\n'
                    f'cookie_path = "{self.dir.name}/no-cookie"\n')
        env = {k: v for k, v in os.environ.items() if k not in PROXY_VARIABLES}
        env.update(variables)
        run = subprocess.run([BRIDGE, "--check-template", "--config", config],
                             capture_output=True, text=True, env=env, timeout=60)
        return run.returncode, run.stdout.splitlines()

    def proxied(self):
        """Whether each request the node saw came through tinyproxy."""
        return [any(k.lower() == "via" and "tinyproxy" in v for k, v in r.headers.items())
                for r in self.node.requests]

    def test_which_variables_send_the_calls_through_the_proxy(self):
        closed = f"http://127.0.0.1:{free_port()}"
        proxy = self.proxy.url
        url = self.node.url
        localhost_url = f"http://localhost:{self.node.port}"
        cases = [
            # name, node URL, variables, through the proxy
            ("HTTP_PROXY", url, {"HTTP_PROXY": proxy}, True),
            ("http_proxy", url, {"http_proxy": proxy}, True),
            ("upper case first", url, {"HTTP_PROXY": proxy, "http_proxy": closed}, True),
            ("ALL_PROXY", url, {"ALL_PROXY": proxy}, True),
            ("all_proxy", url, {"all_proxy": proxy}, True),
            ("HTTP_PROXY before ALL_PROXY", url, {"HTTP_PROXY": proxy, "ALL_PROXY": closed}, True),
            ("a proxy without scheme", url, {"HTTP_PROXY": proxy[len("http://"):]}, True),
            ("HTTPS_PROXY is not for plain HTTP", url, {"HTTPS_PROXY": closed}, False),
            ("NO_PROXY address", url, {"HTTP_PROXY": proxy, "NO_PROXY": "example.org, 127.0.0.1"},
             False),
            ("no_proxy star", url, {"HTTP_PROXY": proxy, "no_proxy": "*"}, False),
            ("NO_PROXY host name", localhost_url, {"HTTP_PROXY": proxy, "NO_PROXY": "localhost"},
             False),
            ("NO_PROXY other host", url, {"HTTP_PROXY": proxy, "NO_PROXY": "127.0.0.2,node.lan"},
             True),
            ("no variables", url, {}, False),
            # Many desktops set a SOCKS proxy for everything; it is never read for an exempt node.
            ("SOCKS ALL_PROXY, NO_PROXY node", url,
             {"ALL_PROXY": "socks5://127.0.0.1:1080", "NO_PROXY": "127.0.0.1"}, False),
            ("socks all_proxy, no_proxy node", url,
             {"all_proxy": "socks5h://127.0.0.1:1080", "no_proxy": "localhost,127.0.0.1"}, False),
        ]
        for name, node_url, variables, through_proxy in cases:
            with self.subTest(name):
                self.node.requests.clear()
                status, out = self.check(node_url, variables)
                self.assertEqual((status, out), (0, [PASSED]))
                self.assertEqual(self.proxied(), [through_proxy] * 3)

    def test_a_proxy_that_is_down_makes_the_node_unreachable(self):
        port = free_port()
        status, out = self.check(self.node.url, {"HTTP_PROXY": f"http://127.0.0.1:{port}"})
        self.assertEqual(status, 4)
        self.assertEqual(len(out), 1)
        self.assertTrue(out[0].startswith(f"Can't reach quorland at {self.node.url}: Connection "
                                          "refused (os error 111)."), out)
        self.assertEqual(self.node.requests, [])

    def test_an_unusable_proxy_variable_that_applies_fails_the_check_naming_it_as_set(self):
        cases = [
            # variables, the variable named, the NO_PROXY list to extend
            ({"HTTP_PROXY": "socks5://127.0.0.1:1080"}, "HTTP_PROXY", "NO_PROXY"),
            ({"all_proxy": "socks5://127.0.0.1:1080"}, "all_proxy", "NO_PROXY"),
            ({"ALL_PROXY": "socks5://127.0.0.1:1080", "no_proxy": "example.org"}, "ALL_PROXY",
             "no_proxy"),
        ]
        for variables, variable, no_proxy in cases:
            with self.subTest(variable):
                self.node.requests.clear()
                status, out = self.check(self.node.url, variables)
                self.assertEqual(status, 1)
                self.assertEqual(out, [f"{variable} is not a usable proxy URL for the node's calls: "
                                       f"the URL scheme socks5 is not http. Unset {variable}, or "
                                       f"add 127.0.0.1 to {no_proxy}"])
                self.assertEqual(self.node.requests, [])

if __name__ == "__main__":
    unittest.main()
