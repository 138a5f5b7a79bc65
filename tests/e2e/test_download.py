"""The download engine against a real nginx on 127.0.0.1 (and our
fault-injecting server where nginx cannot misbehave): the exact requests, the
partial file and its resume, every kind of broken answer, the exit codes, the
report lines, unsafe file names and the background mode.

Most cases use `download -u file -f <url> -p <dir>`; the checksum, folder and
description cases go through `download|check -u home -l <description url>`.
"""

import calendar
import contextlib
import hashlib
import os
import random
import re
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vldtest.program import Sandbox, sanitizer_report  # noqa: E402
from vldtest.installers import ServedUpdate, update_description  # noqa: E402
from vldtest.servers import FaultServer, NginxServer, Route  # noqa: E402

MiB = 1 << 20
PART = ".vldupd-part"

# Last-Modified of the served files, and its report line.
MTIME = calendar.timegm((2013, 6, 29, 14, 33, 9))
MTIME_TEXT = "Sat, 29 Jun 2013 14:33:09 GMT"

CANNOT_CONNECT = "Unable to connect to the Vorlund Update site."
UNSAFE_NAME = "does not end in a file name that can be saved in the download folder"


def payload(size, seed=1):
    return random.Random(seed).randbytes(size)


def md5(data):
    return hashlib.md5(data).hexdigest()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def text(res):
    return res.stdout.decode(), res.stderr.decode()


class DownloadCase(unittest.TestCase):
    """One nginx and one fault server per class; a sandbox and a download
    folder per test. Each test serves its files under its own path prefix, so
    the shared access log can be filtered per test."""

    @classmethod
    def setUpClass(cls):
        cls.web = NginxServer(server_conf="location /slow/ { limit_rate 1m; }")
        cls.web.start()
        cls.fault = FaultServer().start()

    @classmethod
    def tearDownClass(cls):
        cls.web.stop()
        cls.fault.stop()

    def setUp(self):
        self.box = Sandbox(prefix="vld-dl-")
        self.addCleanup(self.box.close)
        self.dest = self.box.path("downloads")
        os.mkdir(self.dest)
        self.prefix = self.id().rsplit(".", 1)[-1]

    # -- serving -----------------------------------------------------------
    def serve(self, name, data, slow=False):
        """Puts data on nginx; returns its URL."""
        rel = "%s%s/%s" % ("slow/" if slow else "", self.prefix, name)
        path = self.web.put(rel, data)
        os.utime(path, (MTIME, MTIME))
        return self.web.url(rel)

    def web_requests(self, url):
        uri = url.split(str(self.web.port), 1)[1]
        return [r for r in self.web.requests() if r["uri"] == uri]

    def route(self, name, route):
        """Sets a fault-server route; returns its URL."""
        path = "/%s/%s" % (self.prefix, name)
        self.fault.route(path, route)
        return self.fault.url(path)

    def fault_requests(self, url):
        path = url.split(str(self.fault.port), 1)[1]
        return [r for r in self.fault.requests() if r.path == path]

    # -- running -----------------------------------------------------------
    def run_vld(self, args, timeout=180):
        res = self.box.run(args, timeout=timeout)
        self.assertIsNone(sanitizer_report(res.stderr), res.stderr.decode(errors="replace"))
        return res

    def download_file(self, url, *extra, timeout=180):
        return self.run_vld(["download", "-u", "file", "-f", url, "-p", self.dest] + list(extra),
                            timeout=timeout)

    def incomplete_update(self):
        """The "User Preferences/Update/Incomplete Update" setting as the
        run left it in the user settings ("true", "false" or None)."""
        for top, _, files in os.walk(self.box.xdg_config):
            for name in files:
                with open(os.path.join(top, name), errors="replace") as f:
                    m = re.search(r"^Update\\Incomplete%20Update=(\w+)$", f.read(), re.M)
                if m:
                    return m.group(1)
        return None

    def temp_files(self):
        """What the run left in its temp dir (the instance lock lives in the
        run dir, so nothing at all is expected)."""
        return os.listdir(self.box.tmp)

    def target(self, name):
        return os.path.join(self.dest, name)

    def assertOnlyFile(self, name, data):
        self.assertEqual(os.listdir(self.dest), [name])
        self.assertEqual(md5(read(self.target(name))), md5(data))

    def assertExit(self, res, code):
        self.assertEqual(res.returncode, code, "stdout %r\nstderr %r" % (res.stdout[-3000:], res.stderr[-3000:]))


class TransferTest(DownloadCase):
    """A file arrives intact through exactly the specified requests."""

    def test_file_arrives_through_head_head_get(self):
        data = payload(3 * MiB + 123)
        url = self.serve("setup.exe", data)
        res = self.download_file(url)
        self.assertExit(res, 0)
        self.assertOnlyFile("setup.exe", data)

        out, _ = text(res)
        self.assertRegex(out, r"^Downloading  update file to %s \.\.* Finished\nLast-Modified: %s\n$"
                         % (re.escape(self.dest), MTIME_TEXT))

        reqs = self.web_requests(url)
        self.assertEqual([r["method"] for r in reqs], ["HEAD", "HEAD", "GET"])
        info, probe, get = reqs
        self.assertEqual((info["range"], info["if_range"], info["accept_encoding"],
                          info["if_modified_since"], info["host"]),
                         ("bytes=0-", "", "*", "", "127.0.0.1"))
        self.assertEqual((probe["range"], probe["if_modified_since"], probe["host"], probe["status"]),
                         ("bytes=0-", "", "127.0.0.1", 206))
        # The range end is the size itself; nginx shortens it to the last byte.
        self.assertEqual((get["range"], get["host"], get["status"], get["bytes"]),
                         ("bytes=0-%d" % len(data), "127.0.0.1", 206, len(data)))

    def test_request_header_sets(self):
        """Names and values as sent on the wire; the HTTP layer adds its own
        connection, language, agent and (GET) encoding headers."""
        data = payload(5000)
        url = self.route("exact.bin", Route(data))
        res = self.download_file(url, "-lm", MTIME_TEXT)
        self.assertExit(res, 0)
        reqs = self.fault_requests(url)
        self.assertEqual([r.method for r in reqs], ["HEAD", "HEAD", "GET"])
        added = {"connection", "accept-language", "user-agent"}

        def ours(req):
            return {k.lower(): v for k, v in req.headers if k.lower() not in added}

        self.assertEqual(ours(reqs[0]), {"host": "127.0.0.1", "range": "bytes=0-", "if-range": "",
                                         "accept-encoding": "*", "if-modified-since": MTIME_TEXT})
        probe, get = ours(reqs[1]), ours(reqs[2])
        # Without an encoding of ours the HTTP layer offers its own (the
        # probe has no body); a body is asked for as it is, so that nothing
        # inflates in memory.
        self.assertEqual(probe.pop("accept-encoding", "gzip, deflate"), "gzip, deflate")
        self.assertEqual(get.pop("accept-encoding"), "identity")
        self.assertEqual(probe, {"host": "127.0.0.1", "range": "bytes=0-"})
        self.assertEqual(get, {"host": "127.0.0.1", "range": "bytes=0-5000"})
        self.assertOnlyFile("exact.bin", data)

    def test_last_modified_condition(self):
        data = payload(4000)
        cases = [
            # -lm value, exit, file expected
            (MTIME_TEXT, 30, False),
            ("Fri, 28 Jun 2013 14:33:09 GMT", 0, True),
        ]
        for value, code, arrives in cases:
            with self.subTest(value=value):
                name = "cond%d.bin" % code
                url = self.serve(name, data)
                res = self.download_file(url, "-lm", value)
                self.assertExit(res, code)
                reqs = self.web_requests(url)
                self.assertEqual(reqs[0]["if_modified_since"], value)
                self.assertTrue(all(r["if_modified_since"] == "" for r in reqs[1:]))
                if arrives:
                    self.assertEqual(read(self.target(name)), data)
                else:
                    self.assertEqual([r["method"] for r in reqs], ["HEAD"])
                    self.assertFalse(os.path.exists(self.target(name)))
                    self.assertIn("The file %s has not been downloaded because it is up to date." % url,
                                  res.stderr.decode())


class ResumeTest(DownloadCase):
    """The partial file holds a prefix of the remote file and nothing else,
    whatever the server answers."""

    def test_partial_file_continues_after_206_probe(self):
        data = payload(3 * MiB + 7, seed=2)
        url = self.serve("resume.bin", data)
        start = 1234567
        write(self.target("resume.bin" + PART), data[:start])
        res = self.download_file(url, "-ui", "-fo")
        self.assertExit(res, 0)
        self.assertOnlyFile("resume.bin", data)
        get = self.web_requests(url)[-1]
        self.assertEqual((get["method"], get["range"], get["bytes"]),
                         ("GET", "bytes=%d-%d" % (start, len(data)), len(data) - start))
        done = [int(v) for v in re.findall(r"^DOWNLOADED_BYTES: (\d+)$", res.stdout.decode(), re.M)]
        self.assertTrue(done and all(v >= start for v in done), done)
        self.assertEqual(done[-1], len(data))

    def test_partial_file_without_range_support_is_replaced(self):
        data = payload(300000, seed=3)
        url = self.route("norange.bin", Route(data, ranges="ignore"))
        write(self.target("norange.bin" + PART), b"stale bytes of an old run")
        res = self.download_file(url)
        self.assertExit(res, 0)
        self.assertOnlyFile("norange.bin", data)
        get = self.fault_requests(url)[-1]
        self.assertEqual(get.method, "GET")
        self.assertIsNone(get.header("Range"))

    def test_cut_connection_keeps_partial_for_next_run(self):
        data = payload(3 * MiB, seed=4)
        cut = 3 * MiB // 2
        url = self.route("cut.bin", Route(data, cut_after=cut))
        first = self.download_file(url)
        # A reset is reported as a closed connection (31), unless the HTTP
        # layer saw the end of the stream first and took the body as ended:
        # then the size check fails (24). The partial file is kept either way.
        self.assertIn(first.returncode, (24, 31), first.stderr)
        part = read(self.target("cut.bin" + PART))
        self.assertTrue(0 < len(part) <= cut, len(part))
        self.assertEqual(part, data[:len(part)])
        self.assertFalse(os.path.exists(self.target("cut.bin")))
        self.assertEqual(self.incomplete_update(), "true")

        self.route("cut.bin", Route(data))
        second = self.download_file(url)
        self.assertExit(second, 0)
        self.assertOnlyFile("cut.bin", data)
        self.assertEqual(self.incomplete_update(), "false")
        self.assertEqual(self.fault_requests(url)[-1].header("Range"), "bytes=%d-%d" % (len(part), len(data)))

    def test_get_that_ignores_the_range_starts_over(self):
        """The probe promises ranges, the GET answers 200 with the whole file:
        the partial file (here deliberately wrong) is written again from 0."""
        data = payload(2 * MiB + 5, seed=5)
        url = self.route("ign.bin", Route(data, ranges="ignore", head_ranges="honour"))
        write(self.target("ign.bin" + PART), b"\xff" * 70000)
        res = self.download_file(url)
        self.assertExit(res, 0)
        self.assertOnlyFile("ign.bin", data)
        self.assertEqual(self.fault_requests(url)[-1].header("Range"), "bytes=70000-%d" % len(data))

    def test_wrong_content_range_leaves_partial_untouched(self):
        data = payload(400000, seed=6)
        for mode in ("wrong_start", "wrong_total"):
            with self.subTest(mode=mode):
                name = mode + ".bin"
                url = self.route(name, Route(data, ranges=mode, head_ranges="honour"))
                write(self.target(name + PART), data[:100000])
                res = self.download_file(url)
                self.assertExit(res, 8)
                self.assertIn("Content-Range", res.stderr.decode())
                self.assertEqual(read(self.target(name + PART)), data[:100000])
                self.assertFalse(os.path.exists(self.target(name)))

    def test_error_pages_never_reach_partial(self):
        data = payload(200000, seed=7)
        cases = [(404, 8), (500, 8), (503, 8), (416, 27)]
        for status, code in cases:
            with self.subTest(status=status):
                name = "err%d.bin" % status
                url = self.route(name, Route(data, get_status=status))
                write(self.target(name + PART), data[:50000])
                res = self.download_file(url)
                self.assertExit(res, code)
                _, err = text(res)
                self.assertIn(CANNOT_CONNECT, err)
                self.assertIn("Download failed. NetworkError", err)
                self.assertFalse(os.path.exists(self.target(name)))
                if status == 416:
                    # The partial file no longer fits the remote file: it is
                    # dropped, so the next run starts afresh instead of
                    # meeting the same 416 for ever.
                    self.assertFalse(os.path.exists(self.target(name + PART)))
                    self.route(name, Route(data))
                    self.assertExit(self.download_file(url), 0)
                    self.assertEqual(read(self.target(name)), data)
                else:
                    self.assertEqual(read(self.target(name + PART)), data[:50000])

    def test_partial_file_of_full_size_is_verified_without_get(self):
        """Reported as a transfer that found every byte in place: the caller
        learns the path and sees the end of the file."""
        data = payload(150000, seed=8)
        cases = [
            # options, standard output ({t}: the target path)
            ([], "Downloading  update file to %s .. Finished\n" % self.dest),
            (["-ui", "-fo"], "FILE_PATH: {t}\nFILE_SIZE: %d\nPROGRESS: 100\nDOWNLOADED_BYTES: %d\n"
             % (len(data), len(data))),
            (["-ui"], "{t}\n100\n"),
        ]
        for i, (extra, stdout) in enumerate(cases):
            with self.subTest(extra=extra):
                name = "whole%d.bin" % i
                url = self.serve(name, data)
                write(self.target(name + PART), data)
                res = self.download_file(url, *extra)
                self.assertExit(res, 0)
                self.assertEqual(res.stdout.decode(), stdout.format(t=self.target(name)))
                self.assertEqual(read(self.target(name)), data)
                self.assertFalse(os.path.exists(self.target(name + PART)))
                self.assertEqual([r["method"] for r in self.web_requests(url)], ["HEAD", "HEAD"])
                self.assertEqual(self.incomplete_update(), "false")

    def test_partial_file_longer_than_remote_is_replaced(self):
        data = payload(150000, seed=9)
        url = self.serve("long.bin", data)
        write(self.target("long.bin" + PART), data + b"tail of another file")
        res = self.download_file(url)
        self.assertExit(res, 0)
        self.assertOnlyFile("long.bin", data)
        self.assertEqual(self.web_requests(url)[-1]["range"], "bytes=0-%d" % len(data))


class OutcomeTest(DownloadCase):
    """Failures end with their exit codes and messages, and never leave a
    wrong file under the final name."""

    def test_server_answers(self):
        data = payload(100000, seed=10)
        cases = [
            # name, route, exit code, partial file size afterwards (None: absent)
            ("missing.bin", Route(status=404), 8, None),
            # Not modified since a date that nobody named: no answer at all.
            ("undated.bin", Route(status=304), 8, None),
            ("moved.bin", Route(location="http://127.0.0.1:1/elsewhere.bin"), 8, 0),
            ("short.bin", Route(data, ranges="ignore", head_length=len(data) + 100), 24, len(data)),
            # A body longer than announced never grows the file past the size.
            ("longer.bin", Route(data, ranges="ignore", head_length=len(data) - 100), 24, len(data) - 100),
            ("close.bin", Route(data, ranges="ignore", head_length=len(data) - 100, close_delimited=True),
             24, len(data) - 100),
            # A size of 0 is only a warning; but nothing past the announced
            # size is ever written, so the byte that "bytes=0-0" brings makes
            # the file incomplete at once.
            ("empty.bin", Route(data, head_length=0), 24, 0),
        ]
        for name, route, code, part_size in cases:
            with self.subTest(name=name):
                url = self.route(name, route)
                res = self.download_file(url)
                self.assertExit(res, code)
                self.assertEqual("Content-Length is empty. Download will not succeeded" in res.stderr.decode(),
                                 name == "empty.bin")
                self.assertFalse(os.path.exists(self.target(name)))
                part = self.target(name + PART)
                if part_size is None:
                    self.assertFalse(os.path.exists(part))
                else:
                    self.assertEqual(os.path.getsize(part), part_size)
                    self.assertEqual(read(part), data[:part_size])
                if code == 24:
                    self.assertIn('The file "%s" was not downloaded completely.' % name, res.stderr.decode())

    def test_address_password_is_masked(self):
        # An address may carry credentials for the update site; messages and
        # the log show the address with the password masked.
        url = self.route("secret.bin", Route(status=404)).replace("http://", "http://user:s3cr%3At@")
        res = self.download_file(url)
        self.assertExit(res, 8)
        shown = res.stderr.decode() + self.box.log_text()
        self.assertIn("Download url http://user:***@127.0.0.1:", shown)
        self.assertNotIn("s3cr", shown)

    def test_unsafe_file_names_are_refused(self):
        tails = ["..", "%2e%2e", "a%2F..%2F..%2Fevil.exe", "..%2Fevil.exe", "%2Fetc%2Fpasswd",
                 "", ".hidden.exe", "%2ehidden", "evil.exe%00", "a%5C..%5Cevil.exe", "x.exe" + PART]
        for tail in tails:
            with self.subTest(tail=tail):
                url = self.fault.url("%s/dir/%s" % (self.prefix, tail))
                before = set(os.listdir(self.box.root))
                res = self.download_file(url)
                self.assertExit(res, 8)
                self.assertIn(UNSAFE_NAME, res.stderr.decode())
                self.assertEqual(os.listdir(self.dest), [])
                self.assertEqual(set(os.listdir(self.box.root)), before)
                self.assertEqual(self.fault_requests(url), [])

    def test_not_enough_space(self):
        small = self.box.path("small")
        os.mkdir(small)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", small],
                                 capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a tmpfs: %s" % mounted.stderr.decode().strip())
        self.addCleanup(subprocess.run, ["umount", "-l", small], capture_output=True)
        url = self.serve("big.bin", payload(2 * MiB, seed=11))
        res = self.run_vld(["download", "-u", "file", "-f", url, "-p", small])
        self.assertExit(res, 29)
        self.assertIn("Updating failed as there is not enough free disk space.", res.stderr.decode())
        self.assertEqual(os.listdir(small), [])

    def test_stalled_transfer_ends_with_lost_connection(self):
        data = payload(500000, seed=12)
        url = self.route("stall.bin", Route(data, stall_after=65536))
        started = time.monotonic()
        res = self.download_file(url, timeout=300)
        self.assertExit(res, 25)
        self.assertGreaterEqual(time.monotonic() - started, 19)
        _, err = text(res)
        self.assertIn("Updater lost connection timeout expired. State is 7", err)
        self.assertIn(CANNOT_CONNECT, err)
        self.assertFalse(os.path.exists(self.target("stall.bin")))


class ReportTest(DownloadCase):
    """The progress output in its three forms."""

    def test_format_output_lines(self):
        data = payload(3 * MiB + 500 * 1024, seed=13)
        url = self.serve("fo.bin", data, slow=True)
        started = time.monotonic()
        res = self.download_file(url, "-ui", "-fo")
        elapsed = time.monotonic() - started
        self.assertExit(res, 0)
        lines = res.stdout.decode().splitlines()
        self.assertEqual(lines[:2], ["FILE_PATH: " + self.target("fo.bin"), "FILE_SIZE: %d" % len(data)])
        self.assertEqual(lines[-1], "Last-Modified: " + MTIME_TEXT)
        body = lines[2:-1]
        progress = []
        for i, line in enumerate(body):
            key, _, value = line.partition(": ")
            self.assertIn(key, ("PROGRESS", "DOWNLOADED_BYTES", "DOWNLOADING_RATE", "ESTIMATED_TIME"), line)
            self.assertRegex(value, r"^\d+$")
            if key == "PROGRESS":
                self.assertTrue(body[i + 1].startswith("DOWNLOADED_BYTES: "))
                progress.append((int(value), int(body[i + 1].split(": ")[1])))
            if key == "ESTIMATED_TIME":
                prev = body[i - 1]
                self.assertTrue(prev.startswith("DOWNLOADING_RATE: ") and prev != "DOWNLOADING_RATE: 0", prev)
        self.assertEqual(progress[-1], (100, len(data)))
        self.assertEqual(progress, sorted(progress))
        # One pair a second at most, plus the 100 (about 3.5 s at 1 MiB/s).
        self.assertLessEqual(len(progress), int(elapsed) + 2)
        self.assertGreaterEqual(sum(1 for line in body if line.startswith("DOWNLOADING_RATE: ")), 1)
        self.assertIn("ESTIMATED_TIME", res.stdout.decode())

    def test_plain_ui_lines(self):
        data = payload(2 * MiB, seed=14)
        url = self.serve("ui.bin", data, slow=True)
        res = self.download_file(url, "-ui")
        self.assertExit(res, 0)
        lines = res.stdout.decode().splitlines()
        self.assertEqual(lines[0], self.target("ui.bin"))
        self.assertEqual(lines[-1], "Last-Modified: " + MTIME_TEXT)
        numbers = [int(v) for v in lines[1:-1]]
        self.assertEqual(numbers, sorted(set(numbers)))
        self.assertEqual(numbers[-1], 100)
        self.assertNotIn("PROGRESS", res.stdout.decode())

    def test_file_already_there(self):
        data = payload(70000, seed=15)
        cases = [
            (["-ui", "-fo"], "FILE_PATH: {t}\nFILE_SIZE: %d\nPROGRESS: 100\n" % len(data), None),
            (["-ui"], "{t}\n100\n", None),
            ([], "Downloading  update file to %s ." % self.dest, "The file '{t}' already exists."),
        ]
        for i, (extra, stdout, stderr) in enumerate(cases):
            with self.subTest(extra=extra):
                name = "there%d.bin" % i
                url = self.serve(name, data)
                write(self.target(name), data)
                res = self.download_file(url, *extra)
                self.assertExit(res, 0)
                self.assertEqual(res.stdout.decode(), stdout.format(t=self.target(name)))
                if stderr:
                    self.assertIn(stderr.format(t=self.target(name)), res.stderr.decode())
                self.assertEqual([r["method"] for r in self.web_requests(url)], ["HEAD", "HEAD"])
                self.assertEqual(read(self.target(name)), data)


class BackgroundTest(DownloadCase):
    """1 MiB ranges 10 s apart, and tolerated errors. Slow by nature."""

    def test_chunks_ten_seconds_apart(self):
        data = payload(5 * MiB // 2, seed=16)
        url = self.serve("bg.bin", data)
        res = self.download_file(url, "-bd", timeout=300)
        self.assertExit(res, 0)
        self.assertOnlyFile("bg.bin", data)
        gets = [r for r in self.web_requests(url) if r["method"] == "GET"]
        self.assertEqual([r["range"] for r in gets],
                         ["bytes=0-1048575", "bytes=1048576-2097151", "bytes=2097152-3145727"])
        self.assertEqual([r["status"] for r in gets], [206, 206, 206])
        for earlier, later in zip(gets, gets[1:]):
            self.assertTrue(9.5 <= later["msec"] - earlier["msec"] <= 20, (earlier, later))
        out = res.stdout.decode()
        self.assertNotIn("Downloading", out)
        # The date once, for the whole file, not for each of its answers.
        self.assertEqual(out, "Last-Modified: " + MTIME_TEXT + "\n")

    def test_network_error_is_retried_after_a_pause(self):
        data = payload(MiB + 1000, seed=17)
        url = self.route("bgerr.bin", Route(data, fail_first=1))
        res = self.download_file(url, "-bd", timeout=300)
        self.assertExit(res, 0)
        self.assertOnlyFile("bgerr.bin", data)
        gets = [r for r in self.fault_requests(url) if r.method == "GET"]
        # The HTTP layer may resend the cut request at once on a new
        # connection; the engine itself waits 10 s before it asks again.
        ranges = [r.header("Range") for r in gets]
        self.assertEqual(ranges[-1], "bytes=1048576-2097151")
        self.assertEqual(set(ranges[:-1]), {"bytes=0-1048575"})
        self.assertGreaterEqual(gets[-2].time - gets[0].time, 9.5)
        self.assertGreaterEqual(gets[-1].time - gets[-2].time, 9.5)


class ControllerDownloadTest(DownloadCase):
    """Downloads of a product's updates named by a served description."""

    def description(self, name, file_url, data, checksum, update_type=0, more=()):
        """Serves a description of the update at file_url (and of the
        (url, data, checksum) updates in more); returns its URL."""
        updates = [ServedUpdate("{6b3e3d6a-1f0e-4c1e-9d7a-%012d}" % i, "Home Update", url, body,
                                md5sum, update_type)
                   for i, (url, body, md5sum) in enumerate([(file_url, data, checksum)] + list(more))]
        return self.serve(name, update_description(updates))

    def download_home(self, description_url, *extra):
        return self.run_vld(["download", "-u", "home", "-l", description_url, "-p", self.dest] + list(extra))

    def test_checksum(self):
        data = payload(MiB + 77, seed=18)
        cases = [("good", md5(data), 0), ("wrong", md5(b"other"), 19), ("upper", md5(data).upper(), 19)]
        for label, checksum, code in cases:
            with self.subTest(checksum=label):
                name = "home-%s.exe" % label
                url = self.serve(name, data)
                res = self.download_home(self.description("descr-%s.xml" % label, url, data, checksum))
                self.assertExit(res, code)
                if code == 0:
                    self.assertEqual(read(self.target(name)), data)
                    self.assertIn("Downloading Home Update update file to %s ." % self.dest,
                                  res.stdout.decode())
                else:
                    self.assertIn("This update cannot be installed.", res.stderr.decode())
                    self.assertFalse(os.path.exists(self.target(name)))
                    self.assertFalse(os.path.exists(self.target(name + PART)))
                self.assertEqual(self.temp_files(), [])

    def test_file_larger_than_its_record(self):
        """The record's FileSize (KiB, rounded either way) bounds the file: a
        server that announces more is refused before anything is written."""
        data = payload(100000, seed=23)
        cases = [
            # label, the bytes the record's size is taken from, exit code
            ("a KiB short", data[:97952], 8),
            ("rounded up", data, 0),
            ("rounded down", data[:99000], 0),
        ]
        for i, (label, described, code) in enumerate(cases):
            with self.subTest(label):
                name = "sized-%s.exe" % label.replace(" ", "-")
                url = self.serve(name, data)
                descr = self.serve("descr-%s.xml" % name, update_description(
                    [ServedUpdate("{6b3e3d6a-1f0e-4c1e-9d7a-0000000051e%d}" % i, "Home Update", url, described,
                                  md5(data))]))
                res = self.download_home(descr)
                self.assertExit(res, code)
                methods = [r["method"] for r in self.web_requests(url)]
                if code == 0:
                    self.assertEqual(read(self.target(name)), data)
                    continue
                self.assertEqual(res.stderr.decode(),
                                 "The file is larger than the update description says: %s\n" % name)
                self.assertEqual(methods, ["HEAD"])
                self.assertFalse(os.path.exists(self.target(name)))
                self.assertFalse(os.path.exists(self.target(name + PART)))

    def test_two_updates_measured_against_their_sum(self):
        """Each file's percentage counts its own bytes against the sum of
        both sizes, so neither reaches 100."""
        first, second = payload(MiB, seed=21), payload(3 * MiB, seed=22)
        url1 = self.serve("one.exe", first, slow=True)
        url2 = self.serve("two.exe", second, slow=True)
        descr = self.description("two.xml", url1, first, md5(first), update_type=2,
                                 more=[(url2, second, md5(second))])
        res = self.download_home(descr, "-ui", "-fo")
        self.assertExit(res, 0)
        self.assertEqual(read(self.target("one.exe")), first)
        self.assertEqual(read(self.target("two.exe")), second)
        out = res.stdout.decode()
        parts = out.split("FILE_PATH: ")[1:]
        self.assertEqual([p.splitlines()[0] for p in parts], [self.target("one.exe"), self.target("two.exe")])
        for part, limit, size in ((parts[0], 25, len(first)), (parts[1], 75, len(second))):
            progress = [int(v) for v in re.findall(r"^PROGRESS: (\d+)$", part, re.M)]
            done = [int(v) for v in re.findall(r"^DOWNLOADED_BYTES: (\d+)$", part, re.M)]
            self.assertTrue(progress and max(progress) <= limit, progress)
            self.assertTrue(max(done) <= size, done)

    def test_download_folder_that_is_no_folder(self):
        data = payload(5000, seed=19)
        url = self.serve("nofolder.exe", data)
        not_a_dir = self.box.path("plain-file")
        write(not_a_dir, b"")
        res = self.run_vld(["download", "-u", "home", "-l", self.description("d.xml", url, data, ""),
                            "-p", not_a_dir])
        self.assertExit(res, 28)
        self.assertIn("Updating failed as the download folder you specified does not exist.",
                      res.stderr.decode())
        self.assertEqual([r["method"] for r in self.web_requests(url)], [])

    def test_check_reads_served_description(self):
        data = payload(5000, seed=20)
        url = self.serve("checked.exe", data)
        descr = self.description("checked.xml", url, data, md5(data))
        res = self.run_vld(["check", "-u", "home", "-l", descr, "-i"])
        self.assertExit(res, 0)
        self.assertIn("FILE_PATH: %s\n" % url, res.stdout.decode())
        self.assertIn("CHECKSUM: %s\n" % md5(data), res.stdout.decode())
        get = self.web_requests(descr)
        self.assertEqual([(r["method"], r["range"]) for r in get], [("GET", "")])
        self.assertEqual(self.temp_files(), [])

    def test_description_answers(self):
        cases = [
            # route, exit code, message
            (Route(location="http://127.0.0.1:1/other.xml"), 4, "You have the latest version of the Vorlund Software."),
            (Route(status=404), 8, CANNOT_CONNECT),
            (Route(status=304), 8, CANNOT_CONNECT),
            (None, 31, CANNOT_CONNECT),  # connection refused
        ]
        for i, (route, code, message) in enumerate(cases):
            with self.subTest(code=code):
                if route is None:
                    url = "http://127.0.0.1:1/vorlund_updates.xml"
                else:
                    url = self.route("vorlund_updates%d.xml" % i, route)
                res = self.run_vld(["check", "-u", "home", "-l", url])
                self.assertExit(res, code)
                self.assertIn(message, res.stderr.decode())
                self.assertEqual(self.temp_files(), [])


# --------------------------------------------------------------------------
# Transport faults: a rival run, an unreadable coding, a server that cuts
# every chunk, a disk that fills while the file arrives.
# --------------------------------------------------------------------------

class FaultCase(DownloadCase):
    """Helpers of the transport-fault tests."""

    def description(self, name, file_url, data):
        """Serves a description of one update at file_url with its MD5;
        returns its URL."""
        update = ServedUpdate("{6b3e3d6a-1f0e-4c1e-9d7a-00000000fa17}", "Home Update", file_url, data, md5(data), 0)
        return self.serve(name, update_description([update]))

    def mount_tmpfs(self, name, size):
        """A tmpfs of size (e.g. "4m") at a new folder name of the sandbox,
        removed with the test; skips the test where mounting is refused."""
        point = self.box.path(name)
        os.mkdir(point)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=0755" % size, "tmpfs", point],
                                 capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a tmpfs: %s" % mounted.stderr.decode().strip())
        self.addCleanup(subprocess.run, ["umount", "-l", point], capture_output=True)
        return point

    @staticmethod
    def fill(folder):
        """Writes into folder until it is full."""
        with open(os.path.join(folder, "filler"), "wb", buffering=0) as f:
            block = b"\0" * 65536
            with contextlib.suppress(OSError):
                while True:
                    f.write(block)
            with contextlib.suppress(OSError):
                while True:
                    f.write(b"\0")

    def wait_for(self, condition, what, timeout=30):
        deadline = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > deadline:
                self.fail("no %s within %d s" % (what, timeout))
            time.sleep(0.05)

    def in_background(self, args, timeout=180):
        """Runs the program in a thread; the returned function waits for it
        and gives its RunResult."""
        box = {}

        def run():
            try:
                box["res"] = self.run_vld(args, timeout=timeout)
            except BaseException as e:  # handed to the waiting test
                box["error"] = e

        thread = threading.Thread(target=run, daemon=True)
        thread.start()

        def result():
            thread.join(timeout + 30)
            if "error" in box:
                raise box["error"]
            return box["res"]
        return result


class RivalRunTest(FaultCase):
    """A second run meets the partial file the first one is writing: it
    leaves it alone and says why, and the first run ends as if alone."""

    def busy_message(self, name):
        return "The file %s is being downloaded by another run of the updater." % self.target(name)

    def check_rivals(self, name, data, first_args, second_args, third_args):
        part = self.target(name + PART)
        first = self.in_background(first_args)
        # The first run holds the partial file's lock from the moment the
        # file exists (6 MiB at 1 MiB/s: it is there for seconds).
        self.wait_for(lambda: os.path.exists(part) and os.path.getsize(part) > 0, "partial file")
        second = self.run_vld(second_args, timeout=60)
        self.assertExit(second, 12)
        self.assertIn(self.busy_message(name), second.stderr.decode())
        # It did not wait for the first one: the file is still being written.
        self.assertTrue(os.path.exists(part))
        self.assertFalse(os.path.exists(self.target(name)))

        res = first()
        self.assertExit(res, 0)
        self.assertNotIn("another run", res.stderr.decode())
        self.assertOnlyFile(name, data)

        third = self.run_vld(third_args)
        self.assertExit(third, 0)
        self.assertOnlyFile(name, data)

    def test_file_mode(self):
        data = payload(6 * MiB, seed=31)
        url = self.serve("rival.bin", data, slow=True)
        args = ["download", "-u", "file", "-f", url, "-p", self.dest]
        self.check_rivals("rival.bin", data, args, args, args)
        gets = [r for r in self.web_requests(url) if r["method"] == "GET"]
        self.assertEqual([(r["range"], r["bytes"]) for r in gets], [("bytes=0-%d" % len(data), len(data))])

    def test_home_mode(self):
        """The second run is a fork of the updater (-fu), so the instance
        guard lets it run beside the first; the partial file does not."""
        data = payload(6 * MiB, seed=32)
        url = self.serve("rival-home.exe", data, slow=True)
        descr = self.description("rival.xml", url, data)
        args = ["download", "-u", "home", "-l", descr, "-p", self.dest]
        self.check_rivals("rival-home.exe", data, args, args + ["-fu"], args)
        gets = [r for r in self.web_requests(url) if r["method"] == "GET"]
        self.assertEqual(len(gets), 1)


class UnreadableCodingTest(FaultCase):
    """A body in a coding the HTTP layer does not undo is not the file."""

    def test_x_vld_coding_is_refused(self):
        data = payload(300000, seed=33)
        url = self.route("coded.bin", Route(data, content_encoding="x-vld"))
        res = self.download_file(url)
        self.assertExit(res, 8)
        err = res.stderr.decode()
        self.assertIn(CANNOT_CONNECT, err)
        self.assertIn('The server sent coded.bin in the coding "x-vld", which can not be read. Download url %s.'
                      % url, err)
        self.assertFalse(os.path.exists(self.target("coded.bin")))
        part = self.target("coded.bin" + PART)
        self.assertEqual(read(part) if os.path.exists(part) else b"", b"")
        self.assertEqual([r.method for r in self.fault_requests(url)], ["HEAD", "HEAD", "GET"])


class BackgroundGiveUpTest(FaultCase):
    """A background download tolerates 10 errors in a row; answers that
    bring no byte of the file do not renew that allowance."""

    def test_eleventh_error_ends_the_run(self):
        data = payload(MiB + 1000, seed=34)
        url = self.route("bgcut.bin", Route(data, cut_after=0))
        # 10 pauses of 10 s; a run that keeps retrying is killed at the
        # timeout and fails the test.
        res = self.download_file(url, "-bd", timeout=300)
        # Every chunk is cut by a reset after its headers: a connection
        # closed by the server, the class that ends with 31.
        self.assertExit(res, 31)
        err = res.stderr.decode()
        self.assertIn("Download failed. NetworkError 2.", err)
        self.assertIn(CANNOT_CONNECT, err)
        gets = [r for r in self.fault_requests(url) if r.method == "GET"]
        self.assertEqual({r.header("Range") for r in gets}, {"bytes=0-1048575"})
        # The HTTP layer may resend a cut request at once on a new
        # connection; that makes no attempt of its own.
        attempts = [gets[0]]
        for r in gets[1:]:
            if r.time - attempts[-1].time >= 5:
                attempts.append(r)
        timeline = [round(r.time - gets[0].time, 1) for r in gets]
        self.assertEqual(len(attempts), 11, timeline)
        for earlier, later in zip(attempts, attempts[1:]):
            self.assertGreaterEqual(later.time - earlier.time, 9.5, timeline)
        self.assertFalse(os.path.exists(self.target("bgcut.bin")))
        self.assertEqual(read(self.target("bgcut.bin" + PART)), b"")


class DiskFullTest(FaultCase):
    """The folder runs out of room while the file arrives."""

    def test_partial_file_kept_when_disk_fills(self):
        """The folder had room for the file when the transfer began; it
        fills up after the first MiB. The run ends with 29 as soon as a
        write fails, keeps what it wrote for the next run, and that run
        continues from there once there is room again."""
        small = self.mount_tmpfs("small", "12m")
        data = payload(10 * MiB, seed=35)
        url = self.serve("fill.bin", data, slow=True)
        part = os.path.join(small, "fill.bin" + PART)
        args = ["download", "-u", "file", "-f", url, "-p", small]
        run = self.in_background(args)
        self.wait_for(lambda: os.path.exists(part) and os.path.getsize(part) >= MiB, "first MiB on disk")
        self.fill(small)
        res = run()
        self.assertExit(res, 29)
        self.assertIn("Updating failed as there is not enough free disk space.", res.stderr.decode())
        self.assertEqual(sorted(os.listdir(small)), sorted(["filler", "fill.bin" + PART]))
        kept = read(part)
        self.assertGreaterEqual(len(kept), MiB)
        self.assertLess(len(kept), len(data))
        self.assertEqual(kept, data[:len(kept)])
        # The transfer stopped with the first failed write: nginx logs the
        # GET once the connection is gone, with less than the file sent.
        self.wait_for(lambda: [r for r in self.web_requests(url) if r["method"] == "GET"], "GET in the access log")
        self.assertLess(self.web_requests(url)[-1]["bytes"], len(data))

        os.remove(os.path.join(small, "filler"))
        again = self.run_vld(args)
        self.assertExit(again, 0)
        self.assertEqual(os.listdir(small), ["fill.bin"])
        self.assertEqual(md5(read(os.path.join(small, "fill.bin"))), md5(data))
        self.assertEqual(self.web_requests(url)[-1]["range"], "bytes=%d-%d" % (len(kept), len(data)))

    def test_full_temp_folder_for_description(self):
        """The description is fetched into the temp folder: a full one is a
        matter of space, not a broken description."""
        tmp = self.mount_tmpfs("fulltmp", "256k")
        self.fill(tmp)
        data = payload(5000, seed=36)
        url = self.serve("tmpfull.exe", data)
        descr = self.description("tmpfull.xml", url, data)
        res = self.box.run(["check", "-u", "home", "-l", descr], env={"TMPDIR": tmp})
        self.assertIsNone(sanitizer_report(res.stderr), res.stderr.decode(errors="replace"))
        self.assertExit(res, 29)
        err = res.stderr.decode()
        self.assertIn("Updating failed as there is not enough free disk space.", err)
        self.assertNotIn("updates description", err)
        self.assertEqual(os.listdir(tmp), ["filler"])

    def test_temp_folder_without_room_for_a_private_folder(self):
        """The description goes into a folder of the run's own; when none can
        be made, nothing is fetched into the temp folder itself."""
        tmp = self.mount_tmpfs("readonlytmp", "64k")
        subprocess.run(["mount", "-o", "remount,ro", tmp], check=True)
        descr = self.description("notmp.xml", self.serve("notmp.exe", b"x"), b"x")
        res = self.box.run(["check", "-u", "home", "-l", descr], env={"TMPDIR": tmp})
        self.assertIsNone(sanitizer_report(res.stderr), res.stderr.decode(errors="replace"))
        self.assertExit(res, 13)
        self.assertIn("Unable to save the file\nnotmp.xml in %s.\n" % tmp, res.stderr.decode())
        self.assertEqual(self.web_requests(descr), [])


class CutOutcomeTest(FaultCase):
    """The same fault always gets the same answer."""

    def test_cut_connection_gives_one_exit_code(self):
        """The server announces the size and resets the connection after
        half of it. Whether or not the HTTP layer read the data before the
        reset, the body ended short of its own Content-Length: a closed
        connection (31), every time."""
        data = payload(3 * MiB, seed=37)
        runs = []
        for i in range(5):
            name = "cut%d.bin" % i
            url = self.route(name, Route(data, cut_after=3 * MiB // 2))
            res = self.download_file(url)
            part = read(self.target(name + PART))
            self.assertEqual(part, data[:len(part)])
            self.assertFalse(os.path.exists(self.target(name)))
            gets = [r for r in self.fault_requests(url) if r.method == "GET"]
            runs.append((res.returncode, len(part), len(gets), res.stderr.decode().splitlines()[:1]))
        self.assertEqual([code for code, *_ in runs], [31] * 5, runs)

    def test_incomplete_message_names_the_file_without_query(self):
        data = payload(200000, seed=38)
        url = self.route("f.exe", Route(data, ranges="ignore", head_length=len(data) + 100)) + "?x=1"
        res = self.download_file(url)
        self.assertExit(res, 24)
        err = res.stderr.decode()
        self.assertIn('The file "f.exe" was not downloaded completely.', err)
        self.assertNotIn("x=1", err.replace("Download url " + url, ""))
        # The query was sent: it belongs to the address, not to the name.
        self.assertEqual([r.method for r in self.fault_requests(url)], ["HEAD", "HEAD", "GET"])


if __name__ == "__main__":
    unittest.main()
