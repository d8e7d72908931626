#!/usr/bin/env python3
"""Attacks on quillhost itself, with both modules and every protection on.

Three attacks, each against a quillhost of its own on a loopback port, with
the modules folder and site of the load test (tests/load/load_test.py):

  slow   10,000 idle connections, 2,500 connections that send a POST head and
         then no body, and 500 that trickle a chunked body at 1.1 KB/s; the
         attackers reconnect when cut off, each time from a new address.
         Meanwhile a separate process sends legitimate requests, one
         connection each: none may be refused; their p99 latency is printed
         beside its goal of 50 ms, and checked with --check-latency.
  storm  2,500 connections at once from 64 addresses, each sending a POST
         head and no body and reconnecting as soon as it is closed; the page
         flood rule soon blocks the 64 addresses and ends each request at
         once. The server must not crash, must still answer, and its memory
         (RSS) must stay flat.
  posts  20 parallel 16 MB posts to a quillhost limited to 1 GB of address
         space (RLIMIT_AS): it must not abort; what it cannot hold is
         answered 503 or 413, the rest is served.
  slowapp  quillhost in front of an application that takes a second for each
         answer of 64 KB, and 2,000 clients that ask it and read the answer
         at about 16 KB/s, reconnecting from a new address when done. Probes
         for a page the application answers at once, one connection each:
         none may be refused, and quillhost's memory (RSS) stays under
         SLOW_APP_RSS_LIMIT_MB; their p50 and p99 are printed.
  downloads  80 throttled downloads of a large .zip, two from each of 40
         addresses (the download cap), one of each pair read as fast as the
         client can, the other slowly through a small receive window, each
         reconnecting when it ends. Probes for a 1 KB .zip (throttled too), a
         440 KB HTML page (filtered) and a small page, one connection each,
         before the attack (the control) and during it: every probe must be
         answered whole within DOWNLOAD_PROBE_SECONDS; counts, p50 and p99
         of both phases are printed.

Only loopback addresses are used; every attack is bounded in connections and
time, and every server is stopped at the end whatever happens.

Short form (ctest, label "load"): every attack, about a minute in all.
Long form:
    python3 tests/load/attack_test.py --build build --attack all --duration 60 --check-latency
"""
import argparse
import asyncio
import multiprocessing
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import load_test  # noqa: E402  (the fixture of the load test)

PROBE_P99_LIMIT_MS = 50.0
SLOW_APP_CLIENTS = 2000
SLOW_APP_BODY = 64 * 1024
# Processes of the application, sharing its port: its own pauses are not
# what the probes measure.
SLOW_APP_PROCESSES = 4
# What 2,000 relayed answers may hold at once: each keeps at most a block, a
# read buffer and 32 KB waiting for its client.
SLOW_APP_RSS_LIMIT_MB = 400
DOWNLOAD_ADDRESSES = 40  # two downloads each: within the download cap
DOWNLOAD_FILE = 32 * 1024 * 1024
DOWNLOAD_PAGE = 440 * 1024
DOWNLOAD_PROBE_SECONDS = 15
BIG_POST = 16 * 1024 * 1024
MEMORY_LIMIT = 1 << 30
STORM_PROCESSES = 3
# Client processes are started fresh, not forked: this process runs threads
# (attackers, RSS sampler) that a fork could catch holding a lock.
PROCESSES = multiprocessing.get_context("spawn")


class Addresses:
    """127.g.x.y addresses of one group, each handed out once."""

    def __init__(self, group):
        self.group, self.n = group, 0

    def take(self):
        self.n += 1
        return f"127.{self.group}.{(self.n >> 8) & 255}.{(self.n & 255) or 1}"


class Server:
    """One quillhost on a fresh fixture; stopped by stop() or on exit."""

    def __init__(self, args, ini_changes=(), extra=(), memory_limit=None):
        self.work = tempfile.mkdtemp(prefix="quill-attack-")
        modules, site = load_test.make_fixture(self.work, args.gate, args.post)
        ini_path = os.path.join(modules, "system.ini")
        ini = open(ini_path).read()
        for key, value in ini_changes:
            ini = re.sub(r'\$%s="[^"]*"' % key, '$%s="%s"' % (key, value), ini)
        open(ini_path, "w").write(ini)
        self.port = load_test.free_port()

        def prepare():
            load_test.die_with_parent()
            if memory_limit:
                resource.setrlimit(resource.RLIMIT_AS, (memory_limit, memory_limit))

        command = [args.quillhost, "--modules", modules, "--root", site,
                   "--listen", f"127.0.0.1:{self.port}", "--echo", "/echo.htm",
                   "--io-threads", "2", "--max-connections", "20000"] + list(extra)
        self.output = os.path.join(self.work, "quillhost.out")
        self.process = subprocess.Popen(command, stdout=open(self.output, "wb"),
                                        stderr=subprocess.STDOUT, preexec_fn=prepare)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                return
            except OSError:
                time.sleep(0.1)

    def rss_mb(self):
        kb = load_test.rss_kb(self.process.pid)
        return None if kb is None else kb / 1024

    def alive(self):
        return self.process.poll() is None

    def stop(self):
        code = self.process.poll()
        if code is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                code = self.process.wait(40)
            except subprocess.TimeoutExpired:
                self.process.kill()
                code = self.process.wait()
        return code

    def errors(self):
        return open(self.output, "rb").read()[-2000:]

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.work, ignore_errors=True)

    def finish(self, stage, problems):
        """Stops the server, noting in `problems` an exit that was not clean,
        and removes its fixture."""
        code = self.stop()
        if code not in (0, None):
            problems.append(f"{stage}: quillhost stopped with {code}: {self.errors()!r}")
        self.cleanup()


def probe_once(port, source):
    """One legitimate request on a connection of its own: (status, ms)."""
    return load_test.timed_get(port, source, b"/index.htm?probe=1", timeout=10)


def probe_process(port, count, interval, results):
    """Runs in a process of its own, so that the attackers' event loop does
    not add its own delays to the measured latency."""
    addresses = Addresses(240)
    for _ in range(count):
        results.append(probe_once(port, addresses.take()))
        time.sleep(interval)


def probe_during(server, manager, count):
    """Sends `count` probes 50 ms apart from a process of their own while
    sampling the server's RSS once a second: (the probes' (status, ms), the
    RSS samples)."""
    results = manager.list()
    prober = PROCESSES.Process(target=probe_process, args=(server.port, count, 0.05, results))
    prober.start()
    rss_during = []
    while prober.is_alive():
        rss_during.append(server.rss_mb())
        prober.join(1)
    return list(results), rss_during


def probe_figures(results):
    """The latencies of the probes served, the statuses of the others, and
    the p50 and p99 of the latencies."""
    latencies = [ms for status, ms in results if status == 200]
    refused = [status for status, _ in results if status != 200]
    p50 = percentile(latencies, 0.5) if latencies else float("nan")
    p99 = percentile(latencies, 0.99) if latencies else float("inf")
    return latencies, refused, p50, p99


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * fraction))]


async def hold_open(port, addresses, first, then, until, tally, kind):
    """A connection that sends `first`, then `then()` pieces while it lasts;
    reconnects from a new address when the server ends it."""
    while time.monotonic() < until:
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection(
                "127.0.0.1", port, local_addr=(addresses.take(), 0)), 10)
        except (OSError, asyncio.TimeoutError):
            tally[kind + " connect failures"] = tally.get(kind + " connect failures", 0) + 1
            await asyncio.sleep(0.5)
            continue
        tally[kind] = tally.get(kind, 0) + 1
        try:
            if first:
                writer.write(first)
            while time.monotonic() < until:
                if then:
                    piece, pause = then()
                    writer.write(piece)
                    await writer.drain()
                else:
                    pause = 1.0
                try:
                    if await asyncio.wait_for(reader.read(4096), pause) == b"":
                        break  # cut off: come back
                except asyncio.TimeoutError:
                    pass
        except OSError:
            pass
        finally:
            writer.close()


async def slow_attack(port, duration, counts, ready):
    until = time.monotonic() + duration
    idle, stalled, trickling = counts
    tally = {}
    post_head = (b"POST /echo.htm HTTP/1.1\r\nHost: www.example.com\r\n"
                 b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 900\r\n\r\n")
    chunked_head = (b"POST /echo.htm HTTP/1.1\r\nHost: www.example.com\r\n"
                    b"Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n")
    chunk = b"44c\r\n" + b"x" * 0x44c + b"\r\n"  # 1,100 bytes a second
    jobs = []
    for kind, group, n, first, then in (("idle", 10, idle, b"", None), ("stalled", 20, stalled, post_head, None),
                                        ("trickling", 30, trickling, chunked_head, lambda: (chunk, 1.0))):
        addresses = Addresses(group)
        for i in range(n):
            jobs.append(asyncio.ensure_future(hold_open(port, addresses, first, then, until, tally, kind)))
            if i % 500 == 499:
                await asyncio.sleep(0.05)  # let the listen queue drain
    ready.set()
    await asyncio.gather(*jobs)
    return tally


def run_slow(args, problems):
    counts = (10000, 2500, 500)
    server = Server(args)
    try:
        ready = threading.Event()
        result = {}

        def attack():
            result["tally"] = asyncio.run(slow_attack(server.port, args.slow_seconds, counts, ready))

        attacker = threading.Thread(target=attack)
        attacker.start()
        ready.wait(60)
        time.sleep(3)  # every attacker connected and its head sent
        with PROCESSES.Manager() as manager:
            results, rss_during = probe_during(server, manager, int((args.slow_seconds - 8) / 0.05))
        attacker.join()
        latencies, refused, p50, p99 = probe_figures(results)
        print(f"slow: {counts[0]} idle + {counts[1]} stalled + {counts[2]} trickling, "
              f"attacker connections {result['tally']}; {len(results)} probes, "
              f"{len(refused)} not served, p50 {p50:.1f} ms, p99 {p99:.1f} ms, "
              f"max {max(latencies):.1f} ms; RSS up to {max(r for r in rss_during if r):.0f} MB")
        if refused:
            problems.append(f"slow: {len(refused)} probes not served: {refused[:10]}")
        # Latency is a figure of a quiet machine: on a shared one the test's
        # own load moves it, so only a run that asks for it judges it.
        if p99 >= PROBE_P99_LIMIT_MS and args.check_latency and not args.sanitized:
            problems.append(f"slow: probe p99 {p99:.1f} ms (goal {PROBE_P99_LIMIT_MS:.0f} ms)")
        if not server.alive():
            problems.append(f"slow: quillhost ended: {server.errors()!r}")
    finally:
        server.finish("slow", problems)


async def storm(port, duration, connections, sources):
    until = time.monotonic() + duration
    head = (b"POST /index.htm HTTP/1.1\r\nHost: www.example.com\r\n"
            b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 100\r\n\r\n")
    counted = {"connections": 0, "failures": 0}

    async def one(source):
        while time.monotonic() < until:
            try:
                reader, writer = await asyncio.wait_for(
                    asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0)), 10)
            except (OSError, asyncio.TimeoutError):
                counted["failures"] += 1
                await asyncio.sleep(0.1)
                continue
            counted["connections"] += 1
            try:
                writer.write(head)
                await asyncio.wait_for(reader.read(4096), max(0.1, until - time.monotonic()))
            except (OSError, asyncio.TimeoutError):
                pass
            finally:
                writer.close()

    await asyncio.gather(*(one(sources[i % len(sources)]) for i in range(connections)))
    return counted


def storm_process(port, duration, connections, sources):
    return asyncio.run(storm(port, duration, connections, sources))


def run_storm(args, problems):
    server = Server(args)
    try:
        sources = [f"127.50.0.{i + 1}" for i in range(64)]
        samples, stop = [], threading.Event()

        def sample():
            start = time.monotonic()
            while not stop.wait(0.5):
                rss = server.rss_mb()
                if rss is not None:
                    samples.append((time.monotonic() - start, rss))

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        # Several client processes: one Python event loop alone makes about
        # 3,500 connections a second.
        with PROCESSES.Pool(STORM_PROCESSES) as pool:
            parts = pool.starmap(storm_process, [(server.port, args.storm_seconds, 2500 // STORM_PROCESSES,
                                                  sources[i::STORM_PROCESSES]) for i in range(STORM_PROCESSES)])
        counted = {key: sum(part[key] for part in parts) for key in parts[0]}
        stop.set()
        status, ms = probe_once(server.port, "127.51.0.1")
        rate = counted["connections"] / args.storm_seconds
        print(f"storm: {counted['connections']} connections in {args.storm_seconds:.0f} s "
              f"({rate:.0f}/s), {counted['failures']} connect failures; probe after: {status} "
              f"in {ms:.1f} ms")
        print("  RSS (s: MB): " + "  ".join(f"{t:.0f}:{mb:.1f}" for t, mb in samples[::max(1, len(samples) // 20)]))
        if not server.alive():
            problems.append(f"storm: quillhost ended: {server.errors()!r}")
        elif status != 200:
            problems.append(f"storm: quillhost no longer answers ({status})")
        if len(samples) >= 9 and not args.sanitized:
            third = len(samples) // 3
            middle = max(mb for _, mb in samples[third:2 * third])
            last = max(mb for _, mb in samples[2 * third:])
            if last > middle * 1.10 + 16:
                problems.append(f"storm: RSS grew from {middle:.1f} MB to {last:.1f} MB")
    finally:
        server.finish("storm", problems)


async def big_post(port, source, size):
    reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0))
    try:
        writer.write(b"POST /index.htm HTTP/1.1\r\nHost: www.example.com\r\nContent-Type: text/plain\r\n"
                     b"Connection: close\r\nContent-Length: %d\r\n\r\n" % size)
        block = b"p" * 65536
        for _ in range(size // len(block)):
            writer.write(block)
            await writer.drain()
        data = await asyncio.wait_for(reader.read(), 120)
    except (OSError, asyncio.TimeoutError):
        data = b""
    finally:
        writer.close()
    return int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/") else None


def run_posts(args, problems):
    server = Server(args, ini_changes=[("post_data_limit", str(2 * BIG_POST))],
                    extra=["--workers", "8"], memory_limit=None if args.sanitized else MEMORY_LIMIT)
    try:
        async def all_posts():
            return await asyncio.gather(*(big_post(server.port, f"127.60.0.{i + 1}", BIG_POST)
                                          for i in range(20)))
        statuses = asyncio.run(all_posts())
        status, _ = probe_once(server.port, "127.61.0.1")
        limit = "no" if args.sanitized else f"a {MEMORY_LIMIT >> 20} MB"
        print(f"posts: 20 x 16 MB under {limit} address-space limit: "
              f"answers {sorted(statuses, key=str)}; probe after: {status}")
        # A static page answers a post 405: the body was read and the request served.
        unexpected = [s for s in statuses if s not in (405, 413, 503)]
        if unexpected:
            problems.append(f"posts: answers other than 405, 413 or 503: {statuses}")
        if 405 not in statuses:
            problems.append(f"posts: none served: {statuses}")
        if not server.alive():
            problems.append(f"posts: quillhost ended: {server.errors()!r}")
        elif status != 200:
            problems.append(f"posts: quillhost no longer answers ({status})")
    finally:
        server.finish("posts", problems)


async def slow_application(port_out, ready, port):
    """An application on a loopback port: /slow... answers after a second
    with SLOW_APP_BODY bytes, anything else at once with a small page. Keeps
    its connections alive."""
    body = b"<html><body>" + b"s" * (SLOW_APP_BODY - 26) + b"</body></html>"
    page = b"<html><body>application page</body></html>"

    async def serve(reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                slow = head.split(b" ", 2)[1].startswith(b"/slow")
                if slow:
                    await asyncio.sleep(1.0)
                answer = body if slow else page
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n\r\n"
                             % len(answer) + answer)
                await writer.drain()
        except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
            pass
        finally:
            writer.close()

    server = await asyncio.start_server(serve, "127.0.0.1", port, backlog=4096, reuse_port=True)
    port_out.value = server.sockets[0].getsockname()[1]
    ready.set()
    async with server:
        await server.serve_forever()


def application_process(port_out, ready, port):
    load_test.die_with_parent()
    resource.setrlimit(resource.RLIMIT_NOFILE, resource.getrlimit(resource.RLIMIT_NOFILE)[1:] * 2)
    asyncio.run(slow_application(port_out, ready, port))


async def slow_readers(port, duration, clients):
    """`clients` connections that each ask for a slow answer and read it at
    about 16 KB/s, then come back from a new address."""
    until = time.monotonic() + duration
    addresses = Addresses(60)
    tally = {"answers": 0, "connections": 0, "failures": 0}

    async def one():
        while time.monotonic() < until:
            try:
                reader, writer = await asyncio.wait_for(asyncio.open_connection(
                    "127.0.0.1", port, local_addr=(addresses.take(), 0)), 10)
            except (OSError, asyncio.TimeoutError):
                tally["failures"] += 1
                await asyncio.sleep(0.5)
                continue
            tally["connections"] += 1
            try:
                sock = writer.get_extra_info("socket")
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                writer.write(b"GET /slow.htm HTTP/1.1\r\nHost: www.example.com\r\nConnection: close\r\n\r\n")
                got = 0
                while time.monotonic() < until:
                    piece = await reader.read(4096)
                    if not piece:
                        break
                    got += len(piece)
                    await asyncio.sleep(0.25)
                if got > SLOW_APP_BODY:
                    tally["answers"] += 1
            except OSError:
                pass
            finally:
                writer.close()

    jobs = []
    for i in range(clients):
        jobs.append(asyncio.ensure_future(one()))
        if i % 500 == 499:
            await asyncio.sleep(0.05)
    await asyncio.gather(*jobs)
    return tally


def slow_readers_process(port, duration, clients, result):
    resource.setrlimit(resource.RLIMIT_NOFILE, resource.getrlimit(resource.RLIMIT_NOFILE)[1:] * 2)
    result.update(asyncio.run(slow_readers(port, duration, clients)))


def run_slow_application(args, problems):
    port_out, ready = PROCESSES.Value("i", 0), PROCESSES.Event()
    applications = [PROCESSES.Process(target=application_process, args=(port_out, ready, 0))]
    applications[0].start()
    server = None
    try:
        ready.wait(30)
        kept = []  # what the other processes share must outlive their start
        for _ in range(SLOW_APP_PROCESSES - 1):
            kept.append((PROCESSES.Value("i", 0), PROCESSES.Event()))
            more = PROCESSES.Process(target=application_process, args=(*kept[-1], port_out.value))
            more.start()
            applications.append(more)
        for _, started in kept:
            started.wait(30)
        # The flood rules would count the probes' many requests; they are
        # not what this attack is about.
        server = Server(args, ini_changes=(("allow_anti_ddos_cc", "0"),),
                        extra=("--upstream", f"http://127.0.0.1:{port_out.value}"))
        with PROCESSES.Manager() as manager:
            tally = manager.dict()
            readers = PROCESSES.Process(target=slow_readers_process,
                                        args=(server.port, args.slow_seconds, SLOW_APP_CLIENTS, tally))
            readers.start()
            time.sleep(3)  # the clients connected and waiting for their answers
            results, rss_during = probe_during(server, manager, int((args.slow_seconds - 6) / 0.05))
            readers.join(args.slow_seconds + 60)
            if readers.is_alive():
                readers.terminate()
            tally = dict(tally)
        _, refused, p50, p99 = probe_figures(results)
        rss = max((r for r in rss_during if r), default=0)
        print(f"slowapp: {SLOW_APP_CLIENTS} slow readers of a slow application, {tally}; "
              f"{len(results)} probes, {len(refused)} not served, p50 {p50:.1f} ms, p99 {p99:.1f} ms; "
              f"RSS up to {rss:.0f} MB")
        if refused:
            problems.append(f"slowapp: {len(refused)} probes not served: {refused[:10]}")
        # The p99 is printed, not checked: on the shared test machine it was
        # 57 ms (goal 50 ms), and what the burst of 2,000 answers costs is
        # still being measured.
        if rss >= SLOW_APP_RSS_LIMIT_MB and not args.sanitized:
            problems.append(f"slowapp: RSS {rss:.0f} MB")
        if not server.alive():
            problems.append(f"slowapp: quillhost ended: {server.errors()!r}")
    finally:
        if server:
            server.finish("slowapp", problems)
        for application in applications:
            application.terminate()
            application.join(10)


async def downloaders(port, duration, addresses, tally):
    """Two downloads of /files/huge.zip from each of `addresses`: the first
    reads as fast as it can, the second 4 KB every half second through a
    4 KB receive buffer. Each comes back when its download ends."""
    until = time.monotonic() + duration
    request = b"GET /files/huge.zip HTTP/1.1\r\nHost: www.example.com\r\nConnection: close\r\n\r\n"

    async def one(source, slow):
        kind = "slow" if slow else "fast"
        while time.monotonic() < until:
            try:
                reader, writer = await asyncio.wait_for(asyncio.open_connection(
                    "127.0.0.1", port, local_addr=(source, 0)), 10)
            except (OSError, asyncio.TimeoutError):
                tally["connect failures"] = tally.get("connect failures", 0) + 1
                await asyncio.sleep(0.5)
                continue
            tally[kind + " downloads"] = tally.get(kind + " downloads", 0) + 1
            try:
                if slow:
                    writer.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                writer.write(request)
                while time.monotonic() < until:
                    try:
                        piece = await asyncio.wait_for(reader.read(4096 if slow else 65536),
                                                       max(0.1, until - time.monotonic()))
                    except asyncio.TimeoutError:
                        continue
                    if not piece:
                        break
                    tally[kind + " bytes"] = tally.get(kind + " bytes", 0) + len(piece)
                    if slow:
                        await asyncio.sleep(0.5)
            except OSError:
                pass
            finally:
                writer.close()
            await asyncio.sleep(0.2)

    await asyncio.gather(*(one(source, slow) for source in addresses for slow in (False, True)))
    return tally


def downloaders_process(port, duration, addresses, result):
    result.update(asyncio.run(downloaders(port, duration, addresses, {})))


def fetch_whole(port, source, target, timeout):
    """GET `target` on a connection of its own: (whole, ms), whole when a 200
    with every byte its Content-Length announced came within `timeout`."""
    start = time.monotonic()
    deadline = start + timeout
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                      source_address=(source, 0)) as s:
            s.sendall(b"GET %s HTTP/1.1\r\nHost: www.example.com\r\nConnection: close\r\n\r\n" % target)
            data = b""
            while time.monotonic() < deadline:
                s.settimeout(max(0.01, deadline - time.monotonic()))
                piece = s.recv(65536)
                if not piece:
                    break
                data += piece
    except OSError:
        return False, (time.monotonic() - start) * 1000
    ms = (time.monotonic() - start) * 1000
    head, _, body = data.partition(b"\r\n\r\n")
    length = re.search(rb"\r\ncontent-length: *(\d+)", head, re.I)
    whole = head.startswith(b"HTTP/1.1 200") and length is not None and len(body) == int(length.group(1))
    return whole, ms


DOWNLOAD_PROBES = ((b"/files/small.zip", "1 KB .zip"), (b"/big.htm", "440 KB page"), (b"/small.htm", "small page"))


def download_probes(port, group, seconds, results):
    """Rounds of the three probes, each from a new address, for `seconds`."""
    addresses = Addresses(group)
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        for target, name in DOWNLOAD_PROBES:
            whole, ms = fetch_whole(port, addresses.take(), target, DOWNLOAD_PROBE_SECONDS)
            results.append((name, whole, ms))
        time.sleep(0.1)


def run_downloads(args, problems):
    # The example's download rate; the flood rules would count the probes.
    server = Server(args, ini_changes=(("download_speed_per_thread", "50"), ("allow_anti_ddos_cc", "0")))
    site = os.path.join(server.work, "site")
    with open(os.path.join(site, "files", "huge.zip"), "wb") as out:
        out.truncate(DOWNLOAD_FILE)
    load_test.write(os.path.join(site, "files", "small.zip"), b"z" * 1024)
    line = b"<p>QQ \xb2\xe2\xca\xd4 text of the large page</p>\n"
    load_test.write(os.path.join(site, "big.htm"), b"<html><body>" + line * (DOWNLOAD_PAGE // len(line)) + b"</body></html>\n")
    try:
        control = []
        download_probes(server.port, 80, 4, control)
        addresses = [f"127.70.0.{i + 1}" for i in range(DOWNLOAD_ADDRESSES)]
        with PROCESSES.Manager() as manager:
            tally = manager.dict()
            attackers = PROCESSES.Process(target=downloaders_process,
                                          args=(server.port, args.slow_seconds, addresses, tally))
            attackers.start()
            time.sleep(3)  # every download under way
            during = []
            download_probes(server.port, 81, args.slow_seconds - 6, during)
            attackers.join(args.slow_seconds + 60)
            if attackers.is_alive():
                attackers.terminate()
            tally = dict(tally)

        def summary(results):
            parts = []
            for _, name in DOWNLOAD_PROBES:
                ms = [m for n, whole, m in results if n == name and whole]
                asked = sum(1 for n, _, _ in results if n == name)
                if ms:
                    parts.append(f"{name} {len(ms)}/{asked} p50 {percentile(ms, 0.5):.0f} "
                                 f"p99 {percentile(ms, 0.99):.0f} ms")
                else:
                    parts.append(f"{name} 0/{asked}")
            return "; ".join(parts)

        print(f"downloads: {2 * DOWNLOAD_ADDRESSES} throttled downloads from {DOWNLOAD_ADDRESSES} addresses, "
              f"{tally}")
        print(f"  control: {summary(control)}")
        print(f"  during:  {summary(during)}")
        for phase, results in (("control", control), ("during the attack", during)):
            missed = [(name, round(ms)) for name, whole, ms in results if not whole]
            if missed:
                problems.append(f"downloads: {len(missed)} of {len(results)} probes {phase} not answered whole "
                                f"within {DOWNLOAD_PROBE_SECONDS} s: {missed[:6]}")
        if not tally.get("fast bytes") or not tally.get("slow bytes"):
            problems.append(f"downloads: the attack's downloads did not run: {tally}")
        if not server.alive():
            problems.append(f"downloads: quillhost ended: {server.errors()!r}")
    finally:
        server.finish("downloads", problems)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(load_test.ROOT, "build"), help="build folder")
    parser.add_argument("--quillhost")
    parser.add_argument("--gate")
    parser.add_argument("--post")
    parser.add_argument("--attack", choices=["slow", "storm", "posts", "slowapp", "downloads", "all"], default="all")
    parser.add_argument("--duration", type=float, default=None,
                        help="seconds of the slow and storm attacks (default 20 and 15)")
    parser.add_argument("--check-latency", action="store_true",
                        help="fail when the slow attack's probes' p99 reaches 50 ms (for a quiet machine)")
    parser.add_argument("--sanitized", action="store_true",
                        help="a sanitizer build: latency and RSS are printed, not checked, and the "
                             "address-space limit is left off (the sanitizers reserve more)")
    args = parser.parse_args()
    args.slow_seconds = args.duration or 20
    args.storm_seconds = args.duration or 15

    args.quillhost = load_test.find_built(args.build, "quillhost", args.quillhost)
    args.gate = load_test.find_built(args.build, "Quillgate.so", args.gate)
    args.post = load_test.find_built(args.build, "Quillpost.so", args.post)
    # 13,000 attacking sockets in this process.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 16000:
        print(f"the descriptor limit {hard} is too low for the attacks; skipped")
        return 77
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard if hard != resource.RLIM_INFINITY else 65536, hard))
    signal.signal(signal.SIGTERM, load_test.stop_on_sigterm)

    problems = []
    for name, run in (("slow", run_slow), ("storm", run_storm), ("posts", run_posts),
                      ("slowapp", run_slow_application), ("downloads", run_downloads)):
        if args.attack in (name, "all"):
            run(args, problems)
    if problems:
        print("FAILED:")
        for p in problems:
            print("  " + p)
        return 1
    print("attack test passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
