#!/usr/bin/env python3
"""The fixture of the end-to-end, browser and cluster tests: quillhost over
real sockets, with the real Quillgate and Quillpost modules.

`QuillHost` starts quillhost on a free loopback port with a temporary copy of
the example modules folder (system.ini edited where a case needs it) and a
temporary copy of the example site, and stops it with SIGTERM; `TlsHost` adds
an https address with a certificate for localhost signed by a throw-away
authority (scripts/make-test-cert.sh). The filter counts requests per client
address, so every case talks from addresses of its own in 127.0.0.0/8
(`fresh_address`). Every wait is bounded in count and time.

A test script calls `run_cases()` (or `read_arguments()` with a parser of its
own) to read --quillhost PATH --modules DIR --site DIR into `ARGS`.
"""
import argparse
import http.client
import http.server
import itertools
import os
import re
import resource
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ARGS = None

# Texts the example data puts on the wire.
GAMBLING_UTF8 = "赌博".encode("utf-8")
GAMBLING_GBK = "赌博".encode("gbk")
NOTICE_BODY = "输入内容包含非法词汇!".encode("gbk")  # "the input holds forbidden words!"
NOTICE = (b"HTTP/1.1 200 Ok\r\nContent-Length: 21\r\nConnection: close\r\n"
          b"Content-Type: text/html\r\n\r\n" + NOTICE_BODY)
COOKIE = "ZMX.ID=5082736149; path=/"

_addresses = itertools.count(2)


def copy_modules(to):
    """A fresh modules folder: the built one without the logs an earlier run
    (the example site, say) left in it."""
    shutil.copytree(ARGS.modules, to, ignore=shutil.ignore_patterns("*.log"))


def fresh_address():
    """A client address no other case has used: 127.0.<n>.<m>."""
    n = next(_addresses)
    return "127.0.%d.%d" % (n // 250 + 1, n % 250 + 2)


def read_until_closed(sock, data=b""):
    """`data` and every byte the socket gives until the server closes it."""
    while True:
        piece = sock.recv(65536)
        if not piece:
            return data
        data += piece


def request(conn, method, path, headers=None, body=None):
    """One request on `conn`, closed after it: (status, headers, body), or
    None when the request was ended unserved."""
    try:
        conn.request(method, path, body=body, headers=headers or {})
        response = conn.getresponse()
        return response.status, response.headers, response.read()
    except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError,
            ssl.SSLEOFError):
        return None
    finally:
        conn.close()


class QuillHost:
    """One quillhost process on a temporary modules folder and site."""

    stop_wait = 60  # seconds stop() waits after SIGTERM before it kills

    def __init__(self, settings=None, extra_args=(), remove=(), descriptor_limit=None):
        self.dir = tempfile.mkdtemp(prefix="quillhost-e2e-")
        self.modules = os.path.join(self.dir, "modules")
        self.site = os.path.join(self.dir, "site")
        copy_modules(self.modules)
        shutil.copytree(ARGS.site, self.site, symlinks=True)
        for name in remove:
            os.remove(os.path.join(self.modules, name))
        if settings:
            self.edit_settings(settings)
        self.stderr_path = os.path.join(self.dir, "quillhost.err")
        self.stderr = open(self.stderr_path, "wb")
        command = [ARGS.quillhost, "--modules", self.modules, "--root", self.site,
                   "--listen", "127.0.0.1:0", "--echo", "/echo", "--timeout", "5"]
        limit = None
        if descriptor_limit:
            def limit():
                resource.setrlimit(resource.RLIMIT_NOFILE, (descriptor_limit, descriptor_limit))
        self.process = subprocess.Popen(command + list(extra_args), stdout=subprocess.DEVNULL,
                                        stderr=self.stderr, preexec_fn=limit)
        self.port = self.wait_for_port(rb"serving .* on 127\.0\.0\.1:(\d+)")

    def edit_settings(self, settings):
        path = os.path.join(self.modules, "system.ini")
        with open(path, "rb") as f:
            text = f.read().decode("ascii")
        for key, value in settings.items():
            text, count = re.subn(r'(?m)^\$%s=".*"$' % re.escape(key),
                                  '$%s="%s"' % (key, value), text)
            assert count == 1, key
        with open(path, "wb") as f:
            f.write(text.encode("ascii"))

    def wait_for_port(self, pattern):
        """The port that `pattern` finds in the start-up lines, once they say it."""
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            found = re.search(pattern, self.errors())
            if found:
                return int(found.group(1))
            if self.process.poll() is not None:
                raise RuntimeError("quillhost exited: %r" % self.errors())
            time.sleep(0.05)
        raise RuntimeError("quillhost did not start: %r" % self.errors())

    def errors(self):
        with open(self.stderr_path, "rb") as f:
            return f.read()

    def stop(self):
        """SIGTERM; returns the exit code."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            code = self.process.wait(timeout=self.stop_wait)
        except subprocess.TimeoutExpired:
            self.process.kill()
            code = self.process.wait(timeout=10)
        self.stderr.close()
        return code

    def cleanup(self):
        """Stops quillhost; a stop that fails or a sanitizer report is an error."""
        code = self.stop()
        errors = self.errors()
        shutil.rmtree(self.dir, ignore_errors=True)
        if code != 0 or b"Sanitizer" in errors or b"runtime error" in errors:
            raise AssertionError("quillhost did not stop cleanly (%s): %r" % (code, errors[-2000:]))

    def log(self, name="Bastiel.log"):
        path = os.path.join(self.modules, name)
        if not os.path.exists(path):
            return b""
        with open(path, "rb") as f:
            return f.read()

    def connection(self, address=None, timeout=20):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout,
                                          source_address=(address or fresh_address(), 0))

    def get(self, path, address=None, method="GET", headers=None, body=None, timeout=20):
        """(status, headers, body), or None when the request was ended unserved."""
        return request(self.connection(address, timeout), method, path, headers, body)

    def raw(self, data, address=None, timeout=10):
        """Sends bytes and returns everything read until the server closes."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout,
                                      source_address=(address or fresh_address(), 0)) as s:
            try:
                s.sendall(data)
            except (BrokenPipeError, ConnectionResetError):
                pass  # answered (413, 503...) and closed before the rest was sent: read the answer
            received = b""
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                try:
                    piece = s.recv(65536)
                except ConnectionResetError:
                    break
                if not piece:
                    break
                received += piece
            return received


def host_is_nginx():
    """True when the host under test is quill-nginx (nginx with the quill
    module, driven by quillhost's command line) rather than quillhost."""
    program = ARGS.quillhost if ARGS else sys.argv[sys.argv.index("--quillhost") + 1]
    return os.path.basename(program) == "quill-nginx"


def needs_dictionary(test):
    """Masking cases need dict.dat, which the build makes with quilldict."""
    present = os.path.exists(os.path.join(sys.argv[sys.argv.index("--modules") + 1], "dict.dat"))
    return unittest.skipUnless(present, "the example dictionary was not built")(test)


def site_file(name):
    with open(os.path.join(ARGS.site, name), "rb") as f:
        return f.read()


def module_file(name):
    with open(os.path.join(ARGS.modules, name), "rb") as f:
        return f.read()


class HostTestCase(unittest.TestCase):
    settings = None
    extra_args = ()

    @classmethod
    def setUpClass(cls):
        cls.host = QuillHost(cls.settings, cls.extra_args)

    @classmethod
    def tearDownClass(cls):
        cls.host.cleanup()



class UpstreamHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _send(self, body, content_type="text/html", chunked=False):
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("X-Seen-Method", self.command)
        self.send_header("X-Seen-Test", self.headers.get("X-Test", ""))
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for piece in (body[:10], body[10:]):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
            return
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        page = (b'<html><head><meta http-equiv="Content-Type" content="text/html; charset=utf-8">'
                b"</head><body>" + GAMBLING_UTF8 + b" upstream</body></html>")
        if self.path == "/big.bin":
            self._send(bytes(range(256)) * 300, "application/octet-stream")
        elif self.path == "/chunked.htm":
            self._send(page, chunked=True)
        elif self.path == "/long.bin":
            # Chunked and longer than any body the host may gather first.
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            piece = bytes(range(256)) * 4096
            for _ in range(70):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        elif self.path == "/early.htm":
            # An interim answer first; only the final one reaches the client.
            self.wfile.write(b"HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n")
            self._send(page)
        else:
            self._send(page)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self._send(self.rfile.read(length), self.headers.get("Content-Type", "text/plain"))


class UpstreamTestCase(unittest.TestCase):
    """quillhost in front of a loopback upstream that `handler` answers for."""
    handler = UpstreamHandler

    @classmethod
    def setUpClass(cls):
        cls.upstream = http.server.ThreadingHTTPServer(("127.0.0.1", 0), cls.handler)
        cls.thread = threading.Thread(target=cls.upstream.serve_forever, daemon=True)
        cls.thread.start()
        cls.host = QuillHost(extra_args=["--upstream",
                                         "http://127.0.0.1:%d" % cls.upstream.server_port])

    @classmethod
    def tearDownClass(cls):
        cls.host.cleanup()
        cls.upstream.shutdown()
        cls.upstream.server_close()



MAKE_CERT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                         "make-test-cert.sh")


def make_certificate(folder):
    """(chain, key, authority) files of a new certificate for localhost."""
    subprocess.run(["bash", MAKE_CERT, folder], check=True, timeout=60)
    return (os.path.join(folder, "localhost.pem"), os.path.join(folder, "localhost.key"),
            os.path.join(folder, "ca.pem"))


class TlsHost:
    """quillhost with its plain address and an https one (plus `more` args)."""

    def __init__(self, settings=None, more=(), timeout="5"):
        self.certs = tempfile.mkdtemp(prefix="quillhost-tls-")
        self.cert, self.key, self.authority = make_certificate(self.certs)
        self.host = QuillHost(settings, ["--timeout", timeout, "--listen", "127.0.0.1:0",
                                         "--tls-cert", self.cert, "--tls-key", self.key] + list(more))
        self.port = self.host.wait_for_port(rb"serving .* on https://127\.0\.0\.1:(\d+)")

    def cleanup(self):
        self.host.cleanup()
        shutil.rmtree(self.certs, ignore_errors=True)

    def context(self, **options):
        context = ssl.create_default_context(cafile=self.authority)
        for name, value in options.items():
            setattr(context, name, value)
        return context

    def tls_socket(self, address=None, context=None, session=None, timeout=20):
        raw = socket.create_connection(("127.0.0.1", self.port), timeout=timeout,
                                       source_address=(address or fresh_address(), 0))
        return (context or self.context()).wrap_socket(raw, server_hostname="localhost",
                                                       session=session)

    def get(self, path, address=None, method="GET", headers=None, body=None):
        """(status, headers, body) over https, or None when ended unserved."""
        conn = http.client.HTTPSConnection("localhost", self.port, timeout=20,
                                           source_address=(address or fresh_address(), 0),
                                           context=self.context())
        return request(conn, method, path, headers, body)

    def reload(self):
        """SIGHUP, and waits for the host to say what became of the reload."""
        said = re.compile(rb"quillhost: reload(?:ed:| failed)")
        before = len(said.findall(self.host.errors()))
        self.host.process.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if len(said.findall(self.host.errors())) > before:
                return self.host.errors()
            time.sleep(0.02)
        raise AssertionError("no word on the reload: %r" % self.host.errors())


class TlsTestCase(unittest.TestCase):
    settings = None
    more = ()

    @classmethod
    def setUpClass(cls):
        cls.tls = TlsHost(cls.settings, cls.more)

    @classmethod
    def tearDownClass(cls):
        cls.tls.cleanup()


def read_arguments(parser=None):
    """Reads --quillhost, --modules and --site, and whatever else `parser`
    was given, into ARGS; returns the arguments left for unittest."""
    global ARGS
    parser = parser or argparse.ArgumentParser()
    parser.add_argument("--quillhost", required=True)
    parser.add_argument("--modules", required=True)
    parser.add_argument("--site", required=True)
    ARGS, rest = parser.parse_known_args()
    return rest


def run_cases():
    """Reads the arguments into ARGS and runs the test cases of the script
    that was started."""
    rest = read_arguments()
    # Some cases hold a thousand sockets at once.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
    unittest.main(module="__main__", argv=[sys.argv[0]] + rest, verbosity=2)
