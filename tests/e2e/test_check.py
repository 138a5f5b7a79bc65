"""The check action from a description file (-d): which updates it reports,
the exact report forms on standard output, the messages and exit codes, what
happens to the description and to the updater configuration, and how bad
descriptions are handled."""

import os
import re
import shutil
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vldtest.program import SANITIZE, SOURCE_DIR, Sandbox, sanitizer_report  # noqa: E402

FIXTURES = os.path.join(SOURCE_DIR, "tests", "fixtures", "check")
sys.path.insert(0, FIXTURES)
import make_description as md  # noqa: E402

BUILD = md.BUILD
U1 = "home.12.2.2-41700.en_US.vorlund.win"
U2 = "home.12.2.3-41800.en_US.vorlund.win"
SETUP_PATCH_PATH = "http://updates.vorlund.example/home/VorlundHome-setup-patch.exe"

LATEST = "You have the latest version of the Vorlund Software.\n"
CONFIG_READ_FAILED = ("Updating failed as there was an error reading the Vorlund "
                      "Updater configuration file.\n")
DESCRIPTION_READ_FAILED = ("Updating failed as there was an error reading the "
                           "updates description file.\n")

# Column widths of the plain table for the default build key (35 characters).
W_UUID, W_STATUS, W_NAME = 38, 20, 15

# Fixed time zone and language, so dates and picked texts do not depend on
# the machine.
BASE_ENV = {"TZ": "UTC", "LANG": "C", "LC_ALL": None, "LANGUAGE": None}


def table_row(uuid, status, name, w_uuid=W_UUID):
    return uuid.ljust(w_uuid) + status.ljust(W_STATUS) + name.ljust(W_NAME) + "\n"


def description_block(*lines):
    return ("[BEGIN_UPDATE_DESCRIPTION]\n"
            + "".join("UPDATE_DESCRIPTION: %s\n" % line for line in lines)
            + "[END_UPDATE_DESCRIPTION]\n")


U1_INFO = (
    "UUID: home.12.2.2-41700.en_US.vorlund.win\n"
    "UPDATE_TYPE: 0\n"
    "UPDATE_NAME: Vorlund Home 12.2.2\n"
    "UPDATE_PROMO_URL: http://www.vorlund.example/home/12.2.2\n"
    "FILE_PATH: http://updates.vorlund.example/home/VorlundHome-12.2.2.exe\n"
    "FILE_SIZE: 2048KB\n"
    "UPDATE_STATUS: Ready To Download\n"
    "DATE_TIME: 2016-03-01 10:20:30\n"
    "LOCALE_NAME: en_US\n"
    "DISTRIBUTOR_NAME: vorlund\n"
    "OS_TYPE: win\n"
    "HOTFIX_SN: 0\n"
    "CHECKSUM: 0123456789abcdef0123456789abcdef\n"
    "\n")
U2_INFO = (
    "UUID: home.12.2.3-41800.en_US.vorlund.win\n"
    "UPDATE_TYPE: 1\n"
    "UPDATE_NAME: Vorlund Home 12.2.3\n"
    "UPDATE_PROMO_URL: \n"
    "FILE_PATH: http://updates.vorlund.example/home/VorlundHome-12.2.3.exe\n"
    "FILE_SIZE: 4096KB\n"
    "UPDATE_STATUS: Ready To Download\n"
    "DATE_TIME: 2016-04-02 23:59:58\n"
    "LOCALE_NAME: en_US\n"
    "DISTRIBUTOR_NAME: vorlund\n"
    "OS_TYPE: win\n"
    "HOTFIX_SN: 0\n"
    "CHECKSUM: \n"
    "\n")
U1_BLOCK = description_block("Faster start.", "", "Fixes the printer bug.")
U2_BLOCK = description_block("One line only")


def path_of(uuid):
    return "http://updates.vorlund.example/files/%s.exe" % uuid


def upd(uuid, **fields):
    """An update whose file path names it, so a report shows which it was."""
    fields.setdefault("path", path_of(uuid))
    return md.update(uuid, **fields)


def home(*updates, enabled=True):
    return [("Vorlund Home", enabled, list(updates))]


class CheckTestCase(unittest.TestCase):
    """Runs check -d in a fresh sandbox per test."""

    def setUp(self):
        self.box = Sandbox(prefix="vld-check-")
        self.addCleanup(self.box.close)
        self.descr = self.box.path("updates.xml")
        self.config = os.path.join(self.box.config, ".vorlund_updater.xml")

    def put_description(self, text=None, fixture=None):
        if fixture:
            shutil.copyfile(os.path.join(FIXTURES, fixture), self.descr)
        else:
            with open(self.descr, "w", encoding="utf-8") as f:
                f.write(text)

    def put_config(self, text=None, fixture=None):
        if fixture:
            shutil.copyfile(os.path.join(FIXTURES, fixture), self.config)
        else:
            with open(self.config, "w", encoding="utf-8") as f:
                f.write(text)

    def check(self, *args, key="home", env=None, user=None, timeout=120):
        merged = dict(BASE_ENV)
        merged.update(env or {})
        res = self.box.run(["check", "-u", key, "-d", self.descr] + list(args),
                           env=merged, user=user, timeout=timeout)
        self.assertIsNone(sanitizer_report(res.stderr), res.stderr.decode(errors="replace"))
        return res

    def assertRun(self, res, code, stdout=None, stderr=None):
        err = res.stderr.decode("utf-8", "replace")
        self.assertEqual(res.returncode, code, err)
        if stdout is not None:
            self.assertEqual(res.stdout.decode("utf-8"), stdout)
        if stderr is not None:
            self.assertEqual(err, stderr)

    def reported_paths(self, res):
        return re.findall(r"^FILE_PATH: (.*)$", res.stdout.decode("utf-8"), re.M)


class TestReports(CheckTestCase):
    """The report forms, byte for byte."""

    def setUp(self):
        super().setUp()
        self.put_description(fixture="description_home.xml")

    def test_plain_table(self):
        res = self.check()
        self.assertRun(res, 0, stderr="", stdout=(
            table_row("UUID", "STATUS", "NAME")
            + table_row(U1, "Ready To Download", "Vorlund Home 12.2.2")
            + table_row(U2, "Ready To Download", "Vorlund Home 12.2.3")))
        self.assertFalse(os.path.exists(self.descr), "the description file is deleted")

    def test_plain_table_with_descriptions(self):
        res = self.check("-ud")
        self.assertRun(res, 0, stderr="", stdout=(
            table_row("UUID", "STATUS", "NAME")
            + table_row(U1, "Ready To Download", "Vorlund Home 12.2.2") + U1_BLOCK
            + table_row(U2, "Ready To Download", "Vorlund Home 12.2.3") + U2_BLOCK))

    def test_detailed_blocks(self):
        for args, expected in (
                (["-i"], U1_INFO + U2_INFO),
                (["--update-info"], U1_INFO + U2_INFO),
                (["-i", "-ud"], U1_INFO + U1_BLOCK + U2_INFO + U2_BLOCK)):
            with self.subTest(args=args):
                self.put_description(fixture="description_home.xml")
                res = self.check(*args)
                self.assertRun(res, 0, stderr="", stdout=expected)
                blocks = res.stdout.decode().split("\n\n")
                self.assertEqual(len(blocks[0].split("\n")), 13)

    def test_file_paths_during_installation(self):
        for args, expected in (
                (["-ui"], SETUP_PATCH_PATH + "\n"),
                (["-ui", "-fo"], "FILE_PATH: " + SETUP_PATCH_PATH + "\n"),
                (["-ui", "--format-output", "-ud"],
                 "FILE_PATH: " + SETUP_PATCH_PATH + "\n"
                 + description_block("Applied while the product installs")),
                (["-ui", "-ud"],
                 SETUP_PATCH_PATH + "\n" + description_block("Applied while the product installs"))):
            with self.subTest(args=args):
                self.put_description(fixture="description_home.xml")
                res = self.check(*args)
                self.assertRun(res, 0, stderr="", stdout=expected)

    def test_long_uuid_pushes_the_status_column(self):
        # With -v 1 the build key is 24 characters: the uuid column is 27
        # wide and a 35-character update uuid runs into the status column.
        short_build = "home.1.en_US.vorlund.win"
        self.put_description(md.description(home(upd(U1, names=("N",),
                                                      ancestors=(short_build,)))))
        res = self.check("-v", "1")
        self.assertRun(res, 0, stdout=(
            table_row("UUID", "STATUS", "NAME", w_uuid=27)
            + U1 + "Ready To Download".ljust(W_STATUS) + "N".ljust(W_NAME) + "\n"))

    def test_description_status_not_taken(self):
        # A status is ours to record: whatever a description claims, its
        # records are reported as ready to download.
        statuses = [0, 1, 2, 4, 7, -1]
        self.put_description(md.description(home(*[
            upd("home.s%d.en_US.vorlund.win" % (s + 1), status=s) for s in statuses])))
        res = self.check("-i")
        self.assertRun(res, 0)
        self.assertEqual(re.findall(r"^UPDATE_STATUS: (.*)$", res.stdout.decode(), re.M),
                         ["Ready To Download"] * len(statuses))

    def test_closed_stdout_changes_nothing(self):
        # The reader went away: the run still ends normally with its code.
        env = self.box.env(BASE_ENV)
        reader, writer = os.pipe()
        os.close(reader)
        try:
            proc = subprocess.run([os.environ["VLD_BIN"], "check", "-u", "home", "-d", self.descr,
                                   "-i", "-ud"],
                                  env=env, stdin=subprocess.DEVNULL, stdout=writer,
                                  stderr=subprocess.PIPE, timeout=120)
        finally:
            os.close(writer)
        self.assertIsNone(sanitizer_report(proc.stderr))
        self.assertEqual(proc.returncode, 0, proc.stderr)


class TestOutcomes(CheckTestCase):
    """Exit codes 0, 4, 7 and 9 with their messages."""

    def test_nothing_applicable(self):
        self.put_description(md.description(home(upd(U1, locale="de_DE"))))
        res = self.check("-i")
        self.assertRun(res, 4, stdout="", stderr=LATEST)
        self.assertFalse(os.path.exists(self.descr))

    def test_nothing_applicable_during_installation_is_silent(self):
        self.put_description(md.description(home(upd(U1))))
        self.assertRun(self.check("-ui"), 1, stdout="", stderr="")

    def test_unreadable_configuration(self):
        self.put_config(fixture="config_broken.xml")
        self.put_description(fixture="description_home.xml")
        before = open(self.config, "rb").read()
        res = self.check()
        self.assertRun(res, 7, stdout="", stderr=(
            "Can not load an updater configuration file %s : ReturnCode = 0x80000036.\n"
            % self.config + CONFIG_READ_FAILED))
        with open(self.config, "rb") as f:
            self.assertEqual(f.read(), before, "a configuration that cannot be read is kept")
        # The run stopped before the description was touched.
        self.assertTrue(os.path.exists(self.descr))

    def test_malformed_descriptions(self):
        cases = {
            "not xml": b"\x00\xffthis is not XML at all",
            "empty file": b"",
            "cut off": open(os.path.join(FIXTURES, "description_home.xml"), "rb").read()[:1500],
            "wrong root": b"<VorlundUpdaterConfig/>",
            "update without a name": md.description(home(md.update(U1, names=()))).encode(),
        }
        for name, data in cases.items():
            with self.subTest(name):
                with open(self.descr, "wb") as f:
                    f.write(data)
                res = self.check()
                prefix = "Can not load an updates description file %s : " % self.descr
                self.assertRun(res, 9, stdout="")
                err = res.stderr.decode()
                self.assertTrue(err.startswith(prefix), err)
                self.assertTrue(err.endswith(".\n" + DESCRIPTION_READ_FAILED), err)
                self.assertFalse(os.path.exists(self.descr), "deleted also when it failed")

    def test_description_that_cannot_be_opened(self):
        self.put_description(fixture="description_home.xml")
        os.chmod(self.descr, 0)
        res = self.check(user="nobody")
        self.assertRun(res, 9, stdout="", stderr=(
            "Can not open an updates description file %s.\n" % self.descr
            + DESCRIPTION_READ_FAILED))


class TestConfiguration(CheckTestCase):
    """The configuration file: pruned on load, saved by administrators only,
    never overwritten when it cannot be read (see TestOutcomes)."""

    PRUNED = ("Update has insufficient status 2. Update record "
              "home.12.2.1-41615.hotfix3.en_US.vorlund.win has been deleted from updater config.\n")

    def config_updates(self):
        root = ET.parse(self.config).getroot()
        return [(u.findtext("Uuid"), u.findtext("Status")) for u in root.iter("Update")]

    def settings_text(self):
        path = os.path.join(self.box.xdg_config, "Vorlund Software", "Vorlund Home.conf")
        if not os.path.exists(path):
            return None
        with open(path, encoding="utf-8") as f:
            return f.read()

    def test_downloaded_record_is_dropped_on_load(self):
        self.put_config(fixture="config_installed.xml")
        self.put_description(fixture="description_home.xml")
        res = self.check()
        # U1 is installed already, so only U2 is offered.
        self.assertRun(res, 0, stderr=self.PRUNED, stdout=(
            table_row("UUID", "STATUS", "NAME")
            + table_row(U2, "Ready To Download", "Vorlund Home 12.2.3")))

    def test_administrator_saves_only_installed_updates(self):
        self.put_config(fixture="config_installed.xml")
        self.put_description(fixture="description_home.xml")
        self.assertRun(self.check(), 0)
        self.assertEqual(self.config_updates(), [(U1, "1")])
        root = ET.parse(self.config).getroot()
        self.assertEqual(root.findtext("RemindPeriod"), "7")
        self.assertEqual(root.findtext("AutomaticUpdate/UpdatePeriod"), "2")
        settings = self.settings_text()
        self.assertIsNotNone(settings)
        self.assertIn("Last%20Checked%20On=", settings)

    def test_during_installation_nothing_is_said_about_pruning(self):
        self.put_config(fixture="config_installed.xml")
        self.put_description(fixture="description_home.xml")
        res = self.check("-ui")
        self.assertRun(res, 0, stderr="", stdout=SETUP_PATCH_PATH + "\n")
        self.assertEqual(self.config_updates(), [(U1, "1")])
        self.assertIsNone(self.settings_text(), "-ui leaves the user settings alone")

    def test_administrator_creates_a_missing_configuration(self):
        self.put_description(fixture="description_home.xml")
        self.assertRun(self.check(), 0, stderr="")
        root = ET.parse(self.config).getroot()
        self.assertEqual(root.tag, "VorlundUpdaterConfig")
        self.assertEqual([p.findtext("ProductName") for p in root.iter("Product")],
                         ["Vorlund Host", "Vorlund Home", "Vorlund Pro", "Vorlund Mover",
                          "Vorlund Remote"])
        self.assertEqual(self.config_updates(), [], "nothing is installed yet")
        acl = subprocess.run(["getfacl", "-cn", self.config], capture_output=True, text=True)
        if acl.returncode == 0:
            self.assertIn("group:0:rwx", acl.stdout.split())

    def test_non_administrator_saves_nothing(self):
        self.put_config(fixture="config_installed.xml")
        self.put_description(fixture="description_home.xml")
        before = open(self.config, "rb").read()
        mtime = os.stat(self.config).st_mtime_ns
        res = self.check(user="nobody")
        self.assertRun(res, 0, stderr=self.PRUNED)
        with open(self.config, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertEqual(os.stat(self.config).st_mtime_ns, mtime)

    def test_non_administrator_creates_no_configuration(self):
        self.put_description(fixture="description_home.xml")
        self.assertRun(self.check(user="nobody"), 0)
        self.assertFalse(os.path.exists(self.config))

    def test_configuration_directory(self):
        created = self.box.path("new", "deeper")
        cases = [
            # (VORLUND_CONFIG_DIR, first message or None, where the file is saved)
            (created, None, os.path.join(created, ".vorlund_updater.xml")),
            ("relative/dir", "Can't get valid a directory = [relative/dir]\n", None),
            ("/proc/vld-check/x", "Can not create the /proc/vld-check/x directory.\n", None),
        ]
        for directory, message, saved in cases:
            with self.subTest(directory):
                self.put_description(fixture="description_home.xml")
                res = self.check(env={"VORLUND_CONFIG_DIR": directory})
                self.assertRun(res, 0)
                err = res.stderr.decode()
                if saved:
                    self.assertEqual(err, "")
                    self.assertTrue(os.path.isfile(saved))
                else:
                    # The run works without a configuration file; saving it
                    # at the end is what fails.
                    self.assertTrue(err.startswith(message), err)
                    self.assertRegex(err[len(message):], r"^Can not save the updater configuration "
                                     r"file  : ReturnCode = 0x80000424\.\n$")

    def test_disabled_product_receives_nothing(self):
        self.put_config(fixture="config_home_disabled.xml")
        self.put_description(fixture="description_home.xml")
        self.assertRun(self.check(), 4, stdout="", stderr=LATEST)


H1 = "home.hotfix1.en_US.vorlund.win"
H2 = "home.hotfix2.en_US.vorlund.win"
FULL = "home.12.3.0-50000.en_US.vorlund.win"
A = "home.a.en_US.vorlund.win"
B = "home.b.en_US.vorlund.win"
OTHER_BUILD = "home.13.0.0-1.en_US.vorlund.win"
CONSOLE_BUILD = "console.12.2.1-41615.en_US.vorlund.win"

# name: (products, configuration products or None, arguments, key, listed, exit code)
SELECTION = {
    "applicable update": (home(upd(A)), None, [], "home", [A], 0),
    "the build itself": (home(upd(BUILD)), None, [], "home", [], 4),
    "another locale": (home(upd(A, locale="de_DE")), None, [], "home", [], 4),
    "another distributor": (home(upd(A, distributor="acme")), None, [], "home", [], 4),
    "another OS": (home(upd(A, os="mac")), None, [], "home", [], 4),
    "no ancestry": (home(upd(A, ancestors=None)), None, [], "home", [], 4),
    "ancestry of another build": (home(upd(A, ancestors=(OTHER_BUILD,))), None, [], "home", [], 4),
    "ancestry compared exactly": (home(upd(A, ancestors=(BUILD.upper(),))), None, [], "home", [], 4),
    "installed already": (home(upd(A), upd(B)), home(upd(A, status=1)), [], "home", [B], 0),
    "-v selects another build": (home(upd(A), upd(B, ancestors=(OTHER_BUILD,))), None,
                                 ["-v", "13.0.0-1"], "home", [B], 0),
    "-id names one": (home(upd(A), upd(B)), None, ["-id", B], "home", [B], 0),
    "-id names two, document order": (home(upd(A), upd(B)), None, ["--uuid-list", B + ";" + A],
                                      "home", [A, B], 0),
    "-id names none that applies": (home(upd(A), upd(B)), None, ["-id", "home.x"], "home", [], 4),
    "-id picks a hotfix beside a full update": (
        home(upd(FULL), upd(H1, hotfix=1), upd(H2, hotfix=2)), None, ["-id", H2], "home", [H2], 0),
    "update disabled in the configuration": (home(upd(A)), home(enabled=False), [], "home", [], 4),
    "description's own switch is not consulted": (home(upd(A), enabled=False), None, [], "home",
                                                  [A], 0),
    "full update before hotfixes": (home(upd(FULL), upd(H1, hotfix=1), upd(H2, hotfix=2)), None,
                                    [], "home", [FULL], 0),
    "full update after hotfixes": (home(upd(H1, hotfix=1), upd(H2, hotfix=2), upd(FULL)), None,
                                   [], "home", [FULL], 0),
    "hotfixes only": (home(upd(H2, hotfix=2), upd(H1, hotfix=1)), None, [], "home", [H2, H1], 0),
    "installation-time update only with -ui": (home(upd(A, type=2), upd(B)), None, [], "home",
                                               [B], 0),
    "-ui takes the installation-time update": (home(upd(A, type=2), upd(B)), None, ["-ui", "-fo"],
                                               "home", [A], 0),
    "-ui without one ends quietly": (home(upd(B)), None, ["-ui", "-fo"], "home", [], 1),
    "another product's updates": (home(upd(A)), None, [], "pro", [], 4),
    "console serves the Host product": (
        [("Vorlund Host", True, [upd(A, ancestors=(CONSOLE_BUILD,))])], None, [], "console", [A], 0),
    "devkit has no product": ([("Vorlund Host", True, [upd(A)])], None, [], "devkit", [], 4),
    "empty product name": ([("", True, [upd(A)])], None, [], "home", [], 4),
}


class TestSelection(CheckTestCase):

    def test_selection(self):
        for name, (products, config, args, key, listed, code) in SELECTION.items():
            with self.subTest(name):
                self.put_description(md.description(products))
                if config is not None:
                    self.put_config(md.config(config))
                elif os.path.exists(self.config):
                    os.remove(self.config)
                report = [] if "-ui" in args else ["-i"]
                res = self.check(*(args + report), key=key)
                self.assertRun(res, code)
                self.assertEqual(self.reported_paths(res), [path_of(u) for u in listed])
                if code == 4:
                    self.assertEqual(res.stderr.decode(), LATEST)

    def test_localized_name_fallbacks(self):
        cases = [
            (("de_DE#Titel", "en_US#Title"), "de", "Titel"),
            (("de_DE#Titel", "en_US#Title"), "fr", "Title"),
            (("de_DE#Titel", "en_US#Title"), None, "Title"),
            (("de_DE#Titel",), "fr", "de_DE#Titel"),
            (("de_DE#Titel", "fr_FR#Titre"), "it", ""),
            (("pt_BR#Atualização", "en_US#Update"), "pt_BR", "Atualização"),
        ]
        for names, language, expected in cases:
            with self.subTest(names=names, language=language):
                self.put_description(md.description(home(upd(A, names=names))))
                env = {"LANGUAGE": language, "LANG": "%s.UTF-8" % language} if language else {}
                res = self.check("-i", env=env)
                self.assertRun(res, 0)
                self.assertEqual(re.findall(r"^UPDATE_NAME: (.*)$", res.stdout.decode("utf-8"),
                                            re.M), [expected])


class TestUuidFilterDownload(CheckTestCase):
    """-id limits what a download fetches, not only what a check lists."""

    def test_download_fetches_only_the_named_updates(self):
        from vldtest.servers import NginxServer
        with NginxServer() as web:
            web.put("a.exe", b"A" * 1000)
            web.put("b.exe", b"B" * 2000)
            web.put("h.exe", b"H" * 3000)
            self.put_description(md.description(home(
                md.update(A, path=web.url("a.exe"), size=1),
                md.update(B, path=web.url("b.exe"), size=2),
                md.update(H1, path=web.url("h.exe"), size=3, hotfix=1))))
            target = self.box.path("downloads")
            os.mkdir(target)
            res = self.box.run(["download", "-u", "home", "-d", self.descr, "-id", B + ";" + H1,
                                "-p", target], env=BASE_ENV)
            self.assertIsNone(sanitizer_report(res.stderr), res.stderr.decode(errors="replace"))
            self.assertEqual(res.returncode, 0, res.stderr.decode(errors="replace"))
            self.assertEqual(sorted(os.listdir(target)), ["b.exe"])
            fetched = {r["uri"] for r in web.requests() if r["method"] == "GET"}
            self.assertEqual(fetched, {"/b.exe"})


class TestBadInput(CheckTestCase):
    """Hostile or absurd descriptions: a right report or a clear error, in
    bounded time, never a crash."""

    def test_hundred_thousand_updates(self):
        count = 100000
        md.write_many(count, self.descr)
        res = self.check(timeout=900 if SANITIZE else 300)
        self.assertRun(res, 0, stderr="")
        lines = res.stdout.decode().split("\n")
        self.assertEqual(lines[-1], "")
        self.assertEqual(len(lines) - 1, count + 1)
        self.assertTrue(lines[1].startswith("home.bulk-000000.en_US.vorlund.win "))
        self.assertTrue(lines[-2].startswith("home.bulk-099999.en_US.vorlund.win "))

    def test_oversized_description(self):
        # Tens of megabytes of padding: either read or refused with a clear
        # error, in bounded time.
        with open(self.descr, "w", encoding="utf-8") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?>\n<!--')
            chunk = " " * (1 << 20)
            for _ in range(80):
                f.write(chunk)
            f.write("-->\n")
            f.write(md.description(home(upd(A))).split("\n", 1)[1])
        res = self.check(timeout=900 if SANITIZE else 300)
        self.assertIn(res.returncode, (0, 9), res.stderr)
        if res.returncode == 9:
            err = res.stderr.decode()
            self.assertTrue(err.startswith("Can not load an updates description file %s : "
                                           % self.descr), err)
            self.assertTrue(err.endswith(DESCRIPTION_READ_FAILED), err)
        else:
            self.assertIn(A.encode(), res.stdout)
        self.assertFalse(os.path.exists(self.descr))

    def test_repeated_ids(self):
        # Two records with one uuid, and item ids given twice: each record is
        # reported as it stands.
        self.put_description(md.description(home(
            upd(A, item_id=3, names=("first",)), upd(A, item_id=3, names=("second",)),
            upd(B, item_id=3))))
        res = self.check("-i")
        self.assertRun(res, 0, stderr="")
        self.assertEqual(re.findall(r"^UPDATE_NAME: (.*)$", res.stdout.decode(), re.M),
                         ["first", "second", "Update"])
        self.assertEqual(self.reported_paths(res), [path_of(A), path_of(A), path_of(B)])

    def test_absurd_numbers(self):
        self.put_description(md.description(home(
            upd(A, raw={"FileSize": "99999999999", "HotfixSN": "0", "UpdateType": "-7",
                        "Status": "2147483648", "DateTime": "9999-99-99 99:99:99"}),
            upd(B, raw={"FileSize": "-5", "UpdateType": "18446744073709551617"}),
        ), version=(4294967295, 99999999999, 0, 0), version_text="absurd"))
        res = self.check("-i")
        # The claimed status is not taken over, however large.
        self.assertRun(res, 0, stderr="")
        out = res.stdout.decode()
        self.assertEqual(re.findall(r"^UUID: (.*)$", out, re.M), [A, B])
        self.assertEqual(len(re.findall(r"^FILE_SIZE: \d+KB$", out, re.M)), 2)
        self.assertIn("DATE_TIME: \n", out)
        self.assertEqual(re.findall(r"^UPDATE_STATUS: (.*)$", out, re.M),
                         ["Ready To Download"] * 2)

    def test_huge_hotfix_serials(self):
        self.put_description(md.description(home(
            upd(H1, hotfix=4294967295), upd(H2, raw={"HotfixSN": "99999999999999999999"}))))
        res = self.check("-i")
        self.assertRun(res, 0, stderr="")
        # A serial number beyond 32 bits reads as 0: that record is a full
        # update, which wins over the hotfix.
        self.assertEqual(self.reported_paths(res), [path_of(H2)])


if __name__ == "__main__":
    unittest.main()
