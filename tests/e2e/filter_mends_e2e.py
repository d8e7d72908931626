#!/usr/bin/env python3
"""Faults of the filter mended, seen from a client of quillhost.

Uses the shared fixture, quillhost_fixture.py: each class starts one quillhost on a
temporary copy of the example modules and site, and every case talks from
client addresses of its own.

usage: filter_mends_e2e.py --quillhost PATH --modules DIR --site DIR [unittest args]
"""
import os
import re
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quillhost_fixture as fixture  # noqa: E402
from quillhost_fixture import HostTestCase, fresh_address, module_file, site_file  # noqa: E402

MIDDLE = "中"  # a character whose UTF-8 bytes end in 0xAD
MIDDLE_URL = "%E4%B8%AD"
REFUSED_RESOURCE = "禁止资源访问".encode("gbk")  # "access to the resource forbidden"


def read_response(sock, head_only=False):
    """One response from a socket: (status line, headers dict, body).

    The body is read by Content-Length; a HEAD response has none."""
    data = b""
    while b"\r\n\r\n" not in data:
        piece = sock.recv(65536)
        if not piece:
            raise AssertionError("connection closed inside the headers: %r" % data)
        data += piece
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.split(b"\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        headers[name.strip().lower()] = value.strip()
    length = 0 if head_only else int(headers.get(b"content-length", b"0"))
    while len(rest) < length:
        piece = sock.recv(65536)
        if not piece:
            break
        rest += piece
    return lines[0], headers, rest[:length], rest[length:]


class FileNamesTest(HostTestCase):
    """File names with UTF-8 characters are split where the system splits them."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        site = cls.host.site
        with open(os.path.join(site, "data", MIDDLE + ".mdb"), "wb") as f:
            f.write(b"secret database")
        with open(os.path.join(site, "files", MIDDLE + ".zip"), "wb") as f:
            f.write(site_file("files/sample.zip"))

    def test_refused_suffix_after_a_utf8_character(self):
        for path in ["/data/%s.mdb" % MIDDLE_URL, "/data/%s.MDB" % MIDDLE_URL]:
            with self.subTest(path=path):
                self.assertIsNone(self.host.get(path))
        self.assertIn(REFUSED_RESOURCE, self.host.log())
        self.assertIn(("%s.mdb" % MIDDLE).encode(), self.host.log())

    def test_download_after_a_utf8_character_is_counted(self):
        address = fresh_address()
        referer = {"Referer": "http://localhost/"}
        path = "/files/%s.zip" % MIDDLE_URL
        held = [self.host.connection(address), self.host.connection(address)]
        responses = []
        for conn in held:
            conn.request("GET", path, headers=referer)
            responses.append(conn.getresponse())
        # The limit is 2 per client: a third download is refused.
        self.assertIsNone(self.host.get(path, address=address, headers=referer))
        for response in responses:
            self.assertEqual(response.read(), site_file("files/sample.zip"))
        for conn in held:
            conn.close()
        self.assertIn(("reject conn! ip:%s" % address).encode(), self.host.log())


class BodilessResponseTest(HostTestCase):
    """No advertisement where a response has no body."""

    def test_head_then_get_pipelined_are_both_framed(self):
        page = site_file("index.htm")
        ad = module_file("ad.txt")
        with socket.create_connection(("127.0.0.1", self.host.port), timeout=20,
                                      source_address=(fresh_address(), 0)) as s:
            s.sendall(b"HEAD /index.htm HTTP/1.1\r\nHost: x\r\n\r\n"
                      b"GET /index.htm HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            status, headers, body, rest = read_response(s, head_only=True)
            self.assertEqual(status, b"HTTP/1.1 200 OK")
            # The length the GET answer has, block included; no block sent.
            self.assertEqual(int(headers[b"content-length"]), len(ad) + len(page))
            # The next response starts right after the HEAD response's headers.
            self.assertTrue(rest == b"" or rest.startswith(b"HTTP/1.1 200 "), rest[:80])
            remaining = rest
            while b"\r\n\r\n" not in remaining:
                piece = s.recv(65536)
                if not piece:
                    break
                remaining += piece
            self.assertTrue(remaining.startswith(b"HTTP/1.1 200 "), remaining[:80])
            head, body = remaining.split(b"\r\n\r\n", 1)
            length = int(re.search(rb"(?im)^content-length:\s*(\d+)", head).group(1))
            body = fixture.read_until_closed(s, body)
            self.assertEqual(length, len(ad) + len(page))
            self.assertEqual(body, ad + page)


class ServedPathTest(HostTestCase):
    """The hotlink and repeat rules see the path that is served."""

    def test_escaped_suffix_is_still_hotlinked(self):
        dummy = module_file("ad.txt") + site_file("dummy.htm")
        for path in ["/images/logo.gif", "/images/logo%2egif", "/images/logo.g%69f",
                     "/images/x/../logo.gif"]:
            with self.subTest(path=path):
                got = self.host.get(path, headers={"Referer": "http://evil.example/"})
                self.assertEqual(got[2], dummy)

    def test_other_spellings_of_a_listed_page_are_repeats(self):
        for spelling in ["//cc.htm", "/./cc.htm", "/cc%2ehtm", "/%63c.htm"]:
            with self.subTest(spelling=spelling):
                address = fresh_address()
                # Up to 3 quick repeats pass; the fourth blocks the client.
                for i in range(4):
                    self.assertIsNotNone(self.host.get(spelling if i % 2 else "/cc.htm",
                                                       address=address), i)
                self.assertIsNone(self.host.get(spelling, address=address))
                self.assertIn(("access deny cc! count_cc=0 ip=%s " % address).encode(),
                              self.host.log())


class ChunkedPostTest(HostTestCase):
    """A post of undeclared length is over the post limit."""

    def test_chunked_post_is_ended_like_an_oversized_one(self):
        address = fresh_address()
        reply = self.host.raw(b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n"
                              b"Transfer-Encoding: chunked\r\n\r\n"
                              b"400\r\n" + b"x" * 1024 + b"\r\n0\r\n\r\n", address=address)
        self.assertEqual(reply, b"")
        self.assertIn(("post数据过大,终止请求! ip=%s url=/echo" % address).encode("gbk"),
                      self.host.log())
        # A declared length within the limit still passes.
        got = self.host.get("/echo", method="POST", body=b"x" * 1024,
                            headers={"Content-Type": "text/plain"})
        self.assertEqual(got[2], b"x" * 1024)


class HttpsRefererTest(HostTestCase):
    """Pages of an https site show their own protected images."""

    def test_https_referer_of_a_listed_host_gets_the_image(self):
        image = site_file("images/logo.gif")
        dummy = module_file("ad.txt") + site_file("dummy.htm")
        for referer, body in [("https://localhost/index.htm", image),
                              ("HTTPS://127.0.0.1:8443/", image),
                              ("https://evil.example/", dummy),
                              ("ftp://localhost/", dummy)]:
            with self.subTest(referer=referer):
                got = self.host.get("/images/logo.gif", headers={"Referer": referer})
                self.assertEqual(got[2], body)
        log = self.host.log()
        self.assertIsNone(re.search(rb"(?i)SplitPath\(\) is error:path=https", log))
        self.assertIn(b"SplitPath() is error:path=ftp://localhost/", log)


class LongUrlLogTest(HostTestCase):
    """Refusal lines keep the whole URL."""

    def test_long_url_refused_by_the_method_rule_is_logged_whole(self):
        url = "/" + "a" * 10230 + "/end.htm"
        reply = self.host.raw(("OPTIONS %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                               % url).encode())
        # Rewritten to the error page, which takes no OPTIONS: answered all the same.
        self.assertTrue(reply.startswith(b"HTTP/1.1 "), reply[:100])
        line = [l for l in self.host.log().split(b"\n") if "请求方法OPTIONS".encode("gbk") in l]
        self.assertEqual(len(line), 1)
        self.assertTrue(line[0].endswith((" url=%s\r\r" % url).encode()), line[0][-100:])


def main():
    fixture.run_cases()


if __name__ == "__main__":
    main()
