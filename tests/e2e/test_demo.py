"""The README's main job (scripts/demo.py) keeps working: check, download,
install and the final check against the bundled local update service."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vldtest.program import VLD_BIN, SOURCE_DIR, sanitizer_report  # noqa: E402


class DemoTest(unittest.TestCase):
    def test_main_job_runs_to_the_end(self):
        demo = os.path.join(SOURCE_DIR, "scripts", "demo.py")
        proc = subprocess.run([sys.executable, demo, "--bin", VLD_BIN],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
        out = proc.stdout.decode(errors="replace")
        self.assertEqual(proc.returncode, 0, out + proc.stderr.decode(errors="replace"))
        self.assertIsNone(sanitizer_report(proc.stdout + proc.stderr))
        self.assertIn("installed build: Vorlund Home 12.2.2-41700", out)
        self.assertIn("Installing Vorlund Home 12.2.2 update .", out)
        # The end of a transfer is reported once, not once more when the
        # reply finishes.
        self.assertEqual(out.count("PROGRESS: 100"), 1, out)
        self.assertNotIn(" Finished\n Finished", out)


if __name__ == "__main__":
    unittest.main()
