#!/usr/bin/env python3
"""Site files whose bodies the filter does not touch, sent from the file itself.

With every protection on, a file that is not HTML (and not a controlled
download) leaves without passing through the filter's raw-data stages; with
every switch off, HTML pages do too. What the client gets must be exactly
the file: whole, for HEAD, after the file changed or was cut short between
requests, for a client that stalls and resumes, and on a keep-alive
connection that goes on with further (and filtered) requests.

usage: file_sending_e2e.py --quillhost PATH --modules DIR --site DIR [unittest args]
"""
import hashlib
import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quillhost_fixture as fixture  # noqa: E402  (the shared quillhost fixture)

SWITCHES_OFF = {"allow_ad": "0", "allow_filt": "0", "allow_download_control": "0",
                "allow_anti_steal": "0", "allow_anti_injection": "0", "allow_anti_ddos_cc": "0"}


def write_file(host, name, content):
    with open(os.path.join(host.site, name), "wb") as f:
        f.write(content)


def rewrite_in_place(host, name, content):
    """The same file (same inode, so an open descriptor sees it) with new content."""
    with open(os.path.join(host.site, name), "r+b") as f:
        f.truncate(0)
        f.write(content)


class Client:
    """One keep-alive connection that reads responses by their Content-Length."""

    def __init__(self, host, timeout=20):
        self.sock = socket.create_connection(("127.0.0.1", host.port), timeout=timeout,
                                             source_address=(fixture.fresh_address(), 0))
        self.data = b""

    def close(self):
        self.sock.close()

    def send(self, path, method="GET"):
        self.sock.sendall(b"%s %s HTTP/1.1\r\nHost: localhost\r\n\r\n" % (method.encode(), path.encode()))

    def _fill(self):
        piece = self.sock.recv(1 << 20)
        if not piece:
            raise ConnectionError("closed after %d bytes" % len(self.data))
        self.data += piece

    def head(self):
        while b"\r\n\r\n" not in self.data:
            self._fill()
        head, _, self.data = self.data.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            fields[name.strip().lower()] = value.strip()
        return int(lines[0].split()[1]), fields

    def body(self, length):
        while len(self.data) < length:
            self._fill()
        body, self.data = self.data[:length], self.data[length:]
        return body

    def response(self, path, method="GET"):
        self.send(path, method)
        status, fields = self.head()
        length = int(fields[b"content-length"])
        return status, fields, (self.body(length) if method == "GET" else b"")


class DirectFilesTest(fixture.HostTestCase):
    """Every protection on: files that are not HTML bypass the raw-data stages."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.sizes = {"empty.bin": 0, "one.bin": 1, "page.bin": 4096, "mid.bin": 300 * 1024,
                     "large.bin": 3 * 1024 * 1024 + 7}
        cls.contents = {name: os.urandom(size) for name, size in cls.sizes.items()}
        for name, content in cls.contents.items():
            write_file(cls.host, name, content)

    def test_files_arrive_whole_on_one_keep_alive_connection(self):
        client = Client(self.host)
        try:
            for name, content in self.contents.items():
                with self.subTest(name=name):
                    status, fields, body = client.response("/" + name)
                    self.assertEqual(status, 200)
                    self.assertEqual(fields[b"server"], b"myserver")
                    self.assertEqual(fields[b"content-type"], b"application/octet-stream")
                    self.assertEqual(int(fields[b"content-length"]), len(content))
                    self.assertEqual(body, content)
            # HEAD: the header block alone, and the connection goes on.
            status, fields, _ = client.response("/large.bin", "HEAD")
            self.assertEqual((status, int(fields[b"content-length"])), (200, len(self.contents["large.bin"])))
            # An HTML page on the same connection still gets the advertisement.
            status, fields, body = client.response("/index.htm")
            self.assertEqual(status, 200)
            self.assertTrue(body.startswith(fixture.module_file("ad.txt")), body[:200])
            self.assertEqual(len(body), len(fixture.site_file("index.htm")) + len(fixture.module_file("ad.txt")))
        finally:
            client.close()
        # Every direct response still has its line in the filter's log.
        self.assertIn(b"Server status:200 baseurl:/large.bin", self.host.log())

    def test_pipelined_requests_come_back_in_order(self):
        client = Client(self.host)
        try:
            names = ["large.bin", "page.bin", "index.htm", "mid.bin"]
            for name in names:
                client.send("/" + name)
            for name in names:
                status, fields = client.head()
                body = client.body(int(fields[b"content-length"]))
                self.assertEqual(status, 200, name)
                if name in self.contents:
                    self.assertEqual(body, self.contents[name], name)
                else:
                    self.assertTrue(body.endswith(fixture.site_file(name)), name)
        finally:
            client.close()

    def test_file_changed_between_requests_is_served_as_it_is_now(self):
        # Within the time the open-file cache trusts an entry, the same open
        # file is served: its length is what it holds at the time of the request.
        cases = [("shrink.bin", 8192, 1000), ("grow.bin", 1000, 9000),
                 ("shrink-large.bin", 600 * 1024, 100 * 1024), ("grow-large.bin", 300 * 1024, 2 * 1024 * 1024)]
        for name, before, after in cases:
            with self.subTest(name=name):
                first, second = os.urandom(before), os.urandom(after)
                write_file(self.host, name, first)
                client = Client(self.host)
                try:
                    self.assertEqual(client.response("/" + name)[2], first)
                    rewrite_in_place(self.host, name, second)
                    status, fields, body = client.response("/" + name)
                    self.assertEqual((status, int(fields[b"content-length"])), (200, after))
                    self.assertEqual(body, second)
                finally:
                    client.close()

    def test_client_that_stalls_and_resumes_gets_every_byte(self):
        content = os.urandom(16 * 1024 * 1024)
        write_file(self.host, "stall.bin", content)
        client = Client(self.host)
        try:
            client.send("/stall.bin")
            status, fields = client.head()
            self.assertEqual((status, int(fields[b"content-length"])), (200, len(content)))
            client.body(64 * 1024)
            # While it stalls (less than the 5 s time limit), the same loop
            # serves others at once.
            started = time.monotonic()
            status, _, _ = self.host.get("/index.htm")
            self.assertEqual(status, 200)
            self.assertLess(time.monotonic() - started, 2)
            time.sleep(2)
            digest = hashlib.sha256(client.data)
            received = 64 * 1024 + len(client.data)
            client.data = b""
            while received < len(content):
                piece = client.body(min(1 << 20, len(content) - received))
                digest.update(piece)
                received += len(piece)
            self.assertEqual(digest.hexdigest(), hashlib.sha256(content[64 * 1024:]).hexdigest())
            # And the connection serves the next request.
            self.assertEqual(client.response("/page.bin")[2], self.contents["page.bin"])
        finally:
            client.close()

    def test_file_cut_short_while_sent_ends_the_connection(self):
        size = 32 * 1024 * 1024
        content = os.urandom(size)
        write_file(self.host, "cut.bin", content)
        client = Client(self.host)
        try:
            client.send("/cut.bin")
            status, fields = client.head()
            self.assertEqual((status, int(fields[b"content-length"])), (200, size))
            client.body(64 * 1024)
            rewrite_in_place(self.host, "cut.bin", content[:1024 * 1024])
            received = fixture.read_until_closed(client.sock, client.data)
        finally:
            client.close()
        # The client sees fewer bytes than announced and the end of the
        # connection, never bytes that are not the file's.
        self.assertLess(64 * 1024 + len(received), size)
        self.assertEqual(received, content[64 * 1024:64 * 1024 + len(received)])
        self.assertEqual(self.host.get("/page.bin")[2], self.contents["page.bin"])


class SwitchesOffTest(fixture.HostTestCase):
    """Every switch off: HTML pages leave from their files as they are."""

    settings = SWITCHES_OFF

    def test_pages_are_the_files_byte_for_byte(self):
        client = Client(self.host)
        try:
            for name in ["index.htm", "gbk.htm", "utf8.htm"]:
                with self.subTest(name=name):
                    status, fields, body = client.response("/" + name)
                    self.assertEqual(status, 200)
                    self.assertEqual(fields[b"server"], b"myserver")
                    self.assertEqual(body, fixture.site_file(name))
            status, fields, _ = client.response("/index.htm", "HEAD")
            self.assertEqual(int(fields[b"content-length"]), len(fixture.site_file("index.htm")))
            self.assertEqual(client.response("/gbk.htm")[2], fixture.site_file("gbk.htm"))
        finally:
            client.close()


def main():
    fixture.run_cases()


if __name__ == "__main__":
    main()
