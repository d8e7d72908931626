#!/usr/bin/env python3
"""Quillpost through quillhost in front of an upstream: which posts it filters,
and the URL its child request carries.

Only form posts are filtered; JSON, XML and binary bodies reach the upstream
byte for byte. A filtered post reaches the upstream with its query string and
its whole path, however long.

usage: extension_mends_e2e.py --quillhost PATH --modules DIR --site DIR [unittest args]
"""
import http.server

import quillhost_fixture as fixture
from quillhost_fixture import GAMBLING_UTF8, UpstreamTestCase, needs_dictionary

# The dictionary word of the example data, percent-encoded as a browser sends it.
GAMBLING_FORM = b"%E8%B5%8C%E5%8D%9A"
MASKED = b"%2A" * 6


class RecordingUpstream(http.server.BaseHTTPRequestHandler):
    """Answers every POST with the body it received, and records the request."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        self.server.seen.append((self.path, self.headers.get("Content-Type", ""), body))
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class ExtensionThroughUpstreamTest(UpstreamTestCase):
    handler = RecordingUpstream

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.upstream.seen = []

    def post(self, target, content_type, body):
        """(what the client got back, what the upstream saw: path, content type, body)."""
        self.upstream.seen.clear()
        got = self.host.get(target, method="POST", body=body,
                            headers={"Content-Type": content_type})
        self.assertIsNotNone(got, target)
        self.assertEqual(got[0], 200, target)
        self.assertEqual(len(self.upstream.seen), 1, target)
        return got[2], self.upstream.seen[0]

    def test_posts_other_than_forms_reach_the_upstream_byte_for_byte(self):
        cases = [
            ("application/json", b'{"name":"x","n":1,"word":"' + GAMBLING_UTF8 + b'"}'),
            ("application/xml; charset=utf-8", b"<a href='x?b=c&amp;d=e'>AB=CD&amp;EF</a>"),
            ("application/octet-stream", b"AB=CD&EF\0GH" + bytes(range(256))),
            ("text/plain", b"a=" + GAMBLING_FORM),
        ]
        for content_type, body in cases:
            with self.subTest(content_type=content_type):
                answer, (path, seen_type, seen_body) = self.post("/api/item?id=5", content_type,
                                                                 body)
                self.assertEqual(path, "/api/item?id=5")
                self.assertEqual(seen_type, content_type)
                self.assertEqual(seen_body, body)
                self.assertEqual(answer, body)

    @needs_dictionary
    def test_form_posts_are_filtered_and_keep_their_query_and_long_path(self):
        long_path = "/forms/" + "p" * 1100 + ".asp"
        cases = [
            # target, content type, child target the upstream must see
            ("/form.asp?id=5&x=%41", "application/x-www-form-urlencoded",
             "/form.asp?id=5&x=%41"),
            ("/form.asp", "Application/X-WWW-Form-Urlencoded; charset=UTF-8", "/form.asp"),
            (long_path + "?id=5", "application/x-www-form-urlencoded", long_path + "?id=5"),
        ]
        for target, content_type, child in cases:
            with self.subTest(target=target[:40], content_type=content_type):
                _, (path, _, seen_body) = self.post(target, content_type,
                                                    b"message=" + GAMBLING_FORM + b"x")
                self.assertEqual(path, child)
                self.assertEqual(seen_body, b"message=" + MASKED + b"%78")


def main():
    fixture.run_cases()


if __name__ == "__main__":
    main()
