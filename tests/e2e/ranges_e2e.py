#!/usr/bin/env python3
"""Byte ranges and revalidation of site files, through the filter.

A file whose bytes the filter leaves alone is served in ranges (206, 416)
and answers If-None-Match / If-Modified-Since with 304; a controlled download
in a range is throttled and counted like a whole one. An HTML page that the
filter rewrites gets no ranges and an entity tag that changes with the
filter's files (here: the dictionary), and its 304 still carries the
filter's Server field and cookie.

usage: ranges_e2e.py --quillhost PATH --modules DIR --site DIR [unittest args]
"""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quillhost_fixture as fixture  # noqa: E402
from quillhost_fixture import QuillHost, HostTestCase, fresh_address, site_file  # noqa: E402

REFERER = {"Referer": "http://localhost/"}
BLOB = bytes((i * 7 + i // 256) % 256 for i in range(100000))  # no stage of the filter reads it


class PlainAndThrottledRangeTest(HostTestCase):
    """The same table of ranges on a plain file and on a throttled download."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        with open(os.path.join(cls.host.site, "blob.bin"), "wb") as f:
            f.write(BLOB)

    def check_ranges(self, path, data, headers):
        size = len(data)
        whole = self.host.get(path, headers=headers)
        self.assertEqual(whole[0], 200)
        self.assertEqual(whole[1]["Accept-Ranges"], "bytes")
        etag = whole[1]["ETag"]
        cases = [
            # Range, If-Range, status, expected body, Content-Range
            ("bytes=0-9", None, 206, data[:10], "bytes 0-9/%d" % size),
            ("bytes=%d-" % (size - 5), None, 206, data[-5:], "bytes %d-%d/%d" % (size - 5, size - 1, size)),
            ("bytes=-7", None, 206, data[-7:], "bytes %d-%d/%d" % (size - 7, size - 1, size)),
            ("bytes=20000-40000", etag, 206, data[20000:40001], "bytes 20000-40000/%d" % size),
            ("bytes=%d-" % size, None, 416, None, "bytes */%d" % size),
            ("bytes=0-9", '"stale"', 200, data, None),
            ("bytes=0-9", "Thu, 01 Jan 1970 00:00:00 GMT", 200, data, None),
            ("bytes=0-1,4-5", None, 200, data, None),
        ]
        for asked, if_range, status, body, content_range in cases:
            with self.subTest(path=path, range=asked, if_range=if_range):
                fields = dict(headers, Range=asked)
                if if_range:
                    fields["If-Range"] = if_range
                got = self.host.get(path, headers=fields)
                self.assertIsNotNone(got)
                self.assertEqual(got[0], status)
                self.assertEqual(got[1]["Content-Range"], content_range)
                self.assertEqual(got[1]["Server"], "myserver")
                if body is not None:
                    self.assertEqual(got[2], body)
                    self.assertEqual(int(got[1]["Content-Length"]), len(body))

    def test_ranges_of_a_plain_file(self):
        self.check_ranges("/blob.bin", BLOB, {})

    def test_ranges_of_a_throttled_download(self):
        self.check_ranges("/files/sample.zip", site_file("files/sample.zip"), REFERER)

    def test_a_range_of_a_controlled_download_counts_against_the_cap(self):
        # Two ranged downloads under way from one address: a third, ranged or
        # not, is refused, and each part is released when it ends.
        address = fresh_address()
        data = site_file("files/sample.zip")
        first, second = self.host.connection(address), self.host.connection(address)
        responses = []
        for conn in (first, second):
            conn.request("GET", "/files/sample.zip", headers=dict(REFERER, Range="bytes=1000-"))
            responses.append(conn.getresponse())
        self.assertIsNone(self.host.get("/files/sample.zip", address=address,
                                        headers=dict(REFERER, Range="bytes=0-9")))
        for response in responses:
            self.assertEqual(response.status, 206)
            self.assertEqual(response.read(), data[1000:])
        first.close()
        second.close()
        self.assertIn(("reject conn! ip:%s" % address).encode(), self.host.log())
        # Each release is logged when its request ends, just after its last byte.
        released = ("release! ip:%s" % address).encode()
        deadline = time.monotonic() + 10
        while self.host.log().count(released) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.host.log().count(released), 2)


class PlainRevalidationTest(HostTestCase):
    def test_plain_file_answers_304_with_the_filters_fields(self):
        got = self.host.get("/images/logo.gif", headers=REFERER)
        etag, modified = got[1]["ETag"], got[1]["Last-Modified"]
        self.assertTrue(etag.startswith('"') and modified.endswith("GMT"), got[1])
        cases = [
            ({"If-None-Match": etag}, 304),
            ({"If-None-Match": '"other", ' + etag}, 304),
            ({"If-Modified-Since": modified}, 304),
            ({"If-None-Match": '"other"', "If-Modified-Since": modified}, 200),
            ({"If-Modified-Since": "Thu, 01 Jan 1970 00:00:00 GMT"}, 200),
        ]
        for fields, status in cases:
            with self.subTest(fields=fields):
                again = self.host.get("/images/logo.gif", headers=dict(REFERER, **fields))
                self.assertEqual(again[0], status)
                self.assertEqual(again[1]["Server"], "myserver")
                self.assertEqual(again[1]["ETag"], etag)
                self.assertEqual(again[2], b"" if status == 304 else site_file("images/logo.gif"))
        # A file changed on disk is a new file.
        path = os.path.join(self.host.site, "images", "logo.gif")
        with open(path, "ab") as f:
            f.write(b"!")
        changed = self.host.get("/images/logo.gif", headers=dict(REFERER, **{"If-None-Match": etag}))
        self.assertEqual(changed[0], 200)
        self.assertNotEqual(changed[1]["ETag"], etag)


def quilldict():
    return os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(fixture.ARGS.quillhost))),
                        "tools", "quilldict")


@fixture.needs_dictionary
class FilteredPageRevalidationTest(unittest.TestCase):
    """A rewritten page: no ranges, no date, a tag that follows the dictionary."""

    def test_304_before_and_after_a_dictionary_change(self):
        host = QuillHost()
        try:
            first = host.get("/form.htm")
            self.assertEqual(first[0], 200)
            etag = first[1]["ETag"]
            self.assertIsNone(first[1]["Last-Modified"])
            self.assertIsNone(first[1]["Accept-Ranges"])
            # A range of a rewritten page is the whole page.
            ranged = host.get("/form.htm", headers={"Range": "bytes=0-9"})
            self.assertEqual((ranged[0], ranged[2]), (200, first[2]))
            # Revalidated: 304, with the filter's Server field and cookie, and
            # no field that describes a body.
            again = host.get("/form.htm", headers={"If-None-Match": etag})
            self.assertEqual(again[0], 304)
            self.assertEqual(again[1]["Server"], "myserver")
            self.assertEqual(again[1]["Set-Cookie"], fixture.COOKIE)
            self.assertIsNone(again[1]["Content-Length"])
            self.assertEqual(again[2], b"")
            masked = host.get("/utf8.htm")
            self.assertNotIn(fixture.GAMBLING_UTF8, masked[2])
            page_tag = masked[1]["ETag"]
            self.assertEqual(host.get("/utf8.htm", headers={"If-None-Match": page_tag})[0], 304)
            host.stop()
            # A dictionary that masks nothing of the page, and a start on the
            # same site: the old tag is stale and the page comes unmasked.
            words = os.path.join(host.dir, "words.txt")
            with open(words, "w") as f:
                f.write("zzqq\n")
            subprocess.run([quilldict(), "encode", words, os.path.join(host.modules, "dict.dat")],
                           check=True, stdout=subprocess.DEVNULL)
            start_again(host)
            stale = host.get("/utf8.htm", headers={"If-None-Match": page_tag})
            self.assertEqual(stale[0], 200)
            self.assertNotEqual(stale[1]["ETag"], page_tag)
            self.assertIn(fixture.GAMBLING_UTF8, stale[2])
            self.assertEqual(host.get("/utf8.htm", headers={"If-None-Match": stale[1]["ETag"]})[0], 304)
        finally:
            host.cleanup()


def start_again(host):
    """quillhost once more on the stopped `host`'s modules folder and site."""
    host.stderr_path = os.path.join(host.dir, "quillhost-again.err")
    host.stderr = open(host.stderr_path, "wb")
    host.process = subprocess.Popen(
        [fixture.ARGS.quillhost, "--modules", host.modules, "--root", host.site,
         "--listen", "127.0.0.1:0", "--echo", "/echo", "--timeout", "5"],
        stdout=subprocess.DEVNULL, stderr=host.stderr)
    host.port = host.wait_for_port(rb"serving .* on 127\.0\.0\.1:(\d+)")


def main():
    fixture.run_cases()


if __name__ == "__main__":
    main()
