#!/usr/bin/env python3
"""Attacks from a few client addresses on what quillhost shares among all
clients, each with its control in the same run.

  slowposts  52 form posts from 6 addresses that announce 10 MB each (51 of
             them, the 52nd the 2 MB left: by their announced lengths they
             fill the 512 MB of --body-memory) and send 2 KB a second.
             Ordinary form posts from other addresses, one connection each,
             are answered 200 while they hold on: bodies are charged as their
             bytes arrive.
  trickle    600 connections from 4 addresses to a quillhost with
             --max-connections 500, each sending a request head one byte at
             a time and coming back when ended. Page requests from other
             addresses are answered: one address holds at most
             --connections-per-address (62 of 500).
  trickle64  the same from 64 addresses (about 9 connections each, under the
             per-address cap): a full server makes room by ending the
             connection that has been waiting for its head longest. The
             probes answered are printed, not checked.

In slowposts and trickle nine probes in ten must be answered: all are on
a quiet machine, none and one in eight were when a body was charged by its
announced length and connections were not capped per address, and a busy
test machine may leave a few probes past their time-out.

Before each attack the same probes run against the same server with no
attack (the control); the probes answered and their p50 and p99 are printed
for both. Only loopback addresses are used; every attack is bounded in
connections and time, and every server is stopped at the end whatever
happens.

Short form (ctest, label "load"): every attack for 10 seconds.
Long form (the figures in bench/README.md):
    python3 tests/load/address_attack_test.py --build build --duration 60
"""
import argparse
import asyncio
import os
import signal
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import attack_test  # noqa: E402  (its server fixture and probe helpers)
import load_test  # noqa: E402

MEGABYTE = 1024 * 1024
POST_LIMIT = 10 * MEGABYTE  # the packaged $post_data_limit
SLOW_POSTS = 52
SLOW_POST_ADDRESSES = 6
SLOW_POST_RATE = 2048  # bytes a second per post
TRICKLE_CONNECTIONS = 600
TRICKLE_MAX_CONNECTIONS = 500
PROBE_INTERVAL = 0.25
PROBE_TIMEOUT = 5
CONTROL_SECONDS = 3

FORM = b"message=" + b"hello+world+" * 80


def form_probe(port, source):
    """One ordinary form post on a connection of its own: (status, ms)."""
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=PROBE_TIMEOUT,
                                      source_address=(source, 0)) as s:
            s.sendall(b"POST /echo.htm HTTP/1.1\r\nHost: www.example.com\r\n"
                      b"Content-Type: application/x-www-form-urlencoded\r\nConnection: close\r\n"
                      b"Content-Length: %d\r\n\r\n" % len(FORM) + FORM)
            data = load_test.read_until_closed(s)
    except OSError:
        return None, (time.monotonic() - start) * 1000
    status = int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/") else None
    return status, (time.monotonic() - start) * 1000


def page_probe(port, source):
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=PROBE_TIMEOUT,
                                      source_address=(source, 0)) as s:
            s.sendall(b"GET /index.htm?probe=1 HTTP/1.1\r\nHost: www.example.com\r\n"
                      b"Connection: close\r\n\r\n")
            data = load_test.read_until_closed(s)
    except OSError:
        return None, (time.monotonic() - start) * 1000
    status = int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/") else None
    return status, (time.monotonic() - start) * 1000


def run_probes(probe, port, seconds, addresses):
    """Probes every PROBE_INTERVAL for `seconds`, each from a fresh address
    and on a thread of its own, so that a slow answer delays no other probe."""
    results, threads = [], []
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        source = addresses.take()
        thread = threading.Thread(target=lambda s=source: results.append(probe(port, s)), daemon=True)
        thread.start()
        threads.append(thread)
        time.sleep(PROBE_INTERVAL)
    for thread in threads:
        thread.join(PROBE_TIMEOUT + 5)
    return results


def enough(answered, results):
    """Whether the probes answered are enough to show the attack held no one
    off (see the top of this file)."""
    return answered * 10 >= len(results) * 9


def summary(results, wanted):
    answered = [ms for status, ms in results if status == wanted]
    others = sorted({str(status) for status, _ in results if status != wanted})
    if answered:
        p50 = attack_test.percentile(answered, 0.5)
        p99 = attack_test.percentile(answered, 0.99)
        times = f"p50 {p50:.1f} ms, p99 {p99:.1f} ms"
    else:
        times = "no answers"
    text = f"{len(answered)} of {len(results)} answered {wanted}, {times}"
    if others:
        text += f" (others: {', '.join(others)})"
    return len(answered), text


class Attack:
    """Attacker coroutines on a thread of their own, stopped by stop()."""

    def __init__(self, make_jobs):
        self.tally = {}
        self.stopping = threading.Event()
        self.ready = threading.Event()
        self.thread = threading.Thread(target=lambda: asyncio.run(self.main(make_jobs)), daemon=True)
        self.thread.start()
        self.ready.wait(30)

    async def main(self, make_jobs):
        jobs = [asyncio.ensure_future(job) for job in make_jobs(self)]
        self.ready.set()
        while not self.stopping.is_set():
            await asyncio.sleep(0.1)
        for job in jobs:
            job.cancel()
        await asyncio.gather(*jobs, return_exceptions=True)

    def count(self, key):
        self.tally[key] = self.tally.get(key, 0) + 1

    def stop(self):
        self.stopping.set()
        self.thread.join(30)


async def slow_post(port, source, announced, attack):
    """Announces `announced` bytes and sends SLOW_POST_RATE a second; comes
    back when the server ends it."""
    head = (b"POST /echo.htm HTTP/1.1\r\nHost: www.example.com\r\n"
            b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n" % announced)
    piece = b"m=" + b"x" * (SLOW_POST_RATE // 4 - 2)
    while True:
        try:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0)), 10)
        except (OSError, asyncio.TimeoutError):
            attack.count("connect failures")
            await asyncio.sleep(0.5)
            continue
        attack.count("posts")
        try:
            writer.write(head)
            while True:
                writer.write(piece)
                await writer.drain()
                try:
                    data = await asyncio.wait_for(reader.read(4096), 0.25)
                    if data.startswith(b"HTTP/1.1 503"):
                        attack.count("503")
                    if not data or data.startswith(b"HTTP/"):
                        break
                except asyncio.TimeoutError:
                    pass
        except OSError:
            pass
        finally:
            writer.close()


async def trickle(port, source, attack):
    """Sends a request head one byte every half second; comes back when ended."""
    head = b"GET /index.htm HTTP/1.1\r\nHost: www.example.com\r\n" + b"X-Pad: " + b"p" * 8000
    while True:
        try:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0)), 10)
        except (OSError, asyncio.TimeoutError):
            attack.count("connect failures")
            await asyncio.sleep(0.5)
            continue
        attack.count("connections")
        try:
            for byte in head:
                writer.write(bytes([byte]))
                await writer.drain()
                try:
                    if await asyncio.wait_for(reader.read(4096), 0.5) == b"":
                        break
                except asyncio.TimeoutError:
                    pass
        except OSError:
            pass
        finally:
            writer.close()


def run_slowposts(args, problems):
    server = attack_test.Server(args, ini_changes=[("post_data_limit", str(POST_LIMIT))])
    attack = None
    try:
        probes = attack_test.Addresses(241)
        _, control = summary(run_probes(form_probe, server.port, CONTROL_SECONDS, probes), 200)
        sources = [f"127.70.0.{i + 1}" for i in range(SLOW_POST_ADDRESSES)]
        lengths = [POST_LIMIT] * (SLOW_POSTS - 1) + [512 * MEGABYTE - (SLOW_POSTS - 1) * POST_LIMIT]
        attack = Attack(lambda a: [slow_post(server.port, sources[i % len(sources)], lengths[i], a)
                                   for i in range(SLOW_POSTS)])
        time.sleep(2)  # every post's head is in
        results = run_probes(form_probe, server.port, args.duration, probes)
        rss = server.rss_mb()
        attack.stop()
        attack_tally = dict(attack.tally)
        attack = None
        answered, during = summary(results, 200)
        print(f"slowposts: control: {control}; during {SLOW_POSTS} slow posts from {SLOW_POST_ADDRESSES} "
              f"addresses ({attack_tally}): {during}; RSS {rss:.0f} MB")
        if not enough(answered, results):
            problems.append(f"slowposts: {len(results) - answered} of {len(results)} form posts not answered 200")
        if not server.alive():
            problems.append(f"slowposts: quillhost ended: {server.errors()!r}")
    finally:
        if attack:
            attack.stop()
        server.finish("slowposts", problems)


def run_trickle(args, problems, addresses):
    server = attack_test.Server(args, extra=["--max-connections", str(TRICKLE_MAX_CONNECTIONS)])
    attack = None
    try:
        probes = attack_test.Addresses(242)
        _, control = summary(run_probes(page_probe, server.port, CONTROL_SECONDS, probes), 200)
        sources = [f"127.80.{i // 250}.{i % 250 + 1}" for i in range(addresses)]
        attack = Attack(lambda a: [trickle(server.port, sources[i % len(sources)], a)
                                   for i in range(TRICKLE_CONNECTIONS)])
        time.sleep(3)  # the connections made and trickling
        results = run_probes(page_probe, server.port, args.duration, probes)
        attack.stop()
        attack_tally = dict(attack.tally)
        attack = None
        answered, during = summary(results, 200)
        shed = [line for line in open(server.output, "rb").read().decode(errors="replace").splitlines()
                if "connections shed" in line]
        name = f"trickle{addresses}" if addresses != 4 else "trickle"
        print(f"{name}: control: {control}; during {TRICKLE_CONNECTIONS} trickling heads from {addresses} "
              f"addresses, --max-connections {TRICKLE_MAX_CONNECTIONS} ({attack_tally}): {during}")
        print(f"  {shed[0] if shed else 'no line about shed connections'}")
        # From 64 addresses the attackers reconnect faster than the probes
        # come, and each new connection of theirs takes a place too: the
        # share of probes answered is printed, not checked (see bench/README.md).
        if not enough(answered, results) and addresses == 4:
            problems.append(f"{name}: {len(results) - answered} of {len(results)} probes not answered")
        if not shed:
            problems.append(f"{name}: no line about shed connections")
        if not server.alive():
            problems.append(f"{name}: quillhost ended: {server.errors()!r}")
    finally:
        if attack:
            attack.stop()
        server.finish(f"trickle{addresses}", problems)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(load_test.ROOT, "build"), help="build folder")
    parser.add_argument("--quillhost")
    parser.add_argument("--gate")
    parser.add_argument("--post")
    parser.add_argument("--attack", choices=["slowposts", "trickle", "trickle64", "all"], default="all")
    parser.add_argument("--duration", type=float, default=10, help="seconds of probes under each attack")
    parser.add_argument("--sanitized", action="store_true", help="a sanitizer build (nothing differs here)")
    args = parser.parse_args()
    args.quillhost = load_test.find_built(args.build, "quillhost", args.quillhost)
    args.gate = load_test.find_built(args.build, "Quillgate.so", args.gate)
    args.post = load_test.find_built(args.build, "Quillpost.so", args.post)
    soft, hard = attack_test.resource.getrlimit(attack_test.resource.RLIMIT_NOFILE)
    if hard != attack_test.resource.RLIM_INFINITY and hard < 2000:
        print(f"the descriptor limit {hard} is too low for the attacks; skipped")
        return 77
    attack_test.resource.setrlimit(attack_test.resource.RLIMIT_NOFILE, (hard, hard))
    signal.signal(signal.SIGTERM, load_test.stop_on_sigterm)

    problems = []
    if args.attack in ("slowposts", "all"):
        run_slowposts(args, problems)
    if args.attack in ("trickle", "all"):
        run_trickle(args, problems, 4)
    if args.attack in ("trickle64", "all"):
        run_trickle(args, problems, 64)
    if problems:
        print("FAILED:")
        for p in problems:
            print("  " + p)
        return 1
    print("address attack test passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
