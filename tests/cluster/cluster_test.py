#!/usr/bin/env python3
"""Three quillhost nodes behind HAProxy on loopback, with the very HAProxy
configurations of docs/scale-out.md (their addresses made loopback ones):

- HTTP mode: `balance source` with consistent hashing, X-Forwarded-For added
  by the balancer, and the balancer (127.0.0.1) named in $trusted_proxy_list;
- TCP mode: the same balancing, each connection to a node opened with a
  PROXY protocol header (`send-proxy-v2`, and again with `send-proxy`), the
  nodes listening with --proxy-protocol and the balancer in
  $trusted_proxy_list.

The example modules run with every protection on, the proxy check included;
a refused request is ended (no error page), so the client sees HAProxy's 502
in HTTP mode and a closed connection in TCP mode.

Clients talk from addresses of their own in 127.0.0.0/8. In HTTP mode they
read the node that served them from the X-Node header the balancer adds; in
TCP mode the nodes' logs tell. Every wait is bounded; every process is
stopped at the end.

usage: cluster_test.py --haproxy PATH --quillhost PATH --modules DIR --site DIR
"""
import argparse
import http.client
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import quillhost_fixture as fixture  # noqa: E402
from quillhost_fixture import QuillHost  # noqa: E402

HAPROXY = None
NODES = ("n1", "n2", "n3")
PAGES_PER_WINDOW = 20  # $ddos_site_pagecount of the example
PROXY_REFUSED = "代理服务器请求不被允许,终止请求!"

SCALE_OUT_DOC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "scale-out.md")


def documented_blocks(language):
    """The ```language blocks of docs/scale-out.md, in their order."""
    with open(SCALE_OUT_DOC, encoding="utf-8") as f:
        return re.findall(r"```%s\n(.*?)```" % language, f.read(), re.S)


def haproxy_config(block, port, node_ports, tell_node, proxy_form=None):
    """A documented block made to run here: loopback addresses, and the
    X-Node header that says which node answered (HTTP mode)."""
    config = block.replace("bind :80", "bind 127.0.0.1:%d" % port)
    for n, node_port in enumerate(node_ports, 1):
        config, count = re.subn(r"server n%d 10\.0\.1\.%d:8080" % (n, n),
                                "server n%d 127.0.0.1:%d" % (n, node_port), config)
        assert count == 1, "server n%d is not in the documented block" % n
    if tell_node:
        config = config.replace("    option forwardfor\n",
                                "    option forwardfor\n    http-response set-header X-Node %[srv_name]\n")
    if proxy_form:
        assert "send-proxy-v2" in config
        config = config.replace("send-proxy-v2", proxy_form)
    return config


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def client(n):
    """The n-th client address of a test group: 127.77.<group>.<n>."""
    return "127.77.%d.%d" % (n // 200 + 1, n % 200 + 2)


class Cluster:
    """HAProxy in front of three quillhost nodes. `block`: the documented
    configuration; `proxy_form`: None for HTTP mode, else the server option
    that sends the PROXY header (the nodes then take it)."""

    def __init__(self, block, proxy_form=None):
        self.nodes = {}
        self.haproxy = None
        self.block, self.proxy_form = block, proxy_form
        self.dir = tempfile.mkdtemp(prefix="quill-cluster-")
        try:
            for name in NODES:
                self.nodes[name] = QuillHost({"trusted_proxy_list": "127.0.0.1",
                                              "anti_proxy_error_page": ""},
                                             extra_args=["--proxy-protocol"] if proxy_form else [])
            self._start_haproxy()
        except BaseException:
            self.stop()
            raise

    def _start_haproxy(self):
        node_ports = [node.port for node in self.nodes.values()]
        for _ in range(5):
            self.port = free_port()
            config = os.path.join(self.dir, "haproxy.cfg")
            with open(config, "w") as f:
                f.write(haproxy_config(self.block, self.port, node_ports, tell_node=not self.proxy_form,
                                       proxy_form=self.proxy_form))
            self.haproxy_err = open(os.path.join(self.dir, "haproxy.err"), "wb")
            self.haproxy = subprocess.Popen([HAPROXY, "-db", "-f", config],
                                            stdout=subprocess.DEVNULL, stderr=self.haproxy_err)
            if self._wait_for_haproxy():
                return
            self._stop_haproxy()
        raise RuntimeError("haproxy did not start: %r" % self._haproxy_errors())

    def _wait_for_haproxy(self):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.haproxy.poll() is not None:
                return False  # the port was taken meanwhile, or the config is bad
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.05)
        return False

    def _haproxy_errors(self):
        with open(os.path.join(self.dir, "haproxy.err"), "rb") as f:
            return f.read()[-2000:]

    def _stop_haproxy(self):
        if self.haproxy and self.haproxy.poll() is None:
            self.haproxy.terminate()
            try:
                self.haproxy.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.haproxy.kill()
                self.haproxy.wait(timeout=10)
        if self.haproxy:
            self.haproxy_err.close()
        self.haproxy = None

    def stop(self):
        self._stop_haproxy()
        errors = []
        for name, node in self.nodes.items():
            try:
                node.cleanup()
            except AssertionError as e:
                errors.append("%s: %s" % (name, e))
        self.nodes = {}
        return errors

    def get(self, address, path="/index.htm", headers=None):
        """(status, node, body) of one request from `address` through the
        balancer; status None when the connection ended unanswered (a refusal
        in TCP mode), node None in TCP mode."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20,
                                          source_address=(address, 0))
        try:
            conn.request("GET", path, headers=headers or {})
            response = conn.getresponse()
            return response.status, response.headers.get("X-Node"), response.read()
        except (http.client.RemoteDisconnected, ConnectionResetError):
            return None, None, b""
        finally:
            conn.close()

    def log(self, name):
        return self.nodes[name].log().decode("gbk", "replace")


class ClusterCases:
    """What every form must show; a subclass names the form."""
    block = 0            # which documented haproxy block
    proxy_form = None    # TCP mode: the option that sends the PROXY header
    refused = 502        # what a client sees of a request a node ended

    @classmethod
    def setUpClass(cls):
        cls.cluster = Cluster(documented_blocks("haproxy")[cls.block], cls.proxy_form)
        for name, node in cls.cluster.nodes.items():
            with open(os.path.join(node.site, "node.txt"), "w") as f:
                f.write(name)
        with open(os.path.join(fixture.ARGS.site, "index.htm"), "rb") as f:
            cls.index = f.read()

    @classmethod
    def tearDownClass(cls):
        errors = cls.cluster.stop()
        if errors:
            raise AssertionError("; ".join(errors))

    def node_of(self, address):
        """The node that serves `address` (one page of its window)."""
        status, _, body = self.cluster.get(address, "/node.txt")
        self.assertEqual(status, 200, address)
        return body.decode()

    def test_each_client_lands_on_one_node_and_passes_the_proxy_check(self):
        landed = {}
        for n in range(12):
            address = client(n)
            status, _, body = self.cluster.get(address)
            self.assertEqual(status, 200, "an ordinary request through the balancer")
            self.assertTrue(body.endswith(self.index))
            for _ in range(2):
                self.assertEqual(landed.setdefault(address, self.node_of(address)), self.node_of(address), address)
        self.assertGreater(len(set(landed.values())), 1, "the clients spread over the nodes")
        logs = "".join(self.cluster.log(name) for name in NODES)
        for address in landed:
            self.assertNotIn("ip=%s " % address, logs, "nothing refused or logged for " + address)

    def test_a_flooding_client_is_blocked_by_its_own_address(self):
        flooder = client(300)
        node = self.node_of(flooder)
        # A second client on the same node.
        neighbour = next((client(n) for n in range(301, 360) if self.node_of(client(n)) == node), None)
        self.assertIsNotNone(neighbour, "no second client hashed to " + node)
        statuses = [self.cluster.get(flooder)[0] for _ in range(PAGES_PER_WINDOW + 5)]
        # One page was spent finding its node: the window's last page is the 19th here.
        self.assertEqual(statuses[:PAGES_PER_WINDOW - 1], [200] * (PAGES_PER_WINDOW - 1))
        self.assertEqual(set(statuses[PAGES_PER_WINDOW - 1:]), {self.refused})
        self.assertEqual(self.node_of(neighbour), node)
        log = self.cluster.log(node)
        self.assertIn("access deny! ip=%s url=/index.htm" % flooder, log)
        self.assertNotIn("ip=127.0.0.1 ", log, "the balancer is never the client")

    def test_a_forged_forwarded_for_still_counts_as_the_client(self):
        forger = client(400)
        node = self.node_of(forger)
        statuses = []
        for n in range(PAGES_PER_WINDOW + 2):
            forged = {"X-Forwarded-For": "198.51.100.%d" % (n + 1)}
            statuses.append(self.cluster.get(forger, headers=forged)[0])
        # Each forged request came through a proxy of the client's own making.
        self.assertEqual(set(statuses), {self.refused})
        log = self.cluster.log(node)
        self.assertIn("%s ip=%s url=/index.htm" % (PROXY_REFUSED, forger), log)
        self.assertIn("access deny! ip=%s url=/index.htm" % forger, log)
        self.assertNotIn("ip=198.51.100.", log)


class HttpMode(ClusterCases, unittest.TestCase):
    """The first block: mode http, option forwardfor."""

    def test_z_stopping_a_node_moves_only_its_clients(self):
        before = {client(n): self.node_of(client(n)) for n in range(500, 524)}
        counts = {name: list(before.values()).count(name) for name in NODES}
        stopped = max(counts, key=counts.get)
        moved = [a for a, node in before.items() if node == stopped]
        self.assertEqual(self.cluster.nodes[stopped].stop(), 0, "the node stops cleanly")
        # Until the balancer's check marks the node down, its clients get errors.
        deadline = time.monotonic() + 20
        while self.cluster.get(moved[0])[0] != 200:
            self.assertLess(time.monotonic(), deadline, "the balancer kept the stopped node")
            time.sleep(0.2)
        for address, node in before.items():
            now = self.node_of(address)
            if node == stopped:
                self.assertNotEqual(now, stopped, address)
            else:
                self.assertEqual(now, node, "%s moved although its node stayed" % address)


class ProxyProtocolCases(ClusterCases):
    """The second block: mode tcp, the nodes take the PROXY header."""
    block = 1
    refused = None

    def test_only_a_trusted_peer_with_a_header_is_served(self):
        node = self.cluster.nodes["n1"]
        for source, request in (
                (client(600), b"GET /index.htm HTTP/1.1\r\nHost: a\r\n\r\n"),  # not the balancer
                (client(600), b"PROXY TCP4 192.0.2.1 127.0.0.1 1000 80\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n"),
                ("127.0.0.1", b"GET /index.htm HTTP/1.1\r\nHost: a\r\n\r\n")):  # the balancer, no header
            with socket.create_connection(("127.0.0.1", node.port), timeout=10,
                                          source_address=(source, 0)) as s:
                try:
                    s.sendall(request)
                    reply = fixture.read_until_closed(s)
                except ConnectionResetError:
                    reply = b""
            self.assertEqual(reply, b"", (source, request))
        # A header from the balancer names the client the rules see.
        with socket.create_connection(("127.0.0.1", node.port), timeout=10) as s:
            s.sendall(b"PROXY TCP4 192.0.2.1 127.0.0.1 1000 80\r\n"
                      b"GET /index.htm HTTP/1.1\r\nHost: a\r\nProxy-Connection: x\r\n\r\n")
            self.assertEqual(fixture.read_until_closed(s), b"")
        self.assertIn("%s ip=192.0.2.1 url=/index.htm" % PROXY_REFUSED, self.cluster.log("n1"))


class ProxyProtocolV2(ProxyProtocolCases, unittest.TestCase):
    proxy_form = "send-proxy-v2"


class ProxyProtocolV1(ProxyProtocolCases, unittest.TestCase):
    proxy_form = "send-proxy"


def main():
    global HAPROXY
    parser = argparse.ArgumentParser()
    parser.add_argument("--haproxy", required=True)
    rest = fixture.read_arguments(parser)
    HAPROXY = fixture.ARGS.haproxy
    if not os.access(HAPROXY, os.X_OK):
        sys.exit("cluster_test: no haproxy at %s (scripts/install-deps.sh cluster)" % HAPROXY)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
