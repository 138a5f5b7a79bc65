"""Running vld_updater_ctl in an isolated environment.

A Sandbox owns one temporary directory with a private home, temp dir, user
settings (XDG_CONFIG_HOME), system settings (XDG_CONFIG_DIRS), product
configuration dir (VORLUND_CONFIG_DIR), log dir (VORLUND_LOG_DIR) and run
dir (VORLUND_RUN_DIR, mode 0700: the instance lock and pid file), and a
trusted-keys folder (VORLUND_TRUSTED_KEYS_DIR, not created: no key, so
descriptions need no signature unless a test installs a key with
add_trusted_key). The program sees only those plus PATH and the sanitizer
options, so nothing of
the real system (proxy variables, settings, /var/log) leaks in or is touched:

    with Sandbox() as box:
        res = box.run(["check", "-u", "home", "-l", url])
        res.returncode, res.stdout, res.stderr       # bytes
        box.log_lines()                              # [LogLine(...), ...]
        box.run([...], user="nobody")                # really unprivileged

Every run has a timeout; a program that hangs is killed and the test fails
with ProgramTimeout instead of blocking the suite.
"""

import dataclasses
import os
import re
import shutil
import signal
import subprocess
import tempfile

__all__ = ["VLD_BIN", "Sandbox", "RunResult", "LogLine", "ProgramTimeout",
           "sanitizer_report", "parse_log_line"]

VLD_BIN = os.environ.get("VLD_BIN", "")
SANITIZE = os.environ.get("VLD_SANITIZE", "0") not in ("", "0", "OFF", "FALSE", "false")
# The source tree: as CTest names it, else the one this package lives in.
SOURCE_DIR = os.environ.get("VLD_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", "..", ".."))

# The unprivileged account of the rights tests (tests run as root in CI).
NOBODY_UID = 65534
NOGROUP_GID = 65534

_SANITIZER_MARKERS = (b"ERROR: AddressSanitizer", b"ERROR: LeakSanitizer",
                      b"runtime error:", b"ERROR: UndefinedBehaviorSanitizer")

_LOG_LINE = re.compile(
    r"^(?P<month>\d\d)-(?P<day>\d\d) (?P<time>\d\d:\d\d:\d\d\.\d\d\d) "
    r"(?P<level>[FWIDT]|O\(\d+\)) /(?P<component>[^:/]*):(?P<pid>\d+):(?P<tid>[0-9a-f]+)/ "
    r"(?P<text>.*)$", re.S)


class ProgramTimeout(AssertionError):
    pass


@dataclasses.dataclass
class RunResult:
    args: list
    returncode: int      # negative: killed by that signal
    stdout: bytes
    stderr: bytes
    pid: int


@dataclasses.dataclass
class LogLine:
    month: int
    day: int
    time: str            # "hh:mm:ss.mmm"
    level: str           # "F", "W", "I", "D", "T" or "O(n)"
    component: str
    pid: int
    tid: str             # lower-case hex
    text: str


def parse_log_line(line):
    """One line of vorlund.log (without its line feed), or None."""
    m = _LOG_LINE.match(line)
    if not m:
        return None
    return LogLine(int(m["month"]), int(m["day"]), m["time"], m["level"],
                   m["component"], int(m["pid"]), m["tid"], m["text"])


def sanitizer_report(stderr):
    """The first sanitizer marker found in stderr bytes, or None."""
    for marker in _SANITIZER_MARKERS:
        if marker in stderr:
            return marker.decode()
    return None


def _sanitizer_env():
    env = {}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")
    env.setdefault("ASAN_OPTIONS", "detect_leaks=1")
    supp = os.path.join(SOURCE_DIR, "tests", "lsan.supp")
    if "LSAN_OPTIONS" not in env and os.path.exists(supp):
        env["LSAN_OPTIONS"] = "suppressions=%s:print_suppressions=0" % supp
    return env


class Sandbox:
    """A private set of directories for the program; removed on close()."""

    DIRS = ("home", "tmp", "xdg-config", "xdg-config-dirs", "xdg-data",
            "config", "log", "run")

    def __init__(self, prefix="vld-"):
        self.root = tempfile.mkdtemp(prefix=prefix)
        for name in self.DIRS:
            os.mkdir(os.path.join(self.root, name))
        self.home = self.path("home")
        self.tmp = self.path("tmp")
        self.xdg_config = self.path("xdg-config")
        self.xdg_config_dirs = self.path("xdg-config-dirs")
        self.xdg_data = self.path("xdg-data")
        self.config = self.path("config")
        self.log_dir = self.path("log")
        self.log_file = os.path.join(self.log_dir, "vorlund.log")
        # Private, as the places the program makes for itself.
        self.run_dir = self.path("run")
        os.chmod(self.run_dir, 0o700)
        self.keys_dir = self.path("trusted-keys")

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def env(self, extra=None):
        """The sandbox environment; extra adds to it, or with None values
        removes from it."""
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "TMPDIR": self.tmp,
            "XDG_CONFIG_HOME": self.xdg_config,
            "XDG_CONFIG_DIRS": self.xdg_config_dirs,
            "XDG_DATA_HOME": self.xdg_data,
            "VORLUND_CONFIG_DIR": self.config,
            "VORLUND_LOG_DIR": self.log_dir,
            "VORLUND_RUN_DIR": self.run_dir,
            "VORLUND_TRUSTED_KEYS_DIR": self.keys_dir,
        }
        env.update(_sanitizer_env())
        for key, value in (extra or {}).items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        return env

    def add_trusted_key(self, pub_path, name=None):
        """Installs a minisign public key as an administrator would: a
        0644 file in a 0755 folder."""
        os.makedirs(self.keys_dir, exist_ok=True)
        os.chmod(self.keys_dir, 0o755)
        target = os.path.join(self.keys_dir, name or os.path.basename(pub_path))
        shutil.copyfile(pub_path, target)
        os.chmod(target, 0o644)
        return target

    def give_to_nobody(self):
        """Hands the sandbox to nobody:nogroup so an unprivileged run could
        write where a normal user can; the run dir stays 0700, now nobody's."""
        os.chmod(self.root, 0o755)
        for top, dirs, files in os.walk(self.root):
            os.chown(top, NOBODY_UID, NOGROUP_GID)
            for name in files:
                os.chown(os.path.join(top, name), NOBODY_UID, NOGROUP_GID)

    def run(self, args, *, timeout=120, env=None, user=None, stdin=None,
            program=None):
        """Runs the program with args (str or bytes items) and returns a
        RunResult. user="nobody" drops to nobody:nogroup without groups.
        env adds to (or with None values removes from) the sandbox env."""
        merged = self.env(env)
        argv = [program or VLD_BIN] + list(args)
        if user == "nobody":
            self.give_to_nobody()
            argv = ["setpriv", "--reuid=nobody", "--regid=nogroup",
                    "--clear-groups", "--"] + argv
        elif user is not None:
            raise ValueError("unsupported user %r" % user)
        proc = subprocess.Popen(
            argv, env=merged, cwd=self.root, start_new_session=True,
            stdin=subprocess.PIPE if stdin is not None else subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            out, err = proc.communicate(stdin, timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            out, err = proc.communicate()
            raise ProgramTimeout("%s did not end within %ss; stderr: %r"
                                 % (args[:8], timeout, err[-2000:]))
        return RunResult(list(args), proc.returncode, out, err, proc.pid)

    def log_text(self):
        try:
            with open(self.log_file, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def log_lines(self, component=None, pid=None):
        """Parsed lines of vorlund.log, optionally filtered."""
        lines = []
        for raw in self.log_text().split("\n"):
            line = parse_log_line(raw)
            if line is None:
                continue
            if component is not None and line.component != component:
                continue
            if pid is not None and line.pid != pid:
                continue
            lines.append(line)
        return lines

    def created_files(self, *names):
        """Entries below the named sandbox dirs (default: all but log)."""
        names = names or tuple(n for n in self.DIRS if n != "log")
        found = []
        for name in names:
            for top, dirs, files in os.walk(self.path(name)):
                found += [os.path.relpath(os.path.join(top, e), self.root)
                          for e in dirs + files]
        return sorted(found)
