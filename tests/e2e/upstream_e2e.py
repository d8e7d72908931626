#!/usr/bin/env python3
"""quillhost in front of an application that misbehaves: status lines it must
not pass on, answers without a body, an application that dies mid-answer or
never answers, and one that answers slowly to many clients at once.

Uses the fixture of quillhost_fixture.py (same arguments).

usage: upstream_e2e.py --quillhost PATH --modules DIR --site DIR [unittest args]
"""
import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quillhost_fixture as e2e  # noqa: E402
from quillhost_fixture import QuillHost  # noqa: E402


def status_of(reply):
    return reply[9:12] if reply.startswith(b"HTTP/1.") else None


def head_fields(reply):
    head = reply.split(b"\r\n\r\n", 1)[0]
    return [line.partition(b":")[0].strip().lower() for line in head.split(b"\r\n")[1:]]


PAGE = b"<html><body>application page</body></html>"


class ScriptedApplication:
    """A loopback application whose answer is chosen by the request's path:
    /status/NNN answers with that status line, /dies sends part of its body
    and closes, /silent never answers, /slow/MS waits MS milliseconds before
    a small page; anything else gets PAGE. Keeps its connections alive and
    counts them."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4096)
        self.port = self.listener.getsockname()[1]
        self.accepted = 0
        self.open_sockets = []
        self.stopping = False
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self.stopping = True
        self.listener.close()
        for sock in list(self.open_sockets):
            try:
                sock.close()
            except OSError:
                pass

    def _accept(self):
        while not self.stopping:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            self.accepted += 1
            self.open_sockets.append(sock)
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def _serve(self, sock):
        data = b""
        try:
            while True:
                while b"\r\n\r\n" not in data:
                    piece = sock.recv(65536)
                    if not piece:
                        return
                    data += piece
                head, data = data.split(b"\r\n\r\n", 1)
                lines = head.split(b"\r\n")
                method, path = lines[0].split(b" ")[:2]
                length = 0
                for line in lines[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                while len(data) < length:
                    data += sock.recv(65536)
                data = data[length:]
                if not self._answer(sock, method, path.decode()):
                    return
        except OSError:
            pass
        finally:
            sock.close()

    def _answer(self, sock, method, path):
        if path.startswith("/status/"):
            code = path[len("/status/"):]
            sock.sendall(b"HTTP/1.1 %s Odd\r\nContent-Type: text/html\r\nContent-Length: %d\r\n"
                         b"ETag: \"v1\"\r\n\r\n" % (code.encode(), len(PAGE)))
            if code not in ("204", "304") and method != b"HEAD":
                sock.sendall(PAGE)
            return True
        if path == "/dies":
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                         b"Content-Length: 200000\r\n\r\n" + b"x" * 50000)
            time.sleep(0.2)
            return False
        if path == "/dies-early":
            return False
        if path == "/silent":
            while not self.stopping:
                time.sleep(0.1)
            return False
        if path.startswith("/slow/"):
            time.sleep(int(path[len("/slow/"):]) / 1000)
        sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n\r\n"
                     % len(PAGE) + PAGE)
        return True


class ApplicationTestCase(unittest.TestCase):
    extra_args = ()

    @classmethod
    def setUpClass(cls):
        cls.app = ScriptedApplication()
        cls.host = QuillHost(settings={"allow_anti_ddos_cc": "0"}, extra_args=[
            "--upstream", "http://127.0.0.1:%d" % cls.app.port] + list(cls.extra_args))

    @classmethod
    def tearDownClass(cls):
        cls.host.cleanup()
        cls.app.close()

    def ask(self, path, method=b"GET", keep=False):
        return self.host.raw(method + b" " + path.encode() + b" HTTP/1.1\r\nHost: x\r\n"
                             + (b"" if keep else b"Connection: close\r\n") + b"\r\n")


class StatusTest(ApplicationTestCase):

    def test_status_lines_outside_100_to_599_get_502(self):
        for code in ["099", "000", "600", "999"]:
            with self.subTest(code=code):
                self.assertEqual(status_of(self.ask("/status/" + code)), b"502")
        self.assertEqual(status_of(self.ask("/status/599")), b"599")

    def test_no_body_fields_on_204_and_304(self):
        for code in [b"204", b"304"]:
            with self.subTest(code=code):
                reply = self.ask("/status/" + code.decode())
                self.assertEqual(status_of(reply), code)
                fields = head_fields(reply)
                self.assertNotIn(b"content-length", fields)
                self.assertNotIn(b"content-type", fields)
                self.assertIn(b"etag", fields)
                self.assertEqual(reply.split(b"\r\n\r\n", 1)[1], b"")
        # The connection goes on after a 304 that named a length: the next
        # answer on it is read whole.
        with socket.create_connection(("127.0.0.1", self.host.port), timeout=10) as sock:
            sock.sendall(b"GET /status/304 HTTP/1.1\r\nHost: x\r\n\r\n"
                         b"GET /page.htm HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            replies = e2e.read_until_closed(sock)
        self.assertEqual(replies.count(b"HTTP/1.1 "), 2, replies)
        self.assertTrue(replies.endswith(PAGE), replies)


class FailureTest(ApplicationTestCase):
    extra_args = ["--timeout", "2", "--io-threads", "2"]

    def test_application_that_dies_or_stalls(self):
        # Mid-answer: the client has the head and part of the body, and the
        # connection ends instead of waiting for the rest.
        reply = self.ask("/dies", keep=True)
        self.assertEqual(status_of(reply), b"200")
        self.assertLess(len(reply.split(b"\r\n\r\n", 1)[1]), 200000)
        # Before any answer: 502; no answer within the time-out: 504.
        self.assertEqual(status_of(self.ask("/dies-early")), b"502")
        self.assertEqual(status_of(self.ask("/silent")), b"504")
        self.assertEqual(status_of(self.ask("/page.htm")), b"200")

    def test_connections_to_the_application_are_kept_alive(self):
        self.ask("/page.htm")
        before = self.app.accepted
        for _ in range(20):
            reply = self.ask("/page.htm")
            self.assertEqual(status_of(reply), b"200")
            self.assertTrue(reply.endswith(PAGE))
        # One kept-alive connection per event loop at most.
        self.assertLessEqual(self.app.accepted - before, 2)


class SlowApplicationTest(ApplicationTestCase):
    """Many clients waiting on a slow application hold no worker: with four
    workers, a client asking for another page is answered while 200 slow
    answers are still pending, and every slow one is answered in the end."""
    extra_args = ["--workers", "4", "--timeout", "20"]

    def test_slow_answers_do_not_hold_up_other_clients(self):
        waiting = []
        try:
            # The slow answers take long enough that opening 200 connections on
            # a busy machine cannot outlast them before the probe is asked.
            for _ in range(200):
                sock = socket.create_connection(("127.0.0.1", self.host.port), timeout=30,
                                                source_address=(e2e.fresh_address(), 0))
                sock.sendall(b"GET /slow/12000 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                waiting.append(sock)
            probe = self.ask("/page.htm")
            self.assertEqual(status_of(probe), b"200")
            for sock in waiting:
                sock.setblocking(False)
                with self.assertRaises(BlockingIOError, msg="a slow answer came before the probe's"):
                    sock.recv(1)
                sock.setblocking(True)
            for sock in waiting:
                self.assertEqual(status_of(e2e.read_until_closed(sock)), b"200")
        finally:
            for sock in waiting:
                sock.close()


def main():
    e2e.run_cases()


if __name__ == "__main__":
    main()
