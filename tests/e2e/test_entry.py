"""The program entry: immediate answers (usage, version), the validation
messages with their exit status and log lines, the administrator check done
with really dropped privileges, and robustness against hostile argument
vectors."""

import os
import random
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vldtest.program import Sandbox, sanitizer_report  # noqa: E402
from vldtest.servers import closed_port_url  # noqa: E402

USAGE = (
    "Usage: vld_updater_ctl ACTION [OPTIONS]\n"
    "Supported actions are:\n"
    "  info\n"
    "  version\n"
    "  check -u,--update <home|home_oem|pro|pro_plus|host|console|devkit|viewer|mover|remote>\n"
    "    [-d,--descr <updates-description-file> | -l,--url <url>]\n"
    "    [-i,--update-info]\n"
    "    [-m,--mode <loud|low|muffle|silent>]\n"
    "    [-no,--hide-no-updates-message]\n"
    "    [-ps,--proxy-server <url>]\n"
    "    [-po,--proxy-port <port number>]\n"
    "    [-pu,--proxy-auth-user <user>]\n"
    "    [-pp,--proxy-auth-password <password>]\n"
    "    [-v,--version <version>]\n"
    "  download -u,--update <home|home_oem|pro|pro_plus|host|console|devkit|viewer|mover|remote|file>\n"
    "    [-c,--config <config-file> | [-d,--descr <updates-description-file> | -l,--url <url>]]\n"
    "    [-id,--uuid-list <uuid;uuid>]\n"
    "    [-p,--path <path>]\n"
    "    [-m,--mode <loud|low|muffle|silent>]\n"
    "    [-ps,--proxy-server <url>]\n"
    "    [-po,--proxy-port <port number>]\n"
    "    [-pu,--proxy-auth-user <user>]\n"
    "    [-pc,--proxy-try-count <retries count>]\n"
    "    [-v,--version <version>]\n"
    "    [-f,--file <file-name> -ui]\n"
    "    [-fo,--format-output]\n"
    "    [-lm,--last-modified <RFC-822 date time:\"ddd, dd MMM yyyy HH:mm:ss 'GMT'\", "
    "e.g. \"Wed, 29 Jun 2013 14:33:09 GMT\">\n"
    "  install -u,--update <home|home_oem|pro|pro_plus|host|console|devkit|viewer|mover|remote>\n"
    "    [-c,--config <config-file> | [-d,--descr <updates-description-file> | -l,--url <url>]]\n"
    "    [-id,--uuid-list <uuid;uuid>]\n"
    "    [-m,--mode <loud|low|muffle|silent>]\n"
    "    [-v,--version <version>]\n"
    "    [-ud,--update-description]\n"
    "    [-np,--not-check-postinstall]\n"
).encode()

VERSION = b"Version: 12.2.1-41615\n"
EXIT_INVALID_COMMAND_LINE = 3   # 0x80000003 as the exit status keeps it
EXIT_NEEDS_ADMIN = 13
MAX_ARG = 128 * 1024 - 1        # the kernel's limit for one argv element

SIMULTANEOUS = "Simultaneous usage of command line arguments is incorrect."
BAD_DATE = 'Incorrect date-time format: mus be RFC 822 e.g. "Wed, 02 Jun 2013 14:33:09 GMT"'

# Every message the validation can give, the first line of each kind being the
# plain case; "{dir}", "{file}", "{missing}" name sandbox paths.
VALIDATION_CASES = [
    (["frobnicate", "-u", "home"], "Updater command [frobnicate] is unknown."),
    (["check", "-u", "home", "-x"], "Updater command line argument [-x] is unknown."),
    (["check", "-u", "home", "-pp", "secret"], "Updater command line argument [-pp] is unknown."),
    (["download", "-u", "home", "-pc", "-3"], "Updater command line argument [-3] is unknown."),
    (["check"], "Update mode [] is unknown."),
    (["check", "-u"], "Update mode [] is unknown."),
    (["check", "-u", "Home"], "Update mode [Home] is unknown."),
    (["check", "-u", "file"], "Illegal command [check] for update mode [file]."),
    (["download", "-u", "file", "-p", "{dir}"], "Update mode [file] needs a source file to download it."),
    (["download", "-u", "file", "-f", "http://h/a.bin"],
     "Update mode [file] needs a target path to download the file."),
    (["check", "-u", "home", "-m", "LOUD"], "Updater interactive mode [LOUD] is unknown."),
    (["check", "-u", "home", "-d", "{file}", "--descr", "{file}"], SIMULTANEOUS),
    (["check", "-u", "home", "-d", "{file}", "-l", "http://h/u.xml"], SIMULTANEOUS),
    (["download", "-u", "home", "-c", "{file}", "-id", "a;b"], SIMULTANEOUS),
    (["download", "-u", "home", "-p", "{missing}"], "Invalid file path: [{missing}]"),
    (["download", "-u", "home", "-p", "-fo"], "Invalid file path: []"),
    (["download", "-u", "home", "-p", "{dir}/\u00e4rger"], "Invalid file path: [{dir}/\u00e4rger]"),
    (["check", "-u", "home", "-d", "{dir}"], "Invalid file path: [{dir}]"),
    (["check", "-u", "home", "-l", "http://["], "Invalid URL: []"),
    (["check", "-u", "home", "-ps", "http://%zz"], "Invalid URL: []"),
    (["check", "-u", "home", "-ps", "http://p", "-po", "70000"], "Invalid port: [70000]"),
    (["check", "-u", "home", "-po", "3128"], "Proxy port argument without proxy server URL."),
    (["download", "-u", "home", "-lm", "Sun, 2 Jun 2013 14:33:09 GMT"], BAD_DATE),
    (["install", "-u", "home", "-lm", "2013-06-29T14:33:09Z"], BAD_DATE),
]

# What a validation failure or an immediate answer may look like on stderr.
KNOWN_MESSAGE_PREFIXES = (
    b"Updater command [", b"Updater command line argument [", b"Update mode [",
    b"Illegal command [", b"Updater interactive mode [", SIMULTANEOUS.encode(),
    b"Invalid file path: [", b"Invalid URL: [", b"Invalid port: [",
    b"Proxy port argument without proxy server URL.", BAD_DATE.encode(),
)


class EntryTestCase(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox(prefix="vld-entry-")
        self.addCleanup(self.box.close)
        self.file = self.box.path("updates.xml")
        with open(self.file, "wb"):
            pass
        self.names = {"dir": self.box.root, "file": self.file,
                      "missing": self.box.path("missing")}

    def fill(self, items):
        return [item.format(**self.names) for item in items]

    def assertNoCrash(self, res):
        self.assertGreaterEqual(res.returncode, 0, "killed by signal %d" % -res.returncode)
        self.assertIsNone(sanitizer_report(res.stderr), res.stderr[-4000:])


class ImmediateAnswers(EntryTestCase):
    def test_version(self):
        for args in (["version"],
                     ["version", "-zz", "-u", "nothing", "-po", "70000", "-m", "LOUD"],
                     ["version", "-d", "-l"]):
            with self.subTest(args=args):
                res = self.box.run(args)
                self.assertEqual((res.returncode, res.stdout, res.stderr), (0, VERSION, b""))

    def test_usage(self):
        for args in ([], ["info"], ["info", "-bogus", "-u", "file"], [""]):
            with self.subTest(args=args):
                res = self.box.run(args)
                self.assertEqual(res.returncode, 0)
                self.assertEqual(res.stdout, USAGE)
                self.assertEqual(res.stderr, b"")

    def test_answers_touch_nothing(self):
        self.box.run(["info"])
        self.box.run(["version"])
        self.assertEqual(self.box.created_files(), [])


class Validation(EntryTestCase):
    def test_messages(self):
        for args, message in VALIDATION_CASES:
            args, message = self.fill(args), message.format(**self.names)
            with self.subTest(args=args):
                res = self.box.run(args)
                self.assertEqual(res.returncode, EXIT_INVALID_COMMAND_LINE)
                self.assertEqual(res.stdout, b"")
                self.assertEqual(res.stderr, message.encode() + b"\n")
                mine = self.box.log_lines(pid=res.pid)
                self.assertEqual([(l.level, l.component, l.text) for l in mine],
                                 [("F", "vld_up2date_ctl", message)])

    def test_first_failing_check_wins(self):
        # Unknown mode word, missing path and bad port at once: only the mode.
        res = self.box.run(["check", "-u", "home", "-m", "x", "-p", self.names["missing"],
                            "-po", "99999"])
        self.assertEqual(res.stderr, b"Updater interactive mode [x] is unknown.\n")

    def test_log_line_format(self):
        res = self.box.run(["frobnicate"])
        self.assertEqual(res.returncode, EXIT_INVALID_COMMAND_LINE)
        with open(self.box.log_file, "rb") as f:
            raw = f.read()
        self.assertTrue(raw.endswith(b"\n") and not raw.endswith(b"\r\n"), raw)
        line = self.box.log_lines(pid=res.pid)[0]
        self.assertTrue(1 <= line.month <= 12 and 1 <= line.day <= 31, line)
        self.assertRegex(line.tid, r"^[0-9a-f]+$")


class RightsCheck(EntryTestCase):
    """Installing, and downloading outside a product installation, are for
    root only; the refusal comes before anything is set up."""

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("dropping privileges needs root")
        self.url = closed_port_url()

    def message(self, action):
        return "vld_updater_ctl: The updater requires authentication to %s." % action

    def test_refused_for_unprivileged_user(self):
        for args in (["install", "-u", "home"], ["download", "-u", "home"],
                     ["download", "--update", "pro", "-l", self.url]):
            with self.subTest(args=args):
                res = self.box.run(args, user="nobody")
                self.assertNoCrash(res)
                self.assertEqual(res.returncode, EXIT_NEEDS_ADMIN, res.stderr)
                self.assertEqual(res.stdout, b"")
                self.assertEqual(res.stderr, self.message(args[0]).encode() + b"\n")
                mine = self.box.log_lines(pid=res.pid)
                self.assertEqual([(l.level, l.component, l.text) for l in mine],
                                 [("F", "vld_up2date_ctl", self.message(args[0]))])
                self.assertEqual(self.box.created_files(), [])

    def test_validation_comes_first(self):
        res = self.box.run(["install", "-u", "home", "-m", "LOUD"], user="nobody")
        self.assertEqual(res.returncode, EXIT_INVALID_COMMAND_LINE)
        self.assertEqual(res.stderr, b"Updater interactive mode [LOUD] is unknown.\n")

    def test_allowed_for_unprivileged_user(self):
        for args in (["check", "-u", "home", "-l", self.url],
                     ["download", "-u", "home", "-ui", "-l", self.url],
                     ["download", "-u", "home", "--update-during-installation", "-l", self.url]):
            with self.subTest(args=args):
                res = self.box.run(args, user="nobody")
                self.assertNoCrash(res)
                self.assertNotEqual(res.returncode, EXIT_NEEDS_ADMIN, res.stderr)
                self.assertNotIn(b"requires authentication", res.stderr)


class HostileArguments(EntryTestCase):
    """Any argument vector ends in a message (3) or an answer (0): no signal,
    no sanitizer report, no hang."""

    TIMEOUT = 60

    def check_ends_cleanly(self, args):
        res = self.box.run(args, timeout=self.TIMEOUT)
        self.assertNoCrash(res)
        self.assertIn(res.returncode, (0, EXIT_INVALID_COMMAND_LINE), res.stderr[:2000])
        if res.returncode == 0:
            self.assertIn(res.stdout, (USAGE, VERSION))
            self.assertEqual(res.stderr, b"")
        else:
            self.assertEqual(res.stdout, b"")
            self.assertTrue(res.stderr.startswith(KNOWN_MESSAGE_PREFIXES), res.stderr[:2000])
            self.assertEqual(res.stderr.count(b"\n"), 1, res.stderr[:2000])
        return res

    def test_edge_vectors(self):
        long_value = "v" * MAX_ARG
        vectors = [
            ["", "", ""],
            ["check", ""],
            ["check", "-u", "home", "", "-m", "LOUD"],   # an empty element is no option
            ["check", "-u", "home", "-d", ""],
            ["check", "-u", "home", "-l", ""],
            ["check", "-u", "home", "-ps", "", "-po", ""],
            ["download", "-u", "home", "-lm", ""],
            ["-"], ["--"], ["check", "-u", "home", "--"], ["check", "-u", "home", "-"],
            [long_value],
            ["check", "-u", long_value],
            ["check", "-u", "home", "-" + "x" * (MAX_ARG - 1)],
            ["download", "-u", "home", "-p", "/" + "d" * (MAX_ARG - 1)],
            ["check", "-u", "home", "-l", "http://" + "h" * (MAX_ARG - 7), "-lm", "x"],
            ["check", "-u", "home", "-l", "http://h/" + "p" * (MAX_ARG - 9), "-lm", "x"],
            ["download", "-u", "home", "-lm", "Sat, 29 Jun 2013 14:33:09 GMT" + " " * 100000],
            ["check", "-u", "home", "-m", "%s%n%s%n%x%x%x"],
            ["%s%n%s%n"],
            ["check", "-u", "home", "-po", "%n", "-ps", "http://p"],
            # About 1 MB in all, spread over elements the kernel accepts.
            ["check", "-u", "home", "-d", "{missing}"] + ["-pu", long_value] * 8,
        ]
        for args in vectors:
            args = self.fill(args)
            with self.subTest(args=[a[:40] for a in args[:6]]):
                self.check_ends_cleanly(args)

    def test_long_value_message(self):
        # The whole value reaches stderr; the log line is cut, never longer
        # than its buffer, and ends with its line feed.
        value = "-" + "x" * (MAX_ARG - 1)
        res = self.check_ends_cleanly(["check", "-u", "home", value])
        self.assertEqual(res.stderr,
                         ("Updater command line argument [%s] is unknown.\n" % value).encode())
        with open(self.box.log_file, "rb") as f:
            lines = f.read().split(b"\n")
        self.assertEqual(lines[-1], b"")
        self.assertTrue(all(len(l) < 4096 for l in lines), [len(l) for l in lines])

    def test_bytes_that_are_not_utf8(self):
        vectors = [
            [b"\xff\xfe"],
            [b"check", b"-u", b"h\xc3ome"],
            [b"check", b"-u", b"home", b"-\xff"],
            [b"download", b"-u", b"home", b"-p", self.box.root.encode() + b"/\xe4rger"],
            [b"check", b"-u", b"home", b"-d", b"\x80\x80\x80"],
            [b"check", b"-u", b"home", b"-l", b"http://\xff/x"],
            [b"check", b"-u", b"home", b"-m", b"\xc0\xaf"],
            [b"download", b"-u", b"home", b"-lm", b"Sat, 29 Jun 2013 14:33:09 GMT\xff"],
            [b"version", b"\xff"],
            [b"info", b"-\xfe"],
        ]
        for args in vectors:
            with self.subTest(args=args[:6]):
                self.check_ends_cleanly(args)

    def test_ten_thousand_arguments(self):
        self.check_ends_cleanly(["check", "-u", "home"] + ["-no"] * 10000 + ["-m", "LOUD"])
        self.check_ends_cleanly(["check"] + ["-u", "home"] * 5000 + ["-x"])
        res = self.check_ends_cleanly(["version"] + ["-zz"] * 10000)
        self.assertEqual(res.stdout, VERSION)

    def test_random_vectors(self):
        # Known forms, their values and junk in random order. Every vector of a
        # work action ends with "-lm bogus", so none can get past validation.
        rng = random.Random(20130629)
        words = ["-u", "--update", "-d", "--descr", "-l", "--url", "-p", "--path", "-c",
                 "--config", "-m", "--mode", "-id", "-ps", "--proxy-server", "-po",
                 "--proxy-port", "-pc", "-f", "-v", "-fo", "-ud", "-ui", "-bd", "-fu",
                 "-pkg", "-pp", "-x", "--", "-", "", "home", "file", "pro", "loud",
                 "silent", "LOUD", "http://h/x", "http://[", "65535", "70000", "-1",
                 "Sat, 29 Jun 2013 14:33:09 GMT", "{dir}", "{file}", "{missing}",
                 "%s%n", "\u00e4", "a;b"]
        actions = ["check", "download", "install", "info", "version", "", "Check", "-u"]
        for _ in range(120):
            args = [rng.choice(actions)] + [rng.choice(words) for _ in range(rng.randint(0, 12))]
            args = self.fill(args) + ["-lm", "bogus"]
            with self.subTest(args=args):
                self.check_ends_cleanly(args)


if __name__ == "__main__":
    unittest.main()
