#!/usr/bin/env python3
"""quillhost serving https: the filtered site over TLS, seen by Python's ssl
client and by curl; the certificate read again on SIGHUP; session
resumption; the plain address that only redirects; and handshakes that fail
or stall, which must cost only their own connection.

Each host gets a plain address (the fixture's) and an https address with a
certificate for localhost signed by a throw-away authority made with
scripts/make-test-cert.sh; clients trust that authority, so every case also
checks the chain. The hosts come from the shared fixture, quillhost_fixture.py.

usage: tls_e2e.py --quillhost PATH --modules DIR --site DIR [unittest args]
"""
import http.client
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quillhost_fixture as fixture  # noqa: E402
from quillhost_fixture import (GAMBLING_GBK, GAMBLING_UTF8, TlsHost, TlsTestCase,  # noqa: E402
                               fresh_address, make_certificate, module_file, needs_dictionary, site_file)


def exchange(sock, request):
    """Sends a request on an open (TLS) socket and reads one whole response."""
    sock.sendall(request)
    response = http.client.HTTPResponse(sock)
    response.begin()
    return response.status, response.getheaders(), response.read()


def curl(*args):
    out = subprocess.run(["curl", "-sS", "--max-time", "20", "--noproxy", "*"] + list(args),
                         capture_output=True, timeout=30)
    return out.returncode, out.stdout, out.stderr


class FilteredSiteOverTlsTest(TlsTestCase):
    """The protections of the example configuration, seen over https."""

    @needs_dictionary
    def test_filtered_page_with_python_ssl(self):
        ad = module_file("ad.txt")
        for path, word, stars in [("/utf8.htm", GAMBLING_UTF8, b"*" * 6),
                                  ("/gbk.htm", GAMBLING_GBK, b"*" * 4)]:
            with self.subTest(path=path):
                status, headers, body = self.tls.get(path)
                self.assertEqual(status, 200)
                self.assertEqual(headers["Server"], "myserver")
                self.assertTrue(body.startswith(ad))
                self.assertNotIn(word, body)
                self.assertIn(stars, body)
                self.assertEqual(int(headers["Content-Length"]), len(body))
                self.assertEqual(len(body), len(site_file(path[1:])) + len(ad))

    @needs_dictionary
    def test_filtered_page_with_curl(self):
        code, out, err = curl("--cacert", self.tls.authority, "-D", "-", "--http1.1",
                              "--interface", fresh_address(),
                              "https://localhost:%d/utf8.htm" % self.tls.port)
        self.assertEqual(code, 0, err)
        head, _, body = out.partition(b"\r\n\r\n")
        self.assertRegex(head, rb"^HTTP/1\.1 200")
        self.assertIn(b"\r\nServer: myserver\r\n", head)
        self.assertTrue(body.startswith(module_file("ad.txt")))
        self.assertNotIn(GAMBLING_UTF8, body)
        self.assertIn(b"*" * 6, body)
        # The same page with the certificate not checked at all (curl -k).
        code, out, err = curl("-k", "https://127.0.0.1:%d/err.htm" % self.tls.port)
        self.assertEqual((code, out), (0, module_file("ad.txt") + site_file("err.htm")), err)

    @needs_dictionary
    def test_masked_form_post(self):
        body = "name=guest&message=" + "%E8%B5%8C%E5%8D%9A"
        got = self.tls.get("/echo", method="POST", body=body.encode(),
                           headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(got[0], 200)
        self.assertEqual(got[2], b"name=%67%75%65%73%74&message=" + b"%2A" * 6)
        code, out, err = curl("--cacert", self.tls.authority, "--data-binary", "message=%E8%B5%8C%E5%8D%9A",
                              "https://localhost:%d/echo" % self.tls.port)
        self.assertEqual((code, out), (0, b"message=" + b"%2A" * 6), err)

    def test_page_flood_blocks_a_client_over_tls(self):
        address = fresh_address()
        for i in range(20):
            self.assertIsNotNone(self.tls.get("/err.htm", address=address), i)
        self.assertIsNone(self.tls.get("/err.htm", address=address))
        self.assertIsNotNone(self.tls.get("/err.htm"), "other clients go on")
        self.assertIn(("access deny! ip=%s" % address).encode(), self.tls.host.log())

    def test_keep_alive_and_the_plain_address_side_by_side(self):
        with self.tls.tls_socket() as sock:
            self.assertEqual(sock.selected_alpn_protocol(), None)  # none offered, none chosen
            for _ in range(3):
                status, _, body = exchange(sock, b"GET /err.htm HTTP/1.1\r\nHost: localhost\r\n\r\n")
                self.assertEqual((status, body), (200, module_file("ad.txt") + site_file("err.htm")))
        got = self.tls.host.get("/err.htm")
        self.assertEqual(got[0], 200, "the plain address serves as well")

    def test_a_closing_connection_ends_with_close_notify(self):
        # A client that does not forgive a bare TCP close sees the end of the
        # response as a clean TLS close, not as a cut.
        raw = socket.create_connection(("127.0.0.1", self.tls.port), timeout=20,
                                       source_address=(fresh_address(), 0))
        with self.tls.context().wrap_socket(raw, server_hostname="localhost",
                                            suppress_ragged_eofs=False) as sock:
            sock.sendall(b"GET /err.htm HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            received = b""
            while True:
                piece = sock.recv(65536)  # SSLEOFError on a close without close_notify
                if not piece:
                    break
                received += piece
        self.assertTrue(received.endswith(module_file("ad.txt") + site_file("err.htm")))

    def test_protocol_versions_and_alpn(self):
        context = self.tls.context()
        context.set_alpn_protocols(["h2", "http/1.1"])
        with self.tls.tls_socket(context=context) as sock:
            self.assertEqual(sock.selected_alpn_protocol(), "http/1.1")
            self.assertEqual(sock.version(), "TLSv1.3")
        context = self.tls.context(maximum_version=ssl.TLSVersion.TLSv1_2)
        with self.tls.tls_socket(context=context) as sock:
            self.assertEqual(sock.version(), "TLSv1.2")
            self.assertRegex(sock.cipher()[0], r"^ECDHE-.*(GCM|CHACHA20)")
            status, _, _ = exchange(sock, b"GET /err.htm HTTP/1.1\r\nHost: localhost\r\n\r\n")
            self.assertEqual(status, 200)

    def test_sessions_are_resumed(self):
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            with self.subTest(version=version):
                context = self.tls.context(maximum_version=version)
                with self.tls.tls_socket(context=context) as sock:
                    exchange(sock, b"GET /err.htm HTTP/1.1\r\nHost: localhost\r\n\r\n")
                    session = sock.session
                with self.tls.tls_socket(context=context, session=session) as sock:
                    exchange(sock, b"GET /err.htm HTTP/1.1\r\nHost: localhost\r\n\r\n")
                    self.assertTrue(sock.session_reused)


class HandshakeFailureTest(TlsTestCase):
    """Clients that cannot or will not finish a handshake."""

    def assert_still_serving(self):
        started = time.monotonic()
        got = self.tls.get("/err.htm")
        self.assertEqual(got[0], 200)
        self.assertLess(time.monotonic() - started, 3, "others are served at once")

    def test_failed_handshakes_end_only_their_connection(self):
        http_request = b"GET /err.htm HTTP/1.1\r\nHost: localhost\r\n\r\n"
        # A client that offers TLS 1.0 and 1.1 only (its own library would
        # not offer them at the usual security level).
        no_tls11 = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        no_tls11.check_hostname, no_tls11.verify_mode = False, ssl.CERT_NONE
        no_tls11.set_ciphers("DEFAULT:@SECLEVEL=0")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            no_tls11.minimum_version = ssl.TLSVersion.TLSv1
            no_tls11.maximum_version = ssl.TLSVersion.TLSv1_1
        only_h2 = self.tls.context()
        only_h2.set_alpn_protocols(["h2"])
        for name, context, alert in [("TLS 1.1 at most", no_tls11, "(?i)alert.protocol.version"),
                                     ("only h2 offered", only_h2, "(?i)alert.no.application.protocol")]:
            with self.subTest(name):
                with self.assertRaisesRegex(ssl.SSLError, alert):
                    self.tls.tls_socket(context=context).close()
                self.assert_still_serving()
        for name, data, answer in [
                ("plain HTTP", http_request, b"HTTP/1.1 400 Bad Request\r\n"),
                ("garbage", b"\x16\x03\x01\x00\x05hello" * 4, b"")]:
            with self.subTest(name):
                started = time.monotonic()
                with socket.create_connection(("127.0.0.1", self.tls.port), timeout=10) as s:
                    s.sendall(data)
                    received = b""
                    try:
                        while True:
                            piece = s.recv(4096)
                            if not piece:
                                break
                            received += piece
                    except ConnectionResetError:
                        pass
                # Plain HTTP is told in plain text to use https.
                self.assertTrue(received.startswith(answer), received)
                if answer:
                    self.assertIn(b"speaks https", received)
                else:
                    self.assertNotIn(b"HTTP/1.1", received)
                self.assertLess(time.monotonic() - started, 3, "ended at once")
                self.assert_still_serving()
        # A client that does not trust the certificate gives up on its side.
        with self.assertRaises(ssl.SSLCertVerificationError):
            self.tls.tls_socket(context=ssl.create_default_context()).close()
        self.assert_still_serving()

    def test_stalled_handshakes_are_cut_off_and_cost_nobody_else(self):
        # Silent clients and clients stopping half-way through a ClientHello.
        hello_start = b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"
        stalled = []
        try:
            for i in range(20):
                s = socket.create_connection(("127.0.0.1", self.tls.port), timeout=15)
                if i % 2:
                    s.sendall(hello_start)
                stalled.append(s)
            self.assert_still_serving()
            started = time.monotonic()
            for s in stalled:
                self.assertEqual(s.recv(100), b"", "closed without an answer")
            # --timeout 5 here: the handshake limit is the shorter of it and 10 s.
            self.assertLess(time.monotonic() - started, 9)
        finally:
            for s in stalled:
                s.close()
        self.assert_still_serving()


class CrowdedTlsTest(unittest.TestCase):
    def test_stalled_handshakes_give_way_when_the_host_is_full(self):
        # Four connections at once, all taken by clients that stall in the
        # handshake (silent, or half a ClientHello): with --timeout 30 the
        # next client gets in only because they count as waiting for a request.
        tls = TlsHost(more=["--max-connections", "4"], timeout="30")
        stalled = []
        try:
            for i in range(4):
                s = socket.create_connection(("127.0.0.1", tls.port), timeout=10)
                if i % 2:
                    s.sendall(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03")
                stalled.append(s)
            time.sleep(0.3)
            started = time.monotonic()
            got = tls.get("/err.htm")
            self.assertIsNotNone(got)
            self.assertEqual(got[0], 200)
            self.assertLess(time.monotonic() - started, 5)
        finally:
            for s in stalled:
                s.close()
            tls.cleanup()


class CertificateReloadTest(unittest.TestCase):
    def test_sighup_swaps_the_certificate_for_new_handshakes_only(self):
        # The connection from before the reloads must outlast them idle.
        tls = TlsHost(timeout="60")
        spare = tempfile.mkdtemp(prefix="quillhost-tls-")
        try:
            request = b"GET /err.htm HTTP/1.1\r\nHost: localhost\r\n\r\n"
            old = tls.tls_socket()
            exchange(old, request)
            first = old.getpeercert(binary_form=True)
            ticket_context = tls.context()
            with tls.tls_socket(context=ticket_context) as sock:
                exchange(sock, request)
                session = sock.session

            # A broken file is refused and the certificate in use stays.
            with open(tls.cert, "wb") as f:
                f.write(b"-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n")
            self.assertIn(b"keeping the certificate in use", tls.reload())
            with tls.tls_socket() as sock:
                self.assertEqual(sock.getpeercert(binary_form=True), first)

            # A new certificate and key from a new authority.
            cert, key, authority = make_certificate(spare)
            shutil.copy(cert, tls.cert)
            shutil.copy(key, tls.key)
            self.assertIn(b"read again", tls.reload())
            with tls.tls_socket(context=ssl.create_default_context(cafile=authority)) as sock:
                self.assertNotEqual(sock.getpeercert(binary_form=True), first)
                self.assertEqual(exchange(sock, request)[0], 200)
            # The connection from before the reload goes on with the old one.
            self.assertEqual(exchange(old, request)[0], 200)
            self.assertEqual(old.getpeercert(binary_form=True), first)
            old.close()
            # Tickets issued before the reload still resume (the client
            # checked the old chain when the session began).
            with tls.tls_socket(context=ticket_context, session=session) as sock:
                exchange(sock, request)
                self.assertTrue(sock.session_reused)
        finally:
            tls.cleanup()
            shutil.rmtree(spare, ignore_errors=True)


class RedirectTest(unittest.TestCase):
    """A plain address with --redirect-https next to the https one."""

    @classmethod
    def setUpClass(cls):
        cls.tls = TlsHost(more=["--listen", "127.0.0.1:0", "--redirect-https"])
        found = re.search(rb"serving .* on 127\.0\.0\.1:(\d+) \(redirecting", cls.tls.host.errors())
        cls.redirect_port = int(found.group(1))

    @classmethod
    def tearDownClass(cls):
        cls.tls.cleanup()

    def test_requests_are_sent_to_https(self):
        https = "https://%%s:%d" % self.tls.port
        cases = [
            # request head, status, Location
            (b"GET /utf8.htm?a=1 HTTP/1.1\r\nHost: localhost:8080\r\n", b"301",
             (https % "localhost").encode() + b"/utf8.htm?a=1"),
            (b"HEAD / HTTP/1.1\r\nHost: [::1]\r\n", b"301", (https % "[::1]").encode() + b"/"),
            (b"GET //other.example/x HTTP/1.1\r\nHost: site.example\r\n", b"301",
             (https % "site.example").encode() + b"//other.example/x"),
            (b"POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\nabc", b"308",
             (https % "localhost").encode() + b"/echo"),
            (b"GET / HTTP/1.0\r\n", b"301", (https % "127.0.0.1").encode() + b"/"),
            (b"GET / HTTP/1.1\r\nHost: evil.example/x\r\n", b"400", None),
        ]
        for head, status, location in cases:
            with self.subTest(head=head):
                data = head if head.endswith(b"abc") else head + b"Connection: close\r\n\r\n"
                with socket.create_connection(("127.0.0.1", self.redirect_port), timeout=10) as s:
                    s.sendall(data)
                    reply = fixture.read_until_closed(s)
                self.assertEqual(reply[9:12], status, reply)
                if location:
                    self.assertIn(b"\r\nLocation: " + location + b"\r\n", reply)
        # curl follows it and gets the filtered page.
        code, out, err = curl("-L", "--cacert", self.tls.authority,
                              "http://localhost:%d/err.htm" % self.redirect_port)
        self.assertEqual((code, out), (0, module_file("ad.txt") + site_file("err.htm")), err)


class StartUpTest(unittest.TestCase):
    def test_bad_tls_options_are_reported(self):
        certs = tempfile.mkdtemp(prefix="quillhost-tls-")
        spare = tempfile.mkdtemp(prefix="quillhost-tls-")
        try:
            cert, key, _ = make_certificate(certs)
            _, other_key, _ = make_certificate(spare)
            args = fixture.ARGS
            base = [args.quillhost, "--modules", args.modules, "--root", args.site]
            cases = [
                (["--tls-cert", cert, "--tls-key", key, "--listen", "127.0.0.1:0"], b"must follow"),
                (["--listen", "127.0.0.1:0", "--tls-cert", cert], b"needs both"),
                (["--listen", "127.0.0.1:0", "--redirect-https"], b"needs a --listen with --tls-cert"),
                (["--listen", "127.0.0.1:0", "--tls-cert", cert, "--tls-key", key, "--redirect-https"],
                 b"applies to a plain --listen"),
                (["--listen", "127.0.0.1:0", "--tls-cert", cert, "--tls-key", other_key],
                 b"does not belong to"),
                (["--listen", "127.0.0.1:0", "--tls-cert", key, "--tls-key", key],
                 b"cannot read the certificate chain"),
                (["--listen", "127.0.0.1:0", "--tls-cert", cert, "--tls-key", certs + "/none"],
                 b"cannot read the private key"),
            ]
            for args, message in cases:
                with self.subTest(args=args):
                    out = subprocess.run(base + args, capture_output=True, timeout=30)
                    self.assertNotEqual(out.returncode, 0)
                    self.assertIn(message, out.stderr)
        finally:
            shutil.rmtree(certs, ignore_errors=True)
            shutil.rmtree(spare, ignore_errors=True)


if __name__ == "__main__":
    fixture.run_cases()
