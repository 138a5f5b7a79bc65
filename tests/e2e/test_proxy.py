"""Proxies end to end: which proxy a run uses (command line, system settings
from the environment, the user's settings, a PAC script), the detour through
automatic configuration and its failures, and proxy authentication (407) with
cached credentials and the console prompt. A real tinyproxy stands between
the program and a real nginx; the proxy's own log tells what went through it.
"""

import os
import pty
import re
import shutil
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vldtest.program import SOURCE_DIR, VLD_BIN, RunResult, Sandbox, sanitizer_report  # noqa: E402
from vldtest.proxies import TINYPROXY, RefusingProxy, TinyProxy, port_is_free  # noqa: E402
from vldtest.servers import NginxServer  # noqa: E402

BINARY_DIR = os.environ.get("VLD_BINARY_DIR") or os.path.dirname(VLD_BIN)
SETTINGS_TOOL = os.path.join(BINARY_DIR, "vld_proxy_settings")
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "fixtures", "check"))
import make_description as md  # noqa: E402

PAYLOAD = b"".join(b"vorlund update block %06d\n" % i for i in range(4000))
USER, PASSWORD = "joe", "S3cr3t-proxy"
PROXY_PREFS = "User Preferences/Proxy/"
HOME_APP = "Vorlund Home"   # settings of "-u home"
FILE_APP = ""               # settings of "-u file" (no application name)

AUTH_FAILED = b"Proxy authentication failed.\n"
AUTOCONFIG_FAILED = b"Automatic configuration of the proxy settings failed.\n"
LATEST = b"You have the latest version of the Vorlund Software.\n"


def pac_returning(answer):
    return 'function FindProxyForURL(url, host) { return "%s"; }\n' % answer


class ProxyTestCase(unittest.TestCase):
    """One nginx for the class; a sandbox per test."""

    @classmethod
    def setUpClass(cls):
        if not VLD_BIN or not os.access(VLD_BIN, os.X_OK):
            raise unittest.SkipTest("VLD_BIN is not set")
        if not os.access(TINYPROXY, os.X_OK):
            raise unittest.SkipTest("tinyproxy is not installed")
        cls.web = NginxServer()
        cls.web.start()
        cls.web.put("f/update.bin", PAYLOAD)
        cls.web.put("home.xml", md.description([("Vorlund Home", True, [])]))
        cls.file_url = cls.web.url("f/update.bin")
        cls.description_url = cls.web.url("home.xml")

    @classmethod
    def tearDownClass(cls):
        cls.web.stop()

    def setUp(self):
        self.box = Sandbox(prefix="vld-proxy-")
        self.addCleanup(self.box.close)
        self.out = self.box.path("out")
        os.mkdir(self.out)
        self.web.clear_log()

    # -- running -------------------------------------------------------------
    def download_args(self, *extra):
        return ["download", "-u", "file", "-f", self.file_url, "-p", self.out] + list(extra)

    def check_args(self, *extra):
        return ["check", "-u", "home", "-l", self.description_url] + list(extra)

    def run_program(self, args, env=None, timeout=120):
        result = self.box.run(args, env=env, timeout=timeout)
        self.assertIsNone(sanitizer_report(result.stderr), result.stderr.decode(errors="replace"))
        return result

    def run_with_terminal(self, args, answers, env=None, timeout=120):
        """Runs the program with a pseudo-terminal as standard input and types
        one answer after each "Password:" it prints. Returns the RunResult and
        the number of prompts."""
        master, slave = pty.openpty()
        proc = subprocess.Popen([VLD_BIN] + list(args), env=self.box.env(env), cwd=self.box.root,
                                stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                start_new_session=True)
        os.close(slave)
        out, err = bytearray(), bytearray()

        def pump(stream, sink):
            for chunk in iter(lambda: stream.read1(4096), b""):
                sink.extend(chunk)

        def drain_terminal():  # echo written back to the terminal, if any
            try:
                while os.read(master, 4096):
                    pass
            except OSError:
                pass

        readers = [threading.Thread(target=pump, args=(proc.stdout, out), daemon=True),
                   threading.Thread(target=pump, args=(proc.stderr, err), daemon=True),
                   threading.Thread(target=drain_terminal, daemon=True)]
        for reader in readers:
            reader.start()
        deadline = time.monotonic() + timeout
        try:
            for typed, answer in enumerate(answers):
                while out.count(b"Password:") <= typed and proc.poll() is None:
                    if time.monotonic() > deadline:
                        raise AssertionError("no prompt; stdout %r" % bytes(out))
                    time.sleep(0.02)
                if proc.poll() is not None:
                    break
                os.write(master, answer.encode() + b"\n")
            proc.wait(max(1, deadline - time.monotonic()))
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            readers[0].join(10)
            readers[1].join(10)
            proc.stdout.close()
            proc.stderr.close()
            os.close(master)
        result = RunResult(list(args), proc.returncode, bytes(out), bytes(err), proc.pid)
        self.assertIsNone(sanitizer_report(result.stderr), result.stderr.decode(errors="replace"))
        return result, result.stdout.count(b"Password:")

    # -- settings ------------------------------------------------------------
    def write_settings(self, app, values=(), passwords=()):
        """Proxy keys (below "User Preferences/Proxy/") of the user settings of
        app, written by the product's own settings writer; passwords protected."""
        args = [SETTINGS_TOOL, app]
        args += ["%s%s=%s" % (PROXY_PREFS, k, v) for k, v in values]
        args += ["%s%s:=%s" % (PROXY_PREFS, k, v) for k, v in passwords]
        subprocess.run(args, env=self.box.env(), check=True, timeout=30)

    def cache_credentials(self, app, *entries):
        """Cached proxy credentials: (server, user, password) entries."""
        values = [("Cashed Data/size", len(entries))]
        passwords = []
        for i, (server, user, password) in enumerate(entries, 1):
            values += [("Cashed Data/%d/Proxy Server Name" % i, server),
                       ("Cashed Data/%d/Proxy User Name" % i, user)]
            passwords.append(("Cashed Data/%d/Proxy User Password" % i, password))
        self.write_settings(app, values, passwords)

    # -- checks --------------------------------------------------------------
    def assertDownloaded(self, result):
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(self.out, "update.bin"), "rb") as f:
            self.assertEqual(f.read(), PAYLOAD)

    def assertThroughProxy(self, proxy, urls):
        self.assertEqual([url for _, url in proxy.requests()], urls)

    def assertNoSecretInLog(self, secret=PASSWORD):
        self.assertNotIn(secret, self.box.log_text())

    def proxy_info_lines(self):
        return [(line.level, line.text) for line in self.box.log_lines(component="ProxyInfo")]

    def pac_fetches(self, name):
        return [r for r in self.web.requests() if r["uri"] == "/" + name]


class CommandLineProxyTest(ProxyTestCase):

    def test_server_and_port(self):
        with TinyProxy() as proxy:
            result = self.run_program(self.download_args("-ps", "127.0.0.1", "-po", str(proxy.port)))
            self.assertDownloaded(result)
            self.assertEqual(proxy.requests(), [("HEAD", self.file_url), ("HEAD", self.file_url),
                                                ("GET", self.file_url)])
        self.assertIn("proxy from the command line: host = 127.0.0.1, port = %d" % proxy.port,
                      self.box.log_text())

    def test_server_given_as_url(self):
        # Documented as a URL: its host and port are used, not the whole text.
        with TinyProxy() as proxy:
            result = self.run_program(self.download_args("-ps", "http://127.0.0.1:%d" % proxy.port))
            self.assertDownloaded(result)
            self.assertEqual(len(proxy.requests()), 3)

    def test_port_option_wins_over_url_port(self):
        with TinyProxy() as proxy:
            result = self.run_program(self.download_args("-ps", "http://127.0.0.1:1/", "-po", str(proxy.port)))
            self.assertDownloaded(result)
            self.assertEqual(len(proxy.requests()), 3)

    def test_default_port_3128(self):
        proxy = None
        if port_is_free(3128):
            try:
                proxy = TinyProxy(port=3128).start()
            except RuntimeError:
                proxy = None  # taken in the meantime: the log line still tells
        try:
            result = self.run_program(self.download_args("-ps", "127.0.0.1"))
            self.assertIn("proxy from the command line: host = 127.0.0.1, port = 3128", self.box.log_text())
            if proxy:
                self.assertDownloaded(result)
                # The port is fixed: a run of another build tree may go through
                # this proxy too, so only our own requests are counted.
                self.assertEqual(len([r for r in proxy.requests() if r[1] == self.file_url]), 3)
        finally:
            if proxy:
                proxy.stop()

    def test_command_line_hides_the_other_settings(self):
        self.write_settings(FILE_APP, [("Import Settings From IE", "false"), ("Proxy Enabled", "true"),
                                       ("Proxy Http Host", "127.0.0.1"), ("Proxy Http Port", "1")])
        with TinyProxy() as proxy:
            result = self.run_program(
                self.download_args("-ps", "127.0.0.1", "-po", str(proxy.port)),
                env={"http_proxy": "http://127.0.0.1:1", "auto_proxy": self.web.url("none.pac")})
            self.assertDownloaded(result)
            self.assertEqual(len(proxy.requests()), 3)
        self.assertEqual(self.pac_fetches("none.pac"), [])
        self.assertEqual(self.proxy_info_lines(), [])  # the system settings are not even read


class SettingsProxyTest(ProxyTestCase):

    def test_system_proxy_from_environment(self):
        with TinyProxy() as proxy:
            result = self.run_program(self.download_args(), env={"http_proxy": proxy.url})
            self.assertDownloaded(result)
            self.assertEqual(len(proxy.requests()), 3)
        # The resolver is loaded before the system settings are read; the list
        # has no https entry.
        self.assertEqual(self.proxy_info_lines(), [
            ("F", "WINHTTP functions was loaded!"),
            ("F", "User HTTP Proxy Data from IE was detected Name = 127.0.0.1, Port = %d!" % proxy.port),
            ("F", " Error, cannot parse proxy host list!!"),
            ("F", "getSettingsFromIE returned true!")])

    def test_https_proxy_is_not_used_for_http(self):
        with TinyProxy() as proxy:
            result = self.run_program(self.download_args(), env={"https_proxy": proxy.url})
            self.assertDownloaded(result)
            self.assertEqual(proxy.requests(), [])

    def test_proxy_from_user_settings(self):
        with TinyProxy() as proxy:
            self.write_settings(HOME_APP, [("Import Settings From IE", "false"), ("Proxy Enabled", "true"),
                                           ("Proxy Http Host", "127.0.0.1"), ("Proxy Http Port", proxy.port)])
            result = self.run_program(self.check_args(), env={"http_proxy": "http://127.0.0.1:1"})
            self.assertEqual(result.returncode, 4, result.stderr)
            self.assertTrue(result.stderr.endswith(LATEST), result.stderr)
            self.assertThroughProxy(proxy, [self.description_url])

    def test_user_settings_password_answers_the_proxy(self):
        with TinyProxy(auth=(USER, PASSWORD)) as proxy:
            self.write_settings(HOME_APP, [("Import Settings From IE", "false"), ("Proxy Enabled", "true"),
                                           ("Proxy Http Host", "127.0.0.1"), ("Proxy Http Port", proxy.port),
                                           ("Proxy Http Autorization Enabled", "true"),
                                           ("Proxy Http Username", USER)],
                                passwords=[("Proxy Http Password", PASSWORD)])
            result = self.run_program(self.check_args())
            self.assertEqual(result.returncode, 4, result.stderr)
            self.assertNotIn(b"Password:", result.stdout)
            self.assertIn(self.description_url, [url for _, url in proxy.requests()])
        self.assertNoSecretInLog()

    def test_no_proxy(self):
        with TinyProxy() as proxy:
            result = self.run_program(self.download_args())
            self.assertDownloaded(result)
            self.assertEqual(proxy.requests(), [])
        self.assertEqual([r["method"] for r in self.web.requests()], ["HEAD", "HEAD", "GET"])


class AutoConfigTest(ProxyTestCase):

    def test_system_script_sends_through_proxy_with_one_lookup(self):
        with TinyProxy() as proxy:
            self.web.put("sys.pac", pac_returning("PROXY 127.0.0.1:%d; DIRECT" % proxy.port))
            result = self.run_program(self.download_args(), env={"auto_proxy": self.web.url("sys.pac")})
            self.assertDownloaded(result)
            self.assertEqual(proxy.requests(), [("HEAD", self.file_url), ("HEAD", self.file_url),
                                                ("GET", self.file_url)])
        # The second HEAD goes to the same address: no second lookup; the GET
        # does not ask.
        self.assertEqual(len(self.pac_fetches("sys.pac")), 1)

    def test_user_script(self):
        with TinyProxy() as proxy:
            self.web.put("user.pac", pac_returning("PROXY 127.0.0.1:%d" % proxy.port))
            self.write_settings(HOME_APP, [("Import Settings From IE", "false"),
                                           ("Automatic Config Url Enabled", "true"),
                                           ("Automatic Config Url", self.web.url("user.pac"))])
            result = self.run_program(self.check_args())
            self.assertEqual(result.returncode, 4, result.stderr)
            self.assertThroughProxy(proxy, [self.description_url])
        self.assertEqual(len(self.pac_fetches("user.pac")), 1)

    def test_script_from_a_file(self):
        with TinyProxy() as proxy:
            path = self.box.path("local.pac")
            with open(path, "w") as f:
                f.write(pac_returning("PROXY 127.0.0.1:%d" % proxy.port))
            result = self.run_program(self.download_args(), env={"auto_proxy": "file://" + path})
            self.assertDownloaded(result)
            self.assertEqual(len(proxy.requests()), 3)

    def assertAutoConfigFailed(self, result, pac_name):
        self.assertEqual(result.returncode, 23, result.stderr)
        self.assertEqual(
            result.stderr,
            b"Proxy auto configuration failed. URL : " + self.file_url.encode() + b". PAC : \n"
            + AUTOCONFIG_FAILED)
        self.assertEqual([r["uri"] for r in self.web.requests()], ["/" + pac_name])
        self.assertFalse(os.path.exists(os.path.join(self.out, "update.bin")))

    def test_script_answering_direct(self):
        # DIRECT means: no proxy for this address; the file comes directly.
        self.web.put("direct.pac", pac_returning("DIRECT"))
        result = self.run_program(self.download_args(), env={"auto_proxy": self.web.url("direct.pac")})
        self.assertDownloaded(result)

    def test_script_that_throws(self):
        self.web.put("throws.pac", "function FindProxyForURL(url, host) { throw new Error('no'); }\n")
        result = self.run_program(self.download_args(), env={"auto_proxy": self.web.url("throws.pac")})
        self.assertAutoConfigFailed(result, "throws.pac")
        self.assertIn("WinHttpGetProxyForUrl returns error 12166", self.box.log_text())

    def test_script_that_never_returns(self):
        # Ends within the evaluator's time limit; the run's own timeout is
        # only the guard against a hang.
        self.web.put("loops.pac", "function FindProxyForURL(url, host) { for (;;) {} }\n")
        result = self.run_program(self.download_args(), env={"auto_proxy": self.web.url("loops.pac")},
                                  timeout=60)
        self.assertAutoConfigFailed(result, "loops.pac")
        self.assertIn("WinHttpGetProxyForUrl returns error 12166", self.box.log_text())


class AutoConfigCheckTest(ProxyTestCase):
    """check -l through automatic configuration: a DIRECT answer, a failing
    script, and the start state that runs again after the lookup."""

    OFFERED = "home.12.2.3-41800.en_US.vorlund.win"
    PRUNED = (b"Update has insufficient status 2. Update record "
              b"home.12.2.1-41615.hotfix3.en_US.vorlund.win has been deleted from updater config.\n")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.web.put("offer.xml", md.description([("Vorlund Home", True, [md.update(cls.OFFERED)])]))
        cls.offer_url = cls.web.url("offer.xml")
        cls.web.put("direct.pac", pac_returning("DIRECT"))
        cls.web.put("throws.pac", "function FindProxyForURL(url, host) { throw new Error('no'); }\n")

    def test_direct_answer_checks_without_proxy(self):
        # With a fixed system proxy beside the script as well: the script has
        # answered, the fixed proxy is only for a script that fails.
        for name, listed in (("script alone", False), ("script and a system proxy", True)):
            with self.subTest(name), TinyProxy() as proxy:
                self.web.clear_log()
                env = {"auto_proxy": self.web.url("direct.pac")}
                if listed:
                    env["http_proxy"] = proxy.url
                result = self.run_program(["check", "-u", "home", "-l", self.offer_url], env=env)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, b"")
                self.assertRegex(result.stdout, rb"(?m)^%s +Ready To Download" % re.escape(self.OFFERED.encode()))
                self.assertEqual([r["uri"] for r in self.web.requests()], ["/direct.pac", "/offer.xml"])
                self.assertEqual(proxy.requests(), [])

    def test_throwing_script_still_fails_check(self):
        result = self.run_program(["check", "-u", "home", "-l", self.offer_url],
                                  env={"auto_proxy": self.web.url("throws.pac")})
        self.assertEqual(result.returncode, 23, result.stderr)
        self.assertEqual(result.stderr,
                         b"Proxy auto configuration failed. URL : " + self.offer_url.encode() + b". PAC : \n"
                         + AUTOCONFIG_FAILED)
        self.assertEqual(result.stdout, b"")
        self.assertEqual([r["uri"] for r in self.web.requests()], ["/throws.pac"])

    def test_pruned_record_reported_once_with_auto_configuration(self):
        # The configuration holds a downloaded, never installed record, which
        # is dropped when it is loaded; the lookup before the description
        # fetch must not make that happen (and be said) a second time.
        shutil.copyfile(os.path.join(SOURCE_DIR, "tests", "fixtures", "check", "config_installed.xml"),
                        os.path.join(self.box.config, ".vorlund_updater.xml"))
        with TinyProxy() as proxy:
            self.web.put("via.pac", pac_returning("PROXY 127.0.0.1:%d" % proxy.port))
            result = self.run_program(self.check_args(), env={"auto_proxy": self.web.url("via.pac")})
            self.assertEqual(result.returncode, 4, result.stderr)
            self.assertEqual(result.stderr, self.PRUNED + LATEST)
            self.assertThroughProxy(proxy, [self.description_url])
        self.assertEqual(len(self.pac_fetches("via.pac")), 1)


class AuthenticationTest(ProxyTestCase):

    def setUp(self):
        super().setUp()
        self.proxy = TinyProxy(auth=(USER, PASSWORD)).start()
        self.addCleanup(self.proxy.stop)

    def proxied(self, *extra):
        return self.download_args("-ps", "127.0.0.1", "-po", str(self.proxy.port), *extra)

    def assertAuthFailed(self, result):
        self.assertEqual(result.returncode, 5, result.stderr)
        self.assertIn(AUTH_FAILED, result.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.out, "update.bin")))

    def test_no_user_fails_without_prompt(self):
        result = self.run_program(self.proxied())
        self.assertAuthFailed(result)
        self.assertNotIn(b"Password:", result.stdout)
        self.assertEqual(self.web.requests(), [])

    def test_cached_credentials_accepted_without_prompt(self):
        self.cache_credentials(FILE_APP, ("proxy.example", "bob", "other"), ("127.0.0.1", USER, PASSWORD))
        result = self.run_program(self.proxied())
        self.assertDownloaded(result)
        self.assertNotIn(b"Password:", result.stdout)
        self.assertNoSecretInLog()

    def test_try_count_zero(self):
        result, prompts = self.run_with_terminal(self.proxied("-pu", USER, "-pc", "0"), [PASSWORD])
        self.assertAuthFailed(result)
        self.assertEqual(prompts, 0)

    def test_try_count_not_a_number(self):
        result, prompts = self.run_with_terminal(self.proxied("-pu", USER, "-pc", "many"), [PASSWORD])
        self.assertAuthFailed(result)
        self.assertEqual(prompts, 0)

    def test_update_during_installation_with_the_right_password(self):
        result, prompts = self.run_with_terminal(self.proxied("-pu", USER, "-ui"), [PASSWORD])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(prompts, 1)
        with open(os.path.join(self.out, "update.bin"), "rb") as f:
            self.assertEqual(f.read(), PAYLOAD)


class RefusedCredentialsTest(AuthenticationTest):
    """Refusals need a proxy that answers wrong credentials with 407 (see
    vldtest.proxies.RefusingProxy); the tests above run against it too."""

    def setUp(self):
        ProxyTestCase.setUp(self)
        self.proxy = RefusingProxy((USER, PASSWORD)).start()
        self.addCleanup(self.proxy.stop)

    def test_refused_cached_credentials_fall_through_to_prompt(self):
        self.cache_credentials(FILE_APP, ("127.0.0.1", USER, "wrong"))
        result, prompts = self.run_with_terminal(self.proxied("-pu", USER), [PASSWORD])
        self.assertDownloaded(result)
        self.assertEqual(prompts, 1)
        self.assertNoSecretInLog()

    def test_refused_cached_credentials_without_user(self):
        self.cache_credentials(FILE_APP, ("127.0.0.1", USER, "wrong"))
        result = self.run_program(self.proxied())
        self.assertAuthFailed(result)
        self.assertNotIn(b"Password:", result.stdout)
        # Tried once without and once with the cached credentials.
        self.assertEqual([authorized for _, _, authorized in self.proxy.requests()], [False, False])

    def test_each_wrong_password_uses_a_try(self):
        result, prompts = self.run_with_terminal(self.proxied("-pu", USER, "-pc", "2"), ["bad1", "bad2", "bad3"])
        self.assertAuthFailed(result)
        self.assertEqual(prompts, 2)

    def test_wrong_then_right_password(self):
        result, prompts = self.run_with_terminal(self.proxied("-pu", USER), ["bad", PASSWORD])
        self.assertDownloaded(result)
        self.assertEqual(prompts, 2)

    def test_update_during_installation_skips_cache_and_allows_one_try(self):
        self.cache_credentials(FILE_APP, ("127.0.0.1", USER, PASSWORD))
        result, prompts = self.run_with_terminal(self.proxied("-pu", USER, "-ui"), ["wrong", PASSWORD])
        self.assertAuthFailed(result)
        self.assertEqual(prompts, 1)


if __name__ == "__main__":
    unittest.main()
