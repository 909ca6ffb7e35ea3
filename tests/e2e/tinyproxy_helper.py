"""A private tinyproxy instance for the proxy tests: its own configuration in a temporary
directory and a free loopback port, started in the foreground and stopped by the test.
It never touches the system's tinyproxy service."""

import os
import shutil
import socket
import subprocess
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Tinyproxy:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="qb-tinyproxy-")
        self.port = free_port()
        self.process = None

    @staticmethod
    def available():
        return shutil.which("tinyproxy") is not None

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def start(self):
        # The port was free when picked, but another test may take it before tinyproxy
        # binds it; tinyproxy then exits, and we try again on a new port.
        for _ in range(5):
            if self._start_once():
                return self
            self.port = free_port()
        self.stop()
        raise RuntimeError("tinyproxy did not start")

    def _start_once(self):
        config = os.path.join(self.dir, "tinyproxy.conf")
        with open(config, "w") as f:
            f.write(f"Port {self.port}\n"
                    "Listen 127.0.0.1\n"
                    "Timeout 30\n"
                    "MaxClients 20\n"
                    "Allow 127.0.0.1\n"
                    "LogLevel Info\n"
                    f'LogFile "{self.dir}/tinyproxy.log"\n'
                    f'PidFile "{self.dir}/tinyproxy.pid"\n')
        self.process = subprocess.Popen(["tinyproxy", "-d", "-c", config],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                # Whoever answered, tinyproxy must still be running: else it lost the port.
                time.sleep(0.2)
                if self.process.poll() is None:
                    return True
                break
            except OSError:
                if self.process.poll() is not None:
                    break
                time.sleep(0.05)
        self._stop_process()
        return False

    def _stop_process(self):
        if self.process is not None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            self.process = None

    def stop(self):
        self._stop_process()
        shutil.rmtree(self.dir, ignore_errors=True)
