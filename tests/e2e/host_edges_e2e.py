#!/usr/bin/env python3
"""quillhost at its edges: what it refuses before any module sees a request,
what it refuses to start with, and what it passes to and from an upstream.

Uses the shared fixture, quillhost_fixture.py.

usage: host_edges_e2e.py --quillhost PATH --modules DIR --site DIR [unittest args]
"""
import http.server
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quillhost_fixture as fixture  # noqa: E402
from quillhost_fixture import QuillHost, HostTestCase, module_file, site_file  # noqa: E402


def request(target, fields=b"Host: x\r\n", method=b"GET", version=b"HTTP/1.1"):
    return method + b" " + target + b" " + version + b"\r\n" + fields + b"Connection: close\r\n\r\n"


def status_of(reply):
    return reply[9:12] if reply.startswith(b"HTTP/1.") else None


def field(reply, name):
    """A header field's value in a raw reply, or None."""
    head = reply.split(b"\r\n\r\n", 1)[0]
    for line in head.split(b"\r\n")[1:]:
        key, _, value = line.partition(b":")
        if key.strip().lower() == name.lower():
            return value.strip()
    return None


class TargetTest(HostTestCase):
    """Targets the host answers itself, and the one form the rest are read in."""

    def test_bad_targets_get_400_before_any_module(self):
        cases = [
            # target, why
            (b"*", b"asterisk form"),
            (b"ftp://x/index.htm", b"another scheme"),
            (b"index.htm", b"relative"),
            (b"/index.htm#top", b"fragment"),
            (b"/data/site.mdb%2f", b"encoded slash"),
            (b"/data%5csite.mdb", b"encoded backslash"),
            (b"/index%00.htm", b"encoded NUL"),
            (b"/index%zz.htm", b"broken escape"),
        ]
        for target, why in cases:
            with self.subTest(why=why):
                reply = self.host.raw(request(target))
                self.assertEqual(status_of(reply), b"400", reply[:200])
                self.assertEqual(reply.count(b"HTTP/1.1 "), 1)
                self.assertNotEqual(field(reply, b"Server"), b"quillhost")
        # Neither module heard of them: no log line names them, the
        # extension never tried to run them.
        log = self.host.log() + self.host.log("VaruRodo.log")
        self.assertNotIn(b"exec error!", log)
        self.assertNotIn(b"site.mdb", log)
        self.assertNotIn(b"index.htm#", log)

    def test_the_filter_sees_the_canonical_path(self):
        # Spellings of a refused file all reach URL_MAP as the same file.
        for target in [b"/data/site.mdb", b"/data/./site.mdb", b"//data//site.mdb",
                       b"/files/../data/site.m%64b", b"http://x/data/site.mdb"]:
            with self.subTest(target=target):
                self.assertEqual(self.host.raw(request(target)), b"")
        # A served page under another spelling comes as itself.
        reply = self.host.raw(request(b"/files/%2e%2e/err.htm"))
        self.assertEqual(status_of(reply), b"200")
        self.assertTrue(reply.endswith(site_file("err.htm")))

    def test_host_field_exactly_once(self):
        cases = [
            (b"HTTP/1.1", b"Host: x\r\n", b"200"),
            (b"HTTP/1.1", b"", b"400"),
            (b"HTTP/1.1", b"Host: x\r\nHost: y\r\n", b"400"),
            (b"HTTP/1.0", b"", b"200"),
            (b"HTTP/1.0", b"Host: x\r\nHost: y\r\n", b"400"),
        ]
        for version, fields, status in cases:
            with self.subTest(version=version, fields=fields):
                reply = self.host.raw(request(b"/err.htm", fields, version=version))
                self.assertEqual(status_of(reply), status, reply[:200])

    def test_host_answers_carry_no_server_name_of_their_own(self):
        # Filtered answers say what the filter makes them say; answers the
        # host makes itself must not give quillhost away.
        self.assertEqual(self.host.get("/nothing.htm")[1]["Server"], "myserver")
        head = b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n"
        for data, status in [(b"GARBAGE\r\n\r\n", b"400"),
                             (head + b"Content-Length: 99999999999\r\n\r\n", b"413"),
                             (b"GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + b"a" * 20000 + b"\r\n\r\n",
                              b"431"),
                             (head + b"Transfer-Encoding: gzip, chunked\r\n\r\n", b"501")]:
            with self.subTest(status=status):
                reply = self.host.raw(data)
                self.assertEqual(status_of(reply), status, reply[:200])
                self.assertIsNone(field(reply, b"Server"))


class HeadTest(HostTestCase):
    def test_head_of_a_page_sends_nothing_after_its_header(self):
        # The filter adds its block to the first block of every HTML answer;
        # for HEAD those bytes would be read as the start of the next answer.
        conn = self.host.connection()
        conn.request("GET", "/err.htm")
        length = conn.getresponse()
        body = length.read()
        conn.request("HEAD", "/err.htm")
        head = conn.getresponse()
        self.assertEqual(head.headers["Content-Length"], str(len(body)))
        self.assertEqual(head.read(), b"")
        conn.request("GET", "/dummy.htm")
        after = conn.getresponse()
        self.assertEqual(after.status, 200)
        self.assertEqual(after.read(), module_file("ad.txt") + site_file("dummy.htm"))
        conn.close()


class StartUpTest(unittest.TestCase):
    """Set-ups quillhost must refuse with a message instead of serving."""

    def run_host(self, modules, root=None, extra=()):
        run = subprocess.run([fixture.ARGS.quillhost, "--modules", modules, "--root", root or fixture.ARGS.site,
                              "--listen", "127.0.0.1:0", "--timeout", "1"] + list(extra),
                             capture_output=True, timeout=30, input=b"")
        return run

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quillhost-start-")
        self.modules = os.path.join(self.dir, "modules")
        fixture.copy_modules(self.modules)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def module(self, name):
        return os.path.join(self.modules, name)

    def test_broken_modules_are_refused_with_a_message(self):
        gate = module_file("Quillgate.so")
        post = module_file("Quillpost.so")

        def missing(name):
            os.remove(self.module(name))

        def truncated(name):
            whole = gate if name == "Quillgate.so" else post
            with open(self.module(name), "wb") as f:
                f.write(whole[:len(whole) // 3])

        def a_folder(name):
            os.remove(self.module(name))
            os.mkdir(self.module(name))

        def the_other_module(name):
            with open(self.module(name), "wb") as f:
                f.write(post if name == "Quillgate.so" else gate)

        def not_elf(name):
            with open(self.module(name), "wb") as f:
                f.write(b"\x7fELF" + b"\0" * 12)

        cases = [
            # damage, module, what stderr says
            (missing, "Quillgate.so", b"no Quillgate.so"),
            (missing, "Quillpost.so", b"--without-extension"),
            (truncated, "Quillgate.so", b"truncated"),
            (truncated, "Quillpost.so", b"truncated"),
            (a_folder, "Quillgate.so", b"not a regular file"),
            (not_elf, "Quillpost.so", b"cannot load"),
            (the_other_module, "Quillgate.so", b"lacks GetFilterVersion"),
            (the_other_module, "Quillpost.so", b"lacks GetExtensionVersion"),
        ]
        for damage, name, message in cases:
            with self.subTest(damage=damage.__name__, module=name):
                shutil.rmtree(self.modules)
                fixture.copy_modules(self.modules)
                damage(name)
                run = self.run_host(self.modules)
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertIn(message, run.stderr)
                self.assertNotIn(b"serving", run.stderr)

    @unittest.skipIf(os.geteuid() == 0, "root reads any file")
    def test_unreadable_module_is_refused(self):
        os.chmod(self.module("Quillgate.so"), 0)
        run = self.run_host(self.modules)
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertIn(b"Permission denied", run.stderr)

    def test_without_extension_only_when_asked(self):
        host = QuillHost(extra_args=["--without-extension"], remove=["Quillpost.so"])
        try:
            self.assertIn(b"serving without the extension", host.errors())
            got = host.get("/err.htm")
            self.assertEqual(got[0], 200)
            self.assertEqual(got[1]["Server"], "myserver")
        finally:
            host.cleanup()

    def test_site_folder_holding_the_modules_is_refused(self):
        site = os.path.join(self.dir, "site")
        shutil.copytree(fixture.ARGS.site, site, symlinks=True)
        inside = os.path.join(site, "modules")
        shutil.copytree(self.modules, inside)
        os.symlink(site, os.path.join(self.dir, "site-link"))
        for modules, root in [(inside, site), (inside, os.path.join(self.dir, "site-link")),
                              (self.modules, self.dir)]:
            with self.subTest(modules=modules, root=root):
                run = self.run_host(modules, root)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertIn(b"holds the modules folder", run.stderr)


class RecordingUpstream(http.server.BaseHTTPRequestHandler):
    """An upstream that keeps what it was sent: (method, target, header list)."""
    protocol_version = "HTTP/1.1"
    seen = []
    # Chunked, HTML, longer than the host gathers, and opening with what
    # looks like a header block with a length.
    LOOKALIKE = (b"Content-Length: 10\r\nX: y\r\n\r\n<html><body>" + b"plain text " * 200000
                 + b"</body></html>")

    def log_message(self, *args):
        pass

    def _answer(self, body, content_type="text/html", extra=()):
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _record(self):
        RecordingUpstream.seen.append((self.command, self.path, list(self.headers.items())))

    def do_HEAD(self):
        self._record()
        self.do_GET(record=False)

    def do_GET(self, record=True):
        if record:
            self._record()
        if self.path == "/lookalike.htm":
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            body = self.LOOKALIKE
            for start in range(0, len(body), 65536):
                piece = body[start:start + 65536]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        elif self.path == "/big.bin":
            self._answer(bytes(range(256)) * 300, "application/octet-stream")
        elif self.path == "/private.htm":
            self._answer(b"<html>private</html>", extra=[("Connection", "X-Internal"),
                                                         ("X-Internal", "secret"),
                                                         ("X-Public", "shown")])
        else:
            self._answer(b"<html><body>upstream page</body></html>")


class UpstreamEdgeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.upstream = http.server.ThreadingHTTPServer(("127.0.0.1", 0), RecordingUpstream)
        cls.thread = threading.Thread(target=cls.upstream.serve_forever, daemon=True)
        cls.thread.start()
        cls.host = QuillHost(settings={"allow_anti_ddos_cc": "0"}, extra_args=[
            "--upstream", "http://127.0.0.1:%d" % cls.upstream.server_port])

    @classmethod
    def tearDownClass(cls):
        cls.host.cleanup()
        cls.upstream.shutdown()
        cls.upstream.server_close()

    def setUp(self):
        RecordingUpstream.seen.clear()

    def seen(self, target):
        return [entry for entry in RecordingUpstream.seen if entry[1] == target]

    def test_refused_file_is_refused_under_every_spelling(self):
        for target, status in [(b"/data/site.mdb#x", b"400"), (b"/data/site.mdb%2f", b"400"),
                               (b"/data/site.mdb%2F.htm", b"400"), (b"/data//site.mdb", None),
                               (b"/data/./site.mdb", None), (b"/files/../data/site.m%64b", None)]:
            with self.subTest(target=target):
                reply = self.host.raw(request(target))
                self.assertEqual(status_of(reply), status, reply[:200])
        self.assertEqual(RecordingUpstream.seen, [])

    def test_upstream_gets_the_path_the_filter_mapped(self):
        reply = self.host.raw(request(b"/x/%2e%2e//page.htm?q=%41%2f"))
        self.assertEqual(status_of(reply), b"200")
        self.assertEqual([entry[1] for entry in RecordingUpstream.seen], ["/page.htm?q=%41%2f"])

    def test_head_passes_the_upstream_length(self):
        conn = self.host.connection()
        for path in ["/big.bin", "/page.htm"]:
            with self.subTest(path=path):
                conn.request("GET", path)
                response = conn.getresponse()
                body = response.read()
                conn.request("HEAD", path)
                head = conn.getresponse()
                self.assertEqual(head.status, 200)
                self.assertEqual(head.headers["Content-Length"], response.headers["Content-Length"])
                self.assertEqual(int(head.headers["Content-Length"]), len(body))
                self.assertEqual(head.read(), b"")
        # Nothing followed the HEAD answers: the connection still reads right.
        conn.request("GET", "/big.bin")
        self.assertEqual(conn.getresponse().read(), bytes(range(256)) * 300)
        conn.close()

    def test_one_host_and_no_hop_fields_reach_the_upstream(self):
        fields = (b"Host: site.example\r\nX-Test: kept\r\nConnection: X-Secret, keep-alive\r\n"
                  b"X-Secret: 1\r\nKeep-Alive: 300\r\nTE: trailers\r\nUpgrade: websocket\r\n")
        self.assertEqual(status_of(self.host.raw(request(b"/one.htm", fields))), b"200")
        self.assertEqual(status_of(self.host.raw(request(b"/two.htm", b"", version=b"HTTP/1.0"))),
                         b"200")
        (_, _, one), = self.seen("/one.htm")
        names = [name.lower() for name, _ in one]
        self.assertEqual([value for name, value in one if name.lower() == "host"], ["site.example"])
        self.assertIn("x-test", names)
        for hop in ["x-secret", "keep-alive", "te", "upgrade"]:
            self.assertNotIn(hop, names)
        (_, _, two), = self.seen("/two.htm")
        self.assertEqual([value for name, value in two if name.lower() == "host"],
                         ["127.0.0.1:%d" % self.upstream.server_port])

    def test_fields_the_upstream_names_in_connection_stay_behind(self):
        got = self.host.get("/private.htm")
        self.assertEqual(got[0], 200)
        self.assertEqual(got[1]["X-Public"], "shown")
        self.assertIsNone(got[1]["X-Internal"])

    def test_streamed_body_is_never_read_as_a_header_block(self):
        got = self.host.get("/lookalike.htm")
        self.assertEqual(got[0], 200)
        self.assertIsNone(got[1]["Content-Length"])
        self.assertEqual(got[2], RecordingUpstream.LOOKALIKE)

class BracketedListenTest(unittest.TestCase):
    """An IPv6 address in brackets, as in URLs, is taken by --listen."""

    def test_bracketed_ipv6_listen_serves(self):
        host = QuillHost(extra_args=("--listen", "[::1]:0"))
        try:
            found = re.search(rb"serving .* on \[::1\]:(\d+)", host.errors())
            self.assertIsNotNone(found, host.errors())
            with socket.create_connection(("::1", int(found.group(1))), timeout=10) as s:
                s.sendall(request(b"/err.htm"))
                reply = fixture.read_until_closed(s)
            self.assertEqual(status_of(reply), b"200", reply[:200])
            self.assertTrue(reply.endswith(site_file("err.htm")))
        finally:
            host.cleanup()

    def test_ipv6_address_without_a_client_prefix_is_warned_of(self):
        warning = rb"--listen \[::1\]:0 takes IPv6 clients and .* sets no \$ipv6_client_prefix"
        for settings, warned in (({}, True), ({"ipv6_client_prefix": "64"}, False)):
            host = QuillHost(settings=settings, extra_args=("--listen", "[::1]:0"))
            try:
                host.wait_for_port(rb"serving .* on \[::1\]:(\d+)")
                self.assertEqual(re.search(warning, host.errors()) is not None, warned, host.errors())
            finally:
                host.cleanup()
        # Over IPv4 only, nothing to warn of.
        host = QuillHost()
        try:
            self.assertNotIn(b"ipv6_client_prefix", host.errors())
        finally:
            host.cleanup()


def main():
    fixture.run_cases()


if __name__ == "__main__":
    main()
