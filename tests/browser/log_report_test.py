#!/usr/bin/env python3
"""The quilllog report page as an operator sees it, in headless Chromium.

Writes a Bastiel.log and a VaruRodo.log byte for byte as the modules write
them (GBK, CR CR LF line ends), with refusals of several rules over two hours,
a block and its release, a binary line and a cut-off last line, and a URL
that carries markup. quilllog report turns them into one page, which Chromium
loads from disk with the network off:

  - the page's script ran and drew one bar segment per rule and time bucket,
    and the segments add up to the refusals written;
  - the tables show the top client, the markup-carrying URL and the lines of
    no known form as text, and the markup never became elements;
  - one screenshot, kept in --output, shows the bars in their colours.

Exits with 77 (skipped) when /usr/bin/chromium is not installed.

usage: log_report_test.py --quilllog PATH --output DIR [unittest args]
"""
import argparse
import html.parser
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import chromium as pages  # noqa: E402

SKIP = 77
ARGS = None

FLOOD_COLOUR = (0xD6, 0x27, 0x28)      # #d62728 in the page's palette
INJECTION_COLOUR = (0x1F, 0x77, 0xB4)  # #1f77b4
HOSTILE_URL = '/a?q="><img src=x onerror=alert(1)><script>alert(2)</script>'


def bast(time, message):
    return b'Bast:datetime="12/14/26 ' + time + b'"\t' + message + b"\r\r\n"


def write_logs(folder):
    """The two logs; returns the refusals per rule that they hold."""
    lines = []
    for second in range(10):  # one client flooding: blocked, refused, let in again
        event = b"access deny!" if second == 0 else b"access deny again!"
        lines.append(bast(b"09:05:%02d" % second, event + b" ip=10.1.1.1 url=/index.htm"))
    lines.append(bast(b"09:07:00", b"access ok again! ip=10.1.1.1 url=/index.htm"))
    for minute in range(4):
        lines.append(bast(b"10:%02d:00" % (minute * 10),
                          "sql注入攻击! ip=10.2.2.2 url=".encode("gbk") + HOSTILE_URL.encode()))
    lines.append(bast(b"10:45:00", "代理服务器请求不被允许,终止请求! ip=10.3.3.3 url=/p".encode("gbk")))
    lines.append(bast(b"11:00:00", b"Server status:200 baseurl:/ response content-type:text/html"))
    lines.append(b"\x00\x01\xff\xfe binary \x1b[31m\r\r\n")
    lines.append(b'Bast:datetime="12/14/26 11:0')
    with open(os.path.join(folder, "Bastiel.log"), "wb") as f:
        f.write(b"".join(lines))
    with open(os.path.join(folder, "VaruRodo.log"), "wb") as f:
        f.write(b'VaruRodo:datetime="12/14/26 10:30:00"\r\r\n\r\r\ntonum=10 curnum=10\r\r\n\r\r\n')
    return {"flood": 10, "injection": 4, "proxy": 1}


class Elements(html.parser.HTMLParser):
    """Every element of a document with its attributes, and its text."""

    def __init__(self):
        super().__init__()
        self.elements = []
        self.text = []

    def handle_starttag(self, tag, attrs):
        self.elements.append((tag, dict(attrs)))

    def handle_data(self, data):
        self.text.append(data)


class LogReportInChromium(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="quill-report-")
        cls.refusals = write_logs(cls.folder)
        cls.page = os.path.join(cls.folder, "report.html")
        subprocess.run([ARGS.quilllog, "report", os.path.join(cls.folder, "Bastiel.log"),
                        os.path.join(cls.folder, "VaruRodo.log"), "-o", cls.page],
                       check=True, timeout=30)
        dom = pages.run_chromium(["--dump-dom", "file://" + cls.page]).decode("utf-8")
        cls.dom = Elements()
        cls.dom.feed(dom)
        cls.dom.close()

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["rm", "-rf", cls.folder], check=False)

    def test_chart_bars_add_up_to_the_refusals_per_rule(self):
        body = [attrs for tag, attrs in self.dom.elements if tag == "body"]
        self.assertEqual(body[0].get("data-ready"), "1", "the page's script did not finish")
        bars = [attrs for tag, attrs in self.dom.elements if tag == "rect" and attrs.get("class") == "bar"]
        self.assertTrue(bars, "the chart has no bars")
        per_rule = {}
        for bar in bars:
            per_rule[bar["data-rule"]] = per_rule.get(bar["data-rule"], 0) + int(bar["data-count"])
            self.assertGreater(float(bar["height"]), 0)
        self.assertEqual(per_rule, self.refusals)

    def test_tables_show_log_text_as_text_only(self):
        text = "".join(self.dom.text)
        self.assertIn("10.1.1.1", text)
        self.assertIn(HOSTILE_URL, text)
        # The lines of no known form are listed as they stand, escaped.
        self.assertIn("\\x00\\x01\\xFF\\xFE binary \\x1B[31m", text)
        self.assertIn('Bast:datetime="12/14/26 11:0', text)
        tags = {tag for tag, _ in self.dom.elements}
        self.assertNotIn("img", tags, "markup from the log became an element")
        scripts = [attrs for tag, attrs in self.dom.elements if tag == "script"]
        self.assertEqual(len(scripts), 2, "a script element came from the log")

    def test_screenshot_shows_the_bars_in_their_colours(self):
        os.makedirs(ARGS.output, exist_ok=True)
        path = os.path.join(ARGS.output, "log_report.png")
        if os.path.exists(path):
            os.remove(path)
        pages.run_chromium(["--screenshot=" + path, "--window-size=1000,700", "file://" + self.page])
        width, height, rows = pages.read_png(path)
        for name, colour in (("flood", FLOOD_COLOUR), ("injection", INJECTION_COLOUR)):
            pixels = sum(row.count(colour) for row in rows)
            self.assertGreater(pixels, 100, "no %s bar in %s" % (name, path))
        print("screenshot: %s (%dx%d)" % (path, width, height))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--quilllog", required=True)
    parser.add_argument("--output", required=True, help="folder for the screenshot")
    ARGS, rest = parser.parse_known_args()
    if not os.access(pages.CHROMIUM, os.X_OK):
        print("SKIP: %s is not installed (scripts/install-deps.sh browser installs it)" % pages.CHROMIUM)
        sys.exit(SKIP)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
