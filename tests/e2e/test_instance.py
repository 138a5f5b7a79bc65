"""Instance control at start-up: the single-instance guard, the background
download pid file and the order in which they are used.

A first updater is kept busy by an install whose script installer waits for
a release file (or by a background download stalled by the fault server);
second runs are started against it. Every run has its own sandbox, so its
temp dir (where the guard's lock file and the pid file live) is private.
"""

import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vldtest.program import Sandbox, sanitizer_report  # noqa: E402
from vldtest.installers import (HOME_UPDATE, BackgroundRun, ClassNginx,  # noqa: E402
                                ScriptInstaller, UpdateRecord, home_update_description,
                                install_config, wait_until)
from vldtest.servers import FaultServer, Route, closed_port_url  # noqa: E402

RUNNING = b"A process vld_updater is launched.\nUpdater process is running already.\n"
PID_FILE = ".vld_updater_background_download.pid"
LOCK_FILE = ".vld_updater.lock"

EXIT_ANOTHER_INSTANCE = 12
EXIT_NEEDS_ADMIN = 13
EXIT_PID_FILE_NOT_WRITTEN = 14
EXIT_BACKGROUND_NOT_STOPPED = 15
EXIT_CONNECTION_FAILED = 31


class InstanceCase(unittest.TestCase):

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("the guard is tested with root runs (install needs root)")
        self.box = Sandbox(prefix="vld-inst-")
        self.addCleanup(self.box.close)
        self.pid_file = os.path.join(self.box.tmp, PID_FILE)
        self.lock_file = os.path.join(self.box.tmp, LOCK_FILE)
        self.closed = closed_port_url()

    def run_vld(self, args, **kw):
        res = self.box.run(args, **kw)
        self.assertIsNone(sanitizer_report(res.stderr), res.stderr.decode(errors="replace"))
        return res

    def assertExit(self, res, code):
        self.assertEqual(res.returncode, code, res.stderr.decode(errors="replace"))

    def start_busy_updater(self):
        """An install whose installer waits for a release file; returns the
        run once its installer is running (the guard is held by then)."""
        folder = self.box.path("busy")
        os.mkdir(folder)
        release = self.box.path("release")
        inst = ScriptInstaller(folder, "wait.sh", self.box.path("busy-records"), wait_for=release)
        config = install_config(self.box.path("busy-config.xml"), "home", [UpdateRecord(HOME_UPDATE, inst.path)])
        run = BackgroundRun(self.box, ["install", "-u", "home", "-c", config])
        self.addCleanup(run.stop)
        self.assertTrue(wait_until(lambda: inst.ran() or not run.alive()), "the first updater did not start")
        self.assertTrue(run.alive(), run.stderr)
        run.release = lambda: open(release, "w").close()
        return run

    def start_sleeper(self):
        """An unrelated process of our own."""
        proc = subprocess.Popen(["sleep", "120"], stdin=subprocess.DEVNULL)

        def end():
            if proc.poll() is None:
                proc.kill()
            proc.wait()

        self.addCleanup(end)
        return proc

    def write_pid_file(self, content):
        with open(self.pid_file, "wb") as f:
            f.write(content)


class GuardTest(ClassNginx, InstanceCase):
    """A second updater is refused while one runs, unless it is a fork of an
    updater or a plain file download."""

    def test_second_updater_while_one_runs(self):
        first = self.start_busy_updater()
        second_installer = ScriptInstaller(self.box.path(), "second.sh", self.box.path("second-records"))
        second_config = install_config(self.box.path("second-config.xml"), "home",
                                       [UpdateRecord(HOME_UPDATE, second_installer.path)])
        refused = [
            ["check", "-u", "home", "-l", self.closed],
            ["install", "-u", "home", "-c", second_config],
            ["download", "-u", "home", "-bd", "-l", self.closed, "-p", self.box.home],
        ]
        for args in refused:
            with self.subTest(args=args[:3]):
                res = self.run_vld(args)
                self.assertExit(res, EXIT_ANOTHER_INSTANCE)
                self.assertEqual(res.stderr, RUNNING)
                self.assertEqual(res.stdout, b"")
                self.assertFalse(second_installer.ran())
                # Refused before a background run records itself.
                self.assertFalse(os.path.exists(self.pid_file))

        with self.subTest("fork of an updater"):
            res = self.run_vld(["check", "-u", "home", "-l", self.closed, "-fu"])
            self.assertExit(res, EXIT_CONNECTION_FAILED)
            self.assertTrue(res.stderr.startswith(b"A process vld_updater is launched.\n"), res.stderr)
            self.assertNotIn(b"running already", res.stderr)

        with self.subTest("file download"):
            data = os.urandom(3000)
            self.web.put("guard/plain.bin", data)
            dest = self.box.path("plain")
            os.mkdir(dest)
            res = self.run_vld(["download", "-u", "file", "-f", self.web.url("guard/plain.bin"), "-p", dest])
            self.assertExit(res, 0)
            self.assertNotIn(b"vld_updater is launched", res.stderr)
            with open(os.path.join(dest, "plain.bin"), "rb") as f:
                self.assertEqual(f.read(), data)

        # The fork that ran beside the first one did not take its guard away.
        self.assertExit(self.run_vld(["check", "-u", "home", "-l", self.closed]), EXIT_ANOTHER_INSTANCE)
        first.release()
        self.assertEqual(first.wait(), 0, first.stderr)
        # Once the first has ended, the guard is free again.
        res = self.run_vld(["check", "-u", "home", "-l", self.closed])
        self.assertExit(res, EXIT_CONNECTION_FAILED)

    def test_killed_updater_leaves_no_lock(self):
        first = self.start_busy_updater()
        first.kill()
        self.assertEqual(first.proc.returncode, -signal.SIGKILL)
        res = self.run_vld(["check", "-u", "home", "-l", self.closed])
        self.assertExit(res, EXIT_CONNECTION_FAILED)
        self.assertNotIn(b"vld_updater is launched", res.stderr)


class PidFileTest(InstanceCase):
    """The pid file of a background download: what a foreground run does
    with it, and how a background run keeps it."""

    def test_unusable_pid_file(self):
        cases = [
            (b"", "%s file is empty!\n" % self.pid_file),
            (b"no digits", "Kill( 0 )\nCan not open process 0. Error = 22\n"),
        ]
        for content, message in cases:
            with self.subTest(content=content):
                self.write_pid_file(content)
                res = self.run_vld(["check", "-u", "home", "-l", self.closed])
                self.assertExit(res, EXIT_BACKGROUND_NOT_STOPPED)
                self.assertEqual(res.stderr.decode(), message)
                # Ended before the guard was touched; the file stays.
                self.assertFalse(os.path.exists(self.lock_file))
                with open(self.pid_file, "rb") as f:
                    self.assertEqual(f.read(), content)

    def test_pid_of_an_unrelated_process(self):
        sleeper = self.start_sleeper()
        self.write_pid_file(str(sleeper.pid).encode())
        res = self.run_vld(["check", "-u", "home", "-l", self.closed])
        self.assertExit(res, EXIT_CONNECTION_FAILED)
        self.assertIn(("Process %d is not a background download of this program; %s is stale.\n"
                       % (sleeper.pid, self.pid_file)).encode(), res.stderr)
        self.assertIsNone(sleeper.poll())
        self.assertFalse(os.path.exists(self.pid_file))

    def test_pid_of_a_foreground_updater(self):
        """Only a background download is stopped: a foreground updater named
        in the file goes on, and the new run is refused by the guard."""
        first = self.start_busy_updater()
        self.write_pid_file(str(first.pid).encode())
        res = self.run_vld(["check", "-u", "home", "-l", self.closed])
        self.assertExit(res, EXIT_ANOTHER_INSTANCE)
        self.assertTrue(res.stderr.endswith(RUNNING), res.stderr)
        self.assertTrue(first.alive())
        first.release()
        self.assertEqual(first.wait(), 0, first.stderr)

    def test_foreground_run_takes_over_a_background_download(self):
        with FaultServer() as fault:
            data = os.urandom(3 << 20)
            fault.route("/bg/home-update.exe", Route(data, stall_after=4096))
            fault.route("/bg/descr.xml", Route(home_update_description(fault.url("/bg/home-update.exe"), data).encode()))
            dest = self.box.path("downloads")
            os.mkdir(dest)
            background = BackgroundRun(self.box, ["download", "-u", "home", "-bd", "-l", fault.url("/bg/descr.xml"),
                                                  "-p", dest])
            self.addCleanup(background.stop)

            def downloading():
                return any(r.method == "GET" and r.path == "/bg/home-update.exe" for r in fault.requests())

            self.assertTrue(wait_until(lambda: downloading() or not background.alive()), background.stderr)
            self.assertTrue(background.alive(), background.stderr)
            with open(self.pid_file) as f:
                self.assertEqual(f.read(), str(background.pid))

            res = self.run_vld(["check", "-u", "home", "-l", fault.url("/bg/descr.xml")])
            self.assertExit(res, 0)
            self.assertIn(("Kill( %d )\n" % background.pid).encode(), res.stderr)
            self.assertNotIn(b"vld_updater is launched", res.stderr)
            self.assertIn(HOME_UPDATE.encode(), res.stdout)
            self.assertFalse(background.alive())
            self.assertFalse(os.path.exists(self.pid_file))

    def test_background_run_removes_its_pid_file(self):
        broken = self.box.path("broken-description.xml")
        with open(broken, "w") as f:
            f.write("<VorlundUpdates>")
        res = self.run_vld(["download", "-u", "home", "-bd", "-d", broken, "-p", self.box.home])
        self.assertExit(res, 9)
        self.assertNotIn(b"Can not delete", res.stderr)
        self.assertFalse(os.path.exists(self.pid_file))

    def test_pid_file_that_cannot_be_written(self):
        os.mkdir(self.pid_file)
        res = self.run_vld(["download", "-u", "home", "-bd", "-l", self.closed, "-p", self.box.home])
        self.assertExit(res, EXIT_PID_FILE_NOT_WRITTEN)
        self.assertEqual(res.stderr.decode(), "Can not open %s\n" % self.pid_file)


class RightsTest(InstanceCase):
    """Without root, install and download end with 13 before the pid file,
    the guard or anything else is touched."""

    def test_unprivileged_run_touches_nothing(self):
        sleeper = self.start_sleeper()
        self.write_pid_file(str(sleeper.pid).encode())
        before = self.box.created_files()
        for args in (["install", "-u", "home"], ["download", "-u", "home", "-l", self.closed]):
            with self.subTest(args=args[:3]):
                res = self.run_vld(args, user="nobody")
                self.assertExit(res, EXIT_NEEDS_ADMIN)
                self.assertEqual(res.stderr.decode(), "vld_updater_ctl: The updater requires authentication to %s.\n"
                                 % args[0])
                self.assertEqual(self.box.created_files(), before)
                self.assertIsNone(sleeper.poll())
                with open(self.pid_file) as f:
                    self.assertEqual(f.read(), str(sleeper.pid))


if __name__ == "__main__":
    unittest.main()
