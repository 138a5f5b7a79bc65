"""Instance control at start-up: the single-instance guard, the background
download pid file and the order in which they are used.

A first updater is kept busy by an install whose script installer waits for
a release file (or by a background download stalled by the fault server);
second runs are started against it. Every run has its own sandbox, so its
run dir (VORLUND_RUN_DIR, where the guard's lock file and the pid file live)
is private.

The hostile local user of the attack tests is really nobody (setpriv), as is
the unprivileged user whose own places are looked at.
"""

import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vldtest.program import NOBODY_UID, Sandbox, sanitizer_report  # noqa: E402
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

NO_RUN_DIR = ("Can not use run directory %s: %s; this run has no instance guard and no "
              "background pid file.\n")

# What a hostile user puts at the name of the pid file (argv[1]); argv[2] is
# a file of root's that a link may point at.
PLANTS = {
    "symbolic link": "import os, sys; os.symlink(sys.argv[2], sys.argv[1])",
    "empty file": "import sys; open(sys.argv[1], 'w').close()",
    "fifo": "import os, sys; os.mkfifo(sys.argv[1])",
    "1 GiB sparse file": "import sys; open(sys.argv[1], 'w').truncate(1 << 30)",
}
# Opens (creating it when missing) the lock file argv[1] read-only and holds
# an flock on it until its standard input closes.
HOLD_LOCK = ("import fcntl, os, sys\n"
             "fd = os.open(sys.argv[1], os.O_RDONLY | os.O_CREAT, 0o644)\n"
             "fcntl.flock(fd, fcntl.LOCK_EX)\n"
             "print('held', flush=True)\n"
             "sys.stdin.read()\n")

USER_GROUPS = {"nobody": "nogroup", "daemon": "daemon"}


def as_user_argv(user):
    """Runs a Python snippet as another unprivileged user, with no groups."""
    return ["setpriv", "--reuid=" + user, "--regid=" + USER_GROUPS[user], "--clear-groups",
            sys.executable, "-c"]


def as_user(user, snippet, *args):
    res = subprocess.run(as_user_argv(user) + [snippet] + list(args),
                         stdin=subprocess.DEVNULL, capture_output=True)
    if res.returncode != 0:
        raise AssertionError("%s failed as %s: %r" % (snippet, user, res.stderr))


def entry_state(path):
    """What stands at path, as lstat sees it (None: nothing)."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None
    return (stat.S_IFMT(st.st_mode), st.st_uid, st.st_size, st.st_ino)


class InstanceCase(unittest.TestCase):

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("the guard is tested with root runs (install needs root)")
        self.box = Sandbox(prefix="vld-inst-")
        self.addCleanup(self.box.close)
        self.pid_file = os.path.join(self.box.run_dir, PID_FILE)
        self.lock_file = os.path.join(self.box.run_dir, LOCK_FILE)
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
            # Both files are root's alone, in the run dir; none in the temp dir.
            for path in (self.pid_file, self.lock_file):
                st = os.lstat(path)
                self.assertEqual((stat.S_ISREG(st.st_mode), st.st_uid, stat.S_IMODE(st.st_mode)),
                                 (True, 0, 0o600), path)
            self.assertEqual(os.listdir(self.box.tmp), [])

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


class HostileUserTest(InstanceCase):
    """A local user (nobody) cannot stop root's runs. What it plants at the
    pid file's name or holds as the lock in the shared temp folder is never
    looked at; a run dir it could reach is refused with one line, and then a
    foreground run goes on without guard while a background one, which
    cannot record its pid, ends with 14."""

    ATTACKS = list(PLANTS) + ["held lock"]

    def setUp(self):
        super().setUp()
        os.chmod(self.box.root, 0o755)  # nobody reaches in, as into /tmp
        self.victim = self.box.path("victim")
        with open(self.victim, "w") as f:
            f.write("root's")
        # What the runs say when nobody does anything.
        self.expected = {}
        for args in (self.foreground(), self.background()):
            res = self.run_vld(args)
            self.assertNotIn(res.returncode, (EXIT_ANOTHER_INSTANCE, EXIT_PID_FILE_NOT_WRITTEN,
                                              EXIT_BACKGROUND_NOT_STOPPED), res.stderr)
            self.expected[args[0]] = (res.returncode, res.stderr)

    def foreground(self):
        return ["check", "-u", "home", "-l", self.closed]

    def background(self):
        """A background download retries an unreachable server for long; one
        whose description cannot be read ends at once, after its pid file is
        written. The run deletes the description, so it is written anew."""
        broken = self.box.path("broken-description.xml")
        with open(broken, "w") as f:
            f.write("<VorlundUpdates>")
        return ["download", "-u", "home", "-bd", "-d", broken, "-p", self.box.home]

    def shared_folder(self, mode=0o1777, owner=0):
        folder = tempfile.mkdtemp(dir=self.box.root)
        os.chown(folder, owner, owner)
        os.chmod(folder, mode)
        return folder

    def hold_lock(self, path):
        proc = subprocess.Popen(as_user_argv("nobody") + [HOLD_LOCK, path],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)

        def release():
            proc.stdin.close()
            proc.wait(30)
            proc.stdout.close()

        self.addCleanup(release)
        self.assertEqual(proc.stdout.readline(), b"held\n")

    def attack(self, kind, folder):
        """nobody's attack in folder; returns what it left there."""
        if kind == "held lock":
            self.hold_lock(os.path.join(folder, LOCK_FILE))
        else:
            as_user("nobody", PLANTS[kind], os.path.join(folder, PID_FILE), self.victim)
        return self.left_in(folder)

    @staticmethod
    def left_in(folder):
        return {name: entry_state(os.path.join(folder, name)) for name in (PID_FILE, LOCK_FILE)}

    def assertUntouched(self, folder, before):
        self.assertEqual(self.left_in(folder), before)
        with open(self.victim) as f:
            self.assertEqual(f.read(), "root's")

    def test_attacks_in_the_shared_temp_folder_do_not_matter(self):
        for kind in self.ATTACKS:
            temp = self.shared_folder()
            before = self.attack(kind, temp)
            for args in (self.foreground(), self.background()):
                with self.subTest(attack=kind, run=args[0]):
                    res = self.run_vld(args, env={"TMPDIR": temp})
                    self.assertEqual((res.returncode, res.stderr), self.expected[args[0]])
                    self.assertUntouched(temp, before)
                    self.assertEqual(os.listdir(self.box.run_dir), [LOCK_FILE])

    def test_run_dir_that_others_can_reach_is_refused(self):
        cases = [
            ("owned by nobody", 0o700, NOBODY_UID, "it belongs to another user"),
            ("open to all", 0o777, 0, "others may write to it (mode 0777)"),
        ]
        for label, mode, owner, reason in cases:
            for kind in self.ATTACKS:
                with self.subTest(run_dir=label, attack=kind):
                    run_dir = self.shared_folder(mode, owner)
                    before = self.attack(kind, run_dir)
                    self.assertRefused(run_dir, reason)
                    self.assertUntouched(run_dir, before)

        with self.subTest(run_dir="nobody's link to root's private dir"):
            temp = self.shared_folder()
            link = os.path.join(temp, "run")
            as_user("nobody", PLANTS["symbolic link"], link, self.box.run_dir)
            self.assertRefused(link, "it is a symbolic link")
            self.assertEqual(os.listdir(self.box.run_dir), [LOCK_FILE])

    def assertRefused(self, run_dir, reason):
        message = (NO_RUN_DIR % (run_dir, reason)).encode()
        code, stderr = self.expected["check"]
        res = self.run_vld(self.foreground(), env={"VORLUND_RUN_DIR": run_dir})
        self.assertEqual((res.returncode, res.stderr), (code, message + stderr))
        res = self.run_vld(self.background(), env={"VORLUND_RUN_DIR": run_dir})
        self.assertEqual((res.returncode, res.stderr), (EXIT_PID_FILE_NOT_WRITTEN, message))
        self.assertIn(message.decode().rstrip("\n"), self.box.log_text())


class UnprivilegedPlacesTest(InstanceCase):
    """Where a user other than root keeps the lock without VORLUND_RUN_DIR,
    and what happens when another user has taken that place first."""

    def setUp(self):
        super().setUp()
        self.args = ["check", "-u", "home", "-l", self.closed]
        self.expected = self.run_vld(self.args, user="nobody")

    def outside_folder(self, mode):
        """A folder outside the sandbox, which give_to_nobody leaves root's."""
        folder = tempfile.mkdtemp(prefix="vld-inst-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        os.chmod(folder, mode)
        return folder

    def assertPrivateLockIn(self, folder):
        for path, kind, mode in ((folder, stat.S_IFDIR, 0o700),
                                 (os.path.join(folder, LOCK_FILE), stat.S_IFREG, 0o600)):
            st = os.lstat(path)
            self.assertEqual((stat.S_IFMT(st.st_mode), st.st_uid, stat.S_IMODE(st.st_mode)),
                             (kind, NOBODY_UID, mode), path)

    def test_lock_place(self):
        session = self.box.path("session")
        os.mkdir(session, 0o700)
        made = os.path.join(self.box.tmp, "vld_updater-%d" % NOBODY_UID)
        cases = [
            # XDG_RUNTIME_DIR, where the lock goes
            (None, made),
            (session, session),
            (self.outside_folder(0o700), made),  # another user's session dir
        ]
        for xdg, where in cases:
            with self.subTest(session=xdg):
                shutil.rmtree(made, ignore_errors=True)
                res = self.run_vld(self.args, user="nobody",
                                   env={"VORLUND_RUN_DIR": None, "XDG_RUNTIME_DIR": xdg})
                self.assertEqual((res.returncode, res.stderr),
                                 (self.expected.returncode, self.expected.stderr))
                self.assertPrivateLockIn(where)
                self.assertEqual(os.path.exists(made), where == made)

    def test_temp_place_taken_by_another_user(self):
        """daemon, another unprivileged user, takes nobody's place in a shared
        temp folder first: nobody's run says so and goes on."""
        cases = [
            ("import os, sys; os.mkdir(sys.argv[1], 0o700)", "it belongs to another user"),
            ("import os, sys; os.symlink('/tmp', sys.argv[1])", "it is a symbolic link"),
        ]
        for plant, reason in cases:
            with self.subTest(reason=reason):
                temp = self.outside_folder(0o1777)
                place = os.path.join(temp, "vld_updater-%d" % NOBODY_UID)
                as_user("daemon", plant, place)
                before = entry_state(place)
                res = self.run_vld(self.args, user="nobody",
                                   env={"VORLUND_RUN_DIR": None, "TMPDIR": temp})
                self.assertEqual((res.returncode, res.stderr),
                                 (self.expected.returncode,
                                  (NO_RUN_DIR % (place, reason)).encode() + self.expected.stderr))
                self.assertEqual(entry_state(place), before)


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
