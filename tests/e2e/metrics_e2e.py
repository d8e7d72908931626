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
module load time must be there. Refusals are counted by the filter's rule,
a refusal answered with an error page is status 200 with its own outcome,
the client table, blocked clients, download slots, TLS handshake failures,
process_* and the build information are there, and promtool finds the text
clean. promtool is the one in $QUILL_PROMTOOL, which the build sets when its
configuration found promtool (scripts/install-deps.sh metrics installs it):
then a promtool that cannot run fails the test. Without it, one on the PATH
is used when there is one, else the format is checked here only.

usage: metrics_e2e.py --quillhost PATH --modules DIR --site DIR [unittest args]
"""
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quillhost_fixture as fixture  # noqa: E402  (the shared quillhost fixture)

SAMPLE = re.compile(r'^([a-z_]+)(\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-z_]+)="([^"]*)"(,|$)')
PROMTOOL = os.environ.get("QUILL_PROMTOOL") or shutil.which("promtool") or "/usr/local/bin/promtool"
PROMTOOL_REQUIRED = bool(os.environ.get("QUILL_PROMTOOL"))
WORKERS = 3


def parse_exposition(text):
    """{(name, label value or None): float}, checking the format on the way;
    a sample with several labels is keyed by the tuple of their values."""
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
        name, labels = found.group(1), found.group(3)
        values = tuple(m.group(2) for m in LABEL.finditer(labels)) if labels else ()
        assert not labels or "".join(m.group(0) for m in LABEL.finditer(labels)) == labels, line
        label = values[0] if len(values) == 1 else (values or None)
        family = re.sub(r"_(bucket|sum|count)$", "", name) if name not in types else name
        assert family in types, "%s comes before its TYPE line" % name
        samples[(name, label)] = float(found.group(4))
    return samples


def promtool_check(test, text):
    """promtool check metrics finds nothing to say about `text`."""
    if not os.access(PROMTOOL, os.X_OK):
        test.assertFalse(PROMTOOL_REQUIRED, "QUILL_PROMTOOL=%s cannot be run" % PROMTOOL)
        print("metrics_e2e: no promtool (scripts/install-deps.sh metrics): the format was checked here only",
              file=sys.stderr)
        return
    result = subprocess.run([PROMTOOL, "check", "metrics"], input=text.encode(), capture_output=True, timeout=60)
    test.assertEqual((result.returncode, result.stdout + result.stderr), (0, b""))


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
        # The injection's error page is a 200 of its own outcome.
        self.assertEqual(statuses, {("0", "ended"): 1, ("200", "served"): 1, ("200", "rewritten"): 1,
                                    ("400", "refused"): 1})
        refusals = {label: n for (name, label), n in samples.items()
                    if name == "quillgate_refusals_total" and n}
        self.assertEqual(refusals, {"injection": 1, "suffix": 1})
        self.assertEqual(samples[("quillgate_client_table_entries", None)], 3)  # the three the filter saw
        self.assertGreater(samples[("quillgate_client_table_capacity", None)], 1000)
        self.assertEqual(samples[("quillgate_client_table_recycled_total", None)], 0)  # far from full
        self.assertEqual(samples[("quillgate_clients_blocked", None)], 0)
        promtool_check(self, body)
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
        busy = slots = 0
        deadline = time.monotonic() + 20
        while not done.is_set() and time.monotonic() < deadline and not (busy and slots):
            samples = parse_exposition(self.scrape()[1])
            busy = samples[("quillhost_workers_busy", None)]
            slots = samples[("quillgate_download_slots_used", None)]
            time.sleep(0.02)
        thread.join(timeout=30)
        self.assertEqual(busy, 1)
        self.assertEqual(slots, 1)
        self.assertTrue(replies and replies[0].startswith(b"HTTP/1.1 200 "))
        # The worker and the download slot are given back just after the last
        # write, which the client may see first.
        deadline = time.monotonic() + 5
        after = parse_exposition(self.scrape()[1])
        gauges = [("quillhost_workers_busy", None), ("quillhost_worker_queue", None),
                  ("quillgate_download_slots_used", None)]
        while any(after[g] for g in gauges) and time.monotonic() < deadline:
            time.sleep(0.02)
            after = parse_exposition(self.scrape()[1])
        self.assertEqual(after[("quillhost_workers_busy", None)], 0)
        self.assertEqual(after[("quillhost_worker_queue", None)], 0)
        self.assertEqual(after[("quillgate_download_slots_used", None)], 0)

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

    def test_blocked_clients_process_and_build(self):
        # The example allows 20 pages in 10 s: the 21st blocks its client.
        flooder = fixture.fresh_address()
        for _ in range(21):
            self.host.raw(b"GET /index.htm HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", address=flooder)
        samples = parse_exposition(self.scrape()[1])
        self.assertEqual(samples[("quillgate_clients_blocked", None)], 1)
        self.assertEqual(samples[("quillgate_refusals_total", "flood")], 1)
        for name in ("process_cpu_seconds_total", "process_resident_memory_bytes", "process_open_fds",
                     "process_max_fds", "process_virtual_memory_bytes", "process_threads"):
            self.assertGreater(samples[(name, None)], 0, name)
        self.assertLess(abs(samples[("process_start_time_seconds", None)] - time.time()), 120)
        version = subprocess.run([fixture.ARGS.quillhost, "--version"], capture_output=True, text=True).stdout.split()[1]
        builds = [label for (name, label) in samples if name == "quillhost_build_info"]
        self.assertEqual(len(builds), 1)
        self.assertEqual(builds[0][0], version)
        self.assertEqual(samples[("quillhost_build_info", builds[0])], 1)

    def test_refusals_by_rule_agree_with_the_log(self):
        # One request for each rule the example can show from one address
        # each; quilllog's reading of the log must give the same counts by
        # rule as the metrics.
        requests = [
            b"GET /index.htm HTTP/1.1\r\nHost: a\r\nProxy-Connection: x\r\n\r\n",
            b"OPTIONS /index.htm HTTP/1.1\r\nHost: a\r\n\r\n",
            b"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Type: text/plain\r\nContent-Length: 200000\r\n\r\n",
            b"GET /utf8.htm?id=1%20and%201=1 HTTP/1.1\r\nHost: a\r\n\r\n",
            b"GET /images/logo.gif HTTP/1.1\r\nHost: a\r\n\r\n",
            b"GET /data/site.mdb HTTP/1.1\r\nHost: a\r\n\r\n",
        ]
        for request in requests:
            self.host.raw(request.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n", 1), timeout=5)
        samples = parse_exposition(self.scrape()[1])
        counted = {label: n for (name, label), n in samples.items() if name == "quillgate_refusals_total" and n}
        quilllog = os.path.join(os.path.dirname(os.path.dirname(fixture.ARGS.quillhost)), "tools", "quilllog")
        lines = subprocess.run([quilllog, "--json", os.path.join(self.host.modules, "Bastiel.log")],
                               capture_output=True, check=True).stdout.decode().splitlines()
        logged = {}
        for entry in map(json.loads, lines):
            if entry["event"] in ("block", "refusal"):
                logged[entry["rule"]] = logged.get(entry["rule"], 0) + 1
        self.assertEqual(counted, logged)
        self.assertEqual(set(counted), {"proxy", "method", "post_size", "injection", "hotlink", "suffix"})

    def test_other_paths_and_methods(self):
        self.assertIn("404", self.scrape("/")[0].splitlines()[0])
        with socket.create_connection(("127.0.0.1", self.metrics_port), timeout=10) as s:
            s.sendall(b"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n")
            self.assertIn(b" 405 ", s.recv(200).split(b"\r\n")[0])


class DocumentedAlertRules(unittest.TestCase):
    def test_promtool_accepts_them(self):
        doc = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "metrics.md")
        with open(doc, encoding="utf-8") as f:
            rules = re.search(r"```yaml\n(groups:.*?)```", f.read(), re.S)
        self.assertTrue(rules, "docs/metrics.md has its alert rules")
        if not os.access(PROMTOOL, os.X_OK):
            self.assertFalse(PROMTOOL_REQUIRED, "QUILL_PROMTOOL=%s cannot be run" % PROMTOOL)
            self.skipTest("no promtool (scripts/install-deps.sh metrics)")
        with tempfile.NamedTemporaryFile("w", suffix=".yml") as f:
            f.write(rules.group(1))
            f.flush()
            result = subprocess.run([PROMTOOL, "check", "rules", f.name], capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        # Every series a rule names is one the endpoint serves.
        host = fixture.QuillHost(extra_args=["--metrics", "127.0.0.1:0"])
        try:
            port = int(re.search(rb"metrics on http://127\.0\.0\.1:(\d+)/metrics", host.errors()).group(1))
            host.raw(b"GET /index.htm HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(b"GET /metrics HTTP/1.1\r\n\r\n")
                served = set(re.findall(r"(?m)^# TYPE (\S+)", fixture.read_until_closed(s).decode()))
        finally:
            host.cleanup()
        for name in set(re.findall(r"\b((?:quillhost|quillgate|process)_[a-z_]+)", rules.group(1))):
            self.assertIn(name, served)


class TlsHandshakeFailures(unittest.TestCase):
    def test_each_reason_is_counted(self):
        tls = fixture.TlsHost(more=["--metrics", "127.0.0.1:0"])
        try:
            found = re.search(rb"metrics on http://127\.0\.0\.1:(\d+)/metrics", tls.host.errors())
            port = int(found.group(1))
            # plain HTTP to the https address, a client that leaves, a hello
            # that offers only an application protocol quillhost does not speak, and one handshake that works.
            tls.host.port, plain_port = tls.port, tls.host.port
            self.assertIn(b" 400 ", tls.host.raw(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")[:20])
            socket.create_connection(("127.0.0.1", tls.port), timeout=10).close()
            other = tls.context()
            other.set_alpn_protocols(["h2"])
            with self.assertRaises((ssl.SSLError, ConnectionResetError)):
                tls.tls_socket(context=other).close()
            tls.tls_socket().close()
            tls.host.port = plain_port
            expected = {"plain_http": 1, "closed": 1, "ended": 0, "error": 1}
            deadline = time.monotonic() + 10
            while True:
                with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                    s.sendall(b"GET /metrics HTTP/1.1\r\n\r\n")
                    text = fixture.read_until_closed(s).partition(b"\r\n\r\n")[2].decode()
                samples = parse_exposition(text)
                failures = {label: n for (name, label), n in samples.items()
                            if name == "quillhost_tls_handshake_failures_total"}
                if failures == expected or time.monotonic() > deadline:
                    break
                time.sleep(0.05)
            self.assertEqual(failures, expected)
            promtool_check(self, text)
        finally:
            tls.cleanup()


def main():
    fixture.run_cases()


if __name__ == "__main__":
    main()
