#!/usr/bin/env python3
"""Load and soak test of quillhost with both modules and every protection on.

Starts quillhost on a loopback port with a modules folder and a site written
here, then sends rounds of traffic from many client addresses of 127.0.0.0/8
(each connection is bound to its own source address, so the filter sees many
clients) over many connections at once, until the time is up. Only loopback
addresses are used; the number of requests and the time are bounded, and the
server is stopped at the end whatever happens.

Each round uses addresses never seen before by this server:
  - ordinary clients send clean pages, form posts and one request for each
    kind of refusal (injection query, method not allowed, proxy header,
    hotlink, POST too large), each marked with a tag of its own;
  - flooders send more requests than the page-flood rule allows;
  - downloaders open more controlled downloads at once than allowed.

Checks at the end:
  - every refusal is in the activity log exactly once (found by its tag), and
    each flooder has exactly as many flood refusals as requests over the limit;
  - no log line is torn: every line has the line form of the log;
  - the download counts return to zero: per downloader, the releases match the
    downloads served, one of them leaves the count at 0, and served plus
    refused downloads make the number asked;
  - the server's memory (RSS) stays flat: the RSS curve is printed, and the
    highest RSS of the last third of the run may exceed the highest of the
    second third by at most 10% + 16 MB (not checked under sanitizers);
  - no worker is lost: the process is alive and still answers.

Short form (ctest, label "load"): --duration 30. Long form (soak):
    python3 tests/load/load_test.py --build build --duration 600

Address soak (--addresses N): N distinct client addresses, one request each,
more than the client table holds (1,048,576) when N is 2,000,000:
    python3 tests/load/load_test.py --build build-release --addresses 2000000
Only the page-flood rule is on, with a window and a block time of 2 s, so a
client that has sent nothing for longer than that may give its table entry
to a new address. Checks at the end: every request was served; the log never
says that the table is full (each new address found an entry); a new address
that then floods is blocked after exactly the allowed number of requests, and
an address of the first minute, asked again, starts afresh; quillhost still
answers. The RSS curve is printed. Bounded by --soak-limit seconds.
"""
import argparse
import asyncio
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))

PAGE_LIMIT = 30  # $ddos_site_pagecount: requests per window before a block
FLOOD_EXTRA = 6  # requests each flooder sends past the limit
DOWNLOADS_AT_ONCE = 3  # each downloader opens this many...
DOWNLOAD_LIMIT = 2  # ...of which the filter admits this many at a time
DOWNLOAD_SIZE = 96 * 1024
POST_LIMIT = 1000

SYSTEM_INI = f"""# Load test: every protection on. Flood windows and blocks outlast the
# run, so each address's fate depends only on how many requests it sends.
$download_speed_per_thread="256"
$download_count_per_ip="{DOWNLOAD_LIMIT}"
$download_suffix_name=".zip,.rar"
$ad_file_path="ad.txt"
$filt_dict_file_path="dict.dat"
$anti_cc_file_path="ccurl.txt"
$anti_injection_file_path="injection.txt"
$anti_steal_dummy_path="/dummy.htm"
$refuse_request_suffix_name=".mdb,.bak"
$anti_steal_referer_host="www.example.com"
$anti_steal_suffix_name=".gif,.jpg,.png"
$allow_request_method="GET,POST,HEAD"
$anti_proxy_request="1"
$anti_fraud_request="1"
$post_data_limit="{POST_LIMIT}"
$ddos_site_pagecount="{PAGE_LIMIT}"
$ddos_site_interval="3600"
$ddos_block_time="3600"
$allow_download_control="1"
$allow_ad="1"
$allow_filt="1"
$allow_anti_steal="1"
$allow_anti_injection="1"
$allow_anti_ddos_cc="1"
$anti_cc_max_count="3"
$anti_ddos_cc_error_page=""
$anti_injection_error_page="/err.htm"
$allow_request_error_page="/err.htm"
$anti_proxy_error_page="/err.htm"
$allow_filt_post="1"
$allow_filt_post_action="0"
# end of settings
"""

# GBK texts of the log messages (see the activity log's catalogue).
MSG_INJECTION = b"sql\xd7\xa2\xc8\xeb\xb9\xa5\xbb\xf7! ip=%s url=%s"
MSG_METHOD = b"\xc7\xeb\xc7\xf3\xb7\xbd\xb7\xa8%s\xb2\xbb\xb1\xbb\xd4\xca\xd0\xed,\xd6\xd5\xd6\xb9\xc7\xeb\xc7\xf3! ip=%s url=%s"
MSG_PROXY = (b"\xb4\xfa\xc0\xed\xb7\xfe\xce\xf1\xc6\xf7\xc7\xeb\xc7\xf3\xb2\xbb\xb1\xbb\xd4\xca\xd0\xed,"
             b"\xd6\xd5\xd6\xb9\xc7\xeb\xc7\xf3! ip=%s url=%s")
MSG_POST = b"post\xca\xfd\xbe\xdd\xb9\xfd\xb4\xf3,\xd6\xd5\xd6\xb9\xc7\xeb\xc7\xf3! ip=%s url=%s"
MSG_HOTLINK = b"\xb7\xa2\xc9\xfa\xb5\xc1\xc1\xb4.Referer=%s baseurl:%s dummy:%s"

LINE_FORMS = [
    re.compile(rb'^Bast:datetime="\d\d/\d\d/\d\d \d\d:\d\d:\d\d"\t[^\r\n]*$'),
    re.compile(rb'^datetime="\d\d/\d\d/\d\d \d\d:\d\d:\d\d" \xb4\xed\xce\xf3 [^\r\n]*$'),
]


def scramble_words(words):
    header = open(os.path.join(ROOT, "common", "word_lists.h")).read()
    value = lambda name: int(re.search(name + r"\s*=\s*(0x[0-9A-Fa-f]+|\d+)", header).group(1), 0)
    state, mult, add = value("SCRAMBLE_SEED"), value("SCRAMBLE_MULTIPLIER"), value("SCRAMBLE_ADDEND")
    out = bytearray()
    for byte in b"".join(w + b"\0" for w in words):
        stored = byte ^ (state >> 8)
        out.append(stored)
        state = ((state + (stored - 256 if stored >= 0x80 else stored)) * mult + add) & 0xFFFF
    return bytes(out)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data if isinstance(data, bytes) else data.encode())


def make_fixture(work, gate, post, system_ini=SYSTEM_INI):
    modules, site = os.path.join(work, "modules"), os.path.join(work, "site")
    os.makedirs(os.path.join(modules, "bastfile"))
    shutil.copy(gate, modules)
    shutil.copy(post, modules)
    write(os.path.join(modules, "system.ini"), system_ini)
    write(os.path.join(modules, "ad.txt"), "<div>ad</div>\n")
    write(os.path.join(modules, "ccurl.txt"), "http://www.example.com/cc.htm,2000\n")
    write(os.path.join(modules, "injection.txt"), "and\nunion\nselect\ndrop\n")
    write(os.path.join(modules, "dict.dat"), scramble_words([b"QQ", b"\xb2\xe2\xca\xd4", b"badword"]))
    write(os.path.join(modules, "bastfile", "normal.db"), b"\xb2\xe2\xca\xd4\xd6\xd0\xce\xc4\n")
    page = (b'<html><head><meta charset="gb2312"></head><body>'
            + b"QQ \xb2\xe2\xca\xd4 text " * 200 + b"</body></html>\n")
    for name in ("index.htm", "err.htm", "dummy.htm", "cc.htm"):
        write(os.path.join(site, name), page)
    write(os.path.join(site, "images", "logo.gif"), b"GIF89a" + b"\0" * 1000)
    write(os.path.join(site, "files", "big.zip"), os.urandom(DOWNLOAD_SIZE))
    write(os.path.join(site, "small.htm"), b"<html><body>ok</body></html>\n")
    return modules, site


# ---- address soak -------------------------------------------------------------

SOAK_PAGE_LIMIT = 5
SOAK_SYSTEM_INI = f"""# Address soak: the page-flood rule alone, with short windows and blocks.
$allow_request_method="GET"
$allow_anti_ddos_cc="1"
$ddos_site_pagecount="{SOAK_PAGE_LIMIT}"
$ddos_site_interval="2"
$ddos_block_time="2"
$anti_ddos_cc_error_page=""
"""
SOAK_REQUEST = b"GET /small.htm HTTP/1.1\r\nHost: www.example.com\r\nConnection: close\r\n\r\n"


def soak_address(i):
    """Client address number i: 127.1.0.0 onwards, one /8 of loopback."""
    return f"127.{1 + (i >> 16)}.{(i >> 8) & 255}.{i & 255}"


def find_built(build, name, given):
    """`given` when named on the command line, else the file `name` found
    below the build folder; ends the run when there is none."""
    if given:
        return given
    for folder, _, files in os.walk(build):
        if name in files:
            return os.path.join(folder, name)
    sys.exit(f"{name} not found under {build}")


def read_until_closed(sock):
    """Every byte the socket gives until the server closes it."""
    data = b""
    while True:
        piece = sock.recv(65536)
        if not piece:
            return data
        data += piece


def free_port():
    """A loopback port no socket holds now, for a server to listen on."""
    with socket.socket() as placeholder:
        placeholder.bind(("127.0.0.1", 0))
        return placeholder.getsockname()[1]


def plain_get(port, source, target=b"/small.htm", timeout=30.0):
    """One GET on its own connection from `source` with blocking sockets;
    the status, or None when the server closed without an answer."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        s.sendall(SOAK_REQUEST.replace(b"/small.htm", target, 1))
        data = read_until_closed(s)
    if not data.startswith(b"HTTP/"):
        return None
    return int(data.split(b" ", 2)[1])


def timed_get(port, source, target, timeout):
    """plain_get, timed: (status, milliseconds); the status is None when the
    connection failed too."""
    start = time.monotonic()
    try:
        status = plain_get(port, source, target, timeout)
    except OSError:
        status = None
    return status, (time.monotonic() - start) * 1000


def soak_worker(port, first, count, stride, threads, deadline, sent, results):
    """Sends one request from each address first, first + stride, ... (count
    of them) on `threads` threads, in a process of its own; puts (requests
    not served with 200, whether all were sent) on `results`."""
    failed = [0]
    next_index = [0]
    lock = threading.Lock()

    def run():
        while time.monotonic() < deadline:
            with lock:
                k = next_index[0]
                if k >= count:
                    return
                next_index[0] = k + 1
            try:
                status = plain_get(port, soak_address(first + k * stride))
            except OSError:
                status = None
            with lock:
                if status != 200:
                    failed[0] += 1
            with sent.get_lock():
                sent.value += 1

    pool = [threading.Thread(target=run) for _ in range(threads)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    results.put((failed[0], next_index[0] >= count))


def address_soak(port, addresses, processes, threads, limit):
    """The address soak's traffic and its end checks; returns the problems
    and the address that flooded at the end."""
    import multiprocessing
    problems = []
    deadline = time.monotonic() + limit
    started = time.monotonic()
    context = multiprocessing.get_context("fork")
    sent = context.Value("q", 0)
    results = context.Queue()
    workers = [context.Process(target=soak_worker,
                               args=(port, p, (addresses - p + processes - 1) // processes, processes,
                                     threads, deadline, sent, results))
               for p in range(processes)]
    for w in workers:
        w.start()
    collected = []
    try:
        while len(collected) < processes:
            try:
                collected.append(results.get(timeout=10))
            except Exception:  # queue.Empty: report progress
                pass
            print(f"  {time.monotonic() - started:6.0f} s: {sent.value} addresses", flush=True)
            if time.monotonic() > deadline + 60:
                break
    finally:
        for w in workers:
            w.join(5)
            if w.is_alive():
                w.terminate()
                w.join()
    elapsed = time.monotonic() - started
    failed = sum(f for f, _ in collected)
    finished = len(collected) == processes and all(done for _, done in collected)
    print(f"{sent.value} addresses in {elapsed:.0f} s ({sent.value / elapsed:.0f} per second), "
          f"{failed} not served")
    if not finished:
        problems.append(f"the soak did not finish within {limit:.0f} s")
    if failed:
        problems.append(f"{failed} requests of distinct addresses were not served")

    # A new address floods: served up to the limit, then ended unanswered.
    flooder = "127.250.1.1"
    statuses = [plain_get(port, flooder, b"/small.htm?n=%d" % i) for i in range(SOAK_PAGE_LIMIT + 3)]
    if statuses != [200] * SOAK_PAGE_LIMIT + [None] * 3:
        problems.append(f"flood rule at the end: statuses {statuses}")
    # The first address of the soak, idle since its one request, is new again.
    if plain_get(port, soak_address(0), b"/small.htm?again=1") != 200:
        problems.append("the first address, asked again, was not served")
    return problems, flooder


def check_soak_log(records, flooder):
    problems = []
    full = [r for r in records if b"client table full" in r]
    if full:
        problems.append(f"the client table was full {len(full)} times: {full[0][:160]!r}")
    deny = b"access deny! ip=%s url=" % flooder.encode()
    again = b"access deny again! ip=%s url=" % flooder.encode()
    denies = sum(1 for r in records if deny in r)
    repeats = sum(1 for r in records if again in r)
    if denies != 1 or repeats != 2:
        problems.append(f"flooder {flooder}: {denies} blocks and {repeats} repeats logged, expected 1 and 2")
    return problems


def die_with_parent():
    """Runs in the child before quillhost starts: the kernel sends it SIGTERM
    when this script dies, even by SIGKILL (a ctest timeout), so no server
    outlives its test."""
    import ctypes
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def stop_on_sigterm(signum, frame):
    raise SystemExit(f"stopped by signal {signum}")


def rss_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


class Addresses:
    """Hands out 127.g.x.y addresses, each once."""

    def __init__(self):
        self.next = {}

    def take(self, group):
        n = self.next.get(group, 1)
        self.next[group] = n + 1
        return f"127.{group}.{(n >> 8) & 255}.{n & 255}"


async def request(port, source, head, body=b"", timeout=30.0):
    """One request on its own connection from `source`; returns (status, body bytes) or
    (None, b"") when the server closed without an answer."""
    reader, writer = await asyncio.wait_for(
        asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0)), timeout)
    try:
        writer.write(head + body)
        await writer.drain()
        data = await asyncio.wait_for(reader.read(), timeout)
    except (ConnectionError, asyncio.IncompleteReadError):
        data = b""
    finally:
        writer.close()
        try:
            await writer.wait_closed()
        except ConnectionError:
            pass
    if not data.startswith(b"HTTP/"):
        return None, b""
    status = int(data.split(b" ", 2)[1])
    return status, data.partition(b"\r\n\r\n")[2]


def head(method, target, extra=b"", length=None):
    text = b"%s %s HTTP/1.1\r\nHost: www.example.com\r\nConnection: close\r\n" % (method, target)
    if length is not None:
        text += b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n" % length
    return text + extra + b"\r\n"


class Expectations:
    def __init__(self):
        self.refusals = []  # exact log messages expected once each
        self.flooders = []  # addresses that sent PAGE_LIMIT + FLOOD_EXTRA requests
        self.downloads = {}  # address -> downloads served whole
        self.requests = 0
        self.failures = []  # unexpected client-side outcomes


async def ordinary_client(port, ip, serial, expect, limit):
    tag = b"%s-%d" % (ip.encode(), serial)
    ipb = ip.encode()
    form = b"name=QQ+%B2%E2%CA%D4&t=" + tag  # two dictionary words for the form filter
    steps = [
        (head(b"GET", b"/index.htm?t=" + tag), b"", None),
        (head(b"GET", b"/index.htm?id=" + tag + b"+union+select+1"), b"",
         MSG_INJECTION % (ipb, b"/index.htm?id=" + tag + b"+union+select+1")),
        (head(b"DELETE", b"/index.htm?m=" + tag), b"",
         MSG_METHOD % (b"DELETE", ipb, b"/index.htm?m=" + tag)),
        (head(b"GET", b"/index.htm?p=" + tag, b"Proxy-Connection: keep-alive\r\n"), b"",
         MSG_PROXY % (ipb, b"/index.htm?p=" + tag)),
        (head(b"GET", b"/images/" + tag + b".gif", b"Referer: http://evil.example.net/x.htm\r\n"), b"",
         MSG_HOTLINK % (b"http://evil.example.net/x.htm", b"/images/" + tag + b".gif", b"/dummy.htm")),
        (head(b"POST", b"/echo.htm?big=" + tag, length=POST_LIMIT + 500), b"a=" + b"x" * (POST_LIMIT + 498),
         MSG_POST % (ipb, b"/echo.htm?big=" + tag)),
        (head(b"POST", b"/echo.htm?f=" + tag, length=len(form)), form, None),
        (head(b"GET", b"/index.htm?u=" + tag), b"", None),
    ]
    for message_head, body, message in steps:
        async with limit:
            status, answer = await request(port, ip, message_head, body)
        expect.requests += 1
        first_line = message_head.split(b"\r\n")[0]
        if message is not None:
            expect.refusals.append(message)
        elif status != 200:
            expect.failures.append(f"{ip}: {first_line!r} answered {status}")
        elif body == form and not answer.startswith(b"name=%2A%2A+%2A%2A%2A%2A&"):
            expect.failures.append(f"{ip}: form words not masked, echo {answer[:80]!r}")


async def flooder(port, ip, expect, limit):
    for i in range(PAGE_LIMIT + FLOOD_EXTRA):
        async with limit:
            status, _ = await request(port, ip, head(b"GET", b"/index.htm?n=%d" % i))
        expect.requests += 1
        if i < PAGE_LIMIT and status != 200:
            expect.failures.append(f"flooder {ip}: request {i} within the limit answered {status}")
        if i >= PAGE_LIMIT and status == 200:
            expect.failures.append(f"flooder {ip}: request {i} over the limit was served")
    expect.flooders.append(ip)


async def downloader(port, ip, expect, limit):
    async def one():
        async with limit:
            status, body = await request(port, ip, head(b"GET", b"/files/big.zip"), timeout=60)
        expect.requests += 1
        return status == 200 and len(body) == DOWNLOAD_SIZE

    served = await asyncio.gather(*(one() for _ in range(DOWNLOADS_AT_ONCE)))
    expect.downloads[ip] = sum(served)


async def traffic(port, duration, connections, rounds_out):
    expect = Expectations()
    addresses = Addresses()
    limit = asyncio.Semaphore(connections)
    end = time.monotonic() + duration
    serial = 0
    while time.monotonic() < end:
        jobs = []
        for _ in range(60):
            serial += 1
            jobs.append(ordinary_client(port, addresses.take(1), serial, expect, limit))
        for _ in range(4):
            jobs.append(flooder(port, addresses.take(2), expect, limit))
        for _ in range(8):
            jobs.append(downloader(port, addresses.take(3), expect, limit))
        await asyncio.gather(*jobs)
        rounds_out.append(time.monotonic())
    return expect


def log_records(path):
    data = open(path, "rb").read() if os.path.exists(path) else b""
    # Text mode turns each LF into CR LF, after the CR the line already ends
    # with: every line ends in CR CR LF, and a message ending in CR LF adds an
    # empty line of its own.
    return [r for r in data.split(b"\r\r\n") if r]


def check_log(records, expect):
    problems = []
    torn = [r for r in records if not any(form.match(r) for form in LINE_FORMS)]
    if torn:
        problems.append(f"{len(torn)} log lines are torn or malformed, first: {torn[0][:160]!r}")

    messages = {}
    for r in records:
        if r.startswith(b"Bast:"):
            message = r.split(b"\t", 1)[1]
            messages[message] = messages.get(message, 0) + 1
    for wanted in expect.refusals:
        count = messages.get(wanted, 0)
        if count != 1:
            problems.append(f"refusal logged {count} times, not once: {wanted[:120]!r}")
            if len(problems) > 20:
                return problems

    flood = re.compile(rb"^access deny( again)?! ip=(\S+) url=")
    denies, repeats = {}, {}
    for message, n in messages.items():
        m = flood.match(message)
        if m:
            counts = repeats if m.group(1) else denies
            ip = m.group(2).decode()
            counts[ip] = counts.get(ip, 0) + n
    for ip in expect.flooders:
        deny, again = denies.get(ip, 0), repeats.get(ip, 0)
        if deny != 1 or again != FLOOD_EXTRA - 1:
            problems.append(f"flooder {ip}: {deny} blocks and {again} repeats logged, "
                            f"expected 1 and {FLOOD_EXTRA - 1}")

    release = re.compile(rb"^release! ip:(\S+) port=\S* conncount=(-?\d+)$")
    reject = re.compile(rb"^reject conn! ip:(\S+) port=")
    releases, rejects = {}, {}
    for r in records:
        if not r.startswith(b"Bast:"):
            continue
        message = r.split(b"\t", 1)[1]
        m = release.match(message)
        if m:
            releases.setdefault(m.group(1).decode(), []).append(int(m.group(2)))
        m = reject.match(message)
        if m:
            rejects[m.group(1).decode()] = rejects.get(m.group(1).decode(), 0) + 1
    for ip, served in expect.downloads.items():
        counts = releases.get(ip, [])
        # Release lines are written after download_lock is let go, so two
        # releases may land in either order; the count is back at zero when
        # every served download was released once and one release left 0.
        if len(counts) != served or (counts and 0 not in counts) or any(c < 0 for c in counts):
            problems.append(f"downloader {ip}: {served} downloads served, releases {counts}")
        if served + rejects.get(ip, 0) != DOWNLOADS_AT_ONCE:
            problems.append(f"downloader {ip}: {served} served + {rejects.get(ip, 0)} refused "
                            f"!= {DOWNLOADS_AT_ONCE} asked")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"), help="build folder")
    parser.add_argument("--quillhost", help="quillhost program (default: found in --build)")
    parser.add_argument("--gate", help="Quillgate module (default: found in --build)")
    parser.add_argument("--post", help="Quillpost module (default: found in --build)")
    parser.add_argument("--duration", type=float, default=30, help="seconds of traffic")
    parser.add_argument("--connections", type=int, default=200, help="connections at once")
    parser.add_argument("--port", type=int, default=0, help="port (default: a free one)")
    parser.add_argument("--no-rss-check", action="store_true",
                        help="print the RSS curve without checking it (sanitizer builds)")
    parser.add_argument("--addresses", type=int, default=0,
                        help="address soak instead: this many distinct client addresses, one request each")
    parser.add_argument("--soak-processes", type=int, default=4, help="address soak: sending processes")
    parser.add_argument("--soak-threads", type=int, default=16, help="address soak: threads per process")
    parser.add_argument("--soak-limit", type=float, default=3600, help="address soak: most seconds it may take")
    args = parser.parse_args()
    if args.addresses > (1 << 24) - (2 << 16):
        sys.exit("--addresses: at most 16,646,144 (one /8 of loopback)")

    quillhost = find_built(args.build, "quillhost", args.quillhost)
    gate = find_built(args.build, "Quillgate.so", args.gate)
    post = find_built(args.build, "Quillpost.so", args.post)
    port = args.port or free_port()

    work = tempfile.mkdtemp(prefix="quill-load-")
    soak = args.addresses > 0
    modules, site = make_fixture(work, gate, post, SOAK_SYSTEM_INI if soak else SYSTEM_INI)
    server = subprocess.Popen([quillhost, "--modules", modules, "--root", site,
                               "--listen", f"127.0.0.1:{port}", "--echo", "/echo.htm"],
                              stdout=open(os.path.join(work, "quillhost.out"), "wb"),
                              stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
    signal.signal(signal.SIGTERM, stop_on_sigterm)  # the finally below stops the server
    samples, stop_sampling = [], threading.Event()

    def sample():
        start = time.monotonic()
        while not stop_sampling.wait(0.5):
            kb = rss_kb(server.pid)
            if kb is not None:
                samples.append((time.monotonic() - start, kb))

    sampler = threading.Thread(target=sample, daemon=True)
    problems = []
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), 0.2).close()
                break
            except OSError:
                time.sleep(0.1)
        sampler.start()
        if soak:
            soak_problems, flooder = address_soak(port, args.addresses, args.soak_processes,
                                                  args.soak_threads, args.soak_limit)
            problems += soak_problems
            status = plain_get(port, "127.250.0.1", b"/small.htm?final=1")
        else:
            started = time.monotonic()
            rounds = []
            expect = asyncio.run(traffic(port, args.duration, args.connections, rounds))
            elapsed = time.monotonic() - started
            print(f"{expect.requests} requests in {len(rounds)} rounds, {elapsed:.1f} s, "
                  f"{len(expect.refusals)} tagged refusals, {len(expect.flooders)} flooders, "
                  f"{len(expect.downloads)} downloaders, {args.connections} connections at once")
            problems += expect.failures[:20]
            status, _ = asyncio.run(request(port, "127.250.0.1", head(b"GET", b"/index.htm?final=1")))
        if server.poll() is not None:
            problems.append(f"quillhost exited with {server.returncode}")
        elif status != 200:
            problems.append(f"quillhost no longer answers (status {status})")
    finally:
        stop_sampling.set()
        if server.poll() is None:
            server.send_signal(signal.SIGTERM)
            try:
                server.wait(10)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()

    records = log_records(os.path.join(modules, "Bastiel.log"))
    problems += check_soak_log(records, flooder) if soak else check_log(records, expect)

    print("RSS of quillhost over the run (s: MB):")
    step = max(1, len(samples) // 30)
    print("  " + "  ".join(f"{t:.0f}:{kb / 1024:.1f}" for t, kb in samples[::step]))
    if len(samples) >= 9:
        third = len(samples) // 3
        middle = max(kb for _, kb in samples[third:2 * third])
        last = max(kb for _, kb in samples[2 * third:])
        print(f"  highest RSS: second third {middle / 1024:.1f} MB, last third {last / 1024:.1f} MB")
        if not args.no_rss_check and last > middle * 1.10 + 16 * 1024:
            problems.append(f"RSS grew from {middle / 1024:.1f} MB to {last / 1024:.1f} MB")

    if problems:
        print("FAILED:")
        for p in problems:
            print("  " + p)
        print(f"work folder kept: {work}")
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print("load test passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
