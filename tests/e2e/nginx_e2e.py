#!/usr/bin/env python3
"""What only nginx with the quill module shows: `nginx -t` refusing modules it
cannot use, HEAD answers, a download given back when its client goes away,
a throttled download that leaves the worker's other clients served,
reloads, and a masked form post passed on to a FastCGI application.

The protection tests themselves run against nginx through quill-nginx (the
same scripts as for quillhost, given --quillhost build/nginx/quill-nginx).

usage: nginx_e2e.py --quillhost PATH-OF-quill-nginx --modules DIR --site DIR [unittest args]
"""
import ctypes.util
import http.client
import struct
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import quillhost_fixture as fixture
from quillhost_fixture import HostTestCase, QuillHost, fresh_address, module_file, site_file

NGINX = "/usr/sbin/nginx"


def module_path():
    return os.path.join(os.path.dirname(os.path.abspath(fixture.ARGS.quillhost)),
                        "ngx_http_quill_module.so")


class ConfigurationCheckTest(unittest.TestCase):
    """`nginx -t` loads the modules as nginx will, and names the file it refuses."""

    def check(self, prepare):
        folder = tempfile.mkdtemp(prefix="quill-nginx-t-")
        try:
            modules = os.path.join(folder, "modules")
            fixture.copy_modules(modules)
            prepare(modules)
            conf = os.path.join(folder, "nginx.conf")
            with open(conf, "w") as f:
                f.write("load_module %s;\npid %s/nginx.pid;\nerror_log stderr;\n"
                        "events {}\nhttp {\n    quill_modules %s;\n    client_body_temp_path %s;\n"
                        "    server { listen 127.0.0.1:1; quill on; quill_extension on; }\n}\n"
                        % (module_path(), folder, modules, folder))
            done = subprocess.run([NGINX, "-t", "-c", conf, "-p", folder + "/"],
                                  capture_output=True, timeout=60)
            return done.returncode, done.stderr.decode("utf-8", "replace"), modules
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def test_unusable_modules_fail_the_check_naming_the_file(self):
        libm = ctypes.util.find_library("m")
        libm_path = next(os.path.join(d, libm) for d in ("/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu",
                                                         "/lib64", "/usr/lib64", "/lib")
                         if os.path.exists(os.path.join(d, libm)))

        def truncate(name):
            def cut(modules):
                path = os.path.join(modules, name)
                with open(path, "rb") as f:
                    data = f.read()
                with open(path, "wb") as f:
                    f.write(data[:len(data) // 2])
            return cut

        def replace_with_libm(modules):
            shutil.copy(libm_path, os.path.join(modules, "Quillgate.so"))

        def folder_instead(modules):
            os.remove(os.path.join(modules, "Quillpost.so"))
            os.mkdir(os.path.join(modules, "Quillpost.so"))

        cases = [
            ("filter missing", lambda m: os.remove(os.path.join(m, "Quillgate.so")),
             "no Quillgate.so in"),
            ("extension missing", lambda m: os.remove(os.path.join(m, "Quillpost.so")),
             "no Quillpost.so in"),
            ("filter cut short", truncate("Quillgate.so"), "Quillgate.so: "),
            ("extension cut short", truncate("Quillpost.so"), "Quillpost.so: "),
            ("no entry points", replace_with_libm, "Quillgate.so lacks GetFilterVersion"),
            ("not a file", folder_instead, "Quillpost.so: not a regular file"),
        ]
        for name, prepare, message in cases:
            with self.subTest(name):
                code, errors, _ = self.check(prepare)
                self.assertNotEqual(code, 0, errors)
                self.assertIn("[emerg]", errors)
                self.assertIn(message, errors)

    def test_whole_modules_pass_the_check(self):
        code, errors, _ = self.check(lambda modules: None)
        self.assertEqual(code, 0, errors)


class NginxAnswersTest(HostTestCase):

    def test_head_gives_the_length_of_the_page_with_its_advertisement(self):
        length = len(site_file("err.htm")) + len(module_file("ad.txt"))
        with socket.create_connection(("127.0.0.1", self.host.port), timeout=10,
                                      source_address=(fresh_address(), 0)) as s:
            # HEAD, then GET on the same connection: nothing of the first
            # answer may be taken for the second.
            s.sendall(b"HEAD /err.htm HTTP/1.1\r\nHost: x\r\n\r\n"
                      b"GET /err.htm HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            reply = fixture.read_until_closed(s)
        head, rest = reply.split(b"\r\n\r\n", 1)
        self.assertIn(b"Content-Length: %d\r\n" % length, head + b"\r\n")
        self.assertIn(b"Server: myserver", head)
        self.assertTrue(rest.startswith(b"HTTP/1.1 200 "), rest[:80])
        second_head, body = rest.split(b"\r\n\r\n", 1)
        self.assertEqual(len(body), length)
        self.assertTrue(body.startswith(module_file("ad.txt")))

    def test_a_download_is_given_back_when_its_client_goes_away(self):
        address = fresh_address()
        with socket.create_connection(("127.0.0.1", self.host.port), timeout=10,
                                      source_address=(address, 0)) as s:
            s.sendall(b"GET /files/sample.zip HTTP/1.1\r\nHost: x\r\nReferer: http://localhost/\r\n\r\n")
            self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 200"))
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and b"release! ip:" + address.encode() not in self.host.log():
            time.sleep(0.1)
        self.assertIn(b"release! ip:" + address.encode(), self.host.log())

    def test_other_clients_are_served_while_downloads_are_throttled(self):
        # Four throttled downloads from one worker (two clients, two each);
        # a page asked for meanwhile is answered before they end.
        sample = site_file("files/sample.zip")
        finished = []

        def download(address):
            got = self.host.get("/files/sample.zip", address=address,
                                headers={"Referer": "http://localhost/"}, timeout=60)
            finished.append((time.monotonic(), got))

        clients = [fresh_address(), fresh_address()]
        threads = [threading.Thread(target=download, args=(clients[i // 2],)) for i in range(4)]
        for t in threads:
            t.start()
        time.sleep(0.2)
        got = self.host.get("/form.htm")
        page_answered = time.monotonic()
        for t in threads:
            t.join(90)
        self.assertEqual(got[0], 200)
        self.assertEqual(sorted(r[1][2] == sample for r in finished), [True] * 4)
        self.assertLess(page_answered, min(at for at, _ in finished))


class ReloadTest(unittest.TestCase):

    def test_reloads_keep_serving_and_do_not_grow(self):
        host = QuillHost()
        try:
            master = host.process.pid
            # quill-nginx's child is nginx's master process.
            with open("/proc/%d/task/%d/children" % (master, master)) as f:
                children = f.read().split()
            self.assertEqual(len(children), 1)
            nginx = int(children[0])

            def rss_kb():
                with open("/proc/%d/status" % nginx) as f:
                    return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))

            def reload(times):
                for _ in range(times):
                    os.kill(nginx, signal.SIGHUP)
                    time.sleep(0.15)
                    self.assertEqual(host.get("/form.htm")[0], 200)

            reload(10)
            before = rss_kb()
            reload(50)
            self.assertLess(rss_kb() - before, 4096, "the master grew by more than 4 MB in 50 reloads")
            self.assertNotIn(b"[alert]", host.errors())
            self.assertNotIn(b"signal 11", host.errors())
        finally:
            host.cleanup()


def nginx_master(host):
    """The pid of nginx's master process: quill-nginx's one child."""
    pid = host.process.pid
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        children = f.read().split()
    assert len(children) == 1, children
    return int(children[0])


def nginx_workers(master):
    with open("/proc/%d/task/%d/children" % (master, master)) as f:
        return set(int(pid) for pid in f.read().split())


class WorkersShareTheClientTableTest(unittest.TestCase):
    """Three workers, each with a listening socket of its own (--reuse-port),
    so that the kernel spreads one client's connections over them. With
    $client_table_file a flooder is blocked after exactly the pages one
    worker allows, and a reload keeps the block; without it each worker
    counts on its own, and a reload forgets."""

    PAGES = 20  # $ddos_site_pagecount of the example

    def start(self, table):
        settings = {"ddos_block_time": "120"}
        if table:
            settings["client_table_file"] = os.path.join(tempfile.mkdtemp(prefix="quill-nginx-table-"),
                                                         "clients.tab")
            self.addCleanup(shutil.rmtree, os.path.dirname(settings["client_table_file"]), True)
        host = QuillHost(settings, ("--io-threads", "3", "--reuse-port"))
        self.addCleanup(host.cleanup)
        master = nginx_master(host)
        deadline = time.monotonic() + 20
        while len(nginx_workers(master)) < 3 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(len(nginx_workers(master)), 3)
        return host, master

    def pages(self, host, address, count):
        return [(host.get("/index.htm", address=address) or [None])[0] for _ in range(count)]

    def reload(self, host, master):
        old = nginx_workers(master)
        os.kill(master, signal.SIGHUP)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            workers = nginx_workers(master)
            if len(workers) == 3 and not workers & old:
                return
            time.sleep(0.05)
        self.fail("the workers were not replaced: %r" % host.errors()[-2000:])

    def test_a_flooder_is_counted_once_across_workers_and_stays_blocked_after_a_reload(self):
        host, master = self.start(table=True)
        flooder = fresh_address()
        self.assertEqual(self.pages(host, flooder, self.PAGES + 1), [200] * self.PAGES + [None])
        self.assertEqual(self.pages(host, flooder, 6), [None] * 6)
        self.assertEqual(host.get("/index.htm")[0], 200, "others are served")
        self.reload(host, master)
        self.assertEqual(self.pages(host, flooder, 6), [None] * 6)
        self.assertEqual(host.get("/index.htm")[0], 200)
        self.assertNotIn(b"[alert]", host.errors())

    def test_without_the_table_file_each_worker_counts_alone_and_a_reload_forgets(self):
        host, master = self.start(table=False)
        flooder = fresh_address()
        # Spread over three workers, 21 pages pass: no worker saw more than 20.
        self.assertEqual(self.pages(host, flooder, self.PAGES + 1), [200] * (self.PAGES + 1))
        statuses = self.pages(host, flooder, 3 * self.PAGES)
        self.assertIn(None, statuses)
        self.reload(host, master)
        self.assertEqual(self.pages(host, flooder, 3), [200] * 3)


class RealIpAndHttp2Test(unittest.TestCase):
    """nginx's realip module in front of the filter, and HTTP/2 over TLS: an
    nginx of its own (not quill-nginx) with `set_real_ip_from 127.0.0.0/8;
    real_ip_header X-Forwarded-For;` on a plain address and `listen ... ssl
    http2` on another."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="quill-nginx-realip-")
        cls.nginx = None
        try:
            cls.start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start(cls):
        folder = cls.folder
        cls.modules = os.path.join(folder, "modules")
        fixture.copy_modules(cls.modules)
        cert, key, cls.authority = fixture.make_certificate(os.path.join(folder, "certs"))
        ports = []
        for _ in range(2):
            with socket.socket() as placeholder:
                placeholder.bind(("127.0.0.1", 0))
                ports.append(placeholder.getsockname()[1])
        cls.port, cls.tls_port = ports
        temps = "".join("    %s_temp_path %s;\n" % (t, os.path.join(folder, t))
                        for t in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        conf = os.path.join(folder, "nginx.conf")
        with open(conf, "w") as f:
            f.write("load_module %s;\npid %s/nginx.pid;\nerror_log stderr;\ndaemon off;\n%s"
                    "events {}\nhttp {\n    include /etc/nginx/mime.types;\n    access_log off;\n"
                    "    output_buffers 2 16k;\n    quill_modules %s;\n%s"
                    "    server {\n        listen 127.0.0.1:%d;\n        listen 127.0.0.1:%d ssl http2;\n"
                    "        ssl_certificate %s;\n        ssl_certificate_key %s;\n"
                    "        root %s;\n        index index.htm;\n"
                    "        set_real_ip_from 127.0.0.0/8;\n        real_ip_header X-Forwarded-For;\n"
                    "        quill on;\n        quill_extension on;\n    }\n}\n"
                    % (module_path(), folder, "user root;\n" if os.geteuid() == 0 else "", cls.modules, temps,
                       cls.port, cls.tls_port, cert, key, os.path.abspath(fixture.ARGS.site)))
        cls.errors = open(os.path.join(folder, "nginx.err"), "wb")
        cls.nginx = subprocess.Popen([NGINX, "-c", conf, "-p", folder + "/"], stdout=subprocess.DEVNULL,
                                     stderr=cls.errors)
        deadline = time.monotonic() + 20
        for port in ports:
            while True:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=5).close()
                    break
                except OSError:
                    assert cls.nginx.poll() is None, "nginx exited"
                    assert time.monotonic() < deadline, "nginx did not start"
                    time.sleep(0.1)

    @classmethod
    def tearDownClass(cls):
        if cls.nginx:
            cls.nginx.send_signal(signal.SIGQUIT)
            try:
                cls.nginx.wait(timeout=30)
            except subprocess.TimeoutExpired:
                cls.nginx.kill()
                cls.nginx.wait()
            cls.errors.close()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def log(self):
        with open(os.path.join(self.modules, "Bastiel.log"), "rb") as f:
            return f.read()

    def get(self, path, source, forwarded_for=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10, source_address=(source, 0))
        headers = {"Host": "www.example.com"}
        if forwarded_for:
            headers["X-Forwarded-For"] = forwarded_for
        return fixture.request(conn, "GET", path, headers)

    def h2(self, path, source):
        """(HTTP version, status, headers, body) of a GET over HTTP/2 with curl."""
        done = subprocess.run(["curl", "-s", "--http2", "--cacert", self.authority, "--interface", source,
                               "--resolve", "localhost:%d:127.0.0.1" % self.tls_port, "-D", "-",
                               "https://localhost:%d%s" % (self.tls_port, path)],
                              capture_output=True, timeout=30)
        head, _, body = done.stdout.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        version, status = lines[0].split()[:2]
        fields = dict(line.split(b": ", 1) for line in lines[1:])
        return version, int(status), fields, body

    def test_the_filter_sees_the_address_realip_settled_on(self):
        # REMOTE_ADDR is the client that X-Forwarded-For names. The field is
        # still sent, so $anti_proxy_request (on in the example) takes the
        # request for a proxied one: its error page, a line naming the client.
        client = "198.51.100.%d" % (os.getpid() % 250 + 1)
        proxy = fresh_address()
        status, _, body = self.get("/index.htm", proxy, client)
        self.assertEqual(status, 200)
        self.assertEqual(body, module_file("ad.txt") + site_file("err.htm"))
        self.assertIn(b"! ip=%s url=/index.htm" % client.encode(), self.log())
        self.assertNotIn(b"ip=%s " % proxy.encode(), self.log())
        self.assertEqual(self.get("/index.htm", proxy)[2], module_file("ad.txt") + site_file("index.htm"))

    def test_http2_over_tls_is_screened_and_its_response_filtered(self):
        line = b"Server status:200 baseurl:/index.htm"
        lines = self.log().count(line)
        version, status, fields, body = self.h2("/index.htm", fresh_address())
        self.assertEqual((version, status), (b"HTTP/2", 200))
        # SEND_RESPONSE: the filter's Server value and its log line.
        self.assertEqual(fields.get(b"server"), b"myserver")
        self.assertEqual(self.log().count(line), lines + 1)
        # No header block over HTTP/2: the advertisement is not inserted.
        self.assertEqual(body, site_file("index.htm"))
        # A URL the filter rewrites is served as the rewrite names.
        version, status, _, body = self.h2("/utf8.htm?id=1%20and%201=1", fresh_address())
        self.assertEqual((version, status), (b"HTTP/2", 200))
        self.assertEqual(body, site_file("err.htm"))


def fastcgi_records(conn):
    """(type, content) of each record on `conn` up to the empty stdin record."""
    data = b""
    while True:
        while len(data) >= 8:
            _, kind, _, length, padding = struct.unpack(">BBHHB", data[:7])
            if len(data) < 8 + length + padding:
                break
            yield kind, data[8:8 + length]
            data = data[8 + length + padding:]
            if kind == 5 and length == 0:
                return
        piece = conn.recv(65536)
        if not piece:
            return
        data += piece


def fastcgi_params(content):
    params, at = {}, 0
    while at < len(content):
        lengths = []
        for _ in range(2):
            if content[at] & 0x80:
                lengths.append(struct.unpack(">I", content[at:at + 4])[0] & 0x7FFFFFFF)
                at += 4
            else:
                lengths.append(content[at])
                at += 1
        name = content[at:at + lengths[0]]
        params[name] = content[at + lengths[0]:at + lengths[0] + lengths[1]]
        at += lengths[0] + lengths[1]
    return params


def fastcgi_responder(listener):
    """Answers each request with its QUERY_STRING and the body it received."""
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        with conn:
            params, body = b"", b""
            for kind, content in fastcgi_records(conn):
                if kind == 4:
                    params += content
                elif kind == 5:
                    body += content
            query = fastcgi_params(params).get(b"QUERY_STRING", b"")
            out = b"Content-Type: text/plain\r\n\r\nquery=" + query + b"\n" + body
            for at in range(0, len(out), 65535):
                piece = out[at:at + 65535]
                conn.sendall(struct.pack(">BBHHBx", 1, 6, 1, len(piece), 0) + piece)
            conn.sendall(struct.pack(">BBHHBx", 1, 6, 1, 0, 0) +
                         struct.pack(">BBHHBx", 1, 3, 1, 8, 0) + b"\0" * 8)


class FastCgiTest(unittest.TestCase):
    """nginx's fastcgi_pass behind the extension: the application gets the
    masked post and the query as the client sent it."""

    @fixture.needs_dictionary
    def test_masked_form_post_reaches_the_application_with_its_query(self):
        folder = tempfile.mkdtemp(prefix="quill-nginx-fcgi-")
        listener = socket.socket()
        nginx = None
        try:
            listener.bind(("127.0.0.1", 0))
            listener.listen(8)
            threading.Thread(target=fastcgi_responder, args=(listener,), daemon=True).start()
            modules = os.path.join(folder, "modules")
            fixture.copy_modules(modules)
            address = fresh_address()
            with socket.socket() as placeholder:
                placeholder.bind((address, 0))
                port = placeholder.getsockname()[1]
            conf = os.path.join(folder, "nginx.conf")
            temps = "".join("    %s_temp_path %s;\n" % (t, os.path.join(folder, t))
                            for t in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
            with open(conf, "w") as f:
                f.write("load_module %s;\npid %s/nginx.pid;\nerror_log stderr;\ndaemon off;\n%s"
                        "events {}\nhttp {\n    access_log off;\n    quill_modules %s;\n%s"
                        "    server {\n        listen %s:%d;\n        quill on;\n        quill_extension on;\n"
                        "        location / {\n            fastcgi_pass 127.0.0.1:%d;\n"
                        "            fastcgi_param QUERY_STRING $query_string;\n"
                        "            fastcgi_param REQUEST_METHOD $request_method;\n"
                        "            fastcgi_param CONTENT_TYPE $content_type;\n"
                        "            fastcgi_param CONTENT_LENGTH $content_length;\n        }\n    }\n}\n"
                        % (module_path(), folder, "user root;\n" if os.geteuid() == 0 else "", modules, temps,
                           address, port, listener.getsockname()[1]))
            nginx = subprocess.Popen([NGINX, "-c", conf, "-p", folder + "/"], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 20
            while True:
                try:
                    conn = socket.create_connection((address, port), timeout=20)
                    break
                except OSError:
                    self.assertIsNone(nginx.poll(), "nginx exited")
                    self.assertLess(time.monotonic(), deadline, "nginx did not start")
                    time.sleep(0.1)
            with conn:
                # HTTP/1.0, so the answer comes unchunked.
                body = b"name=guest&message=%E8%B5%8C%E5%8D%9A"
                conn.sendall(b"POST /form.php?id=7&x=a%%20b HTTP/1.0\r\nHost: x\r\n"
                             b"Content-Type: application/x-www-form-urlencoded\r\n"
                             b"Content-Length: %d\r\n\r\n" % len(body) + body)
                reply = fixture.read_until_closed(conn)
            self.assertTrue(reply.startswith(b"HTTP/1.1 200"), reply[:300])
            self.assertTrue(reply.endswith(b"\r\n\r\nquery=id=7&x=a%20b\n"
                                           b"name=%67%75%65%73%74&message=" + b"%2A" * 6), reply)
        finally:
            listener.close()
            if nginx:
                nginx.send_signal(signal.SIGQUIT)
                try:
                    nginx.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    nginx.kill()
                    nginx.wait()
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    fixture.run_cases()
