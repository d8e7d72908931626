#!/usr/bin/env python3
"""Writes the peer benchmark's site and the scrambled dictionary.

    make_fixture.py SITE_DIR DICT_PATH [REPO_ROOT]

Site: page4k.htm (4 KB), page64k.htm (64 KB), both GBK HTML declaring
charset=gb2312 so the word filter scans them, file1m.bin (1 MB of random
bytes; .bin because the Core Rule Set refuses .dat), err.htm and dummy.htm. Dictionary: 2,000 two-character GBK words
drawn from the same characters as the page text, so the filter's position
tables pass often while real hits stay few (a handful per 64 KB page).
The scrambler's constants are read from common/word_lists.h.
"""
import os
import random
import re
import sys

site, dict_path = sys.argv[1], sys.argv[2]
root = sys.argv[3] if len(sys.argv) > 3 else os.path.join(os.path.dirname(__file__), "..", "..")
rng = random.Random(20090403)

header = open(os.path.join(root, "common", "word_lists.h")).read()


def constant(name):
    return int(re.search(name + r"\s*=\s*(0x[0-9A-Fa-f]+|\d+)", header).group(1), 0)


seed, multiplier, addend = (constant("SCRAMBLE_SEED"), constant("SCRAMBLE_MULTIPLIER"),
                            constant("SCRAMBLE_ADDEND"))


def scramble(plain):
    state, out = seed, bytearray()
    for byte in plain:
        stored = byte ^ (state >> 8)
        out.append(stored)
        signed = stored - 256 if stored >= 0x80 else stored
        state = ((state + signed) * multiplier + addend) & 0xFFFF
    return bytes(out)


def gbk_char():
    # GB2312 level-1 hanzi: lead 0xB0-0xD7, trail 0xA1-0xFE.
    return bytes([rng.randint(0xB0, 0xD7), rng.randint(0xA1, 0xFE)])


words = set()
while len(words) < 2000:
    words.add(gbk_char() + gbk_char())
words = sorted(words)
os.makedirs(os.path.dirname(os.path.abspath(dict_path)), exist_ok=True)
with open(dict_path, "wb") as out:
    out.write(scramble(b"".join(w + b"\0" for w in words)))


def page(size, hits):
    head = (b'<html><head><meta http-equiv="Content-Type" content="text/html; charset=gb2312">'
            b"<title>\xb2\xe2\xca\xd4</title></head><body>\n")
    tail = b"\n</body></html>\n"
    body = bytearray()
    while len(head) + len(body) + len(tail) < size:
        line = b"<p>" + b"".join(gbk_char() for _ in range(30)) + b" item 1024, page 3.</p>\n"
        body += line
    for _ in range(hits):
        at = rng.randrange(0, len(body) // 2) * 2
        at = body.find(b"<p>", at)
        if at >= 0:
            body[at + 3:at + 7] = rng.choice(words)
    text = head + bytes(body) + tail
    return text[:size - len(tail)] + tail if len(text) > size else text


os.makedirs(site, exist_ok=True)
with open(os.path.join(site, "page4k.htm"), "wb") as out:
    out.write(page(4096, 1))
with open(os.path.join(site, "page64k.htm"), "wb") as out:
    out.write(page(65536, 5))
with open(os.path.join(site, "file1m.bin"), "wb") as out:
    out.write(rng.randbytes(1 << 20))
for name in ("err.htm", "dummy.htm"):
    with open(os.path.join(site, name), "wb") as out:
        out.write(b"<html><body>" + name.encode() + b"</body></html>\n")
