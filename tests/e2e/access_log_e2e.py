#!/usr/bin/env python3
"""quillhost --access-log: the lines a client's requests leave.

quillhost runs with the example modules folder (every protection on) and an
access log in its temporary folder. One request of each outcome is sent: a
site file served as it is, an HTML page the filter's response stages change
(advertisement and masked words), a throttled download served by a worker,
an injection the filter rewrites to its error page, a refused suffix the
filter ends, and requests quillhost itself refuses. Each must leave exactly
one line with its client, request, status, the bytes the client received,
outcome and time; client bytes come out escaped. In JSON every line must be
a JSON object. Answers relayed from an upstream application are counted as
the client got them. Behind a peer named in $trusted_proxy_list the client
is the one the filter counts and logs. A rotation (move, create anew) loses
no line.

usage: access_log_e2e.py --quillhost PATH --modules DIR --site DIR [unittest args]
"""
import json
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quillhost_fixture as fixture  # noqa: E402
from quillhost_fixture import QuillHost, fresh_address  # noqa: E402

COMBINED = re.compile(
    r'^(?P<client>\S+) - - \[(?P<time>\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4})\] '
    r'"(?P<request>[^"]*)" (?P<status>\d{3}) (?P<bytes>\d+) "(?P<referer>[^"]*)" "(?P<agent>[^"]*)" '
    r'(?P<outcome>served|rewritten|ended|refused) (?P<seconds>\d+\.\d{3})$')
PLAIN = b"plain text that no stage of the filter reads\n" * 40


def wait_for_lines(path, count, timeout=10):
    """The log's lines once it holds at least `count` of them (bounded wait)."""
    deadline = time.monotonic() + timeout
    lines = []
    while time.monotonic() < deadline:
        if os.path.exists(path):
            with open(path, "rb") as f:
                lines = f.read().splitlines()
            if len(lines) >= count:
                return lines
        time.sleep(0.05)
    raise AssertionError("%s holds %d lines, not %d: %r" % (path, len(lines), count, lines))


def request_bytes(path, address, agent=b"e2e", more=b""):
    return (b"GET " + path + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " + agent +
            b"\r\nConnection: close\r\n" + more + b"\r\n")


class AccessLogTest(unittest.TestCase):
    format = None

    @classmethod
    def setUpClass(cls):
        cls.folder = fixture.tempfile.mkdtemp(prefix="quillhost-access-")
        cls.path = os.path.join(cls.folder, "access.log")
        extra = ["--access-log", cls.path]
        if cls.format:
            extra += ["--access-log-format", cls.format]
        cls.host = QuillHost(extra_args=extra)
        with open(os.path.join(cls.host.site, "plain.txt"), "wb") as f:
            f.write(PLAIN)
        cls.seen = 0

    @classmethod
    def tearDownClass(cls):
        cls.host.cleanup()
        fixture.shutil.rmtree(cls.folder, ignore_errors=True)

    def new_lines(self, count):
        """The next `count` lines of the log, and no more within a short wait."""
        lines = wait_for_lines(self.path, self.seen + count)
        time.sleep(0.7)  # longer than the log's flush time: nothing else comes
        lines = wait_for_lines(self.path, self.seen + count)
        self.assertEqual(len(lines), self.seen + count, lines[self.seen:])
        fresh = lines[self.seen:]
        type(self).seen = len(lines)
        return fresh


class CombinedLogTest(AccessLogTest):
    def parsed(self, line):
        found = COMBINED.match(line.decode("ascii"))
        self.assertTrue(found, line)
        return found

    def test_one_line_per_outcome(self):
        referer = b"Referer: http://localhost/\r\n"
        cases = [
            # path, headers, status, outcome, why
            (b"/plain.txt", b"", "200", "served", "a site file as it is"),
            (b"/utf8.htm", b"", "200", "served", "a page the advertisement and word filter change"),
            (b"/files/sample.zip", referer, "200", "served", "a throttled download, served by a worker"),
            (b"/utf8.htm?id=1%20and%201=1", b"", "200", "rewritten", "an injection: the error page instead"),
            (b"/data/site.mdb", b"", "000", "ended", "a refused suffix: ended unanswered"),
            (b"/plain.txt", b"X-Many: 1\r\n" * 120, "431", "refused", "more fields than quillhost reads"),
        ]
        for path, more, status, outcome, why in cases:
            with self.subTest(why=why):
                address = fresh_address()
                received = self.host.raw(request_bytes(path, address, more=more), address=address, timeout=20)
                (line,) = self.new_lines(1)
                found = self.parsed(line)
                self.assertEqual(found["client"], address)
                self.assertEqual(found["request"], "GET %s HTTP/1.1" % path.decode())
                self.assertEqual(found["status"], status)
                self.assertEqual(found["outcome"], outcome)
                self.assertEqual(int(found["bytes"]), len(received), "every byte the client got")
                self.assertEqual(found["agent"], "e2e")
                self.assertEqual(found["referer"], "http://localhost/" if more == referer else "-")
                self.assertLess(float(found["seconds"]), 10)
                if status != "000":
                    self.assertTrue(received.startswith(b"HTTP/1.1 " + status.encode()), received[:40])

    def test_client_bytes_come_out_escaped(self):
        address = fresh_address()
        agent = b'say "hi" \\ \xe8\xb5\x8c'
        got = self.host.raw(request_bytes(b"/plain.txt", address, agent=agent,
                                          more=b"Referer: http://x/\ty\r\n"), address=address)
        self.assertTrue(got.startswith(b"HTTP/1.1 200"), got[:40])
        (line,) = self.new_lines(1)
        found = self.parsed(line)
        self.assertEqual(found["agent"], r"say \x22hi\x22 \x5C \xE8\xB5\x8C")
        self.assertEqual(found["referer"], r"http://x/\x09y")

    def test_an_unreadable_request_line_is_a_dash(self):
        address = fresh_address()
        got = self.host.raw(b"\x16\x03\x01 not http\r\n\r\n", address=address)
        self.assertTrue(got.startswith(b"HTTP/1.1 400"), got[:40])
        (line,) = self.new_lines(1)
        found = self.parsed(line)
        self.assertEqual((found["client"], found["request"], found["status"], found["outcome"]),
                         (address, "-", "400", "refused"))

    def test_a_rotation_loses_no_line(self):
        address = fresh_address()
        self.assertEqual(self.host.get("/plain.txt", address=address)[0], 200)
        self.new_lines(1)
        before = type(self).seen
        # logrotate's create: moved away, then made anew under the name.
        os.rename(self.path, self.path + ".1")
        open(self.path, "wb").close()
        type(self).seen = 0
        for _ in range(3):
            self.assertEqual(self.host.get("/plain.txt", address=address)[0], 200)
        lines = self.new_lines(3)
        self.assertTrue(all(b"/plain.txt" in line for line in lines), lines)
        self.assertEqual(len(wait_for_lines(self.path + ".1", before)), before)


class JsonLogTest(AccessLogTest):
    format = "json"

    def test_every_line_is_a_json_object(self):
        address = fresh_address()
        agent = b'say "hi" \\ \ttab \xe8\xb5\x8c \xb6\xc4'
        self.host.raw(request_bytes(b"/utf8.htm?id=1%20and%201=1", address, agent=agent), address=address)
        self.host.raw(request_bytes(b"/data/site.mdb", address), address=address)
        first, second = self.new_lines(2)
        entry = json.loads(first.decode("utf-8"))
        self.assertEqual(set(entry), {"time", "client", "method", "target", "protocol", "status", "bytes",
                                      "referer", "user_agent", "outcome", "seconds"})
        self.assertEqual((entry["client"], entry["method"], entry["target"], entry["status"], entry["outcome"]),
                         (address, "GET", "/utf8.htm?id=1%20and%201=1", 200, "rewritten"))
        # UTF-8 stays text; bytes that are not UTF-8 (GBK here) are code points of their own.
        self.assertEqual(entry["user_agent"], 'say "hi" \\ \ttab 赌 \xb6\xc4')
        entry = json.loads(second.decode("utf-8"))
        self.assertEqual((entry["status"], entry["bytes"], entry["outcome"]), (0, 0, "ended"))


class UpstreamLogTest(unittest.TestCase):
    """In front of an application the line counts the bytes relayed to the client."""

    def test_relayed_answers(self):
        upstream = fixture.http.server.ThreadingHTTPServer(("127.0.0.1", 0), fixture.UpstreamHandler)
        thread = fixture.threading.Thread(target=upstream.serve_forever, daemon=True)
        thread.start()
        folder = fixture.tempfile.mkdtemp(prefix="quillhost-access-")
        path = os.path.join(folder, "access.log")
        host = QuillHost(extra_args=["--upstream", "http://127.0.0.1:%d" % upstream.server_port,
                                     "--access-log", path])
        try:
            received = []
            for target in (b"/page.htm", b"/big.bin", b"/chunked.htm"):
                address = fresh_address()
                received.append(host.raw(request_bytes(target, address), address=address))
                self.assertTrue(received[-1].startswith(b"HTTP/1.1 200"), received[-1][:40])
            lines = wait_for_lines(path, 3)
            for line, got, target in zip(lines, received, ("/page.htm", "/big.bin", "/chunked.htm")):
                found = COMBINED.match(line.decode("ascii"))
                self.assertTrue(found, line)
                self.assertEqual((found["request"], found["status"], found["outcome"], int(found["bytes"])),
                                 ("GET %s HTTP/1.1" % target, "200", "served", len(got)))
        finally:
            host.cleanup()
            upstream.shutdown()
            upstream.server_close()
            fixture.shutil.rmtree(folder, ignore_errors=True)


class TrustedPeerTest(unittest.TestCase):
    """Behind a balancer named in $trusted_proxy_list the log names the client
    the filter counts, as Bastiel.log does."""

    def test_the_client_the_filter_counts(self):
        folder = fixture.tempfile.mkdtemp(prefix="quillhost-access-")
        path = os.path.join(folder, "access.log")
        host = QuillHost({"trusted_proxy_list": "127.0.0.0/8"}, ["--access-log", path])
        try:
            address = fresh_address()
            chain = b"X-Forwarded-For: 198.51.100.23, 127.0.0.9\r\n"
            got = host.raw(request_bytes(b"/utf8.htm?id=1%20and%201=1", address, more=chain), address=address)
            self.assertTrue(got.startswith(b"HTTP/1.1 200"), got[:40])
            (line,) = wait_for_lines(path, 1)
            self.assertTrue(line.startswith(b"198.51.100.23 - - ["), line)
            self.assertIn(b"ip=198.51.100.23", host.log())
        finally:
            host.cleanup()
            fixture.shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    fixture.run_cases()
