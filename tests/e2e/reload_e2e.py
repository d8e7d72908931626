#!/usr/bin/env python3
"""Settings applied without a restart: SIGHUP to quillhost.

A reload under load: client processes keep asking for a page over keep-alive
connections while system.ini (the word filter switched off) and a list (the
advertisement) change and SIGHUP comes; every request must be answered whole
with either the old or the new settings, the new ones must be in force soon
(the time is printed), a connection opened before the reload must still be answered, and
the process the test started must stay the one to signal. A system.ini that
quillcheck finds an error in must be reported and leave the old settings in
force. With $client_table_file, a client blocked before the reload is still
blocked after it, and a changed page count is in force for new clients (the
time is printed). Every wait is bounded; every process is stopped at the end.

usage: reload_e2e.py --quillhost PATH --modules DIR --site DIR [unittest args]
"""
import http.client
import os
import re
import signal
import sys
import multiprocessing
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quillhost_fixture as e2e  # noqa: E402

NEW_AD = b"<div>reloaded advertisement</div>\r\n"
LOAD_SECONDS = 3.0
LOAD_PROCESSES = 4


def load(port, address, old, new, stop, results):
    """Asks for the page over keep-alive connections until `stop`; puts how
    many answers had the old and the new settings, and what failed."""
    tally = {"old": 0, "new": 0, "failed": []}
    conn = None
    while not stop.is_set():
        try:
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20, source_address=(address, 0))
            conn.request("GET", "/utf8.htm")
            response = conn.getresponse()
            body = response.read()
            kind = "old" if body == old else "new" if body == new else None
            if response.status == 200 and kind:
                tally[kind] += 1
            else:
                tally["failed"].append((response.status, body[:80]))
            if response.will_close:
                conn.close()
                conn = None
        except (OSError, http.client.HTTPException) as error:
            tally["failed"].append(repr(error))
            conn = None
    if conn:
        conn.close()
    results.put(tally)


def processes_in(folder):
    """PIDs of processes whose command line names `folder`."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                if folder.encode() in f.read():
                    found.append(int(name))
        except OSError:
            pass
    return found


class ReloadTestCase(unittest.TestCase):
    def setUp(self):
        # The flood rule off: the load comes from few addresses. The idle
        # connection kept across the reload must outlast a busy test run.
        self.host = e2e.QuillHost(settings={"allow_anti_ddos_cc": "0"},
                                  extra_args=["--io-threads", "2", "--timeout", "60"])
        self.page = e2e.site_file("utf8.htm")
        self.old_ad = e2e.module_file("ad.txt")

    def tearDown(self):
        folder = self.host.dir
        self.host.cleanup()  # a stop that fails or a sanitizer report is an error
        # The processes reloads started end with the one the test started.
        deadline = time.monotonic() + 10
        while processes_in(folder) and time.monotonic() < deadline:
            time.sleep(0.05)
        left = processes_in(folder)
        for pid in left:
            os.kill(pid, signal.SIGKILL)
        self.assertEqual(left, [])

    def reloads_reported(self):
        return len(re.findall(rb"quillhost: reload(?:ed:| failed)", self.host.errors()))

    def hup_and_wait(self):
        before = self.reloads_reported()
        self.host.process.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + 20
        while self.reloads_reported() == before and time.monotonic() < deadline:
            time.sleep(0.02)
        return self.host.errors()

    def old_and_new(self):
        """The page as served now (words masked, the example's advertisement)
        and with the word filter off and the new advertisement."""
        old = self.host.get("/utf8.htm")[2]
        self.assertTrue(old.startswith(self.old_ad))
        self.assertNotIn(e2e.GAMBLING_UTF8, old)
        return old, NEW_AD + self.page


class ReloadUnderLoadTest(ReloadTestCase):
    @e2e.needs_dictionary
    def test_new_settings_in_force_and_no_request_lost(self):
        old, new = self.old_and_new()
        waiting = self.host.connection()
        waiting.request("GET", "/utf8.htm")
        self.assertEqual(waiting.getresponse().read(), old)

        # The load comes from processes of its own, so that the client that
        # looks for the new settings is not held up behind it.
        stop = multiprocessing.Event()
        results = multiprocessing.Queue()
        workers = [multiprocessing.Process(target=load, args=(self.host.port, e2e.fresh_address(), old, new,
                                                                stop, results))
                   for _ in range(LOAD_PROCESSES)]
        for worker in workers:
            worker.start()
        tally = {"old": 0, "new": 0, "failed": []}
        try:
            time.sleep(LOAD_SECONDS / 3)
            self.host.edit_settings({"allow_filt": "0"})
            with open(os.path.join(self.host.modules, "ad.txt"), "wb") as f:
                f.write(NEW_AD)
            sent = time.monotonic()
            self.host.process.send_signal(signal.SIGHUP)
            # A new connection each time: the first answered with the new settings.
            in_force = None
            while time.monotonic() - sent < 10:
                got = self.host.get("/utf8.htm")
                if got and got[2] == new:
                    in_force = time.monotonic() - sent
                    break
                time.sleep(0.01)
            time.sleep(LOAD_SECONDS / 3)
        finally:
            stop.set()
            for _ in workers:
                one = results.get(timeout=60)
                for key in tally:
                    tally[key] += one[key]
            for worker in workers:
                worker.join(timeout=30)

        # How soon is a figure for the benchmark run, not a timed assertion:
        # the machine may be busy.
        self.assertIsNotNone(in_force, self.host.errors()[-2000:])
        sys.stderr.write("new settings in force %.3f s after SIGHUP\n" % in_force)
        self.assertEqual(tally["failed"], [])
        self.assertGreater(tally["old"], 0)
        self.assertGreater(tally["new"], 0)
        self.assertIn(b"reloaded: process", self.host.errors())
        # The connection kept from before is answered (with the old settings,
        # by the process finishing its requests) and then closed.
        waiting.request("GET", "/utf8.htm")
        response = waiting.getresponse()
        self.assertEqual(response.read(), old)
        self.assertTrue(response.will_close)
        waiting.close()

        # A second reload, from the process a reload started, goes the same way.
        with open(os.path.join(self.host.modules, "ad.txt"), "wb") as f:
            f.write(self.old_ad)
        self.assertIn(b"reloaded: process", self.hup_and_wait())
        self.assertEqual(self.host.get("/utf8.htm")[2], self.old_ad + self.page)
        self.assertIsNone(self.host.process.poll())


class BadSettingsTest(ReloadTestCase):
    @e2e.needs_dictionary
    def test_an_error_in_system_ini_keeps_the_settings_in_force(self):
        old, new = self.old_and_new()
        # A typo in a list's name while the word filter is on: quillcheck's error.
        self.host.edit_settings({"filt_dict_file_path": "dictt.dat"})
        errors = self.hup_and_wait()
        self.assertIn(b"reload failed", errors)
        self.assertIn(b"dictt.dat", errors)
        self.assertNotIn(b"reloaded: process", errors)
        self.assertEqual(self.host.get("/utf8.htm")[2], old)
        self.assertIsNone(self.host.process.poll())
        # Mended, the next reload applies it.
        self.host.edit_settings({"allow_filt": "0", "filt_dict_file_path": "dict.dat"})
        self.assertIn(b"reloaded: process", self.hup_and_wait())
        self.assertEqual(self.host.get("/utf8.htm")[2], self.old_ad + self.page)


class TableKeptAcrossReloadTest(ReloadTestCase):
    def setUp(self):
        # A block time longer than the test, so that only a lost table could lift it.
        self.host = e2e.QuillHost(settings={"client_table_file": "clients.tab", "ddos_site_interval": "60",
                                            "ddos_block_time": "60"},
                                  extra_args=["--io-threads", "1"])

    def status(self, address):
        got = self.host.get("/index.htm", address=address)
        return got[0] if got else None

    def test_a_block_set_before_a_reload_holds_after_it_and_the_new_count_is_in_force(self):
        flooder = e2e.fresh_address()
        self.assertEqual([self.status(flooder) for _ in range(21)], [200] * 20 + [None])
        # Half of a new client's allowance used before the reload.
        counted = e2e.fresh_address()
        self.assertEqual([self.status(counted) for _ in range(10)], [200] * 10)

        self.host.edit_settings({"ddos_site_pagecount": "5"})
        sent = time.monotonic()
        self.host.process.send_signal(signal.SIGHUP)
        # A fresh client each time, until one is refused after 5 pages.
        in_force = None
        while time.monotonic() - sent < 10:
            probe = e2e.fresh_address()
            if [self.status(probe) for _ in range(6)] == [200] * 5 + [None]:
                in_force = time.monotonic() - sent
                break
        self.assertIsNotNone(in_force, self.host.errors()[-2000:])
        sys.stderr.write("reload with $client_table_file: new page count in force %.3f s after SIGHUP\n"
                         % in_force)
        deadline = time.monotonic() + 20
        while b"reloaded: process" not in self.host.errors() and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertIn(b"reloaded: process", self.host.errors())

        table_lines = [line for line in self.host.log().decode("latin-1").splitlines() if "client table" in line]
        self.assertEqual([self.status(flooder) for _ in range(3)], [None] * 3,
                         "the block did not outlive the reload: %s" % table_lines)
        # The 10 pages counted before the reload count under the new limit of 5.
        self.assertIsNone(self.status(counted))
        self.assertEqual(self.status(e2e.fresh_address()), 200)
        log = self.host.log().decode("latin-1")
        self.assertIn("access deny again! ip=%s" % flooder, log)
        self.assertRegex(log, r"client table file \S*clients\.tab: \d+ clients kept")


if __name__ == "__main__":
    e2e.run_cases()
