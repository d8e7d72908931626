#!/usr/bin/env python3
"""$client_table_file: two quillhost processes with --reuse-port on one
address count each client once.

Both processes load the example modules (20 pages in 10 s, a 5 s block) with
one table file: a flooder whose connections the kernel spreads over both is
blocked after exactly 20 pages, on both; both restarted within the block
time, it is still blocked; a download cap of 1 holds across two processes
(a client downloading from one is refused by the other until its download
ends); a damaged table file gives one log line and a fresh table. Loopback
only; every process is stopped at the end.

usage: client_table_file_e2e.py --quillhost PATH --modules DIR --site DIR [unittest args]
"""
import http.client
import os
import re
import shutil
import socket
import struct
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

    def __init__(self, folder, name, port, site=None):
        self.stderr_path = os.path.join(folder, name + ".err")
        self.stderr = open(self.stderr_path, "ab")
        self.process = subprocess.Popen(
            [fixture.ARGS.quillhost, "--modules", os.path.join(folder, "modules"), "--root", site or fixture.ARGS.site,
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


def start_download(port, source):
    """A connection from `source` whose download of /files/big.zip began (its
    answer's head read, the throttled body left unread, so the download stays
    in progress), or None when the request was ended unanswered."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0))
    sock.sendall(b"GET /files/big.zip HTTP/1.1\r\nHost: www.example.com\r\n\r\n")
    head = b""
    try:
        while b"\r\n\r\n" not in head:
            piece = sock.recv(4096)
            if not piece:
                break
            head += piece
    except ConnectionError:
        head = b""
    if head.startswith(b"HTTP/1.1 200 "):
        return sock
    sock.close()
    return None


def table_times(path):
    """The file's time origin (monotonic milliseconds at its tick 0) and each
    held client's time of its latest request, on the file's time axis."""
    with open(path, "rb") as f:
        data = f.read()
    capacity, = struct.unpack_from("<i", data, 24)
    entries_at, = struct.unpack_from("<Q", data, 64)
    base, = struct.unpack_from("<q", data, 152)
    used, = struct.unpack_from("<i", data, 216)
    # An entry is 64 bytes; its latest-request tick follows the key and the six counters.
    seen = [struct.unpack_from("<i", data, entries_at + 64 * i + 48)[0] for i in range(min(used, capacity))]
    return base, seen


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

    def test_processes_started_apart_keep_the_files_time_axis(self):
        # The second process starts seconds after the first: the times both
        # write are milliseconds since the file was made, not since each
        # process loaded its module.
        first = Host(self.dir, "first", 0)
        self.hosts.append(first)
        port = first.wait_serving()
        time.sleep(2)
        second = Host(self.dir, "second", port)
        self.hosts.append(second)
        self.assertEqual(second.wait_serving(), port)
        start = time.clock_gettime(time.CLOCK_MONOTONIC) * 1000
        for _ in range(8):
            self.assertEqual(fetch(port, fixture.fresh_address()), 200)
        end = time.clock_gettime(time.CLOCK_MONOTONIC) * 1000
        base, seen = table_times(self.table)
        self.assertEqual(len(seen), 8)
        for tick in seen:
            self.assertTrue(start - base - 50 <= tick <= end - base + 50,
                            "a request's time %d outside %d..%d" % (tick, start - base, end - base))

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

    def test_a_download_cap_of_one_holds_across_two_processes(self):
        ini = os.path.join(self.dir, "modules", "system.ini")
        with open(ini, "rb") as f:
            text = f.read()
        text, count = re.subn(rb'(?m)^\$download_count_per_ip=".*"', b'$download_count_per_ip="1"', text)
        self.assertEqual(count, 1)
        with open(ini, "wb") as f:
            f.write(text)
        # A site whose download takes minutes under the throttle.
        site = os.path.join(self.dir, "site")
        shutil.copytree(fixture.ARGS.site, site, symlinks=True)
        with open(os.path.join(site, "files", "big.zip"), "wb") as f:
            f.write(os.urandom(4 << 20))
        # Two processes on addresses of their own: each request goes where it is sent.
        ports = []
        for name in ("first", "second"):
            host = Host(self.dir, name, 0, site)
            self.hosts.append(host)
            ports.append(host.wait_serving())
        client = fixture.fresh_address()

        def download_once_free(port):
            # A closed download ends when the server next writes to its
            # connection; until then the client's one download is taken.
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                sock = start_download(port, client)
                if sock:
                    return sock
                time.sleep(0.1)
            return None

        for holder, other in ((0, 1), (1, 0)):
            held = download_once_free(ports[holder])
            self.assertIsNotNone(held, "the first download is let in")
            try:
                self.assertIsNone(start_download(ports[other], client), "the other process counts it")
                self.assertIsNone(start_download(ports[holder], client), "and so does its own")
                other_client = start_download(ports[other], fixture.fresh_address())
                self.assertIsNotNone(other_client, "others download")
                other_client.close()
            finally:
                held.close()
            again = download_once_free(ports[other])
            self.assertIsNotNone(again, "the cap given back across the processes")
            again.close()
        self.assertGreaterEqual(self.log_text().count("reject conn! ip:%s" % client), 4)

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
