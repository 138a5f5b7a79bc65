"""Script installers, install configurations and background runs for the
install and instance-control tests.

An installer is a small shell script that, when run, writes into its own
record directory: the arguments it got (one per line), its $0, its working
directory, a copy of the response file it was given with /f1, and its name
appended to a shared order file. It can sleep, wait for a release file, print
to stdout/stderr and exit with a chosen code:

    inst = ScriptInstaller(folder, "setup.sh", records, exit_code=3)
    inst.ran(), inst.args(), inst.response_file() ...

install_config() writes an updater configuration that lists updates as
Downloaded (Status 2) with FilePath naming such installers, for
`install -u <product> -c <file>`.

home_update_description() gives an update description offering one update
of Vorlund Home, for runs that download before they install.

A TestCase class that mixes in ClassNginx (before unittest.TestCase) has one
nginx for all its tests in cls.web.
"""

import dataclasses
import hashlib
import os
import shlex
import signal
import subprocess
import time
import xml.sax.saxutils

from vldtest.program import SOURCE_DIR, VLD_BIN
from vldtest.servers import NginxServer

FIXTURES = os.path.join(SOURCE_DIR, "tests", "fixtures", "install")
DOWNLOAD_FIXTURES = os.path.join(SOURCE_DIR, "tests", "fixtures", "download")

# The installed build of every product in these tests.
INSTALLED_VERSION = "12.2.1-41615"


# The update of Vorlund Home that the install and instance tests offer.
HOME_UPDATE = "home.12.2.2-41700.en_US.vorlund.win"


def current_uuid(product_key):
    return "%s.%s.en_US.vorlund.win" % (product_key, INSTALLED_VERSION)


PRODUCT_NAMES = {"home": "Vorlund Home", "host": "Vorlund Host", "pro": "Vorlund Pro"}


class ScriptInstaller:
    """A shell-script installer at folder/name recording into records/<tag>/.

    exit_code   the code it exits with
    sleep       seconds to sleep before exiting
    wait_for    a path: the script waits (up to 120 s) until it exists
    stdout, stderr  text it prints
    extra       shell lines run just before it exits
    """

    def __init__(self, folder, name, records, tag=None, exit_code=0, sleep=0,
                 wait_for=None, stdout="", stderr="", extra="", mode=0o644):
        self.path = os.path.join(folder, name)
        self.tag = tag or name
        self.dir = os.path.join(records, self.tag)
        self.order_file = os.path.join(records, "order")
        os.makedirs(self.dir, exist_ok=True)
        q = shlex.quote
        lines = [
            "#!/bin/sh",
            "rec=%s" % q(self.dir),
            'printf "%s\\n" "$@" > "$rec/args"',
            'printf "%s" "$0" > "$rec/argv0"',
            'pwd > "$rec/cwd"',
            "echo %s >> %s" % (q(self.tag), q(self.order_file)),
            'for a in "$@"; do case "$a" in',
            '  /f1*) cp "${a#/f1}" "$rec/response" ;;',
            '  /f2*) echo log > "${a#/f2}" ;;',
            "esac; done",
        ]
        if wait_for:
            lines.append("i=0; while [ ! -e %s ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done"
                         % q(wait_for))
        if sleep:
            lines.append("sleep %s" % sleep)
        if stdout:
            lines.append("printf '%%s\\n' %s" % q(stdout))
        if stderr:
            lines.append("printf '%%s\\n' %s >&2" % q(stderr))
        if extra:
            lines.append(extra)
        lines.append("exit %d" % exit_code)
        self.content = ("\n".join(lines) + "\n").encode()
        with open(self.path, "wb") as f:
            f.write(self.content)
        # As the download engine leaves it: not executable.
        os.chmod(self.path, mode)

    def _read(self, name):
        try:
            with open(os.path.join(self.dir, name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def ran(self):
        return self._read("args") is not None

    def args(self):
        data = self._read("args")
        if data is None:
            return None
        # printf with no arguments still writes one empty line.
        return [] if data == b"\n" else data.decode().split("\n")[:-1]

    def argv0(self):
        data = self._read("argv0")
        return None if data is None else data.decode()

    def cwd(self):
        data = self._read("cwd")
        return None if data is None else data.decode().rstrip("\n")

    def response_file(self):
        return self._read("response")


def read_order(records):
    try:
        with open(os.path.join(records, "order")) as f:
            return f.read().split()
    except FileNotFoundError:
        return []


@dataclasses.dataclass
class UpdateRecord:
    """One update of an install configuration."""
    uuid: str
    file_path: str
    name: str = "Vorlund Home 12.2.2"
    checksum: str = ""
    status: int = 2
    hotfix_sn: int = 0
    ancestor: str = None     # default: the current build key of the product


def _fill(template, values):
    for key, value in values.items():
        template = template.replace("@%s@" % key, value)
    return template


def _fixture(name):
    with open(os.path.join(FIXTURES, name)) as f:
        return f.read()


def install_config(path, product_key, updates, download_path=""):
    """Writes an updater configuration for `install -c` and returns path."""
    esc = xml.sax.saxutils.escape
    update_xml = ""
    for u in updates:
        update_xml += _fill(_fixture("update.xml.in"), {
            "UUID": esc(u.uuid), "NAME": esc(u.name), "FILE_PATH": esc(u.file_path),
            "CHECKSUM": esc(u.checksum), "STATUS": str(u.status),
            "ANCESTOR": esc(u.ancestor or current_uuid(product_key)),
            "HOTFIX_SN": str(u.hotfix_sn)})
    doc = _fill(_fixture("config.xml.in"), {
        "PRODUCT": PRODUCT_NAMES[product_key], "DOWNLOAD_PATH": esc(download_path),
        "UPDATES": update_xml})
    with open(path, "w", encoding="utf-8") as f:
        f.write(doc)
    return path


@dataclasses.dataclass
class ServedUpdate:
    """One update of a served description (the download tests' templates)."""
    uuid: str
    name: str
    file_url: str
    data: bytes              # the file's content, for its size in KB
    checksum: str
    update_type: int = 0


def update_description(updates):
    """The text of an update description offering the ServedUpdates."""
    with open(os.path.join(DOWNLOAD_FIXTURES, "update.xml.in")) as f:
        template = f.read()
    with open(os.path.join(DOWNLOAD_FIXTURES, "description.xml.in")) as f:
        doc = f.read()
    esc = xml.sax.saxutils.escape
    return doc.replace("@UPDATES@", "".join(
        _fill(template, {"UUID": esc(u.uuid), "NAME": esc(u.name), "TYPE": str(u.update_type),
                         "FILE_URL": esc(u.file_url),
                         "FILE_SIZE_KB": str((len(u.data) + 1023) // 1024),
                         "CHECKSUM": esc(u.checksum)})
        for u in updates))


def home_update_description(file_url, data):
    """The text of an update description offering HOME_UPDATE ("Home Update")
    whose file, with the given content, is at file_url."""
    return update_description([ServedUpdate(HOME_UPDATE, "Home Update", file_url, data,
                                            hashlib.md5(data).hexdigest())])


class BackgroundRun:
    """The program started without waiting, in the sandbox's environment and
    its own session; its output goes to files, so it never blocks on a full
    pipe. stop() ends the session for sure."""

    _count = 0

    def __init__(self, box, args, env=None):
        BackgroundRun._count += 1
        base = box.path("bg-%d" % BackgroundRun._count)
        self._out_path, self._err_path = base + ".out", base + ".err"
        self.args = list(args)
        with open(self._out_path, "wb") as out, open(self._err_path, "wb") as err:
            self.proc = subprocess.Popen(
                [VLD_BIN] + self.args, env=box.env(env), cwd=box.root, start_new_session=True,
                stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        self.pid = self.proc.pid

    @property
    def stdout(self):
        with open(self._out_path, "rb") as f:
            return f.read()

    @property
    def stderr(self):
        with open(self._err_path, "rb") as f:
            return f.read()

    def alive(self):
        return self.proc.poll() is None

    def wait(self, timeout=120):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("%s did not end within %ss" % (self.args[:6], timeout))

    def kill(self):
        """SIGKILL to the whole session (the program and its installer)."""
        if self.proc.poll() is None:
            try:
                os.killpg(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc.wait()

    stop = kill


class ClassNginx:
    """Mixin for a TestCase class whose tests share one nginx, cls.web,
    started before the first test and stopped after the last."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.web = NginxServer()
        cls.web.start()

    @classmethod
    def tearDownClass(cls):
        cls.web.stop()
        super().tearDownClass()


def wait_until(predicate, timeout=60, interval=0.05):
    """Polls predicate until it holds; False after timeout seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return bool(predicate())
