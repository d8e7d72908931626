#!/usr/bin/env python3
"""The example site as a visitor sees it: headless Chromium through quillhost.

Starts quillhost on a free loopback port with a temporary copy of the example
modules folder (its system.ini as shipped: every protection on) and of the
example site, using the fixture of the end-to-end tests, then loads the UTF-8
and the GBK example page in headless Debian Chromium:

  - the DOM that Chromium built is reduced to the text a visitor reads, which
    must be the advertisement's text followed by the page's own text with every
    dictionary word replaced by one '*' per byte of the word in the page's
    encoding. The page's text must come out whole, so a page that the browser
    decodes in the wrong character set fails as well;
  - one screenshot of the GBK page, kept in --output, must show the
    advertisement's pale yellow band across the top with text on it, and the
    page's text below it.

Chromium talks to loopback only: no proxy, and every host name other than
127.0.0.1 resolves to nothing. Every step has a time limit, and each Chromium
run gets a new empty profile folder that is removed afterwards.

Exits with 77 (skipped) when /usr/bin/chromium is not installed; install it
with scripts/install-deps.sh browser.

usage: example_pages_test.py --quillhost PATH --modules DIR --site DIR
                             --dictionary dict.txt --output DIR [unittest args]
"""
import argparse
import html.parser
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import quillhost_fixture as fixture  # noqa: E402  (the shared quillhost fixture)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chromium import CHROMIUM, read_png, run_chromium  # noqa: E402

SKIP = 77

# The example pages, each with the encoding it declares in its meta tag.
PAGES = [("utf8.htm", "utf-8"), ("gbk.htm", "gbk")]

# A word written with punctuation between its characters is masked together
# with that punctuation.
SEPARATED_WORDS = ["赌, 博"]  # "gambling" with a comma and a space inside

# The advertisement's background (#ffd in the example ad.txt).
AD_BACKGROUND = (0xFF, 0xFF, 0xDD)

ARGS = None


class VisibleText(html.parser.HTMLParser):
    """The text of a document that a visitor reads, whitespace collapsed."""

    HIDDEN = {"title", "script", "style"}

    def __init__(self):
        super().__init__()
        self.parts = []
        self.hidden = 0

    def handle_starttag(self, tag, attrs):
        if tag in self.HIDDEN:
            self.hidden += 1

    def handle_endtag(self, tag):
        if tag in self.HIDDEN and self.hidden:
            self.hidden -= 1

    def handle_data(self, data):
        if not self.hidden:
            self.parts.append(data)

    @classmethod
    def of(cls, markup):
        parser = cls()
        parser.feed(markup)
        parser.close()
        return " ".join("".join(parser.parts).split())


def masked(text, encoding, words):
    """text with each of words replaced by one '*' per byte in encoding."""
    for word in words:
        text = text.replace(word, "*" * len(word.encode(encoding)))
    return text


class ExamplePagesInChromium(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = fixture.QuillHost()
        with open(ARGS.dictionary, encoding="utf-8") as f:
            cls.words = [line.strip() for line in f if line.strip()]
        with open(os.path.join(ARGS.modules, "ad.txt"), "rb") as f:
            cls.ad_text = VisibleText.of(f.read().decode("ascii"))

    @classmethod
    def tearDownClass(cls):
        cls.host.cleanup()

    def url(self, page):
        return "http://127.0.0.1:%d/%s" % (self.host.port, page)

    def test_pages_show_the_advertisement_first_and_stars_for_dictionary_words(self):
        self.assertTrue(self.ad_text, "the example advertisement has no visible text")
        for page, encoding in PAGES:
            with self.subTest(page=page):
                with open(os.path.join(ARGS.site, page), "rb") as f:
                    source = VisibleText.of(f.read().decode(encoding))
                hidden_words = [w for w in SEPARATED_WORDS + self.words if w in source]
                self.assertTrue(hidden_words, "the page holds no dictionary word")
                dom = run_chromium(["--dump-dom", self.url(page)]).decode("utf-8")
                seen = VisibleText.of(dom)
                self.assertEqual(seen, self.ad_text + " " + masked(source, encoding, hidden_words))
                for word in self.words:
                    self.assertNotIn(word, dom)

    def test_screenshot_shows_the_advertisement_band_above_the_page(self):
        os.makedirs(ARGS.output, exist_ok=True)
        path = os.path.join(ARGS.output, "gbk.png")
        if os.path.exists(path):
            os.remove(path)
        run_chromium(["--screenshot=" + path, "--window-size=900,500", self.url("gbk.htm")])
        width, height, rows = read_png(path)

        def dark(pixel):
            return sum(pixel) < 3 * 128

        band = [y for y in range(height) if rows[y].count(AD_BACKGROUND) > width // 2]
        self.assertTrue(band, "no advertisement band in %s" % path)
        top, bottom = band[0], band[-1]
        self.assertLess(top, 40, "the advertisement band is not at the top of %s" % path)
        self.assertEqual(band, list(range(top, bottom + 1)), "the band is not one block")
        self.assertTrue(any(dark(p) for y in band for p in rows[y]),
                        "the advertisement band carries no text")
        self.assertTrue(any(dark(p) for y in range(bottom + 1, height) for p in rows[y]),
                        "nothing is drawn below the advertisement")
        print("screenshot: %s (advertisement band at rows %d-%d)" % (path, top, bottom))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--dictionary", required=True, help="the example word list, UTF-8 text")
    parser.add_argument("--output", required=True, help="folder for the screenshot")
    rest = fixture.read_arguments(parser)
    ARGS = fixture.ARGS
    if not os.access(CHROMIUM, os.X_OK):
        print("SKIP: %s is not installed (scripts/install-deps.sh browser installs it)" % CHROMIUM)
        sys.exit(SKIP)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
