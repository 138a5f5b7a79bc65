"""XML that costs far more to parse than it costs to send, and a
configuration that must stay loadable whatever happens to a run: hostile
descriptions refused in bounded memory, a save killed at any moment, a save
that the next load would refuse, an item id at the end of its range, and a
FIFO where the configuration should be."""

import os
import random
import signal
import stat
import subprocess
import sys
import time
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vldtest.program import SANITIZE, VLD_BIN, sanitizer_report  # noqa: E402
from test_check import (BASE_ENV, CONFIG_READ_FAILED, DESCRIPTION_READ_FAILED, U1, U2,  # noqa: E402
                        CheckTestCase, md, table_row)

GiB = 1 << 30
# Address space a run may use. Refusing a document costs little more than
# its bytes; the DOM of the same document would take gigabytes. The
# sanitizers reserve terabytes of address space, so there the cap is off.
ADDRESS_SPACE = None if SANITIZE else 1 * GiB
SAVE_FAILED = "Can not save the updater configuration file %s : ReturnCode = 0x80000424.\n"
REPORT = (table_row("UUID", "STATUS", "NAME")
          + table_row(U1, "Ready To Download", "Vorlund Home 12.2.2")
          + table_row(U2, "Ready To Download", "Vorlund Home 12.2.3"))


class TestHostileDescriptions(CheckTestCase):

    # name: (kind, count, the screen's message)
    CASES = {
        "100,000 attributes on one element": ("attributes", 100000,
                                              "more than 256 attributes on one element"),
        "four million empty elements": ("elements", 4 << 20,
                                        "more than 4000000 elements, texts and comments"),
        "ten attributes on each of 200,000 elements": ("spread", 200000,
                                                       "more than 500000 attributes"),
    }

    def capped_check(self):
        if ADDRESS_SPACE is None:
            return self.check(timeout=600)
        args = ["--as=%d" % ADDRESS_SPACE, "--", VLD_BIN, "check", "-u", "home", "-d", self.descr]
        res = self.box.run(args, program="prlimit", env=BASE_ENV, timeout=120)
        self.assertIsNone(sanitizer_report(res.stderr))
        return res

    def test_refused_in_bounded_memory(self):
        for name, (kind, count, message) in self.CASES.items():
            with self.subTest(name):
                self.put_description(md.hostile_description(kind, count))
                res = self.capped_check()
                self.assertRun(res, 9, stdout="")
                err = res.stderr.decode()
                prefix = "Can not load an updates description file %s : Error: %s, line: " % (
                    self.descr, message)
                self.assertTrue(err.startswith(prefix), err[:500])
                self.assertTrue(err.endswith(".\n" + DESCRIPTION_READ_FAILED), err[-500:])
                self.assertFalse(os.path.exists(self.descr))


class TestConfigurationStaysLoadable(CheckTestCase):

    def config_bytes(self):
        with open(self.config, "rb") as f:
            return f.read()

    def start_check(self):
        """Starts check -d in the background."""
        return subprocess.Popen([VLD_BIN, "check", "-u", "home", "-d", self.descr],
                                env=self.box.env(BASE_ENV), cwd=self.box.root,
                                start_new_session=True, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def wait_for_save(self, proc):
        """Waits until the run has read (and deleted) the description and then
        starts to save the configuration: a file appears beside it or the file
        itself changes. False when the run ended first."""
        def state():
            st = os.stat(self.config)
            return st.st_ino, st.st_size, st.st_mtime_ns, sorted(os.listdir(self.box.config))

        before = state()
        deadline = time.monotonic() + 600
        while proc.poll() is None:
            if time.monotonic() > deadline:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
                self.fail("the run never saved the configuration")
            if not os.path.exists(self.descr) and state() != before:
                return True
        return False

    def test_killed_while_saving_at_exit(self):
        # Large enough that writing it takes some tens of milliseconds.
        old = md.many_installed(2000 if SANITIZE else 8000).encode()

        def put_old():
            with open(self.config, "wb") as f:
                f.write(old)
            self.put_description(fixture="description_home.xml")

        # An undisturbed run: what it writes, and how long it takes from the
        # start of the save to its end.
        put_old()
        proc = self.start_check()
        self.assertTrue(self.wait_for_save(proc))
        saving = time.monotonic()
        self.assertEqual(proc.wait(), 0)
        save_time = time.monotonic() - saving
        new = self.config_bytes()
        self.assertNotEqual(new, old)

        # Killed at a random moment of the save, 20 times over: each time the
        # file is the old or the new one.
        outcomes = []
        for _ in range(20):
            put_old()
            proc = self.start_check()
            if self.wait_for_save(proc):
                # Any moment up to the end of the save, most often early in
                # it, while the text is being written (the commit to disk
                # after it takes longer).
                time.sleep(save_time * random.random() ** 3)
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            text = self.config_bytes()
            outcomes.append("old" if text == old else "new" if text == new else "torn")
            self.assertNotIn("torn", outcomes, "a killed save left a configuration that is neither "
                                               "the old nor the new one: %s" % outcomes)
        # A following run loads what the killed ones left.
        self.put_description(fixture="description_home.xml")
        self.assertRun(self.check(), 0, stdout=REPORT)
        self.assertEqual(self.config_bytes(), new)

    def test_save_that_would_not_load_keeps_the_file(self):
        # 0.6 MB of unknown elements nested 250 deep: indented by the writer,
        # some 70 MB, over the size that loading accepts.
        self.put_config(md.nested_config(380, 250))
        before = self.config_bytes()
        for _ in range(2):
            self.put_description(fixture="description_home.xml")
            res = self.check()
            self.assertRun(res, 0, stdout=REPORT, stderr=SAVE_FAILED % self.config)
            self.assertEqual(self.config_bytes(), before)
        self.assertEqual([n for n in os.listdir(self.box.config) if ".tmp." in n], [])

    def test_item_id_at_the_end_of_its_range(self):
        # The configuration knows two products, with the two highest ids
        # there are; the run adds the product it updates and saves all three.
        text = md.config([("Vorlund Pro", True, []), ("Vorlund Mover", True, [])])
        text = text.replace("<Product>", '<Product id="2147483647">', 1)
        self.put_config(text.replace("<Product>", '<Product id="2147483646">', 1))
        for _ in range(2):
            self.put_description(fixture="description_home.xml")
            self.assertRun(self.check(), 0, stdout=REPORT)
            products = ET.parse(self.config).getroot().iter("Product")
            ids = {p.findtext("ProductName"): int(p.get("id")) for p in products}
            self.assertEqual(set(ids), {"Vorlund Pro", "Vorlund Mover", "Vorlund Home"})
            self.assertEqual((ids["Vorlund Pro"], ids["Vorlund Mover"]), (2147483647, 2147483646))
            self.assertTrue(0 <= ids["Vorlund Home"] < 2147483646, ids)

    def test_link_to_a_missing_file_in_place_of_the_configuration(self):
        # The save replaces the link; nothing is created where it pointed.
        victim = self.box.path("victim-folder", "created-by-root")
        os.makedirs(os.path.dirname(victim))
        if os.path.lexists(self.config):
            os.remove(self.config)
        os.symlink(victim, self.config)
        self.put_description(fixture="description_home.xml")
        self.assertRun(self.check(), 0, stdout=REPORT)
        self.assertFalse(os.path.lexists(victim))
        self.assertTrue(stat.S_ISREG(os.lstat(self.config).st_mode))
        self.assertEqual(ET.parse(self.config).getroot().tag, "VorlundUpdaterConfig")

    def test_fifo_in_place_of_the_configuration(self):
        os.mkfifo(self.config)
        self.put_description(fixture="description_home.xml")
        res = self.check(timeout=60)
        self.assertRun(res, 7, stdout="", stderr=(
            "Can not load an updater configuration file %s : ReturnCode = 0x80000036.\n"
            % self.config + CONFIG_READ_FAILED))
        self.assertTrue(stat.S_ISFIFO(os.lstat(self.config).st_mode), "the FIFO is left alone")


if __name__ == "__main__":
    unittest.main()
