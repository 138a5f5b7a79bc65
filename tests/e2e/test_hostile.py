"""What a hostile update service and an unprivileged local user can make the
program do when it runs as root: forge report lines, get a file run that we
did not write, have a file written or deleted through a link, hang the run
on a FIFO, fill the temp folder, or read local files as downloads.

The attacker is really `nobody`: every planted link, FIFO and file is made by
a process that runs as nobody (setpriv), in a download folder nobody may
write, while the program runs as root.
"""

import hashlib
import os
import re
import stat
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vldtest.program import NOBODY_UID, NOGROUP_GID, SANITIZE, SOURCE_DIR, Sandbox, sanitizer_report  # noqa: E402
from vldtest.installers import (HOME_UPDATE, ClassNginx, ScriptInstaller, UpdateRecord,  # noqa: E402
                                home_update_description, install_config)
from vldtest.servers import FaultServer, Route  # noqa: E402

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "fixtures", "check"))
import make_description as md  # noqa: E402

MiB = 1 << 20
BASE_ENV = {"TZ": "UTC", "LANG": "C", "LC_ALL": None, "LANGUAGE": None}
REPLACEMENT = "\ufffd"
# Every way a value could end a line or steer a terminal, as it stands in a
# description (XML character references) and what the program must print.
LINE_BREAKERS = [
    ("lf", "&#10;"),
    ("cr", "&#13;"),
    ("crlf", "&#13;&#10;"),
    ("nel", "&#133;"),
    ("line separator", "&#8232;"),
    ("paragraph separator", "&#8233;"),
    ("escape sequence", "&#27;[2J&#27;]0;owned&#7;"),
    ("tab and backspace", "&#9;&#8;"),
]


def as_nobody(*cmd, check=True):
    """Runs cmd as nobody:nogroup without supplementary groups."""
    return subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"]
                          + list(cmd), check=check, capture_output=True)


def nobody_folder(path):
    """A folder that nobody owns and may write (the attacker's playground)."""
    os.makedirs(path, exist_ok=True)
    os.chown(path, NOBODY_UID, NOGROUP_GID)
    os.chmod(path, 0o755)
    return path


def read(path):
    with open(path, "rb") as f:
        return f.read()


def stdout_is_clean(data):
    """Standard output holds no control character but its line feeds."""
    text = data.decode("utf-8")
    return not re.search(r"[\x00-\x09\x0b-\x1f\x7f-\x9f\u2028\u2029]", text)


class HostileCase(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox(prefix="vld-hostile-")
        self.addCleanup(self.box.close)
        # The sandbox root is private to root (0700); nobody must reach the
        # folders handed to it.
        os.chmod(self.box.root, 0o755)

    def run_vld(self, args, env=None, timeout=120):
        merged = dict(BASE_ENV)
        merged.update(env or {})
        res = self.box.run(args, env=merged, timeout=timeout)
        self.assertIsNone(sanitizer_report(res.stderr), res.stderr.decode(errors="replace"))
        return res

    def assertExit(self, res, code):
        self.assertEqual(res.returncode, code, "stdout %r\nstderr %r" % (res.stdout[-2000:], res.stderr[-2000:]))


FIELDS = ("UpdateName", "UpdatePromoUrl", "Uuid", "FilePath")


class ForgedReportLinesTest(HostileCase):
    """A value from the description is printed on one line, whatever it holds."""


    def description_with(self, field, breaker, update_type):
        uuid = "home.12.2.2-41700.en_US.vorlund.win"
        raw = {"UpdateName": "Evil", "UpdatePromoUrl": "http://promo.example/",
               "Uuid": uuid, "FilePath": "http://host/f.exe"}
        raw[field] = raw[field] + breaker + "FILE_PATH: /etc/shadow"
        fields = dict(raw={"Uuid": raw["Uuid"], "FilePath": raw["FilePath"]},
                      names=(), promos=(), type=update_type)
        text = md.update(uuid, **fields)
        # names and promos go in verbatim, with their character references.
        text = text.replace("<FileSize>", "<UpdateName>%s</UpdateName><UpdatePromoUrl>%s</UpdatePromoUrl><FileSize>"
                            % (raw["UpdateName"], raw["UpdatePromoUrl"]), 1)
        return md.description([("Vorlund Home", True, [text])])

    def test_values_stay_on_their_line(self):
        descr = self.box.path("updates.xml")
        # arguments, lines printed, the fields those lines show
        reports = [
            (["-i"], 14, FIELDS),                                # 13 report lines, an empty one
            (["-ui", "--format-output"], 1, ("FilePath",)),      # FILE_PATH: only
            (["-ui"], 1, ("FilePath",)),                         # the bare path
            ([], 2, ("Uuid", "UpdateName")),                     # header and one row
        ]
        for field in FIELDS:
            for label, breaker in LINE_BREAKERS:
                for extra, lines, shown in reports:
                    with self.subTest(field=field, breaker=label, args=extra):
                        # Only updates made for installation time are listed with -ui.
                        with open(descr, "w", encoding="utf-8") as f:
                            f.write(self.description_with(field, breaker, 2 if "-ui" in extra else 0))
                        res = self.run_vld(["check", "-u", "home", "-d", descr] + extra)
                        self.assertExit(res, 0)
                        out = res.stdout.decode("utf-8")
                        self.assertEqual(out.count("\n"), lines, out)
                        self.assertTrue(stdout_is_clean(res.stdout), repr(out))
                        self.assertEqual(len(re.findall(r"^FILE_PATH: ", out, re.M)),
                                         1 if "--format-output" in extra or "-i" in extra else 0, out)
                        if field in shown:
                            self.assertIn(REPLACEMENT, out)

    def test_description_text_splits_at_every_line_break(self):
        descr = self.box.path("updates.xml")
        uuid = "home.12.2.2-41700.en_US.vorlund.win"
        text = md.update(uuid, descriptions=(), type=2)
        body = "a&#13;&#10;b&#13;c&#133;d&#8232;e&#8233;f&#10;g&#27;h"
        text = text.replace("<FilePath>", "<UpdateDescription>%s</UpdateDescription><FilePath>" % body, 1)
        with open(descr, "w", encoding="utf-8") as f:
            f.write(md.description([("Vorlund Home", True, [text])]))
        res = self.run_vld(["check", "-u", "home", "-d", descr, "-ui", "--format-output", "-ud"])
        self.assertExit(res, 0)
        self.assertEqual(res.stdout.decode(), (
            "FILE_PATH: http://updates.vorlund.example/f.exe\n[BEGIN_UPDATE_DESCRIPTION]\n"
            + "".join("UPDATE_DESCRIPTION: %s\n" % c for c in "abcdef")
            + "UPDATE_DESCRIPTION: g%sh\n[END_UPDATE_DESCRIPTION]\n" % REPLACEMENT))

    def test_file_name_with_a_line_break_is_refused_before_any_request(self):
        dest = self.box.path("dl")
        os.mkdir(dest)
        for name in ("evil%0AFILE_PATH:%20x.exe", "x%0D%0APROGRESS:%20100", "a%00b.exe",
                     "a%C2%85b.exe", "a%E2%80%A8b.exe", "a%1B%5B2Jb.exe"):
            with self.subTest(name=name):
                url = "http://127.0.0.1:9/%s" % name
                res = self.run_vld(["download", "-u", "file", "-f", url, "-p", dest, "-ui", "--format-output"])
                self.assertExit(res, 8)
                self.assertEqual(res.stdout, b"")
                self.assertIn("does not end in a file name that can be saved", res.stderr.decode())
                self.assertEqual(res.stderr.decode().count("\n"), 1)
                self.assertEqual(os.listdir(dest), [])


class ServedCase(ClassNginx, HostileCase):
    """A download folder that nobody can write, and an update served by nginx."""

    def setUp(self):
        super().setUp()
        self.dl = nobody_folder(self.box.path("dl"))
        self.prefix = self.id().rsplit(".", 1)[-1]

    def serve(self, name, data):
        rel = "%s/%s" % (self.prefix, name)
        self.web.put(rel, data)
        return self.web.url(rel)

    def gets(self, url):
        uri = url.split(str(self.web.port), 1)[1]
        return [r for r in self.web.requests() if r["uri"] == uri and r["method"] == "GET"]

    def describe(self, file_url, data):
        """Serves a description of HOME_UPDATE (with the file's MD5) and
        returns its address."""
        return self.serve("updates.xml", home_update_description(file_url, data).encode())


class PlantedFileTest(ServedCase):
    """Nothing at the final name counts as downloaded unless we wrote it."""

    def test_planted_file_of_the_right_size_is_not_taken(self):
        data = b"#!/bin/sh\nexit 0\n" + os.urandom(4000)
        url = self.serve("setup.run", data)
        # No checksum: only the size could tell.
        descr = self.serve("nochecksum.xml", home_update_description(url, data).replace(
            hashlib.md5(data).hexdigest(), "").encode())
        evil = b"#!/bin/sh\ntouch /tmp/owned\n".ljust(len(data), b"#")
        with open(self.box.path("evil"), "wb") as f:
            f.write(evil)
        os.chmod(self.box.path("evil"), 0o644)
        as_nobody("cp", self.box.path("evil"), os.path.join(self.dl, "setup.run"))
        res = self.run_vld(["download", "-u", "home", "-l", descr, "-p", self.dl])
        self.assertExit(res, 0)
        self.assertNotIn(b"already exists", res.stderr)
        self.assertEqual(len(self.gets(url)), 1)
        final = os.path.join(self.dl, "setup.run")
        self.assertEqual(read(final), data)
        self.assertEqual(os.stat(final).st_uid, 0)

    def test_partial_file_link_is_never_followed(self):
        data = os.urandom(3 * MiB)
        url = self.serve("upd.run", data)
        victim_dir = self.box.path("victim")
        os.mkdir(victim_dir, 0o700)
        victim = os.path.join(victim_dir, "victim")
        with open(victim, "wb") as f:
            f.write(b"precious")
        part = os.path.join(self.dl, "upd.run.vldupd-part")
        for label, target in (("existing file", victim), ("missing file", victim + ".new")):
            with self.subTest(link_to=label):
                as_nobody("ln", "-sfn", target, part)
                res = self.run_vld(["download", "-u", "file", "-f", url, "-p", self.dl])
                self.assertExit(res, 0)
                self.assertEqual(read(victim), b"precious")
                self.assertFalse(os.path.lexists(victim + ".new"))
                self.assertEqual(read(os.path.join(self.dl, "upd.run")), data)
                self.assertFalse(os.path.lexists(part))
                os.unlink(os.path.join(self.dl, "upd.run"))

    def test_partial_file_of_another_user_is_started_afresh(self):
        data = os.urandom(2 * MiB)
        url = self.serve("upd.run", data)
        part = os.path.join(self.dl, "upd.run.vldupd-part")
        # nobody's own prefix of the file: a valid-looking partial file that
        # nobody could later change under us.
        with open(self.box.path("prefix"), "wb") as f:
            f.write(data[:MiB])
        as_nobody("cp", self.box.path("prefix"), part)
        res = self.run_vld(["download", "-u", "file", "-f", url, "-p", self.dl])
        self.assertExit(res, 0)
        self.assertEqual(self.gets(url)[-1]["range"], "bytes=0-%d" % len(data))
        final = os.path.join(self.dl, "upd.run")
        self.assertEqual(read(final), data)
        self.assertEqual(os.stat(final).st_uid, 0)

    def test_fifo_at_the_partial_name_does_not_hang(self):
        data = os.urandom(MiB)
        url = self.serve("upd.run", data)
        as_nobody("mkfifo", os.path.join(self.dl, "upd.run.vldupd-part"))
        res = self.run_vld(["download", "-u", "file", "-f", url, "-p", self.dl], timeout=60)
        self.assertExit(res, 0)
        self.assertEqual(read(os.path.join(self.dl, "upd.run")), data)


class InstallerTest(ServedCase):
    """What runs as root is what we verified."""

    def setUp(self):
        super().setUp()
        self.records = self.box.path("records")
        os.makedirs(self.records, mode=0o777)
        os.chmod(self.records, 0o777)

    def install(self, file_path, checksum=""):
        config = install_config(self.box.path("install.xml"), "home",
                                [UpdateRecord(HOME_UPDATE, file_path, checksum=checksum)])
        return self.run_vld(["install", "-u", "home", "-c", config])

    def test_links_and_foreign_files_are_refused(self):
        root_only = self.box.path("root-only")
        os.mkdir(root_only, 0o700)
        system_program = ScriptInstaller(root_only, "system.sh", self.records, tag="system")
        nobody_script = ScriptInstaller(self.box.path(), "mine.sh", self.records, tag="nobody")
        cases = [
            ("link to a root-owned file", lambda p: as_nobody("ln", "-s", system_program.path, p), system_program),
            ("nobody's file", lambda p: as_nobody("cp", nobody_script.path, p), nobody_script),
        ]
        for label, plant, script in cases:
            with self.subTest(label):
                name = os.path.join(self.dl, "setup.sh")
                if os.path.lexists(name):
                    os.unlink(name)
                plant(name)
                for checksum in ("", hashlib.md5(script.content).hexdigest()):
                    res = self.install(name, checksum)
                    self.assertExit(res, 19)
                    self.assertIn("is not a file that only the updater can change", res.stderr.decode())
                    self.assertFalse(script.ran())
                self.assertEqual(stat.S_IMODE(os.stat(system_program.path).st_mode), 0o644)

    def test_renamed_file_is_never_what_runs(self):
        # nobody swaps its own script in and out of the installer's name as
        # fast as it can while root installs; whichever file root opens, the
        # one that runs is the one it checked.
        os.chown(self.dl, 0, 0)
        os.chmod(self.dl, 0o777)  # writable by nobody, not sticky
        evil = ScriptInstaller(self.box.path(), "evil.sh", self.records, tag="evil")
        name, held, spare = (os.path.join(self.dl, n) for n in ("setup.sh", "held", "evil"))
        swap = 'while [ -e "$1" ]; do mv -f "$2" "$3"; mv -f "$4" "$2"; mv -f "$2" "$4"; mv -f "$3" "$2"; done'
        for run in range(20):
            with self.subTest(run=run):
                for leftover in (name, held, spare):
                    if os.path.lexists(leftover):
                        os.unlink(leftover)
                good = ScriptInstaller(self.dl, "setup.sh", self.records, tag="good")
                good_md5 = hashlib.md5(good.content).hexdigest()
                as_nobody("cp", evil.path, spare)
                open(self.box.path("swap-on"), "w").close()
                swapper = subprocess.Popen(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                            "--", "sh", "-c", swap, "-", self.box.path("swap-on"), name,
                                            held, spare], stderr=subprocess.DEVNULL)
                try:
                    res = self.install(good.path, good_md5)
                finally:
                    os.unlink(self.box.path("swap-on"))
                    swapper.wait(30)
                self.assertIn(res.returncode, (0, 19, 21), res.stderr)
                self.assertFalse(evil.ran(), "the attacker's file ran as root")


def make_socket(path):
    import socket
    with socket.socket(socket.AF_UNIX) as s:
        s.bind(path)


class DescriptionFileTest(HostileCase):
    """-d deletes a description, and nothing else."""

    def test_only_regular_files_and_links_are_deleted(self):
        descr_text = md.description([("Vorlund Home", True, [md.update("home.12.2.2-41700.en_US.vorlund.win")])])
        kinds = {
            "character device": lambda p: os.mknod(p, stat.S_IFCHR | 0o666, os.makedev(1, 3)),
            "fifo": lambda p: os.mkfifo(p),
            "socket": make_socket,
        }
        for label, make in kinds.items():
            with self.subTest(label):
                path = self.box.path("node-" + label.replace(" ", "-"))
                make(path)
                res = self.run_vld(["check", "-u", "home", "-d", path], timeout=60)
                self.assertExit(res, 9)
                self.assertIn("is not a regular file; it is left as it is.", res.stderr.decode())
                self.assertTrue(os.path.lexists(path))

        real = self.box.path("real.xml")
        with open(real, "w") as f:
            f.write(descr_text)
        link = self.box.path("link.xml")
        os.symlink(real, link)
        res = self.run_vld(["check", "-u", "home", "-d", link])
        self.assertExit(res, 0)
        self.assertFalse(os.path.lexists(link))
        self.assertTrue(os.path.exists(real), "the link went, not what it names")


class FifoTest(ServedCase):
    def test_fifo_at_the_log_does_not_hang(self):
        log_dir = self.box.path("shared-log")
        os.mkdir(log_dir)
        os.mkfifo(os.path.join(log_dir, "vorlund.log"))
        data = os.urandom(1000)
        url = self.serve("f.bin", data)
        res = self.run_vld(["download", "-u", "file", "-f", url, "-p", self.dl],
                           env={"VORLUND_LOG_DIR": log_dir}, timeout=60)
        self.assertExit(res, 0)
        self.assertTrue(stat.S_ISFIFO(os.lstat(os.path.join(log_dir, "vorlund.log")).st_mode))


class AddressTest(ServedCase):
    def test_only_web_addresses_are_fetched(self):
        dest = self.box.path("out")
        os.mkdir(dest)
        for url in ("file:///etc/shadow", "data:text/plain,hello.txt", "ftp://127.0.0.1/f.exe"):
            with self.subTest(url=url):
                res = self.run_vld(["download", "-u", "file", "-f", url, "-p", dest, "-ui", "--format-output"])
                self.assertExit(res, 8)
                self.assertEqual(res.stdout, b"")
                self.assertEqual(res.stderr.decode(),
                                 "Unable to download %s: only http and https addresses are downloaded.\n" % url)
                self.assertEqual(os.listdir(dest), [])
        res = self.run_vld(["check", "-u", "home", "-l", "file:///etc/shadow"])
        self.assertExit(res, 8)
        self.assertIn("only http and https addresses are downloaded", res.stderr.decode())

    def test_description_download_stops_at_the_size_limit(self):
        path = self.web.put("%s/huge.xml" % self.prefix, b'<?xml version="1.0"?>\n<!--')
        with open(path, "r+b") as f:
            f.truncate(70 * MiB)
        url = self.web.url("%s/huge.xml" % self.prefix)
        res = self.run_vld(["check", "-u", "home", "-l", url])
        self.assertExit(res, 9)
        err = res.stderr.decode()
        self.assertIn("is larger than 67108864 bytes", err)
        self.assertTrue(err.endswith("Updating failed as there was an error reading the updates description "
                                     "file.\n"), err)
        self.assertEqual([n for n in os.listdir(self.box.tmp) if not n.startswith(".vld_updater")], [])

    def test_failed_description_leaves_only_our_lines_on_stderr(self):
        # Whatever the network layer says about the aborted answer to a
        # missing description stays out of standard error.
        res = self.run_vld(["check", "-u", "home", "-l", self.web.url("missing.xml")])
        self.assertExit(res, 8)
        self.assertNotIn(b"QNetworkReply", res.stderr)
        lines = res.stderr.decode().splitlines()
        self.assertTrue(lines)
        for line in lines:
            self.assertRegex(line, r"^(Download failed\. |Unable to connect to the Vorlund Update site\.)")


class RedirectedFolderTest(ServedCase):
    """A folder reached through an entry that another user owns could be
    swapped for a link to any folder: it is not written into, and nothing
    is run from it."""

    def setUp(self):
        super().setUp()
        # nobody owns the parent of the folder root is told to use.
        self.home = nobody_folder(self.box.path("alice"))
        self.folder = nobody_folder(os.path.join(self.home, "Downloads"))
        self.victim = self.box.path("victim")
        os.mkdir(self.victim, 0o700)

    def swap_for_link(self):
        as_nobody("mv", self.folder, self.folder + ".old")
        as_nobody("ln", "-s", self.victim, self.folder)

    def test_download_folder(self):
        data = os.urandom(20000)
        url = self.serve("setup.bin", data)
        with open(os.path.join(self.victim, "setup.bin"), "wb") as f:
            f.write(b"root's file")
        for label, swap in (("as it is", False), ("swapped for a link", True)):
            with self.subTest(label):
                if swap:
                    self.swap_for_link()
                res = self.run_vld(["download", "-u", "file", "-f", url, "-p", self.folder])
                self.assertExit(res, 13)
                self.assertEqual(res.stderr.decode(), "The folder %s is not used: %s can be changed by another "
                                 "user, who could redirect it.\n" % (self.folder, self.folder))
                self.assertEqual(read(os.path.join(self.victim, "setup.bin")), b"root's file")
                self.assertEqual(self.gets(url), [])

    def test_installer_folder(self):
        records = self.box.path("records")
        os.mkdir(records)
        # Root's own file, where the link will lead.
        inst = ScriptInstaller(self.victim, "setup.sh", records)
        self.swap_for_link()
        config = install_config(self.box.path("install.xml"), "home",
                                [UpdateRecord(HOME_UPDATE, os.path.join(self.folder, "setup.sh"),
                                              checksum=hashlib.md5(inst.content).hexdigest())])
        res = self.run_vld(["install", "-u", "home", "-c", config])
        self.assertExit(res, 19)
        self.assertIn("lies in a folder that another user can redirect and will not be installed", res.stderr.decode())
        self.assertFalse(inst.ran())


class HostileServiceTest(HostileCase):
    """Answers that would cost memory or time without end."""

    @classmethod
    def setUpClass(cls):
        cls.fault = FaultServer().start()

    @classmethod
    def tearDownClass(cls):
        cls.fault.stop()

    def download(self, name, route, timeout=120):
        """download -u file of the route's file; outside the sanitizer build
        with 1 GiB of address space, which an inflated body would not fit."""
        self.fault.route("/" + name, route)
        dest = self.box.path("dl")
        os.makedirs(dest, exist_ok=True)
        argv = [os.environ["VLD_BIN"], "download", "-u", "file", "-f", self.fault.url("/" + name), "-p", dest]
        if not SANITIZE:
            argv = ["prlimit", "--as=%d" % (1 << 30), "--"] + argv
        proc = subprocess.run(argv, env=self.box.env(BASE_ENV), cwd=self.box.root, capture_output=True,
                              timeout=timeout, stdin=subprocess.DEVNULL)
        self.assertIsNone(sanitizer_report(proc.stderr), proc.stderr.decode(errors="replace"))
        return proc

    def test_compressed_body_is_not_inflated(self):
        import zlib
        packer = zlib.compressobj(9, zlib.DEFLATED, 31)
        bomb = packer.compress(bytes(256 << 20)) + packer.flush()  # 256 MiB of zeros, some 250 KB
        res = self.download("bomb.bin", Route(bomb, content_encoding="gzip"))
        self.assertEqual(res.returncode, 8, res.stderr)
        self.assertIn(b'in the coding "gzip", which can not be read', res.stderr)
        get = [r for r in self.fault.requests() if r.path == "/bomb.bin" and r.method == "GET"][-1]
        self.assertEqual(get.header("Accept-Encoding"), "identity")

    def test_trickling_answer_ends(self):
        # One byte every two seconds never lets the connection fall silent.
        started = time.monotonic()
        res = self.download("trickle.bin", Route(os.urandom(1000), trickle=2), timeout=180)
        self.assertEqual(res.returncode, 25, res.stderr)
        self.assertLess(time.monotonic() - started, 120)

    def test_date_of_an_unreadable_description_is_not_reported(self):
        # A caller may send the date back with --last-modified: only the date
        # of a description that was read may reach it.
        self.fault.route("/broken.xml", Route(b"<not-xml", last_modified="Sat, 29 Jun 2013 14:33:09 GMT"))
        res = self.box.run(["check", "-u", "home", "-l", self.fault.url("/broken.xml")], env=BASE_ENV)
        self.assertIsNone(sanitizer_report(res.stderr), res.stderr.decode(errors="replace"))
        self.assertEqual(res.returncode, 9, res.stderr)
        self.assertEqual(res.stdout, b"")

    def test_date_of_a_cut_answer_is_not_reported(self):
        res = self.download("cut.bin", Route(os.urandom(3 << 20), cut_after=1 << 20,
                                             last_modified="Sat, 29 Jun 2013 14:33:09 GMT"))
        self.assertEqual(res.returncode, 31, res.stderr)
        self.assertNotIn(b"Last-Modified", res.stdout)


class ClaimedStatusTest(ServedCase):
    """A description cannot tell this machine what it has downloaded or
    installed: what it offers is always to be downloaded."""

    UUID = "home.12.2.2-41700.en_US.vorlund.win"

    def serve_description(self, **fields):
        return self.serve("updates.xml", md.description(
            [("Vorlund Home", True, [md.update(self.UUID, **fields)])]).encode())

    def test_claimed_installed_is_not_recorded(self):
        descr = self.serve_description(status=1)
        res = self.run_vld(["check", "-u", "home", "-l", descr, "-i"])
        self.assertExit(res, 0)
        self.assertIn(b"UPDATE_STATUS: Ready To Download", res.stdout)
        config = os.path.join(self.box.config, ".vorlund_updater.xml")
        self.assertNotIn(self.UUID.encode(), read(config) if os.path.exists(config) else b"")
        # The update is still offered next time.
        self.assertExit(self.run_vld(["check", "-u", "home", "-l", descr]), 0)

    def test_claimed_download_of_a_local_file_runs_nothing(self):
        victim_dir = self.box.path("opt")
        os.mkdir(victim_dir, 0o755)
        victim = os.path.join(victim_dir, "tool")
        with open(victim, "w") as f:
            f.write("#!/bin/sh\ntouch %s/ran\n" % victim_dir)
        os.chmod(victim, 0o600)
        descr = self.serve_description(status=2, path=victim)
        res = self.run_vld(["install", "-u", "home", "-l", descr, "-p", self.dl])
        self.assertExit(res, 8)
        self.assertIn(b"only http and https addresses are downloaded", res.stderr)
        self.assertTrue(os.path.exists(victim))
        self.assertEqual(stat.S_IMODE(os.stat(victim).st_mode), 0o600)
        self.assertFalse(os.path.exists(os.path.join(victim_dir, "ran")))


class SharedTempTest(ServedCase):
    def test_planted_folder_at_the_description_name_changes_nothing(self):
        os.chmod(self.box.tmp, 0o1777)
        as_nobody("mkdir", os.path.join(self.box.tmp, "updates.xml"))
        descr = self.serve("updates.xml", md.description([("Vorlund Home", True,
                                                           [md.update("home.12.2.2-41700.en_US.vorlund.win")])])
                           .encode())
        res = self.run_vld(["check", "-u", "home", "-l", descr])
        self.assertExit(res, 0)
        self.assertEqual(os.listdir(self.box.tmp), ["updates.xml"])


if __name__ == "__main__":
    unittest.main()
