"""The install engine end to end: `install -u <product> -c <config>` with a
configuration that lists Downloaded updates whose files are small script
installers (they record their arguments and exit with a chosen code), and
`install -u home -l <url>` against nginx (download, then install).

What is checked: the exact argument vectors of the generic and the host
installer (paths with blanks and quotes stay one argument), the host response
file byte for byte, the progress dots, the exit codes (a run in which any
update was not installed never ends with 0), the failure block, -np, the
checksum check right before an installer runs, installers that cannot be
started, the hotfix order and messages, and the configuration saved at the
end (installed updates with Status 1 and an empty FilePath).
"""

import hashlib
import os
import re
import shlex
import shutil
import stat
import sys
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vldtest.program import Sandbox, sanitizer_report  # noqa: E402
from vldtest.installers import (HOME_UPDATE, ClassNginx, ScriptInstaller,  # noqa: E402
                                UpdateRecord, current_uuid, home_update_description,
                                install_config, read_order)

GENERIC_ARGS = ["/hide_progress", "/s", "/v/qn", "/w"]
NOT_EXECUTABLE = "#!/nonexistent/interpreter\nexit 0\n"

RESPONSE_LINES = [
    "[InstallShield Silent]",
    "Version=v7.00",
    "File=Response File",
    "[File Transfer]",
    "OverwrittenReadOnly=NoToAll",
    "[{F005D13D-B44F-4B5B-B856-D5494ABF72B5}-DlgOrder]",
    "Dlg0={F005D13D-B44F-4B5B-B856-D5494ABF72B5}-SdWelcome-0",
    "Count=4",
    "Dlg1={F005D13D-B44F-4B5B-B856-D5494ABF72B5}-SdLicense2-0",
    "Dlg2={F005D13D-B44F-4B5B-B856-D5494ABF72B5}-SdStartCopy2-0",
    "Dlg3={F005D13D-B44F-4B5B-B856-D5494ABF72B5}-SdFinish-0",
    "[{F005D13D-B44F-4B5B-B856-D5494ABF72B5}-SdWelcome-0]",
    "Result=1",
    "[{F005D13D-B44F-4B5B-B856-D5494ABF72B5}-SdLicense2-0]",
    "Result=1",
    "[{F005D13D-B44F-4B5B-B856-D5494ABF72B5}-SdStartCopy2-0]",
    "Result=1",
    "[Application]",
    "Name=Vorlund Host",
    "Version=%s",
    "Company=Vorlund",
    "Lang=0009",
    "[{F005D13D-B44F-4B5B-B856-D5494ABF72B5}-SdFinish-0]",
    "Result=1",
    "bOpt1=0",
    "bOpt2=0",
]


def response_file(version):
    return "".join(line.replace("%s", version) + "\r\n" for line in RESPONSE_LINES).encode()


def md5_of(path):
    with open(path, "rb") as f:
        return hashlib.md5(f.read()).hexdigest()


def failure_block(display, exit_code, error_code, err=None, out=None):
    lines = ["Install command is failed : %s" % display, "ExitCode : %d" % exit_code,
             "ErrorCode : %d" % error_code]
    if err:
        lines.append("ErrorStr : %s" % err)
    if out:
        lines.append("Output : %s" % out)
    return "".join(line + "\n" for line in lines)


# Saving the configuration drops every record that is not installed, with
# one line each; those lines are not what these tests look at.
PRUNED = re.compile(r"^Update has insufficient status \d+\. Update record .* has been deleted from "
                    r"updater config\.\n", re.M)


def messages(res):
    """The run's standard error without the lines of the configuration save."""
    return PRUNED.sub("", res.stderr.decode())


def generic_display(path):
    return '"%s" /hide_progress /s /v"/qn" /w' % path


class InstallCase(unittest.TestCase):
    PRODUCT = "home"

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("installing needs root")
        self.box = Sandbox(prefix="vld-inst-")
        self.addCleanup(self.box.close)
        self.downloads = self.box.path("downloads")
        self.records = self.box.path("records")
        os.mkdir(self.downloads)
        os.mkdir(self.records)

    def fresh(self):
        """Forgets what an earlier subtest left: installers, records and the
        saved configuration."""
        for d in (self.downloads, self.records):
            shutil.rmtree(d)
            os.mkdir(d)
        cfg = os.path.join(self.box.config, ".vorlund_updater.xml")
        if os.path.exists(cfg):
            os.remove(cfg)

    def installer(self, name, **kw):
        return ScriptInstaller(self.downloads, name, self.records, **kw)

    def install(self, updates, *extra, env=None, product=None, timeout=120):
        product = product or self.PRODUCT
        config = install_config(self.box.path("install-config.xml"), product, updates,
                                download_path=self.downloads)
        res = self.box.run(["install", "-u", product, "-c", config, "-p", self.downloads] + list(extra),
                           env=env, timeout=timeout)
        self.assertIsNone(sanitizer_report(res.stderr), res.stderr.decode(errors="replace"))
        return res

    def saved_updates(self):
        """{uuid: (Status, FilePath)} of the configuration the run saved."""
        path = os.path.join(self.box.config, ".vorlund_updater.xml")
        if not os.path.exists(path):
            return {}
        found = {}
        for update in ET.parse(path).getroot().iter("Update"):
            found[update.findtext("Uuid")] = (int(update.findtext("Status")), update.findtext("FilePath") or "")
        return found

    def assertExit(self, res, code):
        self.assertEqual(res.returncode, code, res.stderr.decode(errors="replace"))


class CommandLineTest(InstallCase):
    """The argument vectors: a path or a version can never split an argument
    or add one."""

    def test_generic_installer(self):
        for name in ("setup.sh", "it's a \"setup\" -s.sh", "-x.sh"):
            with self.subTest(name=name):
                self.fresh()
                inst = self.installer(name, tag="generic")
                res = self.install([UpdateRecord(HOME_UPDATE, inst.path)])
                self.assertExit(res, 0)
                self.assertEqual(inst.args(), GENERIC_ARGS)
                # Started through the descriptor it was checked through.
                self.assertRegex(inst.argv0(), r"^/proc/self/fd/\d+$")
                # The home folder, not the (maybe user-writable) download folder.
                self.assertEqual(inst.cwd(), self.box.home)
                self.assertEqual(res.stdout, b"Installing Vorlund Home 12.2.2 update . Finished\n")
                self.assertFalse(os.path.exists(inst.path))
                self.assertEqual(self.saved_updates(), {HOME_UPDATE: (1, "")})

    def test_relative_installer_path_is_not_looked_up_in_path(self):
        inst = self.installer("setup-rel.sh")
        bin_dir = self.box.path("bin")
        os.mkdir(bin_dir)
        decoy = ScriptInstaller(bin_dir, "setup-rel.sh", self.records, tag="decoy", mode=0o755)
        rel = os.path.relpath(inst.path, self.box.root)  # the program runs in box.root
        res = self.install([UpdateRecord(HOME_UPDATE, rel)],
                           env={"PATH": bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin")})
        self.assertExit(res, 0)
        self.assertTrue(inst.ran())
        self.assertFalse(decoy.ran())

    def test_host_installer_and_response_file(self):
        cases = [
            # uuid, version in the response file
            ("host.12.2.2.41700.en_US.vorlund.win", "12.2.2.41700"),
            ("host.12.3", ""),
            ("host.12 \" /f1x.2.2.41700.en_US", "12 \" /f1x.2.2.41700"),
        ]
        # A home folder with a blank and a quote: the response and log
        # paths stay one argument each.
        home = self.box.path("the \"admin\" home")
        os.mkdir(home)
        for uuid, version in cases:
            with self.subTest(uuid=uuid):
                self.fresh()
                inst = self.installer("host setup.sh", tag="host")
                res = self.install([UpdateRecord(uuid, inst.path, name="Vorlund Host 12.2.2",
                                                 ancestor=current_uuid("host"))],
                                   product="host", env={"HOME": home})
                self.assertExit(res, 0)
                iss = os.path.join(home, "InstallVorlundHost.iss")
                log = os.path.join(home, "InstallVorlundHost.log")
                self.assertEqual(inst.args(), ["/s", "/f1" + iss, "/f2" + log])
                self.assertEqual(inst.response_file(), response_file(version))
                # Both are removed after the run (the script wrote the log).
                self.assertEqual(sorted(os.listdir(home)), [])
                self.assertEqual(self.saved_updates(), {uuid: (1, "")})

    def test_response_file_does_not_follow_a_link(self):
        home = self.box.path("linkhome")
        os.mkdir(home)
        victim = self.box.path("victim.txt")
        with open(victim, "w") as f:
            f.write("keep me")
        os.symlink(victim, os.path.join(home, "InstallVorlundHost.iss"))
        inst = self.installer("host-link.sh")
        res = self.install([UpdateRecord("host.12.2.2.41700.en_US", inst.path, ancestor=current_uuid("host"))],
                           product="host", env={"HOME": home})
        self.assertExit(res, 0)
        self.assertEqual(inst.response_file(), response_file("12.2.2.41700"))
        with open(victim) as f:
            self.assertEqual(f.read(), "keep me")


    def test_response_file_that_cannot_be_written(self):
        inst = self.installer("host-nohome.sh")
        res = self.install([UpdateRecord("host.12.2.2.41700.en_US", inst.path, ancestor=current_uuid("host"))],
                           product="host", env={"HOME": self.box.path("no-such-home")})
        self.assertExit(res, 1)
        self.assertEqual(messages(res), "One or more files necessary to update the software are missing.\n")
        self.assertFalse(inst.ran())
        self.assertTrue(os.path.exists(inst.path))

    def test_file_option(self):
        """install -f: the given file runs as a generic installer; the record
        has no name, so the progress line shows an empty one."""
        inst = self.installer("given setup.sh")
        res = self.box.run(["install", "-u", "home", "-f", inst.path])
        self.assertIsNone(sanitizer_report(res.stderr), res.stderr.decode(errors="replace"))
        self.assertExit(res, 0)
        self.assertEqual(inst.args(), GENERIC_ARGS)
        self.assertEqual(res.stdout, b"Installing  update . Finished\n")
        self.assertFalse(os.path.exists(inst.path))


class ProgressTest(InstallCase):
    """A dot every 2 s beside a running installer, in silent mode only."""

    def test_dots(self):
        for mode, dots in (("silent", True), ("loud", False)):
            with self.subTest(mode=mode):
                self.fresh()
                inst = self.installer("slow-%s.sh" % mode, sleep=5)
                res = self.install([UpdateRecord(HOME_UPDATE, inst.path, name="Slow")], "-m", mode)
                self.assertExit(res, 0)
                m = re.fullmatch(rb"Installing Slow update \.(\.*) Finished\n", res.stdout)
                self.assertIsNotNone(m, res.stdout)
                if dots:
                    self.assertGreaterEqual(len(m.group(1)), 1, res.stdout)
                else:
                    self.assertEqual(m.group(1), b"")


class OutcomeTest(InstallCase):
    """Exit codes, statuses, files and messages of one run over several
    updates. A run in which any update was not installed ends with the code
    of the last failure met: 21 missing file, 19 changed file, 18 failed
    installer, 1 unusable record; 0 only when all were installed."""

    def make(self, kind, index):
        """An update of the given kind; returns (record, installer or None)."""
        uuid = "home.12.2.2-%d.en_US.vorlund.win" % (41700 + index)
        name = "u%d-%s.sh" % (index, kind)
        if kind == "ok":
            inst = self.installer(name)
        elif kind == "fail":
            inst = self.installer(name, exit_code=3, stdout="out-text", stderr="err-text")
        elif kind == "missing":
            return UpdateRecord(uuid, os.path.join(self.downloads, name)), None
        elif kind == "nokey":
            inst = self.installer(name)
            return UpdateRecord("...", inst.path), inst
        elif kind == "changed":
            inst = self.installer(name)
            checksum = hashlib.md5(inst.content + b"# before\n").hexdigest()
            return UpdateRecord(uuid, inst.path, checksum=checksum), inst
        else:
            raise ValueError(kind)
        return UpdateRecord(uuid, inst.path), inst

    def test_exit_codes(self):
        cases = [
            (["ok"], 0),
            (["ok", "ok"], 0),
            (["fail"], 18),
            (["fail", "ok"], 18),
            (["missing", "ok"], 21),
            (["ok", "missing"], 21),
            (["missing", "fail"], 18),
            (["fail", "missing"], 21),
            (["nokey", "ok"], 1),
            (["changed", "ok"], 19),
            (["ok", "fail", "ok"], 18),
        ]
        for kinds, code in cases:
            with self.subTest(kinds=kinds):
                self.fresh()
                made = [self.make(kind, i) for i, kind in enumerate(kinds)]
                res = self.install([record for record, _ in made])
                self.assertExit(res, code)
                saved = self.saved_updates()
                for kind, (record, inst) in zip(kinds, made):
                    installed = kind == "ok"
                    self.assertEqual(saved.get(record.uuid), (1, "") if installed else None, kind)
                    if inst is not None:
                        self.assertEqual(inst.ran(), kind in ("ok", "fail"), kind)
                        # Only an installed update's file goes.
                        self.assertEqual(os.path.exists(inst.path), not installed, kind)

    def test_failure_block(self):
        inst = self.installer("bad setup.sh", exit_code=3, stdout="out-text", stderr="err-text")
        res = self.install([UpdateRecord(HOME_UPDATE, inst.path)])
        self.assertExit(res, 18)
        self.assertEqual(messages(res),
                         failure_block(generic_display(inst.path), 3, 5, "err-text", "out-text"))
        self.assertEqual(res.stdout, b"Installing Vorlund Home 12.2.2 update . Finished\n")
        texts = [l.text for l in self.box.log_lines(component="vld_up2date_ctl", pid=res.pid)
                 if l.level == "F"]
        self.assertIn("Install command is failed : %s" % generic_display(inst.path), texts)
        self.assertTrue(os.path.exists(inst.path))

    def test_missing_file_message(self):
        path = os.path.join(self.downloads, "gone.sh")
        res = self.install([UpdateRecord(HOME_UPDATE, path)])
        self.assertExit(res, 21)
        self.assertEqual(messages(res), "A file to install \n%s\nis not found.\n" % path)

    def test_installer_that_cannot_start(self):
        path = os.path.join(self.downloads, "broken.sh")
        with open(path, "w") as f:
            f.write(NOT_EXECUTABLE)
        res = self.install([UpdateRecord(HOME_UPDATE, path)])
        self.assertExit(res, 18)
        err = messages(res)
        self.assertTrue(err.startswith("The installer %s could not be started: " % path), err)
        self.assertIn(failure_block(generic_display(path), -1, 0), err)
        self.assertEqual(res.stdout, b"")
        self.assertTrue(os.path.exists(path))
        self.assertEqual(self.saved_updates(), {})

    def test_not_check_postinstall_keeps_the_file(self):
        for option in ("-np", "--not-check-postinstall"):
            with self.subTest(option=option):
                self.fresh()
                inst = self.installer("keep-%s.sh" % option)
                res = self.install([UpdateRecord(HOME_UPDATE, inst.path)], option)
                self.assertExit(res, 0)
                self.assertTrue(inst.ran())
                self.assertTrue(os.path.exists(inst.path))
                self.assertEqual(self.saved_updates(), {HOME_UPDATE: (1, "")})


class ChecksumTest(InstallCase):
    """An installer whose record has a checksum is verified again right
    before it runs; it is made executable only after that."""

    def test_matching_checksum_runs(self):
        inst = self.installer("good.sh")
        res = self.install([UpdateRecord(HOME_UPDATE, inst.path, checksum=md5_of(inst.path))], "-np")
        self.assertExit(res, 0)
        self.assertTrue(inst.ran())
        mode = os.stat(inst.path).st_mode
        self.assertTrue(mode & stat.S_IXUSR)
        self.assertFalse(mode & (stat.S_IXGRP | stat.S_IXOTH))

    def test_changed_installer_is_refused(self):
        def append(data):
            return data + b"echo planted\n"

        def same_size(data):
            return data.replace(b"exit 0", b"exit 7")

        for change in (append, same_size):
            with self.subTest(change=change.__name__):
                self.fresh()
                inst = self.installer("changed.sh")
                checksum = md5_of(inst.path)
                with open(inst.path, "wb") as f:
                    f.write(change(inst.content))
                res = self.install([UpdateRecord(HOME_UPDATE, inst.path, checksum=checksum)])
                self.assertExit(res, 19)
                self.assertEqual(messages(res),
                                 "The file %s was changed after it was downloaded and will not be installed.\n"
                                 "This update cannot be installed.\n" % inst.path)
                self.assertFalse(inst.ran())
                self.assertEqual(res.stdout, b"")
                self.assertTrue(os.path.exists(inst.path))
                self.assertFalse(os.stat(inst.path).st_mode & stat.S_IXUSR)
                self.assertEqual(self.saved_updates(), {})


class HotfixTest(InstallCase):
    """Hotfixes run on a worker in HotfixSN order; each file is deleted
    after it ran and the configuration is saved after each success."""

    def hotfix(self, serial, **kw):
        uuid = "home.12.2.1-41615.hotfix%d.en_US.vorlund.win" % serial
        inst = self.installer("hotfix %d.sh" % serial, tag="hf%d" % serial, **kw)
        return UpdateRecord(uuid, inst.path, name="Hotfix %d" % serial, hotfix_sn=serial), inst

    def test_order_and_success(self):
        made = [self.hotfix(n) for n in (3, 1, 2)]
        res = self.install([r for r, _ in made])
        self.assertExit(res, 0)
        self.assertEqual(read_order(self.records), ["hf1", "hf2", "hf3"])
        for record, inst in made:
            self.assertEqual(inst.args(), [])
            self.assertFalse(os.path.exists(inst.path))
        paths = {r.hotfix_sn: r.file_path for r, _ in made}
        self.assertEqual(messages(res),
                         "".join('"%s"\n' % paths[n] for n in (1, 2, 3)) +
                         "The installation completed successfully.\n")
        self.assertEqual(self.saved_updates(), {r.uuid: (1, "") for r, _ in made})

    def test_repeated_serial_is_refused(self):
        made = [self.hotfix(1), self.hotfix(2)]
        twin, twin_inst = self.hotfix(4)
        twin.hotfix_sn = 2
        made.append((twin, twin_inst))
        res = self.install([r for r, _ in made])
        self.assertExit(res, 1)
        self.assertIn("This update cannot be installed.", messages(res))
        self.assertEqual(read_order(self.records), [])

    def test_restart_required(self):
        made = [self.hotfix(1, exit_code=2), self.hotfix(2)]
        res = self.install([r for r, _ in made])
        self.assertExit(res, 0)
        err = messages(res)
        self.assertTrue(err.endswith("\nYour computer needs to be restarted.\n"), err)
        self.assertNotIn("completed successfully", err)
        self.assertEqual(self.saved_updates(), {r.uuid: (1, "") for r, _ in made})

    def test_failure_stops_the_hotfixes(self):
        cfg = os.path.join(self.box.config, ".vorlund_updater.xml")
        first = self.hotfix(1)
        # The failing one copies the configuration as it is while it runs.
        snapshot = self.box.path("config-during-hf2.xml")
        second = self.hotfix(2, exit_code=5, stderr="hotfix broke",
                             extra="cp %s %s" % (shlex.quote(cfg), shlex.quote(snapshot)))
        third = self.hotfix(3)
        res = self.install([first[0], second[0], third[0]])
        self.assertExit(res, 21)
        err = messages(res)
        self.assertIn(failure_block('"%s"' % second[0].file_path, 5, 5, "hotfix broke"), err)
        self.assertTrue(err.endswith("Unable to install the update.\n"), err)
        self.assertEqual(read_order(self.records), ["hf1", "hf2"])
        # A hotfix file goes after it ran, whatever the outcome; the one
        # never tried stays.
        self.assertFalse(os.path.exists(first[0].file_path))
        self.assertFalse(os.path.exists(second[0].file_path))
        self.assertTrue(os.path.exists(third[0].file_path))
        self.assertEqual(self.saved_updates(), {first[0].uuid: (1, "")})
        # Saved right after the first hotfix, before the second ran.
        during = ET.parse(snapshot).getroot()
        self.assertEqual([u.findtext("Uuid") for u in during.iter("Update") if u.findtext("Status") == "1"],
                         [first[0].uuid])

    def test_missing_and_changed_hotfix(self):
        for kind in ("missing", "changed", "cannot start"):
            with self.subTest(kind=kind):
                self.fresh()
                record, inst = self.hotfix(1)
                second, second_inst = self.hotfix(2)
                if kind == "missing":
                    os.remove(inst.path)
                    message = "A file to install \n%s\nis not found.\n" % inst.path
                elif kind == "changed":
                    record.checksum = hashlib.md5(b"something else").hexdigest()
                    message = ("The file %s was changed after it was downloaded and will not be installed.\n"
                               % inst.path)
                else:
                    with open(inst.path, "w") as f:
                        f.write(NOT_EXECUTABLE)
                    message = None
                res = self.install([record, second])
                self.assertExit(res, 21)
                if message is None:
                    err = messages(res)
                    self.assertTrue(err.startswith('"%s"\nThe installer %s could not be started: '
                                                   % (inst.path, inst.path)), err)
                    self.assertTrue(err.endswith(failure_block('"%s"' % inst.path, -1, 0) +
                                                 "Unable to install the update.\n"), err)
                    # It never ran: the file stays.
                    self.assertTrue(os.path.exists(inst.path))
                else:
                    self.assertEqual(messages(res), message + "Unable to install the update.\n")
                    self.assertFalse(inst.ran())
                self.assertFalse(second_inst.ran())
                self.assertTrue(os.path.exists(second_inst.path))
                self.assertEqual(self.saved_updates(), {})


class DownloadThenInstallTest(ClassNginx, InstallCase):
    """install -u home -l <description>: the update is downloaded from nginx,
    verified, made executable and run."""

    def description(self, name, file_url, data):
        self.web.put(name, home_update_description(file_url, data))
        return self.web.url(name)

    def test_download_and_install(self):
        staged = ScriptInstaller(self.box.path(), "served.sh", self.records, tag="served")
        self.web.put("dl/served.sh", staged.content)
        url = self.web.url("dl/served.sh")
        descr = self.description("descr.xml", url, staged.content)
        res = self.box.run(["install", "-u", "home", "-l", descr, "-p", self.downloads], timeout=180)
        self.assertIsNone(sanitizer_report(res.stderr), res.stderr.decode(errors="replace"))
        self.assertExit(res, 0)
        self.assertEqual(staged.args(), GENERIC_ARGS)
        self.assertRegex(staged.argv0(), r"^/proc/self/fd/\d+$")
        self.assertIn(b"Installing Home Update update . Finished\n", res.stdout)
        self.assertEqual(os.listdir(self.downloads), [])
        self.assertEqual(self.saved_updates(), {HOME_UPDATE: (1, "")})


if __name__ == "__main__":
    unittest.main()
