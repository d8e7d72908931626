#!/usr/bin/env python3
"""quillhost --metrics: the Prometheus endpoint over real sockets.

quillhost runs with the example modules folder (every protection on) and
--metrics on a free loopback port. Requests of each outcome are sent (a page
served, an injection rewritten to the error page, a refused suffix ended by
the filter, a malformed request refused by quillhost), then the endpoint is
scraped: the text must be well-formed exposition format, and every series
must count exactly what was sent (requests by outcome, responses by status,
bytes both ways, the latency histogram), the connection gauge must see one
idle connection, the worker gauges a throttled download in flight, and the
module load time must be there.

usage: metrics_e2e.py --quillhost PATH --modules DIR --site DIR [unittest args]
"""
import os
import re
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quillhost_fixture as fixture  # noqa: E402  (the shared quillhost fixture)

SAMPLE = re.compile(r'^([a-z_]+)(\{([a-z_]+)="([^"]*)"\})? (\S+)$')
WORKERS = 3


def parse_exposition(text):
    """{(name, label value or None): float}, checking the format on the way."""
    samples, types = {}, {}
    for line in text.splitlines():
        if line.startswith("# HELP "):
            continue
        if line.startswith("# TYPE "):
            _, _, name, kind = line.split(" ")
            assert kind in ("counter", "gauge", "histogram"), line
            types[name] = kind
            continue
        found = SAMPLE.match(line)
        assert found, "not a sample line: %r" % line
        name, label = found.group(1), found.group(4)
        family = re.sub(r"_(bucket|sum|count)$", "", name) if name not in types else name
        assert family in types, "%s comes before its TYPE line" % name
        samples[(name, label)] = float(found.group(5))
    return samples


class MetricsEndpoint(unittest.TestCase):
    def setUp(self):
        self.host = fixture.QuillHost(extra_args=["--metrics", "127.0.0.1:0", "--workers", str(WORKERS)])
        found = re.search(rb"metrics on http://127\.0\.0\.1:(\d+)/metrics", self.host.errors())
        self.assertTrue(found, self.host.errors())
        self.metrics_port = int(found.group(1))

    def tearDown(self):
        self.host.cleanup()

    def scrape(self, path="/metrics"):
        with socket.create_connection(("127.0.0.1", self.metrics_port), timeout=10) as s:
            s.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: x\r\n\r\n")
            reply = fixture.read_until_closed(s)
        head, _, body = reply.partition(b"\r\n\r\n")
        return head.decode(), body.decode()

    def exchange(self, request):
        """Sends one request on its own connection; returns the bytes sent and received."""
        reply = self.host.raw(request)
        return len(request), len(reply), reply

    def test_every_series_counts_what_was_sent(self):
        cases = [
            (b"GET /index.htm HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", b"HTTP/1.1 200 "),
            (b"GET /utf8.htm?id=1%20and%201=1 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
             b"HTTP/1.1 200 "),  # rewritten to /err.htm
            (b"GET /data/site.mdb HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", b""),
            (b"GARBAGE\r\n\r\n", b"HTTP/1.1 400 "),
        ]
        sent = received = 0
        for request, start in cases:
            out, back, reply = self.exchange(request)
            self.assertTrue(reply.startswith(start) if start else reply == b"", reply[:80])
            sent, received = sent + out, received + back

        idle = socket.create_connection(("127.0.0.1", self.host.port), timeout=10)
        try:
            samples = {}
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                head, body = self.scrape()
                samples = parse_exposition(body)
                if samples[("quillhost_open_connections", None)] == 1:
                    break
                time.sleep(0.05)
        finally:
            idle.close()
        self.assertIn("200 OK", head.splitlines()[0])
        self.assertIn("Content-Type: text/plain; version=0.0.4", head)
        outcome = {o: samples[("quillhost_requests_total", o)] for o in ("served", "rewritten", "ended", "refused")}
        self.assertEqual(outcome, {"served": 1, "rewritten": 1, "ended": 1, "refused": 1})
        statuses = {label: n for (name, label), n in samples.items() if name == "quillhost_responses_total"}
        self.assertEqual(statuses, {"0": 1, "200": 2, "400": 1})
        self.assertEqual(samples[("quillhost_received_bytes_total", None)], sent)
        self.assertEqual(samples[("quillhost_sent_bytes_total", None)], received)
        self.assertEqual(samples[("quillhost_open_connections", None)], 1)
        self.assertEqual(samples[("quillhost_workers", None)], WORKERS)
        # The histogram: cumulative buckets, +Inf equal to the count, one per request.
        buckets = [(float(label.replace("+Inf", "inf")), n) for (name, label), n in samples.items()
                   if name == "quillhost_request_duration_seconds_bucket"]
        buckets.sort()
        self.assertEqual([n for _, n in buckets], sorted(n for _, n in buckets))
        self.assertEqual(buckets[-1], (float("inf"), 4))
        self.assertEqual(samples[("quillhost_request_duration_seconds_count", None)], 4)
        self.assertGreater(samples[("quillhost_request_duration_seconds_sum", None)], 0)
        self.assertGreater(samples[("quillhost_module_load_seconds", None)], 0)

    def test_worker_gauge_sees_a_throttled_download(self):
        # The example throttles .zip downloads: the worker that sends one
        # pauses between its blocks for well over a second.
        request = (b"GET /files/sample.zip HTTP/1.1\r\nHost: a\r\nReferer: http://localhost/\r\n"
                   b"Connection: close\r\n\r\n")
        done = threading.Event()
        replies = []
        thread = threading.Thread(target=lambda: (replies.append(self.host.raw(request, timeout=30)), done.set()))
        thread.start()
        busy = 0
        deadline = time.monotonic() + 20
        while not done.is_set() and time.monotonic() < deadline and not busy:
            busy = parse_exposition(self.scrape()[1])[("quillhost_workers_busy", None)]
            time.sleep(0.02)
        thread.join(timeout=30)
        self.assertEqual(busy, 1)
        self.assertTrue(replies and replies[0].startswith(b"HTTP/1.1 200 "))
        after = parse_exposition(self.scrape()[1])
        self.assertEqual(after[("quillhost_workers_busy", None)], 0)
        self.assertEqual(after[("quillhost_worker_queue", None)], 0)

    def test_idle_sockets_do_not_hold_up_a_scrape(self):
        # Connections that never send a head: fewer than the endpoint keeps,
        # and more (the oldest give way). A scrape is answered at once either
        # way, well inside Prometheus' 10 s.
        for idle_count in (20, 100):
            idle = [socket.create_connection(("127.0.0.1", self.metrics_port), timeout=10)
                    for _ in range(idle_count)]
            try:
                start = time.monotonic()
                with socket.create_connection(("127.0.0.1", self.metrics_port), timeout=3) as s:
                    s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
                    reply = fixture.read_until_closed(s)
                self.assertTrue(reply.startswith(b"HTTP/1.1 200 "), (idle_count, reply[:80]))
                self.assertLess(time.monotonic() - start, 3, idle_count)
            finally:
                for s in idle:
                    s.close()
        # A head sent a byte at a time is given up after a short while.
        with socket.create_connection(("127.0.0.1", self.metrics_port), timeout=10) as slow:
            start = time.monotonic()
            slow.sendall(b"G")
            self.assertEqual(fixture.read_until_closed(slow), b"")
            self.assertLess(time.monotonic() - start, 5)

    def test_other_paths_and_methods(self):
        self.assertIn("404", self.scrape("/")[0].splitlines()[0])
        with socket.create_connection(("127.0.0.1", self.metrics_port), timeout=10) as s:
            s.sendall(b"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n")
            self.assertIn(b" 405 ", s.recv(200).split(b"\r\n")[0])


def main():
    fixture.run_cases()


if __name__ == "__main__":
    main()
