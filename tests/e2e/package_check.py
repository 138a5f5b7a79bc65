#!/usr/bin/python3
"""The Debian package, built from a build tree and checked as a user gets it.

Usage: package_check.py <build-dir>

Builds vld-updater_<version>_<arch>.deb with CPack into a temporary directory,
unpacks it (dpkg-deb -x and -e) and checks the files it ships against the
install rules, its Depends against the libraries the program links, its
maintainer scripts (run against a scratch DPKG_ROOT), its systemd units
(systemd-analyze verify), the unpacked program's "version" and "info", and
lintian's verdict (errors fail, warnings are listed). The manual page source
must render without a warning and document every exit status, option, file
and environment variable.
"""

import gzip
import os
import pwd
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

BUILD_DIR = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.environ["VLD_BINARY_DIR"])
SOURCE_DIR = os.environ.get("VLD_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MAN_SOURCE = os.path.join(SOURCE_DIR, "doc", "vld_updater_ctl.1")

PACKAGE = "vld-updater"
PROGRAM_VERSION = "12.2.1-41615"

# Every status the program exits with (3 is 0x80000003 cut to 8 bits).
EXIT_CODES = [0, 1, 3, 4, 5, 7, 8, 9, 11, 12, 13, 14, 15, 18, 19, 21, 22,
              23, 24, 25, 27, 28, 29, 30, 31]

# Every option the command line accepts, short and long form.
OPTIONS = [
    ("-db", "--debug"), ("-u", "--update"), ("-d", "--descr"), ("-l", "--url"),
    ("-p", "--path"), ("-c", "--config"), ("-m", "--mode"),
    ("-id", "--uuid-list"), ("-j", "--just-install"),
    ("-no", "--hide-no-updates-message"),
    ("-ui", "--update-during-installation"),
    ("-bd", "--background-download"), ("-fu", "--fork-of-updater"),
    ("-sg", "--started-by-gui"), ("-i", "--update-info"),
    ("-ps", "--proxy-server"), ("-po", "--proxy-port"),
    ("-pu", "--proxy-auth-user"), ("-pc", "--proxy-try-count"),
    ("-f", "--file"), ("-v", "--version"), ("-fo", "--format-output"),
    ("-ud", "--update-description"), ("-lm", "--last-modified"),
    ("-np", "--not-check-postinstall"), ("-pkg", "--package"),
]

# Words the manual page must contain: the files the program uses and the
# environment it reads.
MAN_FILES = [
    "/var/lib/Vorlund/.vorlund_updater.xml", "/var/log/vorlund.log",
    "~/.local/share/vorlund.log", "/run/vld_updater/.vld_updater_background_download.pid",
    "/run/vld_updater/.vld_updater.lock", ".vldupd-part", "/etc/default/vld-updater",
    "/etc/vorlund/trusted-keys/",
]
MAN_ENVIRONMENT = [
    "VORLUND_CONFIG_DIR", "VORLUND_LOG_DIR", "VORLUND_RUN_DIR", "VORLUND_TRUSTED_KEYS_DIR", "TMPDIR", "HOME",
    "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG",
    "auto_proxy", "http_proxy", "https_proxy", "all_proxy",
]
MAN_SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "ACTIONS", "OPTIONS", "OUTPUT",
                "EXIT STATUS", "FILES", "ENVIRONMENT", "SIGNED UPDATES", "BACKGROUND DOWNLOADS",
                "EXAMPLES", "SEE ALSO"]

# The trusted keys folder: shipped empty, root's alone to write.
KEYS_DIR = "etc/vorlund/trusted-keys"

PRODUCT_KEYS = {"home", "home_oem", "pro", "pro_plus", "host", "console",
                "devkit", "viewer", "mover", "remote"}


def run(cmd, check=True, **kwargs):
    """Runs cmd, capturing text output; a failure shows what the tool said."""
    result = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True,
                            text=True, **kwargs)
    if check and result.returncode != 0:
        raise AssertionError("%s exited with %d\nstdout:\n%s\nstderr:\n%s" % (
            " ".join(cmd), result.returncode, result.stdout, result.stderr))
    return result


def cache_value(name):
    with open(os.path.join(BUILD_DIR, "CMakeCache.txt"), encoding="utf-8") as cache:
        for line in cache:
            m = re.match(r"%s:[A-Z]+=(.*)$" % re.escape(name), line)
            if m:
                return m.group(1)
    raise AssertionError("%s is not in the CMake cache of %s" % (name, BUILD_DIR))


def render_man(width=250):
    """The manual page as text, lines unbroken where possible, and the
    warnings man printed."""
    env = dict(os.environ, MANWIDTH=str(width), LC_ALL="C.UTF-8", MAN_KEEP_FORMATTING="")
    result = run(["man", "--warnings", "-E", "UTF-8", "-l", MAN_SOURCE], env=env)
    text = re.sub(r".\x08", "", result.stdout)
    # groff's typographic hyphen and minus, and words hyphenated at a line end.
    text = re.sub("\u2010\n\\s*", "", text)
    text = text.replace("\u2010", "-").replace("\u2212", "-")
    return text, result.stderr


def man_sections(text):
    sections, name = {}, None
    for line in text.splitlines():
        if line and not line[0].isspace() and line.upper() == line and not line.startswith("VLD_"):
            name = line.strip()
            sections[name] = []
        elif name:
            sections[name].append(line)
    return sections


def gzip_is_reproducible(path):
    """gzip -n leaves out the name and the time stamp."""
    with open(path, "rb") as f:
        header = f.read(10)
    flags, mtime = header[3], int.from_bytes(header[4:8], "little")
    return header[:2] == b"\x1f\x8b" and not flags & 0x08 and mtime == 0


def unprivileged(cmd):
    """lintian does not like root: as root, drop to nobody."""
    if os.geteuid() != 0:
        return cmd
    return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] + cmd


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="vld-package-")
        os.chmod(cls.tmp, 0o755)
        cls.prefix = cache_value("CMAKE_INSTALL_PREFIX").strip("/")
        cls.unit_dir = cache_value("VLD_UNIT_INSTALL_DIR").strip("/")
        cls.program_rel = os.path.join(cls.prefix, "bin", "vld_updater_ctl")

        out = os.path.join(cls.tmp, "out")
        run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"),
             "-B", out])
        debs = [f for f in os.listdir(out) if f.endswith(".deb")]
        if len(debs) != 1:
            raise AssertionError("cpack made %r, not one .deb" % debs)
        cls.deb = os.path.join(out, debs[0])
        os.chmod(out, 0o755)
        os.chmod(cls.deb, 0o644)

        cls.root = os.path.join(cls.tmp, "root")
        cls.control = os.path.join(cls.tmp, "control")
        run(["dpkg-deb", "-x", cls.deb, cls.root])
        run(["dpkg-deb", "-e", cls.deb, cls.control])
        cls.fields = {}
        for m in re.finditer(r"^([\w-]+): (.*(?:\n .*)*)", run(["dpkg-deb", "-f", cls.deb]).stdout, re.M):
            cls.fields[m.group(1)] = m.group(2)
        # Entries as dpkg-deb lists them: mode string, owner, path.
        cls.entries = {}
        for line in run(["dpkg-deb", "-c", cls.deb]).stdout.splitlines():
            parts = line.split()
            path = parts[-1][2:].rstrip("/")
            if path:
                cls.entries[path] = (parts[0], parts[1])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def expected_files(self):
        doc = "usr/share/doc/" + PACKAGE
        return {
            self.program_rel: 0o755,
            # The sandboxed evaluator of proxy auto-configuration scripts; the
            # program looks for it in ../libexec/vld_updater_ctl.
            os.path.join(self.prefix, "libexec/vld_updater_ctl/vld_pac_eval"): 0o755,
            os.path.join(self.prefix, "share/man/man1/vld_updater_ctl.1.gz"): 0o644,
            os.path.join(self.prefix, "share/lintian/overrides", PACKAGE): 0o644,
            doc + "/copyright": 0o644,
            doc + "/changelog.Debian.gz": 0o644,
            self.unit_dir + "/vld-updater.service": 0o644,
            self.unit_dir + "/vld-updater.timer": 0o644,
            "etc/default/vld-updater": 0o644,
            "etc/logrotate.d/vld-updater": 0o644,
        }

    def env_for_program(self):
        home = tempfile.mkdtemp(dir=self.tmp)
        return dict(os.environ, HOME=home, TMPDIR=home, XDG_CONFIG_HOME=home,
                    VORLUND_CONFIG_DIR=os.path.join(home, "config"),
                    VORLUND_LOG_DIR=home)

    # --- what the package holds -------------------------------------------

    def shipped_files(self):
        return {p for p, (mode, _) in self.entries.items() if mode.startswith("-")}

    def test_ships_expected_files_owned_by_root(self):
        files = self.shipped_files()
        self.assertLessEqual(set(self.expected_files()), files)
        # Anything else the install rules add stays within the usual places.
        allowed = (self.prefix + "/", "etc/default/", "etc/logrotate.d/", self.unit_dir + "/")
        self.assertEqual([f for f in files if not f.startswith(allowed)], [])
        for path, mode in self.expected_files().items():
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.root, path)).st_mode), mode, path)
        for path, (_, owner) in self.entries.items():
            self.assertEqual(owner, "root/root", path)
        # The configuration directory: created by the package, readable by all.
        self.assertEqual(self.entries.get("var/lib/Vorlund", ("missing",))[0], "drwxr-xr-x")
        # The keys folder and its parent likewise, and no key in it: without
        # a key, descriptions are taken unsigned, as before the folder existed.
        for path in ("etc/vorlund", KEYS_DIR):
            self.assertEqual(self.entries.get(path, ("missing",))[0], "drwxr-xr-x", path)
        self.assertEqual([p for p in self.entries if p.startswith(KEYS_DIR + "/")], [])
        # Shipped disabled: no enable links anywhere in the package.
        self.assertFalse([p for p in self.entries if ".wants" in p])

    def test_install_rules_lay_out_the_package_files_under_destdir(self):
        stage = os.path.join(self.tmp, "stage")
        run(["cmake", "--install", BUILD_DIR], env=dict(os.environ, DESTDIR=stage))
        staged = set()
        for top, _, names in os.walk(stage):
            for name in names:
                staged.add(os.path.relpath(os.path.join(top, name), stage))
        self.assertEqual(staged, self.shipped_files())
        for path in ("var/lib/Vorlund", "etc/vorlund", KEYS_DIR):
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(stage, path)).st_mode), 0o755, path)
        self.assertEqual(os.listdir(os.path.join(stage, KEYS_DIR)), [])
        # The manifest names each file as installed, less DESTDIR: every one of
        # them must have landed under the stage, none on this system.
        with open(os.path.join(BUILD_DIR, "install_manifest.txt"), encoding="utf-8") as manifest:
            installed = set(manifest.read().split())
        self.assertEqual(installed, {"/" + f for f in staged})

    def test_compressed_documents_match_their_sources(self):
        for packaged, source in [
                (os.path.join(self.prefix, "share/man/man1/vld_updater_ctl.1.gz"), MAN_SOURCE),
                ("usr/share/doc/%s/changelog.Debian.gz" % PACKAGE,
                 os.path.join(SOURCE_DIR, "packaging", "changelog"))]:
            path = os.path.join(self.root, packaged)
            with gzip.open(path) as f, open(source, "rb") as g:
                self.assertEqual(f.read(), g.read(), packaged)
            self.assertTrue(gzip_is_reproducible(path), packaged + " has a name or time stamp")

    def test_control_fields(self):
        with open(os.path.join(SOURCE_DIR, "packaging", "changelog"), encoding="utf-8") as f:
            changelog_version = re.match(r"\S+ \(([^)]+)\)", f.readline()).group(1)
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        self.assertEqual(self.fields["Package"], PACKAGE)
        self.assertEqual(self.fields["Version"], changelog_version)
        self.assertEqual(self.fields["Architecture"], arch)
        self.assertEqual(self.fields["Section"], "admin")
        self.assertEqual(os.path.basename(self.deb), "%s_%s_%s.deb" % (PACKAGE, changelog_version, arch))
        self.assertIn("\n", self.fields["Description"], "no long description")

    def test_depends_come_from_the_linked_libraries(self):
        depends = {re.split(r"[\s(]", alt.strip())[0]
                   for dep in self.fields.get("Depends", "").split(",") for alt in dep.split("|")}
        program = os.path.join(self.root, self.program_rel)
        needed = re.findall(r"^\s*NEEDED\s+(\S+)", run(["objdump", "-p", program]).stdout, re.M)
        self.assertTrue(needed)
        resolved = {}
        for line in run(["ldd", program]).stdout.splitlines():
            m = re.match(r"\s*(\S+) => (/\S+)", line) or re.match(r"\s*((/\S+))\s+\(", line)
            if m:
                resolved[os.path.basename(m.group(1))] = m.group(2)
        for lib in needed:
            path = resolved.get(lib)
            self.assertIsNotNone(path, "%s is not found by ldd" % lib)
            owner = self.owning_package(path)
            self.assertIn(owner, depends, "%s (from %s) is missing in Depends: %s"
                          % (owner, lib, self.fields.get("Depends")))
        self.assertFalse([d for d in depends if d.endswith("-dev")], depends)

    @staticmethod
    def owning_package(path):
        # Merged /usr: dpkg may know the library under /lib or under /usr/lib.
        candidates = [path, os.path.realpath(path)]
        for p in list(candidates):
            candidates.append("/usr" + p if not p.startswith("/usr/") else p[len("/usr"):])
        for p in candidates:
            result = run(["dpkg", "-S", p], check=False)
            if result.returncode == 0:
                return result.stdout.split(":")[0]
        raise AssertionError("no package owns %s" % path)

    # --- maintainer scripts ------------------------------------------------

    def test_control_archive_holds_scripts_and_conffiles(self):
        for script in ("postinst", "prerm", "postrm"):
            path = os.path.join(self.control, script)
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o755, script)
            run(["sh", "-n", path])
        with open(os.path.join(self.control, "conffiles"), encoding="utf-8") as f:
            self.assertEqual(f.read().split(), ["/etc/default/vld-updater", "/etc/logrotate.d/vld-updater"])
        self.assertTrue(os.path.exists(os.path.join(self.control, "md5sums")))

    def maintainer_script(self, script, *args, dpkg_root):
        """Runs a maintainer script against a scratch root, with the systemd
        helpers replaced by recorders: the real ones would change this system."""
        stubs = os.path.join(self.tmp, "stubs")
        calls = os.path.join(self.tmp, "calls")
        if not os.path.isdir(stubs):
            os.mkdir(stubs)
            for tool in ("deb-systemd-helper", "deb-systemd-invoke", "systemctl"):
                with open(os.path.join(stubs, tool), "w", encoding="utf-8") as f:
                    # "debian-installed" and "was-enabled" answer no: a first install.
                    f.write('#!/bin/sh\necho "%s $*" >> "%s"\n'
                            'case "$1 $2" in *debian-installed*|*was-enabled*) exit 1;; esac\n'
                            % (tool, calls))
                os.chmod(os.path.join(stubs, tool), 0o755)
        open(calls, "w").close()
        env = dict(os.environ, DPKG_ROOT=dpkg_root, PATH=stubs + ":/usr/sbin:/usr/bin:/sbin:/bin")
        run(["sh", os.path.join(self.control, script)] + list(args), env=env)
        with open(calls, encoding="utf-8") as f:
            return f.read().splitlines()

    def test_postinst_creates_the_configuration_directory_and_leaves_the_timer_off(self):
        dpkg_root = tempfile.mkdtemp(dir=self.tmp)
        config_dir = os.path.join(dpkg_root, "var/lib/Vorlund")
        keys_dir = os.path.join(dpkg_root, KEYS_DIR)
        for _ in range(2):  # a second configure finds the directories in place
            calls = self.maintainer_script("postinst", "configure", "", dpkg_root=dpkg_root)
            for path in (config_dir, os.path.dirname(keys_dir), keys_dir):
                self.assertTrue(os.path.isdir(path), path)
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o755, path)
                self.assertEqual(os.stat(path).st_uid, 0, path)
            self.assertEqual(os.listdir(keys_dir), [])
            self.assertFalse([c for c in calls if " enable " in c + " " or "start" in c], calls)
            self.assertIn("deb-systemd-helper update-state vld-updater.timer", calls)
        self.assertEqual(self.maintainer_script("prerm", "remove", dpkg_root=dpkg_root), [])
        # An upgrade leaves the administrator's keys folder as it is.
        open(os.path.join(keys_dir, "release.pub"), "w").close()
        os.chmod(keys_dir, 0o700)
        self.maintainer_script("postinst", "configure", "12.2.1-1", dpkg_root=dpkg_root)
        self.assertEqual(os.listdir(keys_dir), ["release.pub"])
        self.assertEqual(stat.S_IMODE(os.stat(keys_dir).st_mode), 0o700)

    def test_purge_removes_the_updater_configuration_only(self):
        dpkg_root = tempfile.mkdtemp(dir=self.tmp)
        config_dir = os.path.join(dpkg_root, "var/lib/Vorlund")
        os.makedirs(config_dir)
        open(os.path.join(config_dir, ".vorlund_updater.xml"), "w").close()
        self.maintainer_script("postrm", "remove", dpkg_root=dpkg_root)
        self.assertTrue(os.path.exists(os.path.join(config_dir, ".vorlund_updater.xml")))
        calls = self.maintainer_script("postrm", "purge", dpkg_root=dpkg_root)
        self.assertFalse(os.path.exists(config_dir))
        self.assertIn("deb-systemd-helper purge vld-updater.timer", calls)
        # Another product's file keeps the shared directory.
        os.makedirs(config_dir)
        open(os.path.join(config_dir, ".vorlund_updater.xml"), "w").close()
        open(os.path.join(config_dir, "other.xml"), "w").close()
        self.maintainer_script("postrm", "purge", dpkg_root=dpkg_root)
        self.assertEqual(os.listdir(config_dir), ["other.xml"])

    def test_purge_keeps_installed_keys(self):
        dpkg_root = tempfile.mkdtemp(dir=self.tmp)
        keys_dir = os.path.join(dpkg_root, KEYS_DIR)
        # Empty, as shipped: the folder and its parent go.
        os.makedirs(keys_dir)
        self.maintainer_script("postrm", "purge", dpkg_root=dpkg_root)
        self.assertFalse(os.path.exists(os.path.dirname(keys_dir)))
        # With a key an administrator installed: all stays.
        os.makedirs(keys_dir)
        key = os.path.join(keys_dir, "release.pub")
        open(key, "w").close()
        self.maintainer_script("postrm", "remove", dpkg_root=dpkg_root)
        self.maintainer_script("postrm", "purge", dpkg_root=dpkg_root)
        self.assertTrue(os.path.exists(key))

    # --- systemd units -----------------------------------------------------

    def read_unit(self, name):
        with open(os.path.join(self.root, self.unit_dir, name), encoding="utf-8") as f:
            return [line.strip() for line in f if line.strip() and not line.startswith("#")]

    def test_service_runs_a_background_download_of_the_configured_product(self):
        service = self.read_unit("vld-updater.service")
        self.assertIn("ExecStart=/%s download -u ${PRODUCT} -bd $OPTIONS" % self.program_rel, service)
        self.assertIn("EnvironmentFile=/etc/default/vld-updater", service)
        self.assertIn("ProtectSystem=strict", service)
        self.assertIn("NoNewPrivileges=yes", service)
        # The pid and lock files are in root's run directory, which must stay
        # private and in place for the foreground runs that look there.
        for line in ("RuntimeDirectory=vld_updater", "RuntimeDirectoryMode=0700",
                     "RuntimeDirectoryPreserve=yes"):
            self.assertIn(line, service)
        rw = " ".join(l.split("=", 1)[1] for l in service if l.startswith("ReadWritePaths="))
        for path in ("/var/log", "/tmp"):
            self.assertIn(path, rw.split())
        self.assertIn("StateDirectory=Vorlund", service)
        timer = self.read_unit("vld-updater.timer")
        self.assertIn("OnCalendar=daily", timer)
        self.assertTrue([l for l in timer if l.startswith("RandomizedDelaySec=")])
        self.assertIn("WantedBy=timers.target", timer)

    def test_default_file_names_a_product(self):
        default = os.path.join(self.root, "etc/default/vld-updater")
        out = run(["sh", "-c", '. "$1"; printf "%s\\n%s" "$PRODUCT" "$OPTIONS"', "sh", default]).stdout
        product, options = out.split("\n")
        self.assertIn(product, PRODUCT_KEYS)
        self.assertEqual(options, "")

    def test_units_pass_systemd_analyze_verify(self):
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze is not installed")
        # verify checks the program and the environment file on this system,
        # so point the units at the unpacked ones.
        units = os.path.join(self.tmp, "units")
        os.mkdir(units)
        for name in ("vld-updater.service", "vld-updater.timer"):
            with open(os.path.join(self.root, self.unit_dir, name), encoding="utf-8") as f:
                text = f.read()
            text = text.replace("/" + self.program_rel, os.path.join(self.root, self.program_rel))
            text = text.replace("/etc/default/vld-updater", os.path.join(self.root, "etc/default/vld-updater"))
            with open(os.path.join(units, name), "w", encoding="utf-8") as f:
                f.write(text)
        result = run(["systemd-analyze", "verify", "--man=no",
                      os.path.join(units, "vld-updater.timer"),
                      os.path.join(units, "vld-updater.service")], check=False)
        self.assertEqual((result.returncode, result.stderr), (0, ""))

    # --- the unpacked program ----------------------------------------------

    def test_unpacked_program_answers_version_and_info(self):
        program = os.path.join(self.root, self.program_rel)
        env = self.env_for_program()
        version = run([program, "version"], env=env)
        self.assertEqual((version.stdout, version.stderr), ("Version: %s\n" % PROGRAM_VERSION, ""))
        info = run([program, "info"], env=env)
        self.assertTrue(info.stdout.startswith("Usage: vld_updater_ctl ACTION [OPTIONS]\n"), info.stdout)
        built = run([os.environ.get("VLD_BIN", os.path.join(BUILD_DIR, "vld_updater_ctl")), "info"], env=env)
        self.assertEqual(info.stdout, built.stdout)
        self.assertEqual(info.stderr, "")

    # --- lintian -------------------------------------------------------------

    def test_lintian_reports_no_error(self):
        home = os.path.join(self.tmp, "lintian-home")
        os.mkdir(home)
        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            os.chown(home, nobody.pw_uid, nobody.pw_gid)
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": home, "TMPDIR": home,
               "LC_ALL": "C.UTF-8"}
        result = run(unprivileged(["lintian", "--display-info", "--show-overrides",
                                   "--fail-on", "error", self.deb]), check=False, env=env)
        tags = [l for l in result.stdout.splitlines() if re.match(r"[EWIPXO]: ", l)]
        for line in tags:
            sys.stderr.write("lintian: %s\n" % line)
        errors = [l for l in tags if l.startswith("E: ")]
        self.assertEqual(errors, [])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


class ManualPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.text, cls.warnings = render_man()
        cls.sections = man_sections(cls.text)

    def test_renders_without_warnings(self):
        self.assertEqual(self.warnings, "")
        self.assertTrue(run(["lexgrog", MAN_SOURCE], check=False).stdout.strip().endswith(
            '"vld_updater_ctl - check for, download and install updates of Vorlund products"'))

    def test_has_the_sections(self):
        for name in MAN_SECTIONS:
            self.assertIn(name, self.sections)

    def test_exit_status_table_lists_every_exit_code(self):
        rows = {int(m.group(1)) for line in self.sections["EXIT STATUS"]
                for m in [re.match(r"\s+(\d+)\s{2,}\S", line)] if m}
        self.assertEqual(rows, set(EXIT_CODES))

    def test_documents_every_option(self):
        options_text = "\n".join(self.sections["OPTIONS"])
        for short, long in OPTIONS:
            self.assertRegex(options_text, r"(?m)^\s+%s, %s\b" % (re.escape(short), re.escape(long)))
        # The program's own usage text names no option the page leaves out.
        usage = run([os.environ.get("VLD_BIN", os.path.join(BUILD_DIR, "vld_updater_ctl")), "info"]).stdout
        for short, long in re.findall(r"(-[a-z]+),(--[a-z-]+)", usage):
            if short == "-pp":  # in the usage text, but refused; the page says so
                self.assertIn("-pp", options_text)
                continue
            self.assertIn((short, long), OPTIONS)

    def test_documents_files_environment_and_examples(self):
        files = "\n".join(self.sections["FILES"])
        for path in MAN_FILES:
            self.assertIn(path, files)
        environment = "\n".join(self.sections["ENVIRONMENT"])
        for name in MAN_ENVIRONMENT:
            self.assertRegex(environment, r"(?m)^\s+(\S+, )*%s\b" % name)
        examples = "\n".join(self.sections["EXAMPLES"])
        for action in ("check -u", "download -u", "install -u"):
            self.assertIn("vld_updater_ctl " + action, examples)
        self.assertIn("systemctl enable --now vld-updater.timer", self.text)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
