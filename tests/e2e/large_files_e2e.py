#!/usr/bin/env python3
"""quillhost serving a large site file to clients that read slowly or not at all.

quillhost runs with the example modules folder (every protection on). A 64 MB
file is made in its site folder; several clients ask for it and then stop
reading. quillhost's resident memory must stay far below what their
responses would hold if each were queued whole, while a client that reads
normally gets the file byte for byte.

usage: large_files_e2e.py --quillhost PATH --modules DIR --site DIR [unittest args]
"""
import hashlib
import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quillhost_fixture as fixture  # noqa: E402  (the shared quillhost fixture)

FILE_SIZE = 64 * 1024 * 1024
STALLED_CLIENTS = 6


def resident_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


def ask(port, path):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
    return s


class LargeFileTest(unittest.TestCase):
    def setUp(self):
        self.host = fixture.QuillHost()
        # Random bytes: nothing in them that the filter would rewrite.
        self.content = os.urandom(1024 * 1024) * (FILE_SIZE // (1024 * 1024))
        with open(os.path.join(self.host.site, "big.bin"), "wb") as f:
            f.write(self.content)

    def tearDown(self):
        self.host.cleanup()

    def test_stalled_downloads_hold_little_memory(self):
        pid = self.host.process.pid
        before = resident_kb(pid)
        stalled = []
        try:
            for _ in range(STALLED_CLIENTS):
                s = ask(self.host.port, b"/big.bin")
                self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 200 "))
                stalled.append(s)
            # A client that keeps reading gets the whole file while the others stall.
            with ask(self.host.port, b"/big.bin") as s:
                digest, received, head = hashlib.sha256(), 0, b""
                while b"\r\n\r\n" not in head:
                    chunk = s.recv(65536)
                    self.assertTrue(chunk, head)
                    head += chunk
                head, _, rest = head.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 200 "), head)
                self.assertIn(b"\r\nContent-Length: %d\r\n" % FILE_SIZE, head + b"\r\n")
                peak = resident_kb(pid)
                while rest:
                    digest.update(rest)
                    received += len(rest)
                    rest = s.recv(1 << 20)
                    peak = max(peak, resident_kb(pid))
            self.assertEqual(received, FILE_SIZE)
            self.assertEqual(digest.hexdigest(), hashlib.sha256(self.content).hexdigest())
            # Give the stalled responses time to fill whatever the server queues.
            for _ in range(10):
                time.sleep(0.1)
                peak = max(peak, resident_kb(pid))
        finally:
            for s in stalled:
                s.close()
        grown = peak - before
        sys.stderr.write("\nRSS %d KB before, %d KB at peak (+%d KB) with %d stalled 64 MB downloads\n"
                         % (before, peak, grown, STALLED_CLIENTS))
        # Queued whole, the stalled responses alone would hold 384 MB.
        self.assertLess(grown, 32 * 1024)


class StalledReadersTest(unittest.TestCase):
    """A client that stops reading holds no worker: a large HTML page, which
    the filter reads, and a throttled download are sent a block at a time as
    the client takes them. With two workers, one address stalls four large
    pages and two downloads (its download cap); a download and a page are
    still answered at once, to other addresses and to that one."""

    def setUp(self):
        self.host = fixture.QuillHost(extra_args=["--workers", "2"])
        page = b"<html><body>" + b"<p>plain words</p>" * (4 * 1024 * 1024 // 18) + b"</body></html>"
        with open(os.path.join(self.host.site, "big.htm"), "wb") as f:
            f.write(page)
        with open(os.path.join(self.host.site, "files", "stall.zip"), "wb") as f:
            f.truncate(8 * 1024 * 1024)

    def tearDown(self):
        self.host.cleanup()

    def test_stalled_readers_hold_no_worker(self):
        address = fixture.fresh_address()
        stalled = []
        try:
            for path in [b"/big.htm"] * 4 + [b"/files/stall.zip"] * 2:
                s = socket.create_connection(("127.0.0.1", self.host.port), timeout=30,
                                             source_address=(address, 0))
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
                self.assertEqual(s.recv(12)[9:12], b"200")
                stalled.append(s)
            for path, source in (("/files/sample.zip", None), ("/big.htm", None), ("/index.htm", address),
                                 ("/files/sample.zip", None)):
                got = self.host.get(path, address=source, timeout=10)
                self.assertEqual(got[0] if got else None, 200, path)
        finally:
            for s in stalled:
                s.close()


def main():
    fixture.run_cases()


if __name__ == "__main__":
    main()
