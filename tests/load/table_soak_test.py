#!/usr/bin/env python3
"""Soak of the shared client table: several quillhost processes with
--reuse-port on one address and one $client_table_file, hammered by client
processes that each flood from new addresses of 127.0.0.0/8, every request
on a new connection, so that the kernel spreads each client over the
servers.

Checks, however the connections were spread:
  - every flooder got exactly $ddos_site_pagecount pages, then was refused;
  - the log holds exactly one "access deny!" and one "access deny again!"
    line per flooder (its two requests over the count);
  - quillcheck finds every address in the file once ("N clients held") and
    every flooder blocked;
  - every server is alive at the end and stops cleanly.

Loopback only; bounded by --duration (the short form in ctest, label "load",
runs 15 s); every process is stopped at the end.

usage: table_soak_test.py --quillhost PATH --modules DIR --site DIR --quillcheck PATH
                          [--duration S] [--servers N] [--clients N]
"""
import argparse
import multiprocessing
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import quillhost_fixture as fixture  # noqa: E402
import client_table_file_e2e as table_e2e  # noqa: E402

PAGES = 20  # $ddos_site_pagecount of the example
OVER = 2    # requests each flooder sends past it


def flood(client, port, deadline, results):
    """Floods from new addresses 127.<100 + client>.x.y until `deadline`;
    puts the addresses used and the ones whose answers were not as expected."""
    used, wrong = [], []
    n = 0
    while time.monotonic() < deadline and n < 60000:
        address = "127.%d.%d.%d" % (100 + client, n // 250 + 1, n % 250 + 2)
        n += 1
        statuses = [table_e2e.fetch(port, address) for _ in range(PAGES + OVER)]
        used.append(address)
        if statuses != [200] * PAGES + [None] * OVER:
            wrong.append((address, statuses))
    results.put((used, wrong))


class TableSoakTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quillhost-table-soak-")
        modules = os.path.join(self.dir, "modules")
        fixture.copy_modules(modules)
        self.table = os.path.join(self.dir, "clients.tab")
        ini = os.path.join(modules, "system.ini")
        with open(ini, "rb") as f:
            text = f.read().decode("ascii")
        for key, value in (("client_table_file", self.table), ("ddos_block_time", "120"),
                           ("ddos_site_interval", "120")):
            text, count = re.subn(r'(?m)^\$%s=".*"$' % key, '$%s="%s"' % (key, value), text)
            self.assertEqual(count, 1, key)
        with open(ini, "wb") as f:
            f.write(text.encode("ascii"))
        self.modules = modules
        self.hosts = []

    def tearDown(self):
        for host in self.hosts:
            host.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_processes_sharing_the_table_count_every_flooder_once(self):
        first = table_e2e.Host(self.dir, "server0", 0)
        self.hosts.append(first)
        port = first.wait_serving()
        for i in range(1, ARGS.servers):
            host = table_e2e.Host(self.dir, "server%d" % i, port)
            self.hosts.append(host)
            self.assertEqual(host.wait_serving(), port)

        deadline = time.monotonic() + ARGS.duration
        results = multiprocessing.Queue()
        clients = [multiprocessing.Process(target=flood, args=(c, port, deadline, results))
                   for c in range(ARGS.clients)]
        for client in clients:
            client.start()
        used, wrong = [], []
        try:
            for _ in clients:
                got_used, got_wrong = results.get(timeout=ARGS.duration + 120)
                used += got_used
                wrong += got_wrong
        finally:
            for client in clients:
                client.join(timeout=30)
                if client.is_alive():
                    client.kill()
        sys.stderr.write("table soak: %d servers, %d flooders, %d requests in %d s\n"
                         % (ARGS.servers, len(used), len(used) * (PAGES + OVER), ARGS.duration))
        self.assertGreater(len(used), ARGS.clients)
        self.assertEqual(wrong[:5], [], "%d flooders not refused after exactly %d pages" % (len(wrong), PAGES))

        for host in self.hosts:
            self.assertIsNone(host.process.poll(), host.errors()[-2000:])
        with open(os.path.join(self.modules, "Bastiel.log"), "rb") as f:
            log = f.read().decode("latin-1")
        first_lines = re.findall(r"\taccess deny! ip=(\S+) ", log)
        again_lines = re.findall(r"\taccess deny again! ip=(\S+) ", log)
        self.assertEqual(sorted(first_lines), sorted(used), "one block per flooder, by whichever process")
        self.assertEqual(sorted(again_lines), sorted(used), "one refusal while blocked per flooder")

        report = subprocess.run([ARGS.quillcheck, self.modules], capture_output=True, timeout=60).stdout.decode()
        held = re.search(r"(\d+) clients held, (\d+) blocked", report)
        self.assertIsNotNone(held, report)
        self.assertEqual((int(held.group(1)), int(held.group(2))), (len(used), len(used)), report)

        for host in self.hosts:
            self.assertEqual(host.stop(), 0, host.errors()[-2000:])
        self.hosts = []


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--quillcheck", required=True)
    parser.add_argument("--duration", type=int, default=15)
    parser.add_argument("--servers", type=int, default=3)
    parser.add_argument("--clients", type=int, default=4)
    rest = fixture.read_arguments(parser)
    ARGS = fixture.ARGS
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
