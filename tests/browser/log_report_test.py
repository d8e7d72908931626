#!/usr/bin/env python3
"""The quilllog report page as an operator sees it, in headless Chromium,
with JavaScript on and with it off.

Writes a Bastiel.log and a VaruRodo.log byte for byte as the modules write
them (GBK, CR CR LF line ends), with refusals of several rules over two hours,
a block and its release, a refused suffix and a refused download (which the
filter logs with the file's path on the server), a binary line and a cut-off
last line, and a URL that carries markup. quilllog report --root turns them
into one page, which Chromium loads from disk with the network off:

  - with JavaScript on and off alike, the tables show the refusals by rule,
    the top client and the URLs (the refused files by their URL, no file
    path anywhere), the chart's bars on both scales add up to the refusals
    written, and the markup of the log never became elements;
  - 42,000 flood refusals beside 30 injections open the chart on its log
    scale, where the injections' bars have a height to see: the screenshot,
    kept in --output, shows both colours.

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
SITE = "/srv/www"  # the site folder of the server that wrote the log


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
    lines.append(bast(b"10:50:00", ("禁止资源访问.UrlMap-Referer= url:%s/data/site.mdb" % SITE).encode("gbk")))
    lines.append(bast(b"10:55:00", b"reject conn! ip:10.4.4.4 port=5000 path=" + SITE.encode() +
                      b"/files/sample.zip\r\n"))
    lines.append(bast(b"11:00:00", b"Server status:200 baseurl:/ response content-type:text/html"))
    lines.append(b"\x00\x01\xff\xfe binary \x1b[31m\r\r\n")
    lines.append(b'Bast:datetime="12/14/26 11:0')
    with open(os.path.join(folder, "Bastiel.log"), "wb") as f:
        f.write(b"".join(lines))
    with open(os.path.join(folder, "VaruRodo.log"), "wb") as f:
        f.write(b'VaruRodo:datetime="12/14/26 10:30:00"\r\r\n\r\r\ntonum=10 curnum=10\r\r\n\r\r\n')
    return {"flood": 10, "injection": 4, "proxy": 1, "suffix": 1, "download_cap": 1}


def write_flood_log(path):
    """42,000 flood refusals over half an hour and one injection a minute."""
    lines = []
    for i in range(42000):
        minute, second = divmod(i * 1800 // 42000, 60)
        lines.append(bast(b"09:%02d:%02d" % (minute, second), b"access deny again! ip=10.1.1.1 url=/index.htm"))
    for minute in range(30):
        lines.append(bast(b"09:%02d:30" % minute, "sql注入攻击! ip=10.2.2.2 url=/a?id=1".encode("gbk")))
    with open(path, "wb") as f:
        f.write(b"".join(lines))


class Page(html.parser.HTMLParser):
    """A dumped document: every element with its attributes, its text, and
    the cell texts of each table by the table's id."""

    def __init__(self, text):
        super().__init__()
        self.elements, self.text, self.tables = [], [], {}
        self._table, self._row, self._cell = None, None, None
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        self.elements.append((tag, attrs))
        if tag == "table":
            self._table = self.tables.setdefault(attrs.get("id"), [])
        elif tag == "tr" and self._table is not None:
            self._row = []
            self._table.append(self._row)
        elif tag in ("td", "th") and self._row is not None:
            self._cell = []

    def handle_endtag(self, tag):
        if tag in ("td", "th") and self._cell is not None:
            self._row.append("".join(self._cell).strip())
            self._cell = None
        elif tag == "table":
            self._table = self._row = None

    def handle_data(self, data):
        self.text.append(data)
        if self._cell is not None:
            self._cell.append(data)

    def rows(self, table):
        """The table's rows after its heads."""
        return self.tables.get(table, [])[1:]

    def bars(self, chart):
        """{rule: [(count, height)]} of one chart's bars."""
        found, inside = {}, False
        for tag, attrs in self.elements:
            if tag == "svg":
                inside = attrs.get("id") == chart
            elif inside and tag == "rect" and attrs.get("class") == "bar":
                found.setdefault(attrs["data-rule"], []).append((int(attrs["data-count"]), float(attrs["height"])))
        return found


def report(logs, page, *options):
    subprocess.run([ARGS.quilllog, "report", *options, *logs, "-o", page], check=True, timeout=60,
                   stderr=subprocess.DEVNULL)


class LogReportInChromium(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="quill-report-")
        cls.refusals = write_logs(cls.folder)
        cls.page = os.path.join(cls.folder, "report.html")
        report([os.path.join(cls.folder, "Bastiel.log"), os.path.join(cls.folder, "VaruRodo.log")], cls.page,
               "--root", SITE)
        cls.dom = {javascript: Page(pages.run_chromium(["--dump-dom", "file://" + cls.page],
                                                       javascript=javascript).decode("utf-8"))
                   for javascript in (True, False)}

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["rm", "-rf", cls.folder], check=False)

    def test_javascript_off_is_off(self):
        probe = os.path.join(self.folder, "probe.html")
        with open(probe, "w") as f:
            f.write("<p>static</p><script>document.body.appendChild(document.createElement('em'))</script>")
        for javascript in (True, False):
            dom = Page(pages.run_chromium(["--dump-dom", "file://" + probe], javascript=javascript).decode())
            self.assertEqual("em" in {tag for tag, _ in dom.elements}, javascript)

    def test_tables_show_the_counts_with_javascript_on_and_off(self):
        for javascript, dom in self.dom.items():
            with self.subTest(javascript=javascript):
                self.assertEqual({rule: int(n) for rule, n in dom.rows("rules")}, self.refusals)
                self.assertEqual(dom.rows("clients")[0], ["10.1.1.1", "10", "flood 10"])
                urls = {url: int(n) for url, n, _ in dom.rows("urls")}
                self.assertEqual(urls, {"/index.htm": 10, HOSTILE_URL: 4, "/p": 1, "/data/site.mdb": 1,
                                        "/files/sample.zip": 1})
                self.assertEqual(len(dom.rows("block-events")), 2)
                self.assertEqual(dom.rows("sources"), [[os.path.join(self.folder, "Bastiel.log"), "21", "2"],
                                                       [os.path.join(self.folder, "VaruRodo.log"), "1", "0"]])

    def test_chart_bars_add_up_to_the_refusals_on_both_scales(self):
        for javascript, dom in self.dom.items():
            for chart in ("chart-linear", "chart-log"):
                with self.subTest(javascript=javascript, chart=chart):
                    bars = dom.bars(chart)
                    self.assertEqual({rule: sum(n for n, _ in counts) for rule, counts in bars.items()},
                                     self.refusals)
                    self.assertTrue(all(height > 0 for counts in bars.values() for _, height in counts))

    def test_log_text_is_only_text_and_no_file_path_shows(self):
        for javascript, dom in self.dom.items():
            with self.subTest(javascript=javascript):
                text = "".join(dom.text)
                self.assertIn(HOSTILE_URL, text)
                self.assertNotIn(SITE, text)
                # The lines of no known form are listed as they stand, escaped.
                self.assertIn("\\x00\\x01\\xFF\\xFE binary \\x1B[31m", text)
                self.assertIn('Bast:datetime="12/14/26 11:0', text)
                tags = {tag for tag, _ in dom.elements}
                self.assertNotIn("img", tags, "markup from the log became an element")
                scripts = [attrs for tag, attrs in dom.elements if tag == "script"]
                self.assertEqual(scripts, [{"type": "application/json", "id": "report-data"}])

    def test_log_scale_shows_30_injections_beside_42000_floods(self):
        log = os.path.join(self.folder, "flood.log")
        write_flood_log(log)
        page = os.path.join(self.folder, "flood.html")
        report([log], page)
        dom = Page(pages.run_chromium(["--dump-dom", "file://" + page], javascript=False).decode("utf-8"))
        checkbox = [attrs for tag, attrs in dom.elements if tag == "input" and attrs.get("id") == "log-scale"]
        self.assertIn("checked", checkbox[0], "the chart does not open on its log scale")
        linear, log_scale = dom.bars("chart-linear")["injection"], dom.bars("chart-log")["injection"]
        self.assertEqual(sum(n for n, _ in log_scale), 30)
        self.assertLess(max(height for _, height in linear), 1)
        self.assertGreater(min(height for _, height in log_scale), 10)

        os.makedirs(ARGS.output, exist_ok=True)
        path = os.path.join(ARGS.output, "log_report.png")
        if os.path.exists(path):
            os.remove(path)
        pages.run_chromium(["--screenshot=" + path, "--window-size=1000,700", "file://" + page], javascript=False)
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
