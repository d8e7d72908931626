#!/usr/bin/env python3
"""quillhost over real sockets, with the real Quillgate and Quillpost modules:
the site, the host's own defences, budgets, the protections as a client sees
them, an upstream application and the process's life.

Each case starts quillhost through the shared fixture (quillhost_fixture.py):
a temporary copy of the example modules folder and site, a free loopback port,
client addresses of its own in 127.0.0.0/8.

usage: quillhost_e2e.py --quillhost PATH --modules DIR --site DIR [unittest args]
"""
import os
import re
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quillhost_fixture as fixture  # noqa: E402
from quillhost_fixture import (COOKIE, GAMBLING_GBK, GAMBLING_UTF8, NOTICE,  # noqa: E402
                               HostTestCase, QuillHost, UpstreamTestCase, fresh_address,
                               host_is_nginx, module_file, needs_dictionary, read_until_closed,
                               site_file)


class StaticSiteTest(HostTestCase):
    """Serving the site folder, and the host's own duties around it."""

    def test_pages_and_files_are_served_with_their_length_and_type(self):
        ad = module_file("ad.txt")
        cases = [
            # path, status, content type, expected body
            ("/", 200, "text/html", ad + site_file("index.htm")),
            ("/index.htm", 200, "text/html", ad + site_file("index.htm")),
            ("/images/logo.gif", 200, "image/gif", site_file("images/logo.gif")),
            ("/files/sample.zip", 200, "application/zip", site_file("files/sample.zip")),
        ]
        referer = {"Referer": "http://127.0.0.1/index.htm"}
        for path, status, content_type, body in cases:
            with self.subTest(path=path):
                got = self.host.get(path, headers=referer)
                self.assertIsNotNone(got)
                self.assertEqual(got[0], status)
                self.assertEqual(got[1]["Content-Type"], content_type)
                self.assertEqual(int(got[1]["Content-Length"]), len(got[2]))
                self.assertEqual(got[2], body)

    def test_missing_files_bare_folders_and_absolute_targets(self):
        for path, status in [("/nothing.htm", 404), ("/files/", 403), ("/files", 403),
                             ("/images/%6cogo.gif", 200), ("http://x/images/logo.gif", 200),
                             ("HTTP://x:80?q=1", 200), ("http://x/nothing.htm", 404)]:
            with self.subTest(path=path):
                got = self.host.get(path, headers={"Referer": "http://localhost/"})
                self.assertEqual(got[0], status)
                self.assertEqual(int(got[1]["Content-Length"]), len(got[2]))

    def test_head_sends_the_headers_without_the_body(self):
        conn = self.host.connection()
        conn.request("HEAD", "/files/sample.zip")
        response = conn.getresponse()
        self.assertEqual(response.status, 200)
        self.assertEqual(int(response.headers["Content-Length"]),
                         len(site_file("files/sample.zip")))
        self.assertEqual(response.read(), b"")
        # The connection is still usable: no stray body bytes were sent.
        conn.request("GET", "/err.htm")
        self.assertEqual(conn.getresponse().status, 200)
        conn.close()

    def test_traversal_is_refused(self):
        outside = os.path.join(self.host.dir, "secret.txt")
        with open(outside, "w") as f:
            f.write("secret outside the site\n")
        os.symlink(outside, os.path.join(self.host.site, "leak.txt"))
        os.symlink(self.host.dir, os.path.join(self.host.site, "escape"))
        for path in ["/../secret.txt", "/files/../../secret.txt", "/%2e%2e/secret.txt",
                     "/%2E%2E%2Fsecret.txt", "/files/%2e%2e/%2e%2e/secret.txt",
                     "/..%2f..%2f..%2fetc%2fpasswd", "/leak.txt", "/escape/secret.txt",
                     "/escape/modules/system.ini"]:
            with self.subTest(path=path):
                reply = self.host.raw(("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                                       % path).encode())
                self.assertRegex(reply, rb"^HTTP/1\.1 40[034] ")
                self.assertNotIn(b"secret outside", reply)
                self.assertNotIn(b"root:", reply)
                self.assertNotIn(b"allow_ad", reply)

    def test_links_inside_the_site_are_followed_and_special_files_refused(self):
        site = self.host.site
        os.symlink(os.path.join(site, "images", "logo.gif"), os.path.join(site, "linked.gif"))
        os.symlink(site, os.path.join(site, "mirror"))
        os.mkfifo(os.path.join(site, "pipe.htm"))  # opening it for reading would wait for a writer
        referer = {"Referer": "http://localhost/"}
        for path, status, body in [("/linked.gif", 200, site_file("images/logo.gif")),
                                   ("/mirror/images/logo.gif", 200, site_file("images/logo.gif")),
                                   ("/mirror/", 200, None), ("/pipe.htm", 403, None),
                                   ("/mirror/pipe.htm", 403, None)]:
            with self.subTest(path=path):
                got = self.host.get(path, headers=referer, timeout=10)
                self.assertEqual(got[0], status)
                self.assertEqual(int(got[1]["Content-Length"]), len(got[2]))
                if body is not None:
                    self.assertEqual(got[2], body)

    def test_malformed_requests_get_400_and_spare_other_connections(self):
        neighbour = self.host.connection()
        neighbour.request("GET", "/err.htm")
        self.assertEqual(neighbour.getresponse().read(), module_file("ad.txt") + site_file("err.htm"))
        for bad in [b"GARBAGE\r\n\r\n",
                    b"GET / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n",
                    b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: zz\r\n\r\n",
                    b"GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + b"a" * 20000 + b"\r\n\r\n"]:
            with self.subTest(request=bad[:40]):
                reply = self.host.raw(bad)
                self.assertRegex(reply, rb"^HTTP/1\.1 4(00|31) ")
        neighbour.request("GET", "/err.htm")
        self.assertEqual(neighbour.getresponse().status, 200)
        neighbour.close()

    def test_keep_alive_serves_several_requests_on_one_connection(self):
        conn = self.host.connection()
        conn.request("GET", "/index.htm")
        first = conn.getresponse()
        first.read()
        sock = conn.sock
        for path in ["/err.htm", "/dummy.htm", "/cc.htm"]:
            conn.request("GET", path)
            response = conn.getresponse()
            self.assertEqual(response.status, 200)
            self.assertEqual(response.read(), module_file("ad.txt") + site_file(path[1:]))
            self.assertIs(conn.sock, sock)
        conn.close()

    def test_echo_returns_the_body_with_its_content_type(self):
        got = self.host.get("/echo", method="POST", body=b"plain text body",
                            headers={"Content-Type": "text/plain"})
        self.assertEqual(got[0], 200)
        self.assertEqual(got[1]["Content-Type"], "text/plain")
        self.assertEqual(got[2], b"plain text body")

    def test_static_pages_refuse_posts(self):
        got = self.host.get("/err.htm", method="POST", body=b"x",
                            headers={"Content-Type": "text/plain"})
        self.assertEqual(got[0], 405)

    def test_slow_client_is_cut_off(self):
        # --timeout 5: a client that stops mid-header is dropped, no answer.
        with socket.create_connection(("127.0.0.1", self.host.port), timeout=15,
                                      source_address=(fresh_address(), 0)) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
            self.assertEqual(s.recv(100), b"")
        # One that trickles a header line every 2 seconds is dropped as well.
        with socket.create_connection(("127.0.0.1", self.host.port), timeout=15,
                                      source_address=(fresh_address(), 0)) as s:
            s.sendall(b"GET / HTTP/1.1\r\n")
            closed = False
            for i in range(6):
                time.sleep(2)
                try:
                    s.sendall(b"X-Slow-%d: y\r\n" % i)
                except (BrokenPipeError, ConnectionResetError):
                    closed = True
                    break
            if not closed:
                s.settimeout(3)
                try:
                    closed = s.recv(100) == b""
                except ConnectionResetError:
                    closed = True
            self.assertTrue(closed)


class HardeningTest(HostTestCase):
    """What a hostile client tries against the host itself."""
    settings = {"allow_anti_ddos_cc": "0"}
    extra_args = ("--timeout", "2")

    def test_bodies_of_uncertain_length_are_refused(self):
        smuggled = b"GET /files/sample.zip HTTP/1.1\r\nHost: x\r\n\r\n"
        head = b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n"
        cases = [
            # header fields, body, expected status (None: ended unserved)
            # A chunked post has no declared length: over the filter's post limit.
            (b"Transfer-Encoding: chunked\r\n", b"3\r\nabc\r\n0\r\n\r\n", None),
            (b"Transfer-Encoding: chunked, gzip\r\n", smuggled, b"400"),
            (b"Transfer-Encoding: identity\r\nContent-Length: 3\r\n", b"abc" + smuggled, b"400"),
            (b"Transfer-Encoding: gzip, chunked\r\n", b"3\r\nabc\r\n0\r\n\r\n" + smuggled, b"501"),
            (b"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", b"0\r\n\r\n" + smuggled, b"400"),
            (b"Content-Length: 3\r\nContent-Length: 5\r\n", b"abc" + smuggled, b"400"),
            (b"Content-Length: 99999999999\r\n", b"", b"413"),
        ]
        for fields, body, status in cases:
            with self.subTest(fields=fields):
                connection = b"Connection: close\r\n" if status in (b"200", None) else b""
                reply = self.host.raw(head + fields + connection + b"\r\n" + body)
                if status is None:
                    self.assertEqual(reply, b"")
                    continue
                self.assertTrue(reply.startswith(b"HTTP/1.1 " + status + b" "), reply[:200])
                self.assertEqual(reply.count(b"HTTP/1.1 "), 1, reply[:400])

    def test_endless_chunk_extension_is_not_buffered(self):
        # No body limit counts a chunk header's extensions; the read buffer's
        # own limit must end the request long before 64 MB of them.
        with socket.create_connection(("127.0.0.1", self.host.port), timeout=10,
                                      source_address=(fresh_address(), 0)) as s:
            s.sendall(b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n"
                      b"Transfer-Encoding: chunked\r\n\r\n3;")
            sent = 0
            with self.assertRaises(OSError):
                for sent in range(64):
                    s.sendall(b"a" * 1000000)
            self.assertLess(sent, 8)

    def test_trickled_body_is_cut_off(self):
        # --timeout 2: a body must then come at 1 KB/s on average; a byte every
        # 50 ms (fast enough for every single read) is cut off all the same.
        with socket.create_connection(("127.0.0.1", self.host.port), timeout=10,
                                      source_address=(fresh_address(), 0)) as s:
            s.sendall(b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n"
                      b"Content-Length: 1000\r\n\r\n")
            closed = False
            for _ in range(200):
                try:
                    s.sendall(b"x")
                except (BrokenPipeError, ConnectionResetError):
                    closed = True
                    break
                time.sleep(0.05)
            self.assertTrue(closed, "a 10-second trickle was still being read")

    def test_keep_alive_connection_reuses_filter_memory(self):
        # The filter allocates connection memory with every request (its
        # record, the buffer the advertisement is rebuilt in); the memory is
        # reused from request to request, so a long keep-alive connection
        # neither ends nor has a request go unscreened for lack of it.
        ad = module_file("ad.txt")
        conn = self.host.connection()
        for i in range(400):
            conn.request("GET", "/err.htm")
            response = conn.getresponse()
            self.assertTrue(response.read().startswith(ad), i)
            self.assertNotEqual(response.headers.get("Connection"), "close", i)
        conn.close()
        self.assertNotIn(b"im is null", self.host.log())


class BudgetTest(unittest.TestCase):
    """Limits that keep one client, or many, from taking the server's memory
    or its time."""

    def test_body_memory_is_charged_as_bytes_arrive_and_bounded_per_address(self):
        # --body-memory 2, of which one address may hold 1 MB. A body counts
        # by what has come: announcing 1.9 MB and sending a little holds
        # little, while 800 KB that came is held until its request is done.
        host = QuillHost(settings={"post_data_limit": "3000000"},
                         extra_args=["--body-memory", "2", "--body-memory-per-address", "1"])

        def post(length):
            return (b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n"
                    b"Connection: close\r\nContent-Length: %d\r\n\r\n" % length)

        def holder(address, length, sent):
            s = socket.create_connection(("127.0.0.1", host.port), timeout=10, source_address=(address, 0))
            s.sendall(post(length) + b"h" * sent)
            return s

        held = []
        try:
            # Two announcers of 1.9 MB each, which sent 1 KB: charged one step
            # each, so the server still has room (before, their announced
            # lengths took it all).
            for _ in range(2):
                held.append(holder(fresh_address(), 1900000, 1000))
            time.sleep(0.5)
            reply = host.raw(post(800000) + b"y" * 800000)
            self.assertTrue(reply.startswith(b"HTTP/1.1 200 "), reply[:100])
            self.assertTrue(reply.endswith(b"y" * 800000))

            # One address that holds 800 KB of body: its next body finds its
            # megabyte taken; another address's does not.
            crowded = fresh_address()
            held.append(holder(crowded, 900000, 800000))
            time.sleep(0.5)
            reply = host.raw(post(400000) + b"z" * 400000, address=crowded)
            self.assertTrue(reply.startswith(b"HTTP/1.1 503 "), reply[:100])
            reply = host.raw(post(400000) + b"z" * 400000)
            self.assertTrue(reply.startswith(b"HTTP/1.1 200 "), reply[:100])

            # The whole server: one more address holding 800 KB leaves less
            # than 400 KB of the 2 MB for anyone.
            held.append(holder(fresh_address(), 900000, 800000))
            time.sleep(0.5)
            reply = host.raw(post(400000) + b"w" * 400000)
            self.assertTrue(reply.startswith(b"HTTP/1.1 503 "), reply[:100])

            # Given back when the holders go.
            for s in held:
                s.close()
            held = []
            time.sleep(0.5)
            reply = host.raw(post(800000) + b"v" * 800000, address=crowded)
            self.assertTrue(reply.startswith(b"HTTP/1.1 200 "), reply[:100])
            self.assertTrue(reply.endswith(b"v" * 800000))
        finally:
            for s in held:
                s.close()
            host.cleanup()

    def test_too_many_header_fields_get_431(self):
        host = QuillHost()
        try:
            for count, status in ((90, b"200"), (101, b"431")):
                fields = b"".join(b"X-F%d: v\r\n" % i for i in range(count))
                reply = host.raw(b"GET /err.htm HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                                 fields + b"\r\n")
                self.assertTrue(reply.startswith(b"HTTP/1.1 " + status + b" "), (count, reply[:100]))
        finally:
            host.cleanup()

    def test_a_full_server_ends_the_connection_sending_its_head_longest(self):
        # Two connections allowed, both in the middle of a request head: a
        # third client takes the place of the one that began first, and the
        # shedding is counted and reported. With both connections being
        # served, a client is turned away at once, not kept waiting.
        host = QuillHost(extra_args=["--max-connections", "2", "--metrics", "127.0.0.1:0"])
        metrics_port = int(re.search(rb"metrics on http://127\.0\.0\.1:(\d+)/metrics", host.errors()).group(1))
        busy = []
        try:
            for _ in range(2):
                s = socket.create_connection(("127.0.0.1", host.port), timeout=10,
                                             source_address=(fresh_address(), 0))
                s.sendall(b"GET /err.htm HTTP/1.1\r\n")
                busy.append(s)
                time.sleep(0.2)
            got = host.get("/err.htm", timeout=10)
            self.assertIsNotNone(got)
            self.assertEqual(got[0], 200)
            self.assertEqual(busy[0].recv(100), b"", "the older head-sender was ended")
            for s in busy:
                s.close()
            busy = []
            time.sleep(0.3)
            # Two bodies on their way: nothing to end.
            for _ in range(2):
                s = socket.create_connection(("127.0.0.1", host.port), timeout=10,
                                             source_address=(fresh_address(), 0))
                s.sendall(b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n"
                          b"Content-Length: 100\r\n\r\nab")
                busy.append(s)
            time.sleep(0.3)
            start = time.monotonic()
            self.assertIsNone(host.get("/err.htm", timeout=10))
            self.assertLess(time.monotonic() - start, 5)
            with socket.create_connection(("127.0.0.1", metrics_port), timeout=10) as s:
                s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                scrape = b""
                while True:
                    piece = s.recv(65536)
                    if not piece:
                        break
                    scrape += piece
            self.assertIn(b'quillhost_connections_shed_total{reason="slow_head"} 1\n', scrape)
            self.assertIn(b'quillhost_connections_shed_total{reason="full"} 1\n', scrape)
            # The first shedding is told at once; the next a minute later.
            self.assertIn(b"quillhost: connections shed to keep room for other clients: 1 while sending a "
                          b"request head slowly, 0 silent, 0 with a head not whole in time while crowded; 0 "
                          b"refused with --max-connections reached, 0 over --connections-per-address\n",
                          host.errors())
        finally:
            for s in busy:
                s.close()
            host.cleanup()

    def test_one_address_holds_at_most_its_share_of_the_connections(self):
        host = QuillHost(extra_args=["--connections-per-address", "3"])
        held = []
        crowded = fresh_address()
        try:
            for _ in range(3):
                held.append(socket.create_connection(("127.0.0.1", host.port), timeout=10,
                                                     source_address=(crowded, 0)))
            with socket.create_connection(("127.0.0.1", host.port), timeout=10,
                                          source_address=(crowded, 0)) as fourth:
                self.assertEqual(fourth.recv(100), b"", "the fourth of one address is closed at once")
            got = host.get("/err.htm")
            self.assertEqual(got[0], 200, "another address gets in")
            held.pop().close()
            time.sleep(0.3)
            got = host.get("/err.htm", address=crowded)
            self.assertEqual(got[0], 200, "a place given back is there again")
            deadline = time.monotonic() + 5
            while b"connections shed" not in host.errors() and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertIn(b"1 over --connections-per-address (last from %s)" % crowded.encode(),
                          host.errors())
        finally:
            for s in held:
                s.close()
            host.cleanup()

    def test_stop_closes_what_outlasts_the_grace_period(self):
        # A throttled download that the client does not read cannot finish:
        # SIGTERM gives it --grace 2 seconds, then closes it.
        host = QuillHost(extra_args=["--grace", "2"])
        try:
            s = socket.create_connection(("127.0.0.1", host.port), timeout=10,
                                         source_address=(fresh_address(), 0))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(b"GET /files/sample.zip HTTP/1.1\r\nHost: x\r\nReferer: http://localhost/\r\n\r\n")
            time.sleep(0.5)
            start = time.monotonic()
            self.assertEqual(host.stop(), 0)
            self.assertLess(time.monotonic() - start, 15)
            s.close()
        finally:
            host.cleanup()


class CrowdingTest(unittest.TestCase):
    """More clients than the host serves at once."""

    def test_silent_connections_give_way_when_the_host_is_crowded(self):
        # Four connections at once, and four clients that send nothing: with
        # --timeout 30 the next client would wait half a minute to be accepted.
        host = QuillHost(extra_args=["--threads", "4", "--timeout", "30"])
        silent = []
        try:
            for i in range(4):
                silent.append(socket.create_connection(("127.0.0.1", host.port), timeout=10,
                                                       source_address=(fresh_address(), 0)))
            got = host.get("/err.htm", timeout=10)
            self.assertIsNotNone(got)
            self.assertEqual(got[0], 200)
        finally:
            for s in silent:
                s.close()
            host.cleanup()

    def test_connections_beyond_the_descriptor_limit_wait_their_turn(self):
        # 160 descriptors: fewer than 64 connections at once, after the
        # server's own descriptors and one for each file being sent at once.
        # The rest wait to be accepted instead of being accepted without a
        # descriptor left to open their file with.
        host = QuillHost(settings={"allow_anti_ddos_cc": "0"}, descriptor_limit=160)
        sockets = []
        try:
            for i in range(120):
                s = socket.create_connection(("127.0.0.1", host.port), timeout=30,
                                             source_address=(fresh_address(), 0))
                sockets.append(s)
            for s in sockets:
                s.sendall(b"GET /files/sample.zip HTTP/1.1\r\nHost: x\r\n"
                          b"Referer: http://localhost/\r\nConnection: close\r\n\r\n")
            statuses = []
            for s in sockets:
                statuses.append(read_until_closed(s)[:12])
            self.assertEqual(statuses, [b"HTTP/1.1 200"] * len(sockets))
            allowed = re.search(rb"allows (\d+) connections at once", host.errors())
            self.assertIsNotNone(allowed, host.errors())
            self.assertTrue(0 < int(allowed.group(1)) <= 64, allowed.group(0))
        finally:
            for s in sockets:
                s.close()
            host.cleanup()


class ProtectionTest(HostTestCase):
    """Each protection of the example configuration, seen from a client."""

    def test_server_header_and_form_cookie(self):
        for path, cookie in [("/index.htm", None), ("/form.htm", COOKIE), ("/FORM.HTM", COOKIE),
                             ("/nothing.htm", None)]:
            with self.subTest(path=path):
                got = self.host.get(path)
                self.assertEqual(got[1]["Server"], "myserver")
                self.assertEqual(got[1]["Set-Cookie"], cookie)

    def test_advertisement_raises_content_length(self):
        ad = module_file("ad.txt")
        got = self.host.get("/err.htm")
        self.assertEqual(got[2], ad + site_file("err.htm"))
        self.assertEqual(int(got[1]["Content-Length"]), len(site_file("err.htm")) + len(ad))

    @needs_dictionary
    def test_dictionary_words_are_masked_in_both_charsets(self):
        for path, word, stars in [("/utf8.htm", GAMBLING_UTF8, b"*" * 6),
                                  ("/gbk.htm", GAMBLING_GBK, b"*" * 4)]:
            with self.subTest(path=path):
                status, headers, body = self.host.get(path)
                self.assertEqual(status, 200)
                self.assertNotIn(word, body)
                self.assertIn(stars, body)
                self.assertEqual(int(headers["Content-Length"]), len(body))
                original = site_file(path[1:])
                self.assertEqual(len(body), len(original) + len(module_file("ad.txt")))

    @needs_dictionary
    def test_words_are_masked_within_the_blocks_of_a_long_page(self):
        # The filter sees a page in blocks, the header block with the first
        # 16 KB of the body, then 16 KB at a time, and each block alone: a
        # word inside a block is masked, one cut by a block's end is not.
        block = 16 * 1024
        start = b'<html><head><meta http-equiv="Content-Type" content="text/html; charset=gb2312"></head><body>'
        page = bytearray(start + b"x" * (50000 - len(start)))
        expected = bytearray(page)
        for at, masked in [(200, True), (block - 2, False), (20000, True), (2 * block - 1, False),
                           (2 * block + 10, True), (3 * block - 4, True), (3 * block + 500, True)]:
            page[at:at + 4] = GAMBLING_GBK
            expected[at:at + 4] = b"****" if masked else GAMBLING_GBK
        with open(os.path.join(self.host.site, "long.htm"), "wb") as f:
            f.write(page)
        ad = module_file("ad.txt")
        status, headers, body = self.host.get("/long.htm")
        self.assertEqual(status, 200)
        self.assertEqual(int(headers["Content-Length"]), len(page) + len(ad))
        self.assertEqual(body, ad + bytes(expected))

    def test_injection_query_is_served_the_error_page(self):
        got = self.host.get("/utf8.htm?id=1%20and%201=1")
        self.assertEqual(got[2], module_file("ad.txt") + site_file("err.htm"))
        got = self.host.get("/utf8.htm?id=1")
        self.assertIn(b"UTF-8", got[2])
        self.assertIn("sql注入攻击!".encode("gbk"), self.host.log())

    def test_hotlinked_image_gets_the_dummy_page(self):
        cases = [({}, "dummy"), ({"Referer": "http://evil.example/page.htm"}, "dummy"),
                 ({"Referer": "http://localhost:8080/index.htm"}, "image"),
                 ({"Referer": "http://127.0.0.1/"}, "image")]
        for headers, verdict in cases:
            with self.subTest(headers=headers):
                got = self.host.get("/images/logo.gif", headers=headers)
                if verdict == "image":
                    self.assertEqual(got[2], site_file("images/logo.gif"))
                else:
                    self.assertEqual(got[2], module_file("ad.txt") + site_file("dummy.htm"))

    def test_refused_suffix_is_ended_unserved(self):
        self.assertIsNone(self.host.get("/data/site.mdb"))
        self.assertIsNone(self.host.get("/data/SITE.MDB"))
        self.assertIn("禁止资源访问".encode("gbk"), self.host.log())

    def test_proxied_request_and_unknown_method_are_served_the_error_page(self):
        got = self.host.get("/index.htm", headers={"Proxy-Connection": "keep-alive"})
        self.assertEqual(got[2], module_file("ad.txt") + site_file("err.htm"))
        got = self.host.get("/index.htm", method="OPTIONS")
        self.assertNotEqual(got[2], module_file("ad.txt") + site_file("index.htm"))
        self.assertIn("请求方法OPTIONS".encode("gbk"), self.host.log())

    def test_oversized_post_is_ended_before_its_body_is_read(self):
        reply = self.host.raw(b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n"
                              b"Content-Length: 102401\r\n\r\n")
        self.assertEqual(reply, b"")
        got = self.host.get("/echo", method="POST", body=b"x" * 102400,
                            headers={"Content-Type": "text/plain"})
        self.assertEqual(got[2], b"x" * 102400)

    @needs_dictionary
    def test_masked_form_post_through_echo(self):
        body = "name=guest&message=" + "%E8%B5%8C%E5%8D%9A"
        got = self.host.get("/echo", method="POST", body=body.encode(),
                            headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(got[0], 200)
        self.assertEqual(got[2], b"name=%67%75%65%73%74&message=" + b"%2A" * 6)

    @needs_dictionary
    def test_form_post_body_arriving_in_pieces(self):
        # Larger than the read-ahead, so the extension reads the rest itself.
        value = "a" * 70000
        body = ("message=%s%%E8%%B5%%8C%%E5%%8D%%9A" % value).encode()
        got = self.host.get("/echo", method="POST", body=body,
                            headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(got[2], b"message=" + b"%61" * 70000 + b"%2A" * 6)

    def test_page_flood_blocks_then_releases(self):
        address = fresh_address()
        for i in range(20):
            self.assertIsNotNone(self.host.get("/err.htm", address=address), i)
        self.assertIsNone(self.host.get("/err.htm", address=address))
        self.assertIsNotNone(self.host.get("/err.htm"), "other clients go on")
        time.sleep(5.5)
        got = self.host.get("/err.htm", address=address)
        self.assertIsNotNone(got)
        self.assertEqual(got[0], 200)
        log = self.host.log()
        self.assertIn(("access deny! ip=%s" % address).encode(), log)
        self.assertIn(("access ok again! ip=%s" % address).encode(), log)

    def test_fast_repeats_of_a_listed_page_block(self):
        address = fresh_address()
        for i in range(4):
            self.assertIsNotNone(self.host.get("/cc.htm", address=address), i)
        self.assertIsNone(self.host.get("/cc.htm", address=address))
        self.assertIn(("access deny cc! count_cc=0 ip=%s" % address).encode(), self.host.log())

    def test_download_limit_and_release(self):
        address = fresh_address()
        referer = {"Referer": "http://localhost/"}
        first, second = self.host.connection(address), self.host.connection(address)
        responses = []
        for conn in (first, second):
            conn.request("GET", "/files/sample.zip", headers=referer)
            responses.append(conn.getresponse())
        # Both downloads are under way (their headers arrived): a third is refused.
        self.assertIsNone(self.host.get("/files/sample.zip", address=address, headers=referer))
        # Another client is served while this one's downloads crawl.
        other = self.host.get("/err.htm")
        self.assertEqual(other[0], 200)
        for response in responses:
            self.assertEqual(response.read(), site_file("files/sample.zip"))
        first.close()
        second.close()
        got = self.host.get("/files/sample.zip", address=address, headers=referer)
        self.assertEqual(got[2], site_file("files/sample.zip"))
        log = self.host.log()
        self.assertIn(("reject conn! ip:%s" % address).encode(), log)
        self.assertIn(("release! ip:%s" % address).encode(), log)


@needs_dictionary
class NoticePageTest(HostTestCase):
    settings = {"allow_filt_post_action": "1"}

    def test_form_post_with_a_word_gets_the_notice(self):
        body = b"message=%E8%B5%8C%E5%8D%9A"
        reply = self.host.raw(b"POST /echo HTTP/1.1\r\nHost: x\r\n"
                              b"Content-Type: application/x-www-form-urlencoded\r\n"
                              b"Content-Length: %d\r\n\r\n" % len(body) + body)
        self.assertEqual(reply, NOTICE)

    def test_clean_form_post_is_passed_on(self):
        got = self.host.get("/echo", method="POST", body=b"message=hi",
                            headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(got[2], b"message=%68%69")


class UpstreamTest(UpstreamTestCase):

    @needs_dictionary
    def test_response_is_streamed_back_through_the_filter(self):
        # quillhost gathers a short chunked reply to give it a length, and
        # passes the final answer after an interim one; nginx sends the first
        # chunked (the filter's advertisement needs a length) and takes no
        # interim answer from an upstream.
        paths = ["/page.htm"] if host_is_nginx() else ["/page.htm", "/chunked.htm", "/early.htm"]
        for path in paths:
            with self.subTest(path=path):
                status, headers, body = self.host.get(path, headers={"X-Test": "forwarded"})
                self.assertEqual(status, 200)
                self.assertEqual(headers["Server"], "myserver")
                self.assertEqual(headers["X-Seen-Test"], "forwarded")
                self.assertEqual(int(headers["Content-Length"]), len(body))
                self.assertTrue(body.startswith(module_file("ad.txt")))
                self.assertNotIn(GAMBLING_UTF8, body)
                self.assertIn(b"****** upstream", body)

    def test_binary_body_arrives_whole(self):
        got = self.host.get("/big.bin")
        self.assertEqual(got[2], bytes(range(256)) * 300)
        # 70 MB without a length: passed on as it comes, ended by the close.
        got = self.host.get("/long.bin")
        self.assertEqual(got[0], 200)
        self.assertIsNone(got[1]["Content-Length"])
        self.assertEqual(got[2], bytes(range(256)) * 4096 * 70)

    @needs_dictionary
    def test_masked_form_post_through_upstream(self):
        got = self.host.get("/form", method="POST", body=b"message=%E8%B5%8C%E5%8D%9Ax",
                            headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(got[1]["X-Seen-Method"], "POST")
        self.assertEqual(got[2], b"message=" + b"%2A" * 6 + b"%78")

    def test_refused_suffix_uses_the_path_under_the_root(self):
        self.assertIsNone(self.host.get("/data/site.mdb"))

    def test_unreachable_upstream_gives_502(self):
        with socket.socket() as placeholder:
            placeholder.bind(("127.0.0.1", 0))
            port = placeholder.getsockname()[1]
        host = QuillHost(extra_args=["--upstream", "http://127.0.0.1:%d" % port])
        try:
            got = host.get("/page.htm")
            self.assertEqual(got[0], 502)
            self.assertEqual(got[1]["Server"], "myserver")
        finally:
            host.cleanup()


class LifecycleTest(unittest.TestCase):
    def test_stop_lets_a_download_finish_and_leaves_whole_logs(self):
        host = QuillHost()
        try:
            conn = host.connection()
            conn.request("GET", "/files/sample.zip", headers={"Referer": "http://localhost/"})
            response = conn.getresponse()
            host.process.send_signal(signal.SIGTERM)
            self.assertEqual(response.read(), site_file("files/sample.zip"))
            conn.close()
            self.assertEqual(host.stop(), 0)
            self.assertIn(b"quillhost: stopped", host.errors())
            log = host.log()
            self.assertTrue(log.endswith(b"\r\n"), log[-80:])
            self.assertIn(b"Server status:200 baseurl:/files/sample.zip", log)
            self.assertTrue(os.path.exists(os.path.join(host.modules, "VaruRodo.log")))
        finally:
            host.cleanup()

    def test_idle_keep_alive_connections_do_not_delay_stop(self):
        host = QuillHost()
        try:
            conn = host.connection()
            conn.request("GET", "/err.htm")
            conn.getresponse().read()
            self.assertEqual(host.stop(), 0)
            conn.close()
        finally:
            host.cleanup()

    def test_bad_start_up_is_reported(self):
        cases = [
            (["--root", "/nonexistent-site", "--modules", fixture.ARGS.modules], 2),
            (["--modules", fixture.ARGS.modules, "--root", fixture.ARGS.site, "--listen", "nonsense"], 2),
            (["--modules", "/nonexistent-modules", "--root", fixture.ARGS.site], 1),
        ]
        for args, code in cases:
            with self.subTest(args=args):
                if "--listen" not in args:
                    args = args + ["--listen", "127.0.0.1:0"]
                run = subprocess.run([fixture.ARGS.quillhost] + args, capture_output=True, timeout=30)
                self.assertEqual(run.returncode, code, run.stderr)
                self.assertIn(b"quillhost:", run.stderr)

    def test_many_concurrent_connections(self):
        host = QuillHost(settings={"allow_anti_ddos_cc": "0"})
        sockets = []
        try:
            for i in range(1000):
                s = socket.create_connection(("127.0.0.1", host.port), timeout=30,
                                             source_address=("127.0.%d.%d" % (200 + i // 250, i % 250 + 2), 0))
                sockets.append(s)
            request = b"GET /err.htm HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
            for s in sockets:
                s.sendall(request)
            served = 0
            for s in sockets:
                served += read_until_closed(s).startswith(b"HTTP/1.1 200 ")
            self.assertEqual(served, len(sockets))
        finally:
            for s in sockets:
                s.close()
            host.cleanup()


if __name__ == "__main__":
    fixture.run_cases()
