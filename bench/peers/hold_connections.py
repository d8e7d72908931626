#!/usr/bin/env python3
"""Holds N keep-alive connections to a server, each having made one request.

    hold_connections.py PORT N TARGET PID

Opens N connections from many 127.0.0.0/8 source addresses, sends one
keep-alive request for TARGET on each and reads its answer, then prints the
RSS of process PID before and after, per connection, and closes them all.
Loopback only; bounded by N.
"""
import resource
import selectors
import socket
import sys
import time

port, count, target, pid = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])


def rss_kb():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
count = min(count, hard - 100)
before = rss_kb()
request = (f"GET {target} HTTP/1.1\r\nHost: www.example.com\r\n\r\n").encode()
sockets = []
selector = selectors.DefaultSelector()
pending = 0
start = time.monotonic()
for i in range(count):
    s = socket.socket()
    s.bind((f"127.70.{(i >> 8) & 255}.{(i & 255) + 1 if (i & 255) < 255 else 1}", 0))
    s.connect(("127.0.0.1", port))
    s.sendall(request)
    s.setblocking(False)
    sockets.append(s)
    selector.register(s, selectors.EVENT_READ)
    pending += 1
    # Read answers as they come, so the server never waits on a full buffer.
    while pending and (i % 200 == 199 or i == count - 1):
        events = selector.select(timeout=5)
        if not events:
            break
        for key, _ in events:
            data = key.fileobj.recv(1 << 20)
            if data.startswith(b"HTTP/1.1 "):
                selector.unregister(key.fileobj)
                pending -= 1
        if i != count - 1:
            break
time.sleep(2)
after = rss_kb()
print(f"{count} keep-alive connections held ({pending} without an answer yet), "
      f"opened in {time.monotonic() - start:.1f} s: RSS {before / 1024:.1f} MB -> {after / 1024:.1f} MB, "
      f"{(after - before) * 1024 / count:.0f} bytes per connection")
for s in sockets:
    s.close()
