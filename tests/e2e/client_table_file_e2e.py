#!/usr/bin/env python3
"""$client_table_file: two quillhost processes with --reuse-port on one
address count each client once.

Both processes load the example modules (20 pages in 10 s, a 5 s block) with
one table file: a flooder whose connections the kernel spreads over both is
blocked after exactly 20 pages, on both; both restarted within the block
time, it is still blocked; a damaged table file gives one log line and a
fresh table. Loopback only; every process is stopped at the end.

usage: client_table_file_e2e.py --quillhost PATH --modules DIR --site DIR [unittest args]
"""
import http.client
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quillhost_fixture as fixture  # noqa: E402

PAGES = 20  # $ddos_site_pagecount of the example


class Host(fixture.QuillHost):
    stop_wait = 30

    def __init__(self, folder, name, port):
        self.stderr_path = os.path.join(folder, name + ".err")
        self.stderr = open(self.stderr_path, "ab")
        self.process = subprocess.Popen(
            [fixture.ARGS.quillhost, "--modules", os.path.join(folder, "modules"), "--root", fixture.ARGS.site,
             "--listen", "127.0.0.1:%d" % port, "--reuse-port", "--io-threads", "1", "--workers", "2",
             "--timeout", "5"], stdout=subprocess.DEVNULL, stderr=self.stderr)

    def wait_serving(self):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            found = re.findall(rb"serving .* on 127\.0\.0\.1:(\d+)", self.errors())
            if found:
                return int(found[-1])
            if self.process.poll() is not None:
                raise AssertionError("quillhost ended: %r" % self.errors())
            time.sleep(0.05)
        raise AssertionError("quillhost did not serve: %r" % self.errors())


def fetch(port, source):
    """The status of one GET on a new connection from `source`, or None when
    the connection was ended without an answer."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10, source_address=(source, 0))
    try:
        conn.request("GET", "/index.htm", headers={"Host": "www.example.com"})
        reply = conn.getresponse()
        reply.read()
        return reply.status
    except (ConnectionError, http.client.HTTPException):
        return None
    finally:
        conn.close()


class ClientTableFileTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quillhost-table-")
        modules = os.path.join(self.dir, "modules")
        fixture.copy_modules(modules)
        self.table = os.path.join(self.dir, "clients.tab")
        ini = os.path.join(modules, "system.ini")
        with open(ini, "rb") as f:
            text = f.read()
        text = text.replace(b'$client_table_file=""', b'$client_table_file="' + self.table.encode() + b'"')
        self.assertIn(self.table.encode(), text)
        with open(ini, "wb") as f:
            f.write(text)
        self.log = os.path.join(modules, "Bastiel.log")
        self.hosts = []

    def tearDown(self):
        for host in self.hosts:
            host.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start_two(self, port=0):
        first = Host(self.dir, "first", port)
        self.hosts.append(first)
        port = first.wait_serving()
        second = Host(self.dir, "second", port)
        self.hosts.append(second)
        self.assertEqual(second.wait_serving(), port)
        return port

    def log_text(self):
        with open(self.log, "rb") as f:
            return f.read().decode("latin-1")

    def test_a_flooder_spread_over_two_processes_is_counted_once_and_stays_blocked_across_restarts(self):
        port = self.start_two()
        flooder = fixture.fresh_address()
        statuses = [fetch(port, flooder) for _ in range(PAGES + 1)]
        self.assertEqual(statuses, [200] * PAGES + [None], "blocked after exactly %d pages" % PAGES)
        # Each of its next connections, whichever process takes it, is refused.
        self.assertEqual([fetch(port, flooder) for _ in range(10)], [None] * 10)
        self.assertEqual(fetch(port, fixture.fresh_address()), 200, "others are served")
        self.assertGreaterEqual(self.log_text().count("access deny again! ip=%s" % flooder), 10)

        # Both restarted within the block time: still blocked.
        for host in self.hosts:
            self.assertEqual(host.stop(), 0, host.errors())
        self.hosts = []
        self.start_two(port)
        self.assertEqual([fetch(port, flooder) for _ in range(6)], [None] * 6)

    def test_one_process_killed_mid_flood_the_other_goes_on_serving_and_blocking(self):
        port = self.start_two()
        flooder = fixture.fresh_address()
        statuses = [fetch(port, flooder) for _ in range(PAGES // 2)]
        self.assertEqual(statuses, [200] * (PAGES // 2))
        self.hosts[0].process.kill()
        self.hosts[0].process.wait(timeout=10)
        # The survivor takes every connection now and counts on from the table.
        statuses = [fetch(port, flooder) for _ in range(PAGES // 2 + 1)]
        self.assertEqual(statuses, [200] * (PAGES // 2) + [None])
        self.assertEqual(fetch(port, fixture.fresh_address()), 200)

    def test_a_damaged_table_file_is_replaced_with_one_line(self):
        with open(self.table, "wb") as f:
            f.write(b"not a table" * 1000)
        os.chmod(self.table, 0o600)
        port = self.start_two()
        self.assertEqual(self.log_text().count(
            "client table file %s not a client table file: a fresh client table" % self.table), 1)
        self.assertEqual(fetch(port, fixture.fresh_address()), 200)


if __name__ == "__main__":
    fixture.run_cases()
