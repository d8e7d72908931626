#!/usr/bin/env python3
"""The Debian package, installed the way dpkg would lay it out.

Builds the .deb from the current build folder with scripts/package.sh,
unpacks it with dpkg -x into a temporary root and then, inside that root:

  - the package holds the programs, the modules in the modules folder under
    /etc, the service unit, its settings file and the logrotate rule; every
    file under /etc but the modules is a conffile;
  - quillcheck, as the unit's ExecStartPre runs it, finds the packaged
    modules folder clean;
  - the unit's ExecStart, with the settings file's values (paths taken
    inside the root, the example site as --root, a free loopback port),
    starts quillhost: a page comes back filtered (Server: myserver, the
    dictionary words masked), an injection is refused, and the refusal lands
    in /var/log/quillgate/Bastiel.log through the modules folder's link,
    where the packaged quilllog reads it.

Exits with 77 (skipped) when dpkg-deb or dpkg-shlibdeps is not installed
(scripts/install-deps.sh package installs them).

usage: deb_package_test.py --build DIR --site DIR [unittest args]
"""
import argparse
import glob
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

SKIP = 77
ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
ARGS = None
STEP_SECONDS = 120


def unit_value(unit_text, key):
    for line in unit_text.splitlines():
        if line.startswith(key + "="):
            return line[len(key) + 1:]
    raise AssertionError("the unit has no %s" % key)


def read_environment(path):
    """KEY=value lines of a systemd EnvironmentFile (no quotes used here)."""
    values = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                key, _, value = line.partition("=")
                values[key] = value
    return values


def expand(command, values):
    """systemd's expansion: ${KEY} is one word, $KEY splits into words, $$ is a $."""
    words = []
    for word in shlex.split(command):
        braced = re.fullmatch(r"\$\{(\w+)\}", word)
        plain = re.fullmatch(r"\$([A-Za-z_]\w*)", word)
        if braced:
            words.append(values.get(braced.group(1), ""))
        elif plain:
            words.extend(values.get(plain.group(1), "").split())
        else:
            word = re.sub(r"\$\{(\w+)\}", lambda m: values.get(m.group(1), ""), word)
            words.append(word.replace("$$", "$"))
    return words


class DebPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="quill-deb-")
        subprocess.run([os.path.join(ROOT, "scripts", "package.sh"), "deb", "--build-dir", ARGS.build,
                        "--out", cls.dir], check=True, timeout=STEP_SECONDS, stdout=subprocess.DEVNULL)
        debs = glob.glob(os.path.join(cls.dir, "quillgate_*.deb"))
        assert len(debs) == 1, debs
        cls.deb = debs[0]
        cls.root = os.path.join(cls.dir, "root")
        subprocess.run(["dpkg", "-x", cls.deb, cls.root], check=True, timeout=STEP_SECONDS)
        cls.control = os.path.join(cls.dir, "control")
        subprocess.run(["dpkg-deb", "-e", cls.deb, cls.control], check=True, timeout=STEP_SECONDS)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def inside(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def test_layout_and_conffiles(self):
        for path in ["/usr/bin/quillhost", "/usr/bin/quilldict", "/usr/bin/quilllog", "/usr/bin/quillcheck",
                     "/etc/quillgate/modules/Quillgate.so", "/etc/quillgate/modules/Quillpost.so",
                     "/etc/quillgate/modules/system.ini", "/etc/quillgate/modules/dict.dat",
                     "/etc/quillgate/modules/bastfile/normal.db", "/lib/systemd/system/quillhost.service",
                     "/etc/default/quillhost", "/etc/logrotate.d/quillgate"]:
            self.assertTrue(os.path.isfile(self.inside(path)), path)
        for tool in ["quillhost", "quilldict", "quilllog", "quillcheck"]:
            self.assertTrue(os.access(self.inside("/usr/bin/" + tool), os.X_OK), tool)
        with open(os.path.join(self.control, "conffiles")) as f:
            conffiles = set(f.read().split())
        self.assertIn("/etc/quillgate/modules/system.ini", conffiles)
        self.assertIn("/etc/default/quillhost", conffiles)
        self.assertNotIn("/etc/quillgate/modules/Quillgate.so", conffiles)
        with open(os.path.join(self.control, "control")) as f:
            control = f.read()
        self.assertRegex(control, r"(?m)^Depends: .*libc6")
        # The logrotate rule moves the logs away and creates them anew; the
        # modules reopen them by name (copytruncate would lose entries).
        with open(self.inside("/etc/logrotate.d/quillgate")) as f:
            rule = f.read()
        self.assertIn("/var/log/quillgate/Bastiel.log", rule)
        self.assertRegex(rule, r"(?m)^\s*create\s*$")
        self.assertNotRegex(rule, r"(?m)^\s*copytruncate")

    def test_unit_command_line_serves_filtered_pages(self):
        with open(self.inside("/lib/systemd/system/quillhost.service")) as f:
            unit = f.read()
        values = read_environment(self.inside(unit_value(unit, "EnvironmentFile")))
        values["QUILLHOST_MODULES"] = self.inside(values["QUILLHOST_MODULES"])
        values["QUILLHOST_ROOT"] = ARGS.site
        values["QUILLHOST_LISTEN"] = "127.0.0.1:0"

        # ExecStartPre: /bin/sh -c '... quillcheck ...' MODULES, with quillcheck taken from the root.
        check = expand(unit_value(unit, "ExecStartPre"), values)
        check[2] = check[2].replace("/usr/bin/quillcheck", self.inside("/usr/bin/quillcheck"))
        result = subprocess.run(check, capture_output=True, timeout=STEP_SECONDS)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        quiet = subprocess.run([self.inside("/usr/bin/quillcheck"), values["QUILLHOST_MODULES"]],
                               capture_output=True, timeout=STEP_SECONDS)
        self.assertEqual(quiet.returncode, 0, quiet.stdout)

        # What systemd makes before the start: the logs folder.
        os.makedirs(self.inside("/var/log/" + unit_value(unit, "LogsDirectory")), exist_ok=True)
        command = expand(unit_value(unit, "ExecStart"), values)
        self.assertEqual(command[0], "/usr/bin/quillhost")
        command[0] = self.inside(command[0])
        errors = open(os.path.join(self.dir, "quillhost.err"), "w+b")
        process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=errors)
        try:
            port = self.wait_for_port(process, errors)
            page = self.get(port, "/utf8.htm")
            self.assertTrue(page.startswith(b"HTTP/1.1 200"), page[:200])
            self.assertIn(b"\r\nServer: myserver\r\n", page)
            with open(os.path.join(ROOT, "examples", "modules", "dict.txt"), encoding="utf-8") as f:
                words = [w.strip() for w in f if w.strip()]
            body = page.split(b"\r\n\r\n", 1)[1].decode("utf-8")
            masked = [w for w in words if "*" * len(w.encode("gbk")) in body]
            self.assertTrue(masked, "no dictionary word was masked")
            for word in words:
                self.assertNotIn(word, body)
            # Ended by the injection check: no answer at all.
            self.assertEqual(self.get(port, "/utf8.htm?id=1%20and%201=1"), b"")
        finally:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=45)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            errors.close()

        log = self.inside("/var/log/quillgate/Bastiel.log")
        self.assertTrue(os.path.isfile(log), "the filter's log did not reach /var/log/quillgate")
        shown = subprocess.run([self.inside("/usr/bin/quilllog"), "--json", log], capture_output=True,
                               timeout=STEP_SECONDS, check=True).stdout.decode("utf-8")
        self.assertIn('"rule":"injection"', shown)

    @staticmethod
    def wait_for_port(process, errors):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            errors.seek(0)
            found = re.search(rb"serving .* on 127\.0\.0\.1:(\d+)", errors.read())
            if found:
                return int(found.group(1))
            if process.poll() is not None:
                errors.seek(0)
                raise AssertionError("quillhost exited: %r" % errors.read())
            time.sleep(0.05)
        raise AssertionError("quillhost did not start")

    @staticmethod
    def get(port, target):
        with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
            s.sendall(b"GET " + target.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            data = b""
            while True:
                try:
                    part = s.recv(65536)
                except ConnectionResetError:
                    break
                if not part:
                    break
                data += part
            return data


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="the build folder to package")
    parser.add_argument("--site", required=True, help="the example site")
    ARGS, rest = parser.parse_known_args()
    for tool in ("dpkg-deb", "dpkg-shlibdeps"):
        if not shutil.which(tool):
            print("SKIP: %s is not installed (scripts/install-deps.sh package installs it)" % tool)
            sys.exit(SKIP)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
