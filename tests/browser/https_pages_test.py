#!/usr/bin/env python3
"""The example site over https in headless Chromium.

Starts quillhost with an https address (a certificate for localhost and
127.0.0.1 made by scripts/make-test-cert.sh, through `TlsHost` of
tests/e2e/quillhost_fixture.py) and loads the UTF-8 and the GBK example page from it.
Chromium trusts exactly that certificate's key (by its SPKI hash), so a
broken handshake or a wrong certificate shows Chromium's error page instead.
The DOM it built, reduced to the text a visitor reads, must be the filtered
page: the advertisement's text, then the page's own text with every
dictionary word replaced by one '*' per byte of the word.

Exits with 77 (skipped) when /usr/bin/chromium is not installed.

usage: https_pages_test.py --quillhost PATH --modules DIR --site DIR
                           --dictionary dict.txt --output DIR [unittest args]
"""
import base64
import hashlib
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, HERE)
import example_pages_test as pages  # noqa: E402  (the visible text and the masking)
import quillhost_fixture as fixture  # noqa: E402  (the https host)
from chromium import run_chromium  # noqa: E402


def spki_hash(certificate_file):
    """base64 SHA-256 of the first certificate's public key, as Chromium wants it."""
    key = subprocess.run(["openssl", "x509", "-in", certificate_file, "-noout", "-pubkey"],
                         capture_output=True, check=True, timeout=30).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=key,
                         capture_output=True, check=True, timeout=30).stdout
    return base64.b64encode(hashlib.sha256(der).digest()).decode("ascii")


class HttpsPagesInChromium(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tls = fixture.TlsHost()
        with open(pages.ARGS.dictionary, encoding="utf-8") as f:
            cls.words = [line.strip() for line in f if line.strip()]
        with open(os.path.join(pages.ARGS.modules, "ad.txt"), "rb") as f:
            cls.ad_text = pages.VisibleText.of(f.read().decode("ascii"))
        cls.trust = "--ignore-certificate-errors-spki-list=" + spki_hash(cls.tls.cert)

    @classmethod
    def tearDownClass(cls):
        cls.tls.cleanup()

    def test_pages_over_https_are_the_filtered_ones(self):
        for page, encoding in pages.PAGES:
            with self.subTest(page=page):
                with open(os.path.join(pages.ARGS.site, page), "rb") as f:
                    source = pages.VisibleText.of(f.read().decode(encoding))
                hidden = [w for w in pages.SEPARATED_WORDS + self.words if w in source]
                self.assertTrue(hidden, "the page holds no dictionary word")
                url = "https://127.0.0.1:%d/%s" % (self.tls.port, page)
                dom = run_chromium([self.trust, "--dump-dom", url]).decode("utf-8")
                seen = pages.VisibleText.of(dom)
                self.assertEqual(seen, self.ad_text + " " + pages.masked(source, encoding, hidden))
                for word in self.words:
                    self.assertNotIn(word, dom)


def main():
    import argparse
    parser = argparse.ArgumentParser()
    parser.add_argument("--dictionary", required=True, help="the example word list, UTF-8 text")
    parser.add_argument("--output", required=True)
    rest = fixture.read_arguments(parser)
    if not os.access(pages.CHROMIUM, os.X_OK):
        print("SKIP: %s is not installed (scripts/install-deps.sh browser installs it)" % pages.CHROMIUM)
        sys.exit(pages.SKIP)
    pages.ARGS = fixture.ARGS
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
