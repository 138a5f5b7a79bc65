#!/usr/bin/python3
"""The main job of vld_updater_ctl against a bundled local update service.

Starts nginx on 127.0.0.1 serving scripts/demo/vorlund_updates.xml.in (filled
in with the service's address and the sample installer's size and MD5) and a
sample installer, then runs, in a private sandbox (own home, temp, settings,
configuration and log folders):

    check     the plain report and the detailed -i report
    download  the update file with progress, then the same file in the
              report-line form a calling program reads (-ui --format-output)
    install   silently, with progress dots; the installer writes the new
              VERSION into the demo's product folder
    check     again: the update is now recorded as installed

Usage: demo.py [--bin build/vld_updater_ctl] [--keep]
Exit status 0 when every step gave the expected result.
"""

import argparse
import hashlib
import os
import subprocess
import sys
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from vldtest.program import Sandbox  # noqa: E402
from vldtest.servers import NginxServer  # noqa: E402

DESCRIPTION_PATH = "home/v12/vorlund/vorlund_updates.xml"
INSTALLER_PATH = "home/v12/files/VorlundHome-12.2.2-41700.run"
# About 6 MiB at 2 MiB/s: long enough to watch the progress.
PADDING_BYTES = 6 * 1024 * 1024
RATE_LIMIT = "limit_rate 2m;"


def build_installer():
    with open(os.path.join(HERE, "demo", "installer.sh.in"), "rb") as f:
        script = f.read()
    padding = (b"# " + b"." * 1021 + b"\n") * (PADDING_BYTES // 1024)
    return script + padding


def build_description(base_url, installer):
    with open(os.path.join(HERE, "demo", "vorlund_updates.xml.in")) as f:
        text = f.read()
    host = base_url.split("//", 1)[1].rstrip("/")
    return (text.replace("@BASE_URL@", base_url.rstrip("/"))
                .replace("@HOST@", host)
                .replace("@SIZE_KB@", str((len(installer) + 1023) // 1024))
                .replace("@MD5@", hashlib.md5(installer).hexdigest()))


class Demo:
    def __init__(self, program, box, web):
        self.program = program
        self.box = box
        self.web = web
        self.failures = []
        self.product_dir = box.path("product", "Vorlund Home")
        self.download_dir = box.path("Downloads")
        os.makedirs(self.download_dir, exist_ok=True)

    def run(self, title, args, expect):
        print("\n$ vld_updater_ctl " + " ".join(args), flush=True)
        print("  (%s)" % title, flush=True)
        env = self.box.env({"VLD_DEMO_PRODUCT_DIR": self.product_dir})
        argv = [self.program] + args
        if os.geteuid() != 0 and args[0] in ("download", "install") and "-ui" not in args:
            # Downloading for the machine and installing need administrator
            # rights; the demo asks for them only for these steps.
            argv = ["sudo", "env"] + ["%s=%s" % kv for kv in env.items()] + argv
        rc = subprocess.call(argv, env=env, cwd=self.box.root, stdin=subprocess.DEVNULL)
        print("  -> exit code %d" % rc, flush=True)
        if rc != expect:
            self.failures.append("%s: exit code %d, expected %d" % (title, rc, expect))

    def show_recorded_updates(self, path):
        """Prints the updates the configuration records as installed."""
        try:
            root = ET.parse(path).getroot()
        except (OSError, ET.ParseError) as e:
            self.failures.append("updater configuration: %s" % e)
            return
        recorded = [(u.findtext("Uuid"), u.findtext("Status")) for u in root.iter("Update")]
        for uuid, status in recorded:
            print("  recorded in %s: %s (Status %s = Installed)" % (os.path.basename(path), uuid, status))
        if not any(status == "1" for _, status in recorded):
            self.failures.append("updater configuration records no installed update")

    def check_file(self, path, title):
        if os.path.exists(path):
            with open(path) as f:
                print("  %s: %s" % (title, f.read().strip()))
        else:
            self.failures.append("%s: %s is missing" % (title, path))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", default=os.path.join(ROOT, "build", "vld_updater_ctl"))
    parser.add_argument("--keep", action="store_true", help="keep the sandbox folder")
    opts = parser.parse_args()
    program = os.path.abspath(opts.bin)

    installer = build_installer()
    with Sandbox(prefix="vld-demo-") as box, NginxServer(server_conf=RATE_LIMIT) as web:
        if opts.keep:
            box.close = lambda: None
        web.put(INSTALLER_PATH, installer)
        web.put(DESCRIPTION_PATH, build_description(web.url(), installer))
        url = web.url(DESCRIPTION_PATH)
        print("Local update service: %s" % url)
        print("Sandbox: %s" % box.root)

        demo = Demo(program, box, web)
        common = ["-u", "home", "-l", url]
        demo.run("which updates apply to Vorlund Home 12.2.1", ["check"] + common, 0)
        demo.run("the same, in detail", ["check"] + common + ["-i", "-ud"], 0)
        demo.run("download with progress", ["download"] + common + ["-p", demo.download_dir], 0)
        demo.run("one address, as the product's installer reads it",
                 ["download", "-u", "file", "-f", web.url(INSTALLER_PATH),
                  "-p", box.path(), "-ui", "--format-output"], 0)
        demo.run("install silently", ["install"] + common + ["-p", demo.download_dir, "-m", "silent"], 0)
        demo.check_file(os.path.join(demo.product_dir, "VERSION"), "installed build")
        demo.show_recorded_updates(os.path.join(box.config, ".vorlund_updater.xml"))
        demo.run("nothing left to do", ["check"] + common, 4)

        if demo.failures:
            print("\nThe demo did not go as expected:\n  " + "\n  ".join(demo.failures))
            return 1
        print("\nDone: checked, downloaded, installed and recorded the sample update.")
        return 0


if __name__ == "__main__":
    sys.exit(main())
