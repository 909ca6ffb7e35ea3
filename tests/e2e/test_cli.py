"""quorlan-bridge's command line: help, version, usage errors, `generate`, and the
start-up up to the configuration (which file is read, what a bad one produces); and the
usage errors of rxhash, the engine tool built beside it."""

import hashlib
import os
import queue
import re
import subprocess
import tempfile
import threading
import time
import unittest

BRIDGE = os.environ.get("QUORLAN_BRIDGE_BIN", "quorlan-bridge")
RXHASH = os.environ.get("RXHASH_BIN", os.path.join(os.path.dirname(os.path.abspath(BRIDGE)), "rxhash"))

# The default configuration as listed: 104 lines, 4348 bytes, and this digest.
TEMPLATE_BYTES = 4348
TEMPLATE_LINES = 104
TEMPLATE_SHA256 = "80a6d7fbdf588d12dec0e5677eb416f0acc34924f2337ae07044c3eeac79e567"

SHORT_DESCRIPTION = "Serves Quorlan block templates to RandomX miners as stratum jobs"
LONG_DESCRIPTION = (
    "Serves Quorlan block templates to RandomX miners.\n\n"
    "Runs without a config file: it then reads quorlan-bridge.toml from the current "
    "directory if there is one, and otherwise uses the defaults."
)
ARGUMENT_HELP = [
    "The configuration file to read [default: quorlan-bridge.toml, if it exists]",
    "Check that the node is synced, serves a template, and accepts the block the bridge "
    "assembles from it, then exit. Prints one line",
    "Print a complete configuration file, with every default and what it does",
]
OUTPUT_HELP = "Write it to this file instead of standard output"

LOG_LINE = re.compile(
    r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) quorlan_bridge: (.*)$"
)

# A node address nothing listens on and a listening port the system picks, so that a
# bridge that goes on to serve disturbs nothing.
QUIET_CONFIG = '[node]\nrpc_url = "http://127.0.0.1:9"\n[stratum]\nlisten_addr = "127.0.0.1:0"\n'


def environment(**changes):
    env = {k: v for k, v in os.environ.items()
           if k not in ("QUORLAN_BRIDGE_LOG", "NO_COLOR", "QUORLAN_BRIDGE_WORKER_THREADS")}
    env["NO_COLOR"] = "1"
    for key, value in changes.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


class CliTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def write(self, name, content):
        with open(self.path(name), "wb") as f:
            f.write(content if isinstance(content, bytes) else content.encode())
        return self.path(name)

    def run_bridge(self, *args, env=None, cwd=None):
        """Runs a bridge that ends by itself; gives (status, stdout, stderr) as bytes."""
        done = subprocess.run([BRIDGE, *args], capture_output=True, timeout=60,
                              env=env or environment(), cwd=cwd or self.dir.name)
        return done.returncode, done.stdout, done.stderr

    def first_lines(self, *args, wanted, env=None, cwd=None):
        """Starts a bridge that may go on serving, reads standard output until a line
        containing each of `wanted` has appeared (or the bridge ended), then stops it."""
        process = subprocess.Popen([BRIDGE, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   env=env or environment(), cwd=cwd or self.dir.name)
        lines = queue.Queue()

        def read():
            for line in process.stdout:
                lines.put(line.decode())
            lines.put(None)

        threading.Thread(target=read, daemon=True).start()
        seen = []
        deadline = time.monotonic() + 30
        try:
            while not all(any(w in line for line in seen) for w in wanted):
                try:
                    line = lines.get(timeout=max(0.1, deadline - time.monotonic()))
                except queue.Empty:
                    break
                if line is None:
                    break
                seen.append(line)
        finally:
            process.kill()
            process.wait()
            process.stdout.close()
            process.stderr.close()
        return seen

    # Help and version.

    def test_help_and_version_print_on_stdout_and_exit_0(self):
        cases = [
            (["-h"], [SHORT_DESCRIPTION, *ARGUMENT_HELP], [LONG_DESCRIPTION]),
            (["--help"], [LONG_DESCRIPTION, *ARGUMENT_HELP], []),
            (["help"], [LONG_DESCRIPTION, *ARGUMENT_HELP], []),
            (["generate", "-h"], [ARGUMENT_HELP[2], OUTPUT_HELP], [ARGUMENT_HELP[0]]),
            (["help", "generate"], [ARGUMENT_HELP[2], OUTPUT_HELP], [ARGUMENT_HELP[0]]),
            (["-V"], ["0.2.0"], []),
            (["--version"], ["0.2.0"], []),
        ]
        for args, present, absent in cases:
            with self.subTest(args=args):
                status, out, err = self.run_bridge(*args)
                self.assertEqual(status, 0)
                self.assertEqual(err, b"")
                text = out.decode()
                for piece in present:
                    self.assertIn(piece, text)
                for piece in absent:
                    self.assertNotIn(piece, text)

    def test_usage_errors_exit_2_with_nothing_on_stdout(self):
        cases = [
            ["--bogus"],
            ["-c"],
            ["generate", "-o"],
            ["generate", "--config", "x.toml"],
            ["generate", "--check-template"],
            ["serve"],
            ["help", "bogus"],
            ["--check-template=false"],
            ["--check-template=0"],
            ["--check-template=no"],
            ["--check-template=yes"],
            ["--check-template=true"],
            ["--check-template="],
            ["-c", "x.toml", "--check-template=1"],
        ]
        for args in cases:
            with self.subTest(args=args):
                status, out, err = self.run_bridge(*args)
                self.assertEqual(status, 2)
                self.assertEqual(out, b"")
                self.assertNotEqual(err.strip(), b"")
                if args[-1].startswith("--check-template="):
                    self.assertIn(b"for '--check-template': it takes none", err)

    def test_rxhash_usage_errors_exit_2_with_the_reason_and_the_usage(self):
        key_and_input = ["--key", "k", "--input", "i"]
        cases = [
            (["--bogus"], "unknown argument --bogus"),
            ([*key_and_input, "--bogus"], "unknown argument --bogus"),
            ([*key_and_input, "stray"], "unknown argument stray"),
            (["--key"], "--key needs a value"),
            (["--key", "k", "--input-hex"], "--input-hex needs a value"),
            (["--key-hex", "zz", "--input", "i"], "key is not hexadecimal: zz"),
            ([*key_and_input, "--version", "3"], "version must be 1 or 2"),
            (["--input", "i"], "a non-empty key is needed"),
            # words from the command line, escaped: one line, nothing for the terminal
            ([*key_and_input, "--bogus\x1b[2J\nx\u2028y\u202e"],
             "unknown argument --bogus\\u{1b}[2J\\nx\\u{2028}y\\u{202e}"),
            (["--key-hex", "\x9bz", "--input", "i"], "key is not hexadecimal: \\u{9b}z"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                done = subprocess.run([RXHASH, *args], capture_output=True, timeout=60)
                self.assertEqual(done.returncode, 2)
                self.assertEqual(done.stdout, b"")
                lines = done.stderr.decode().splitlines()
                self.assertEqual(lines[0], f"rxhash: {message}")
                self.assertTrue(lines[1].startswith("usage: rxhash "), lines)

    # generate.

    def assert_is_template(self, data):
        self.assertEqual(len(data), TEMPLATE_BYTES)
        self.assertEqual(data.count(b"\n"), TEMPLATE_LINES)
        self.assertEqual(hashlib.sha256(data).hexdigest(), TEMPLATE_SHA256)

    def test_generate_writes_the_listed_text_to_stdout_and_to_a_file(self):
        status, printed, err = self.run_bridge("generate")
        self.assertEqual((status, err), (0, b""))
        self.assert_is_template(printed)

        # An existing longer file is truncated, and nothing is printed.
        output = self.write("out.toml", "x" * 10000)
        status, out, err = self.run_bridge("generate", "-o", output)
        self.assertEqual((status, out, err), (0, b"", b""))
        with open(output, "rb") as f:
            self.assertEqual(f.read(), printed)

        status, out, err = self.run_bridge("generate", "--output", self.path("long.toml"))
        self.assertEqual((status, out, err), (0, b"", b""))
        with open(self.path("long.toml"), "rb") as f:
            self.assertEqual(f.read(), printed)

    def test_generate_ignores_the_main_options(self):
        # No node is contacted and no file is read.
        status, out, err = self.run_bridge("--check-template", "-c", self.path("missing.toml"), "generate")
        self.assertEqual((status, err), (0, b""))
        self.assert_is_template(out)

    def test_generate_reports_a_failed_write(self):
        target = self.path("no/such/folder/bridge.toml")
        status, out, err = self.run_bridge("generate", "-o", target)
        self.assertEqual(status, 1)
        self.assertEqual(out, b"")
        self.assertEqual(err.decode(),
                         f"could not write {target}: No such file or directory (os error 2). "
                         "Check that its folder exists and is writable\n")

    def test_start_up_errors_escape_control_characters(self):
        # A word from the command line goes into the error: it must not drive the terminal
        # or add a line.
        cases = [
            (["--bogus\x1b[2J\nx"], 2, b"--bogus\\u{1b}[2J\\nx"),
            (["generate", "-o", self.path("no\x9b/bridge.toml")], 1, b"no\\u{9b}/bridge.toml"),
        ]
        for args, expected_status, shown in cases:
            with self.subTest(args=args):
                status, _, err = self.run_bridge(*args)
                self.assertEqual(status, expected_status)
                self.assertIn(shown, err.splitlines()[0])
                self.assertNotIn(b"\x1b", err)
                self.assertNotIn("\x9b".encode(), err)

    def test_the_generated_file_is_read_back(self):
        config = self.path("generated.toml")
        self.assertEqual(self.run_bridge("generate", "-o", config)[0], 0)
        lines = self.first_lines("-c", config, wanted=["Using the config file"])
        self.assertIn(f"Using the config file {config}", lines[0])

    # Which configuration is read.

    def test_without_a_file_the_defaults_are_used(self):
        lines = self.first_lines(wanted=["No config file at"])
        self.assertTrue(lines, "the bridge wrote nothing")
        match = LOG_LINE.match(lines[0].rstrip("\n"))
        self.assertIsNotNone(match, lines[0])
        self.assertEqual(match.group(1), " INFO")
        self.assertEqual(match.group(2), "No config file at quorlan-bridge.toml, using the defaults")

    def test_the_file_in_the_current_directory_is_read(self):
        self.write("quorlan-bridge.toml", "network = 5\n" + QUIET_CONFIG)
        lines = self.first_lines(wanted=["Using the config file", "Ignoring network"])
        messages = [LOG_LINE.match(line.rstrip("\n")).group(2) for line in lines[:2]]
        self.assertEqual(messages, [
            "Using the config file quorlan-bridge.toml",
            "Ignoring network in the config: the bridge takes the network from the node",
        ])

    def test_config_names_the_file_the_way_it_was_written(self):
        os.mkdir(self.path("conf"))
        self.write("conf/bridge.toml", QUIET_CONFIG)
        lines = self.first_lines("--config", "conf/../conf/bridge.toml", wanted=["Using the config file"])
        self.assertIn(" INFO quorlan_bridge: Using the config file conf/../conf/bridge.toml\n", lines[0])
        self.assertFalse(any("Ignoring network" in line for line in lines))

    # Configuration errors: exit 1 after one line.

    def config_failures(self):
        missing = self.path("missing.toml")
        latin1 = self.write("latin1.toml", b"# caf\xe9\n")
        bad_key = self.write("bad.toml", "[node]\ntimeout_secs = 5\n\n\nrpc_uri = \"x\"\n")
        password = self.write("password.toml", "[node]\nrpc_url = \"http://u:secretpw@127.0.0.1:18732\"\n")
        # A password that leaves the URL unreadable, and one the URL reads as a host and a query.
        unreadable = self.write("unreadable.toml",
                                "[node]\nrpc_url = \"http://miner:se/cret@127.0.0.1:18732\"\n")
        query = self.write("query.toml", "[node]\nrpc_url = \"http://miner?secret@127.0.0.1:18732\"\n")
        return [
            (["-c", missing],
             f"could not read {missing}: No such file or directory (os error 2). Check the path, "
             f"or write a config with: quorlan-bridge generate -o {missing}"),
            (["-c", latin1],
             f"could not read {latin1}: stream did not contain valid UTF-8. Check the path, or "
             f"write a config with: quorlan-bridge generate -o {latin1}"),
            (["-c", self.dir.name],
             f"could not read {self.dir.name}: Is a directory (os error 21). Check the path, or "
             f"write a config with: quorlan-bridge generate -o {self.dir.name}"),
            (["-c", bad_key],
             f"could not parse {bad_key} at line 5: unknown field `rpc_uri`, expected one of "
             "`network`, `rpc_url`, `cookie_path`, `rpc_user`, `rpc_password`, `timeout_secs`, "
             "`long_poll_timeout_secs`. Fix that line, or compare the file with the output of: "
             "quorlan-bridge generate"),
            (["-c", "/dev/zero"],
             "could not read /dev/zero: the file goes on past 67108864 bytes, more than the bridge "
             "reads. Check the path, or write a config with: quorlan-bridge generate -o /dev/zero"),
            # The password appears in no line.
            *((["-c", path],
               f"could not parse {path} at line 2: credentials in rpc_url (before the @) are not "
               "sent to the node: remove them, and set rpc_user and rpc_password under [node] "
               "instead. Fix that line, or compare the file with the output of: quorlan-bridge "
               "generate") for path in (password, unreadable, query)),
        ]

    def test_a_config_error_is_one_error_line(self):
        for args, text in self.config_failures():
            with self.subTest(args=args):
                status, out, err = self.run_bridge(*args)
                self.assertEqual(status, 1)
                self.assertEqual(err, b"")
                lines = out.decode().splitlines()
                self.assertEqual(len(lines), 1, lines)
                match = LOG_LINE.match(lines[0])
                self.assertIsNotNone(match, lines[0])
                self.assertEqual((match.group(1), match.group(2)), ("ERROR", text))

    def test_under_check_template_a_config_error_is_the_one_stdout_line(self):
        for args, text in self.config_failures():
            with self.subTest(args=args):
                status, out, err = self.run_bridge("--check-template", *args)
                self.assertEqual(status, 1)
                self.assertEqual(out.decode(), text + "\n")
                self.assertEqual(err, b"")

    def test_a_broken_default_file_is_an_error_too(self):
        self.write("quorlan-bridge.toml", "[stratum]\nlisten_addr = \"localhost:3333\"\n")
        status, out, _ = self.run_bridge()
        self.assertEqual(status, 1)
        self.assertIn("ERROR quorlan_bridge: could not parse quorlan-bridge.toml at line 2: "
                      "invalid socket address syntax.", out.decode())

    # Logging set-up, seen through the configuration error line.

    def test_colour_and_filter_come_from_the_environment(self):
        missing = ["-c", self.path("missing.toml")]
        cases = [
            ({"NO_COLOR": None}, True, True),
            ({"NO_COLOR": ""}, True, True),
            ({"NO_COLOR": "1"}, True, False),
            ({"QUORLAN_BRIDGE_LOG": "off"}, False, False),
            ({"QUORLAN_BRIDGE_LOG": "off,quorlan_bridge=loud"}, True, False),
            ({"QUORLAN_BRIDGE_LOG": "quorlan_bridge::node=error"}, False, False),
        ]
        for changes, shown, coloured in cases:
            with self.subTest(changes=changes):
                status, out, _ = self.run_bridge(*missing, env=environment(**changes))
                self.assertEqual(status, 1)
                self.assertEqual(b"could not read" in out, shown, out)
                self.assertEqual(b"\x1b[31mERROR\x1b[0m" in out, coloured, out)

    def test_an_invalid_worker_count_stops_before_anything_else(self):
        status, out, err = self.run_bridge(
            "generate", env=environment(QUORLAN_BRIDGE_WORKER_THREADS="lots"))
        self.assertNotIn(status, (0, 1, 2))
        self.assertEqual(out, b"")
        self.assertEqual(err.decode(),
                         "Failed building the Runtime: QUORLAN_BRIDGE_WORKER_THREADS must be a "
                         "whole number of threads above 0, not \"lots\"\n")

    def test_a_worker_count_and_stack_size_from_the_environment_are_used(self):
        status, out, _ = self.run_bridge(
            "generate", env=environment(QUORLAN_BRIDGE_WORKER_THREADS="1",
                                        QUORLAN_BRIDGE_MIN_STACK="4194304"))
        self.assertEqual(status, 0)
        self.assert_is_template(out)


if __name__ == "__main__":
    unittest.main()
