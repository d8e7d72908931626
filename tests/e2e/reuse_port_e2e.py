#!/usr/bin/env python3
"""quillhost --reuse-port: several processes on one address.

Two quillhost processes share one modules folder and listen on one loopback
port with --reuse-port; connections from many client ports must be served by
both (each process's --metrics counts its own), and the filter's log that both
append to must hold every line whole. Without the option on both sides, the
second process must refuse to start with a message that names it. Every wait
is bounded; every process is stopped at the end.

usage: reuse_port_e2e.py --quillhost PATH --modules DIR --site DIR [unittest args]
"""
import concurrent.futures
import http.client
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quillhost_fixture as fixture  # noqa: E402  (the shared quillhost fixture)

# A path of about 10 KB, so that each response's log line is far longer than
# a stdio buffer: lines written in pieces would interleave between processes.
LONG_PATH = "/" + "/".join(["segment%d" % (i % 10) for i in range(1100)]) + ".htm"


class Host(fixture.QuillHost):
    """One quillhost process on the shared modules folder (errors() and stop()
    come from the shared fixture)."""

    stop_wait = 30

    def __init__(self, folder, name, port, reuse_port):
        self.stderr_path = os.path.join(folder, name + ".err")
        self.stderr = open(self.stderr_path, "wb")
        command = [fixture.ARGS.quillhost, "--modules", os.path.join(folder, "modules"), "--root", fixture.ARGS.site,
                   "--listen", "127.0.0.1:%d" % port, "--metrics", "127.0.0.1:0", "--timeout", "5",
                   "--io-threads", "1", "--workers", "2"]
        if reuse_port:
            command.append("--reuse-port")
        self.process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=self.stderr)

    def wait_serving(self):
        """(port, metrics port) once it serves; None when it exited first."""
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            text = self.errors()
            serving = re.search(rb"serving .* on 127\.0\.0\.1:(\d+)", text)
            metrics = re.search(rb"metrics on http://127\.0\.0\.1:(\d+)/", text)
            if serving and metrics:
                return int(serving.group(1)), int(metrics.group(1))
            if self.process.poll() is not None:
                return None
            time.sleep(0.05)
        raise AssertionError("quillhost neither served nor exited: %r" % self.errors())

    def served(self, metrics_port):
        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % metrics_port, timeout=10) as reply:
            text = reply.read().decode()
        found = re.search(r'^quillhost_requests_total\{outcome="served"\} (\d+)', text, re.M)
        return int(found.group(1)) if found else 0



class ReusePortTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quillhost-reuse-")
        fixture.copy_modules(os.path.join(self.dir, "modules"))
        self.hosts = []

    def tearDown(self):
        for host in self.hosts:
            host.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, port, reuse_port):
        host = Host(self.dir, "host%d" % len(self.hosts), port, reuse_port)
        self.hosts.append(host)
        return host, host.wait_serving()

    def test_two_processes_share_the_port_and_the_log(self):
        first, (port, first_metrics) = self.start(0, True)
        second, started = self.start(port, True)
        self.assertIsNotNone(started, second.errors())
        self.assertEqual(started[0], port)
        second_metrics = started[1]

        def fetch(_):
            # A new connection, so a new client port, each time: the kernel
            # picks the process from the connection's addresses and ports.
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20,
                                              source_address=(fixture.fresh_address(), 0))
            try:
                conn.request("GET", LONG_PATH, headers={"Host": "www.example.com"})
                reply = conn.getresponse()
                reply.read()
                return reply.status
            finally:
                conn.close()

        requests = 160
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            statuses = list(pool.map(fetch, range(requests)))
        self.assertEqual(statuses, [404] * requests)
        counts = (first.served(first_metrics), second.served(second_metrics))
        self.assertEqual(sum(counts), requests)
        self.assertTrue(all(counts), "one process served every request: %s" % (counts,))

        for host in (first, second):
            self.assertEqual(host.stop(), 0, host.errors())
        with open(os.path.join(self.dir, "modules", "Bastiel.log"), "rb") as f:
            log = f.read()
        # Every line ends CR CR LF (text mode over "\r\n") and starts with the
        # date: a torn line would split one or glue two.
        lines = log.split(b"\r\r\n")
        self.assertEqual(lines[-1], b"", "the log ends inside a line")
        for line in lines[:-1]:
            self.assertTrue(line.startswith((b"Bast:datetime=", b"datetime=")), line[:200])
        long_lines = [line for line in lines if LONG_PATH.encode() in line]
        self.assertEqual(len(long_lines), requests)
        for line in long_lines:
            self.assertRegex(line, rb'^Bast:datetime="[^"]*"\tServer status:404 baseurl:/[^\t\r\n]*$')

    def test_the_address_is_shared_only_when_both_ask(self):
        for first_reuse, second_reuse, hint in ((False, False, b"processes meant to share it all need --reuse-port"),
                                                (True, False, b"processes meant to share it all need --reuse-port"),
                                                (False, True, b"holds it without --reuse-port")):
            with self.subTest(first=first_reuse, second=second_reuse):
                first, (port, _) = self.start(0, first_reuse)
                second, started = self.start(port, second_reuse)
                self.assertIsNone(started, "a second process listens without --reuse-port on both")
                self.assertNotEqual(second.process.wait(timeout=10), 0)
                message = second.errors()
                self.assertIn(b"cannot listen on 127.0.0.1:%d: Address already in use" % port, message)
                self.assertIn(hint, message)
                # The first goes on serving.
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10,
                                                  source_address=(fixture.fresh_address(), 0))
                conn.request("GET", "/index.htm", headers={"Host": "www.example.com"})
                self.assertEqual(conn.getresponse().status, 200)
                conn.close()
                for host in self.hosts:
                    host.stop()
                self.hosts = []


if __name__ == "__main__":
    fixture.run_cases()
