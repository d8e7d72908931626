#!/usr/bin/env python3
"""Holds N keep-alive connections to a server, each having made one request.

    hold_connections.py PORT N TARGET PID [PID...] [--clients K] [--hold S]
                        [--probes P] [--timeout S]

Opens N connections to 127.0.0.1:PORT, sends one keep-alive request for TARGET
on each and reads its whole answer, then reports the memory of the server
processes PID... (RSS and PSS summed, before and while holding, per
connection) and of the kernel's sockets (/proc/net/sockstat and the socket
slab caches; both ends of every connection are on this machine), and
closes them all. The connections come from K client processes (default: as
many as the descriptor limit needs), each from source addresses of its own in
127.0.0.0/8 bound with IP_BIND_ADDRESS_NO_PORT, so that no source address
runs out of ports. With --hold S the connections stay open S more seconds;
then each client checks how many the server still holds open and sends a
second request on one in a hundred. P fresh requests (a new connection each)
are timed while the connections are held. Every process it starts is
stopped; loopback only; bounded by N and by --timeout.
"""
import argparse
import os
import resource
import selectors
import socket
import statistics
import subprocess
import sys
import time

IP_BIND_ADDRESS_NO_PORT = getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24)
CONNECTIONS_PER_ADDRESS = 250
# Slab caches that grow with each open TCP socket (either end).
SOCKET_SLABS = ("TCP", "sock_inode_cache", "filp", "dentry", "eventpoll_epi", "eventpoll_pwq",
                "skbuff_head_cache", "kmalloc-192", "kmalloc-256", "kmalloc-512", "kmalloc-1k")


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def request_bytes(target):
    return f"GET {target} HTTP/1.1\r\nHost: www.example.com\r\n\r\n".encode()


class Answer:
    """Reads one response (Content-Length framed) from a socket's bytes."""

    def __init__(self):
        self.data = b""
        self.need = None  # total bytes of head and body, once the head is in
        self.status = 0

    def feed(self, piece):
        """True once the whole response has come."""
        self.data += piece
        if self.need is None:
            end = self.data.find(b"\r\n\r\n")
            if end < 0:
                return False
            head = self.data[:end].decode("latin-1").split("\r\n")
            parts = head[0].split(" ")
            self.status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
            length = 0
            for line in head[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value.strip())
            self.need = end + 4 + length
        return len(self.data) >= self.need


def client_main(args):
    """One client process: opens its share, reports, then obeys stdin."""
    raise_descriptor_limit()
    request = request_bytes(args.target)
    selector = selectors.DefaultSelector()
    sockets, answers = [], {}
    statuses = {}
    start = time.monotonic()
    deadline = start + args.timeout

    def drain(timeout):
        for key, _ in selector.select(timeout=timeout):
            s = key.fileobj
            try:
                piece = s.recv(65536)
            except OSError:
                piece = b""
            answer = answers[s]
            if not piece or answer.feed(piece):
                selector.unregister(s)
                status = answer.status if piece else -1
                statuses[status] = statuses.get(status, 0) + 1
                del answers[s]

    for i in range(args.count):
        address = f"127.{args.net}.{(i // CONNECTIONS_PER_ADDRESS) // 250}.{(i // CONNECTIONS_PER_ADDRESS) % 250 + 2}"
        s = socket.socket()
        s.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
        s.bind((address, 0))
        s.settimeout(10)
        try:
            s.connect(("127.0.0.1", args.port))
            s.sendall(request)
        except OSError as error:
            statuses[str(error.errno)] = statuses.get(str(error.errno), 0) + 1
            s.close()
            continue
        s.setblocking(False)
        sockets.append(s)
        answers[s] = Answer()
        selector.register(s, selectors.EVENT_READ)
        # Read answers as they come, so the server never waits on a full buffer.
        if i % 100 == 99:
            drain(0)
    while answers and time.monotonic() < deadline:
        drain(1)
    statuses["none"] = len(answers)
    print(f"ready {len(sockets)} {time.monotonic() - start:.1f} "
          + ",".join(f"{k}:{v}" for k, v in sorted(statuses.items(), key=str) if v), flush=True)
    for s in list(answers):
        selector.unregister(s)

    for line in sys.stdin:
        if line.strip() != "check":
            break
        # A connection the server has closed reads as ready (end of file).
        for s in sockets:
            selector.register(s, selectors.EVENT_READ)
        closed = len(selector.select(timeout=0))
        for s in sockets:
            selector.unregister(s)
        # A second request on one in a hundred: the held connections still serve.
        reused = sockets[::100]
        answers = {}
        for s in reused:
            try:
                s.send(request)
                answers[s] = Answer()
                selector.register(s, selectors.EVENT_READ)
            except OSError:
                pass
        statuses = {}
        end = time.monotonic() + 30
        while answers and time.monotonic() < end:
            drain(1)
        print(f"checked {closed} {len(reused)} {statuses.get(200, 0)}", flush=True)
    for s in sockets:
        s.close()


def rss_pss_kb(pid):
    rss = pss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
    except OSError:
        pass
    return rss, pss


def sockets_of(pid):
    try:
        return sum(1 for name in os.listdir(f"/proc/{pid}/fd")
                   if os.readlink(f"/proc/{pid}/fd/{name}").startswith("socket:"))
    except OSError:
        return 0


def kernel_figures():
    """(TCP sockets in use, TCP buffer memory in bytes, socket slab bytes)."""
    inuse = mem = 0
    with open("/proc/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                fields = line.split()
                inuse = int(fields[fields.index("inuse") + 1])
                mem = int(fields[fields.index("mem") + 1]) * os.sysconf("SC_PAGE_SIZE")
    slab = 0
    try:
        with open("/proc/slabinfo") as f:
            for line in f:
                fields = line.split()
                if fields and fields[0] in SOCKET_SLABS:
                    slab += int(fields[1]) * int(fields[3])
    except (OSError, ValueError, IndexError):
        slab = -1
    return inuse, mem, slab


def servers_memory(pids):
    figures = [rss_pss_kb(pid) for pid in pids]
    return sum(r for r, _ in figures), sum(p for _, p in figures)


def probe(port, target, count):
    """Times `count` fresh requests (a new connection each): milliseconds."""
    request = request_bytes(target)
    times, failed = [], 0
    for i in range(count):
        start = time.monotonic()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10,
                                          source_address=(f"127.69.0.{i % 250 + 2}", 0)) as s:
                s.sendall(request)
                answer = Answer()
                while True:
                    piece = s.recv(65536)
                    if not piece:
                        raise OSError("closed before the answer")
                    if answer.feed(piece):
                        break
                if answer.status != 200:
                    failed += 1
        except OSError:
            failed += 1
        times.append((time.monotonic() - start) * 1000)
    return statistics.median(times), max(times), failed


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("port", type=int)
    parser.add_argument("count", type=int)
    parser.add_argument("target")
    parser.add_argument("pids", type=int, nargs="*")
    parser.add_argument("--clients", type=int, default=0)
    parser.add_argument("--hold", type=float, default=0)
    parser.add_argument("--probes", type=int, default=0)
    parser.add_argument("--timeout", type=float, default=300)
    parser.add_argument("--client", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--net", type=int, default=70, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.client:
        client_main(args)
        return

    per_client = raise_descriptor_limit() - 200
    clients = max(args.clients, -(-args.count // per_client))
    shares = [args.count // clients + (1 if i < args.count % clients else 0) for i in range(clients)]
    if max(shares) > per_client:
        sys.exit(f"{max(shares)} connections per client are more than the descriptor limit allows")
    rss0, pss0 = servers_memory(args.pids)
    kernel0 = kernel_figures()
    start = time.monotonic()
    children = []
    try:
        for i, share in enumerate(shares):
            children.append(subprocess.Popen(
                [sys.executable, __file__, str(args.port), str(share), args.target, "--client",
                 "--net", str(70 + i), "--timeout", str(args.timeout)],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))
        held, statuses = 0, {}
        for child in children:
            line = child.stdout.readline().split()
            if not line or line[0] != "ready":
                sys.exit("a client process failed")
            held += int(line[1])
            for item in line[3].split(",") if len(line) > 3 else []:
                key, value = item.rsplit(":", 1)
                statuses[key] = statuses.get(key, 0) + int(value)
        opened = time.monotonic() - start
        time.sleep(2)
        rss1, pss1 = servers_memory(args.pids)
        kernel1 = kernel_figures()
        per_server = [sockets_of(pid) for pid in args.pids]
        print(f"{held} of {args.count} keep-alive connections held, from {clients} client processes, "
              f"opened and answered in {opened:.1f} s; answers: "
              + ", ".join(f"{k}: {v}" for k, v in sorted(statuses.items())))
        if len(args.pids) > 1:
            print(f"sockets per server process: {', '.join(map(str, per_server))}")
        print(f"servers' RSS {rss0 / 1024:.1f} MB -> {rss1 / 1024:.1f} MB: "
              f"{(rss1 - rss0) * 1024 / max(held, 1) / 1024:.2f} KB per connection; "
              f"PSS {pss0 / 1024:.1f} MB -> {pss1 / 1024:.1f} MB: "
              f"{(pss1 - pss0) * 1024 / max(held, 1) / 1024:.2f} KB per connection")
        print(f"kernel (both ends of each connection): TCP sockets in use {kernel0[0]} -> {kernel1[0]}, "
              f"TCP buffer memory {kernel0[1] / 2**20:.1f} -> {kernel1[1] / 2**20:.1f} MB, "
              + (f"socket slab caches {kernel0[2] / 2**20:.1f} -> {kernel1[2] / 2**20:.1f} MB "
                 f"({(kernel1[2] - kernel0[2]) / max(held, 1) / 1024:.2f} KB per connection)"
                 if kernel0[2] >= 0 else "slab caches not readable"))
        if args.probes:
            median, worst, failed = probe(args.port, args.target, args.probes)
            print(f"{args.probes} fresh requests while held: median {median:.2f} ms, max {worst:.2f} ms, "
                  f"{failed} failed")
        if args.hold:
            time.sleep(args.hold)
            closed = reused = reused_ok = 0
            for child in children:
                child.stdin.write("check\n")
                child.stdin.flush()
            for child in children:
                line = child.stdout.readline().split()
                if not line or line[0] != "checked":
                    sys.exit("a client process failed")
                closed += int(line[1])
                reused += int(line[2])
                reused_ok += int(line[3])
            rss2, pss2 = servers_memory(args.pids)
            print(f"after {args.hold:.0f} s more: {held - closed} still open ({closed} closed by the server), "
                  f"a second request answered 200 on {reused_ok} of {reused} of them; servers' RSS "
                  f"{rss2 / 1024:.1f} MB, PSS {pss2 / 1024:.1f} MB")
            if args.probes:
                median, worst, failed = probe(args.port, args.target, args.probes)
                print(f"{args.probes} fresh requests: median {median:.2f} ms, max {worst:.2f} ms, {failed} failed")
    finally:
        for child in children:
            try:
                child.stdin.close()
            except OSError:
                pass
        for child in children:
            try:
                child.wait(timeout=60)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()


if __name__ == "__main__":
    main()
