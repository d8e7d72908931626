#!/usr/bin/env python3
"""The Debian package, built by scripts/package.sh and installed by dpkg.

Builds the .deb from the current build folder, then:

  - its layout: the programs in /usr/bin, the modules in
    /usr/lib/quillgate/modules with links to the settings in /etc/quillgate
    and to the logs in /var/log/quillgate; every file under /etc a conffile,
    man pages for the five programs; the nginx module in
    /usr/lib/nginx/modules with its load snippet and the nginx ABI it was
    built for among the dependencies;
  - lintian finds no error and no warning (overrides are explained where
    they stand);
  - as root, when no quillgate is installed: dpkg installs it (the service
    enabled), the unit's ExecStartPre and ExecStart with the settings file's
    values (the example site as --root, a free loopback port) serve a
    filtered page and log a refusal to /var/log/quillgate, SIGHUP reloads;
    an upgrade keeps an edited conffile and restarts the service (seen by a
    stand-in systemctl in a mount namespace of its own, where /run/systemd
    says systemd runs); the snippet is enabled and Debian's nginx loads the
    module (nginx -t); dpkg --purge leaves no file, link or log behind.

Exits with 77 (skipped) when dpkg-buildpackage or debhelper is not installed
(scripts/install-deps.sh package installs them); the install part is skipped
without root, without nginx or when quillgate is installed already.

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
NGINX_ENABLED = "/etc/nginx/modules-enabled/50-mod-http-quill.conf"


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


def dpkg(arguments):
    """dpkg with `arguments`, waiting while another dpkg or apt holds its lock."""
    deadline = time.monotonic() + 300
    while True:
        result = subprocess.run(["dpkg"] + arguments, capture_output=True, timeout=STEP_SECONDS * 3)
        if result.returncode == 0:
            return
        if b"lock" not in result.stderr or time.monotonic() > deadline:
            raise AssertionError("dpkg %s: %r" % (" ".join(arguments), result.stdout + result.stderr))
        time.sleep(2)


class DebPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="quill-deb-")
        subprocess.run([os.path.join(ROOT, "scripts", "package.sh"), "deb", "--build-dir", ARGS.build,
                        "--out", cls.dir], check=True, timeout=STEP_SECONDS * 3, stdout=subprocess.DEVNULL)
        debs = glob.glob(os.path.join(cls.dir, "quillgate_*.deb"))
        assert len(debs) == 1, debs
        cls.deb = debs[0]
        cls.control = os.path.join(cls.dir, "control")
        subprocess.run(["dpkg-deb", "-e", cls.deb, cls.control], check=True, timeout=STEP_SECONDS)
        listing = subprocess.run(["dpkg-deb", "-c", cls.deb], check=True, capture_output=True,
                                 timeout=STEP_SECONDS).stdout.decode()
        # "./path" or "./path -> target", by path.
        cls.entries = {}
        for line in listing.splitlines():
            name = line.split(None, 5)[5]
            path, _, target = name.partition(" -> ")
            cls.entries[path[1:].rstrip("/")] = (line[0], target)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_layout_links_and_conffiles(self):
        for path in ["/usr/bin/quillhost", "/usr/bin/quilldict", "/usr/bin/quilllog", "/usr/bin/quillcheck",
                     "/usr/lib/quillgate/modules/Quillgate.so", "/usr/lib/quillgate/modules/Quillpost.so",
                     "/etc/quillgate/system.ini", "/etc/quillgate/dict.dat", "/etc/quillgate/bastfile/normal.db",
                     "/lib/systemd/system/quillhost.service", "/etc/default/quillhost",
                     "/etc/logrotate.d/quillgate", "/usr/share/doc/quillgate/copyright",
                     "/usr/share/doc/quillgate/changelog.gz", "/usr/bin/quill-nginx",
                     "/usr/lib/nginx/modules/ngx_http_quill_module.so",
                     "/usr/share/nginx/modules-available/mod-http-quill.conf"] + \
                ["/usr/share/man/man1/%s.1.gz" % tool for tool in ("quillhost", "quilldict", "quilllog",
                                                                  "quillcheck", "quill-nginx")]:
            self.assertEqual(self.entries.get(path, ("?",))[0], "-", path)
        # The modules find system.ini and their lists in their own folder:
        # absolute links from there to /etc and /var/log.
        for name, target in [("system.ini", "/etc/quillgate/system.ini"), ("dict.dat", "/etc/quillgate/dict.dat"),
                             ("bastfile", "/etc/quillgate/bastfile"),
                             ("Bastiel.log", "/var/log/quillgate/Bastiel.log"),
                             ("VaruRodo.log", "/var/log/quillgate/VaruRodo.log")]:
            self.assertEqual(self.entries.get("/usr/lib/quillgate/modules/" + name), ("l", target), name)
        self.assertFalse([path for path in self.entries if path.endswith(".so") and path.startswith("/etc")])
        with open(os.path.join(self.control, "conffiles")) as f:
            conffiles = set(f.read().split())
        etc_files = {path for path, (kind, _) in self.entries.items() if kind == "-" and path.startswith("/etc/")}
        self.assertEqual(conffiles, etc_files)
        with open(os.path.join(self.control, "control")) as f:
            control = f.read()
        self.assertRegex(control, r"(?m)^Depends: .*libc6")
        self.assertRegex(control, r"(?m)^Depends: .*nginx-abi-")
        with open(os.path.join(self.control, "postinst")) as f:
            self.assertIn("restart", f.read())

    def test_lintian_finds_no_error_or_warning(self):
        if not shutil.which("lintian"):
            self.skipTest("lintian is not installed (scripts/install-deps.sh package)")
        result = subprocess.run(["lintian", "--pedantic", self.deb], capture_output=True,
                                timeout=STEP_SECONDS * 3)
        tags = [line for line in result.stdout.decode().splitlines() if re.match(r"[EW]: ", line)]
        self.assertEqual(tags, [])

    def test_install_serve_reload_upgrade_and_purge(self):
        if os.geteuid() != 0:
            self.skipTest("installing needs root")
        if subprocess.run(["dpkg", "-s", "quillgate"], capture_output=True).returncode == 0:
            self.skipTest("quillgate is installed on this machine already: left alone")
        if subprocess.run(["dpkg", "-s", "nginx"], capture_output=True).returncode != 0:
            self.skipTest("the package needs nginx's ABI (scripts/install-deps.sh nginx)")
        try:
            dpkg(["-i", self.deb])
            self.assertTrue(os.path.islink("/etc/systemd/system/multi-user.target.wants/quillhost.service"))
            self.serve_installed()
            self.nginx_loads_module()

            # An upgrade (the same files, a later version) keeps the edited
            # conffile and restarts the service.
            with open("/etc/quillgate/system.ini", "a") as f:
                f.write("# edited here\n")
            newer = self.later_version()
            calls = self.with_stand_in_systemd(["dpkg", "-i", newer])
            self.assertIn("restart quillhost.service", calls)
            with open("/etc/quillgate/system.ini") as f:
                self.assertTrue(f.read().endswith("# edited here\n"))
        finally:
            dpkg(["--purge", "quillgate"])
        for path in ["/etc/quillgate", "/usr/lib/quillgate", "/var/log/quillgate", "/var/log/private/quillgate",
                     "/etc/default/quillhost", "/etc/logrotate.d/quillgate", "/usr/bin/quillhost",
                     "/etc/systemd/system/multi-user.target.wants/quillhost.service",
                     "/usr/bin/quill-nginx", "/usr/lib/nginx/modules/ngx_http_quill_module.so",
                     NGINX_ENABLED]:
            self.assertFalse(os.path.lexists(path), path)
        for folder in ["/var/lib/systemd/deb-systemd-helper-enabled", "/var/lib/systemd/deb-systemd-helper-masked"]:
            for here, _, files in os.walk(folder):
                self.assertEqual([f for f in files if "quillhost" in f], [], here)

    def nginx_loads_module(self):
        """Debian's nginx checks a configuration that takes the enabled
        snippet and turns the module on for a server."""
        self.assertTrue(os.path.islink(NGINX_ENABLED), NGINX_ENABLED)
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write("include %s;\npid %s;\nevents {}\nhttp {\n  access_log off;\n"
                    "  quill_modules /usr/lib/quillgate/modules;\n"
                    "  server { listen 127.0.0.1:18473; root %s; quill on; }\n}\n"
                    % (NGINX_ENABLED, os.path.join(self.dir, "nginx.pid"), ARGS.site))
        result = subprocess.run(["nginx", "-t", "-c", conf, "-e", os.path.join(self.dir, "nginx.err")],
                                capture_output=True, timeout=STEP_SECONDS)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def later_version(self):
        """The package again with a later version: what an upgrade installs."""
        tree = os.path.join(self.dir, "later")
        subprocess.run(["dpkg-deb", "-R", self.deb, tree], check=True, timeout=STEP_SECONDS)
        control = os.path.join(tree, "DEBIAN", "control")
        with open(control) as f:
            text = re.sub(r"(?m)^(Version: .*)$", r"\1.1", f.read())
        with open(control, "w") as f:
            f.write(text)
        later = os.path.join(self.dir, "later.deb")
        subprocess.run(["dpkg-deb", "--root-owner-group", "-b", tree, later], check=True, timeout=STEP_SECONDS,
                       stdout=subprocess.DEVNULL)
        return later

    def with_stand_in_systemd(self, command):
        """Runs `command` where /run/systemd/system exists, systemctl only
        writes down how it was called and policy-rc.d allows every action
        (a mount namespace of its own); returns those calls."""
        fake = os.path.join(self.dir, "fake")
        os.makedirs(fake, exist_ok=True)
        calls = os.path.join(fake, "calls")
        with open(os.path.join(fake, "systemctl"), "w") as f:
            f.write('#!/bin/sh\necho "$*" >> %s\ncase "$*" in *is-enabled*) echo enabled;; esac\nexit 0\n'
                    % shlex.quote(calls))
        with open(os.path.join(fake, "policy-rc.d"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        for name in ("systemctl", "policy-rc.d"):
            os.chmod(os.path.join(fake, name), 0o755)
        script = ("mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && "
                  "{ [ ! -e /usr/sbin/policy-rc.d ] || mount --bind %s /usr/sbin/policy-rc.d; } && "
                  "PATH=%s:$PATH exec \"$@\"") % (shlex.quote(os.path.join(fake, "policy-rc.d")), shlex.quote(fake))
        result = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh"] + command, capture_output=True,
                                timeout=STEP_SECONDS * 3)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        with open(calls) as f:
            return f.read()

    def serve_installed(self):
        with open("/lib/systemd/system/quillhost.service") as f:
            unit = f.read()
        values = read_environment(unit_value(unit, "EnvironmentFile"))
        values["QUILLHOST_ROOT"] = ARGS.site
        values["QUILLHOST_LISTEN"] = "127.0.0.1:0"

        check = expand(unit_value(unit, "ExecStartPre"), values)
        result = subprocess.run(check, capture_output=True, timeout=STEP_SECONDS)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        # What systemd makes before the start: the logs folder.
        os.makedirs("/var/log/" + unit_value(unit, "LogsDirectory"), exist_ok=True)
        command = expand(unit_value(unit, "ExecStart"), values)
        self.assertEqual(command[0], "/usr/bin/quillhost")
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
            self.assertTrue([w for w in words if "*" * len(w.encode("gbk")) in body], "no word was masked")
            for word in words:
                self.assertNotIn(word, body)
            # Ended by the injection check: no answer at all.
            self.assertEqual(self.get(port, "/utf8.htm?id=1%20and%201=1"), b"")
            # A reload, checked by the packaged quillcheck beside quillhost.
            process.send_signal(signal.SIGHUP)
            deadline = time.monotonic() + 30
            while b"reloaded: process" not in self.read(errors) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertIn(b"reloaded: process", self.read(errors))
            self.assertTrue(self.get(port, "/utf8.htm").startswith(b"HTTP/1.1 200"))
        finally:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=45)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            errors.close()

        log = "/var/log/quillgate/Bastiel.log"
        self.assertTrue(os.path.isfile(log), "the filter's log did not reach /var/log/quillgate")
        shown = subprocess.run(["/usr/bin/quilllog", "--json", log], capture_output=True,
                               timeout=STEP_SECONDS, check=True).stdout.decode("utf-8")
        self.assertIn('"rule":"injection"', shown)

    @staticmethod
    def read(errors):
        errors.seek(0)
        return errors.read()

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
    for tool in ("dpkg-deb", "dpkg-buildpackage", "dh", "dh_nginx"):
        if not shutil.which(tool):
            print("SKIP: %s is not installed (scripts/install-deps.sh package installs it)" % tool)
            sys.exit(SKIP)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
