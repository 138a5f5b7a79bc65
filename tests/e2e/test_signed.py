"""Authentic updates: descriptions signed with the real minisign tool and
checked against the administrator's trusted keys, no replay of an older
description, and SHA-256 checksums beside MD5, through download and install.

Every refusal ends with 9 and one line on standard error that says why;
nothing of the description is used: nothing reported, nothing downloaded,
the configuration file untouched.
"""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vldtest.program import Sandbox, sanitizer_report  # noqa: E402
from vldtest.installers import (HOME_UPDATE, ClassNginx, ScriptInstaller, ServedUpdate,  # noqa: E402
                                UpdateRecord, install_config, update_description)
from vldtest.program import SOURCE_DIR  # noqa: E402

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "fixtures", "check"))
import make_description as md  # noqa: E402

CONFIG = md.config([("Vorlund Home", True, [])])


def minisign(*args, stdin=b""):
    return subprocess.run(["minisign"] + list(args), input=stdin, capture_output=True, check=True)


class KeyPair:
    """A minisign key pair without a password, in folder."""

    def __init__(self, folder, name):
        self.pub = os.path.join(folder, name + ".pub")
        self.key = os.path.join(folder, name + ".key")
        minisign("-G", "-W", "-p", self.pub, "-s", self.key)
        with open(self.pub) as f:
            self.key_id = f.readline().split()[-1]

    def sign(self, path, *extra):
        """Writes path.minisig; extra: "-l" (legacy algorithm), "-t", comment."""
        minisign("-S", "-s", self.key, "-m", path, *extra)
        with open(path + ".minisig", "rb") as f:
            return f.read()


def timestamp_comment(seconds):
    return "timestamp:%d\tfile:vorlund_updates.xml" % seconds


class SignedCase(ClassNginx, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.keys = tempfile.mkdtemp(prefix="vld-keys-")
        cls.trusted = KeyPair(cls.keys, "trusted")
        cls.other = KeyPair(cls.keys, "other")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.keys, ignore_errors=True)
        super().tearDownClass()

    def setUp(self):
        self.box = Sandbox(prefix="vld-signed-")
        self.addCleanup(self.box.close)
        self.box.add_trusted_key(self.trusted.pub)
        self.prefix = self.id().rsplit(".", 1)[-1]
        self.served = {}
        self.downloads = self.box.path("downloads")
        os.mkdir(self.downloads)
        self.config = os.path.join(self.box.config, ".vorlund_updater.xml")
        with open(self.config, "w") as f:
            f.write(CONFIG)
        self.payload = b"#!/bin/sh\nexit 0\n" + os.urandom(5000)
        self.file_url = self.serve("setup.sh", self.payload)
        self.text = update_description([ServedUpdate(HOME_UPDATE, "Home Update", self.file_url, self.payload,
                                                      hashlib.md5(self.payload).hexdigest())]).encode()

    def serve(self, name, data):
        rel = "%s/%s" % (self.prefix, name)
        self.served[name] = self.web.put(rel, data)
        return self.web.url(rel)

    def local(self, name):
        return os.path.join(self.box.path(), name)

    def signed(self, key=None, *extra, text=None):
        """Writes the description into the sandbox, signs it; returns the
        (text, signature) pair."""
        path = self.local("vorlund_updates.xml")
        with open(path, "wb") as f:
            f.write(text if text is not None else self.text)
        signature = (key or self.trusted).sign(path, *extra)
        with open(path, "rb") as f:
            return f.read(), signature

    def publish(self, text, signature):
        """Serves the description and (when not None) its signature."""
        url = self.serve("vorlund_updates.xml", text)
        if signature is not None:
            self.serve("vorlund_updates.xml.minisig", signature)
        elif "vorlund_updates.xml.minisig" in self.served:
            os.unlink(self.served.pop("vorlund_updates.xml.minisig"))
        return url

    def run_vld(self, args):
        res = self.box.run(args, env={"TZ": "UTC", "LANG": "C"})
        self.assertIsNone(sanitizer_report(res.stderr), res.stderr.decode(errors="replace"))
        return res

    def file_gets(self):
        uri = self.file_url.split(str(self.web.port), 1)[1]
        return [r for r in self.web.requests() if r["uri"] == uri and r["method"] == "GET"]

    def assertRefused(self, res, message):
        err = res.stderr.decode()
        self.assertEqual(res.returncode, 9, err)
        self.assertEqual(err, message + "\n")
        # Not even the date of the refused answer: a caller may send it back.
        self.assertEqual(res.stdout, b"")
        self.assertEqual(self.file_gets(), [])
        with open(self.config) as f:
            self.assertEqual(f.read(), CONFIG, "the configuration is untouched")
        self.assertEqual([n for n in os.listdir(self.box.tmp)], [], "nothing of it stays in the temp folder")


class SignatureTest(SignedCase):

    def test_both_algorithms_are_accepted(self):
        for label, extra in (("prehashed", ()), ("legacy", ("-l",))):
            with self.subTest(label):
                url = self.publish(*self.signed(None, *extra))
                res = self.run_vld(["check", "-u", "home", "-l", url])
                self.assertEqual(res.returncode, 0, res.stderr)
                self.assertIn(HOME_UPDATE.encode(), res.stdout)
                res = self.run_vld(["download", "-u", "home", "-l", url, "-p", self.downloads])
                self.assertEqual(res.returncode, 0, res.stderr)
                with open(os.path.join(self.downloads, "setup.sh"), "rb") as f:
                    self.assertEqual(f.read(), self.payload)
                os.unlink(os.path.join(self.downloads, "setup.sh"))

    def test_refusals(self):
        text, signature = self.signed()
        other_text, other_signature = self.signed(self.other)
        altered = bytearray(text)
        altered[text.index(b"Home Update")] ^= 0x20  # one byte, after signing
        lines = signature.split(b"\n")
        changed_comment = b"\n".join(lines[:2] + [lines[2].replace(b"timestamp:", b"timestamp:1")] + lines[3:])
        undated = self.signed(None, "-t", "no signing time here")
        url_text = "http://127.0.0.1:%d/%s/vorlund_updates.xml" % (self.web.port, self.prefix)
        sig_url = url_text + ".minisig"
        cases = [
            ("altered", bytes(altered), signature,
             "The signature %s does not match the updates description %s." % (sig_url, url_text)),
            ("changed trusted comment", text, changed_comment,
             "The signature %s does not match the updates description %s." % (sig_url, url_text)),
            ("another key", other_text, other_signature,
             "The updates description %s is not signed by a trusted key (it names the key %s)."
             % (url_text, self.other.key_id)),
            ("truncated", text, signature[:len(signature) // 2],
             "The signature %s does not match the updates description %s: the signature is damaged."
             % (sig_url, url_text)),
            ("garbage", text, os.urandom(300),
             "The signature %s does not match the updates description %s: the signature is damaged."
             % (sig_url, url_text)),
            ("missing", text, None,
             "The updates description %s is not signed: its signature %s is missing." % (url_text, sig_url)),
            ("no signing time", undated[0], undated[1],
             "The signature %s of the updates description %s carries no signing time." % (sig_url, url_text)),
        ]
        for label, body, sig, message in cases:
            with self.subTest(label):
                url = self.publish(body, sig)
                for action in (["check"], ["download", "-p", self.downloads]):
                    res = self.run_vld([action[0], "-u", "home", "-l", url] + action[1:])
                    self.assertRefused(res, message)

    def test_description_file_needs_its_signature_beside_it(self):
        path = self.local("vorlund_updates.xml")
        self.signed()
        res = self.run_vld(["check", "-u", "home", "-d", path])
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertFalse(os.path.exists(path))
        self.assertFalse(os.path.exists(path + ".minisig"), "read once, removed as the description is")

        self.signed()
        os.unlink(path + ".minisig")
        with open(self.config, "w") as f:
            f.write(CONFIG)
        res = self.run_vld(["check", "-u", "home", "-d", path])
        self.assertRefused(res, "The updates description %s is not signed: its signature %s is missing."
                           % (path, path + ".minisig"))

    def test_an_older_description_is_not_used_again(self):
        now = int(time.time())
        newer = self.signed(None, "-t", timestamp_comment(now))
        older = self.signed(None, "-t", timestamp_comment(now - 86400))
        res = self.run_vld(["check", "-u", "home", "-l", self.publish(*newer)])
        self.assertEqual(res.returncode, 0, res.stderr)
        # The same description again is fine; an older one is a replay.
        res = self.run_vld(["check", "-u", "home", "-l", self.publish(*newer)])
        self.assertEqual(res.returncode, 0, res.stderr)
        with open(self.config, "w") as f:
            f.write(CONFIG)
        url = self.publish(*older)
        res = self.run_vld(["check", "-u", "home", "-l", url])
        fmt = lambda s: time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(s))  # noqa: E731
        self.assertRefused(res, "The updates description %s was signed on %s, before the newest one accepted "
                           "(signed on %s); an older description is not used again." % (url, fmt(now - 86400),
                                                                                        fmt(now)))

    def test_keys_that_others_can_change_are_refused(self):
        url = self.publish(*self.signed())
        key = os.path.join(self.box.keys_dir, "trusted.pub")
        for label, path, mode, what in (("folder writable by others", self.box.keys_dir, 0o777,
                                         "keys folder %s can be written by others than root"),
                                        ("key writable by its group", key, 0o664,
                                         "key %s can be written by others than root")):
            with self.subTest(label):
                os.chmod(path, mode)
                res = self.run_vld(["check", "-u", "home", "-l", url])
                self.assertRefused(res, "The trusted %s; no updates description is used until that is mended."
                                   % (what % path))
                self.assertEqual([r for r in self.web.requests() if r["uri"].endswith(".xml")
                                  and r["uri"].startswith("/" + self.prefix)], [],
                                 "nothing is fetched with keys that cannot be trusted")
                os.chmod(path, 0o755 if path == self.box.keys_dir else 0o644)


class ChecksumTest(SignedCase):
    """SHA-256 beside MD5 (no key installed: the checksums alone)."""

    def setUp(self):
        super().setUp()
        shutil.rmtree(self.box.keys_dir)
        self.records = self.box.path("records")
        os.mkdir(self.records)

    def describe(self, checksum):
        return self.serve("checksum.xml", update_description(
            [ServedUpdate(HOME_UPDATE, "Home Update", self.file_url, self.payload, checksum)]).encode())

    def test_download(self):
        sha = hashlib.sha256(self.payload).hexdigest()
        md5 = hashlib.md5(self.payload).hexdigest()
        cases = [("sha-256", sha, 0), ("md5", md5, 0), ("sha-256 of other bytes", hashlib.sha256(b"x").hexdigest(), 19),
                 ("upper-case sha-256", sha.upper(), 19), ("no digest at all", sha[:40], 19)]
        for label, checksum, code in cases:
            with self.subTest(label):
                res = self.run_vld(["download", "-u", "home", "-l", self.describe(checksum), "-p", self.downloads])
                self.assertEqual(res.returncode, code, res.stderr)
                final = os.path.join(self.downloads, "setup.sh")
                self.assertEqual(os.path.exists(final), code == 0)
                # The description's date, and the file's only when it is accepted.
                self.assertEqual(res.stdout.count(b"Last-Modified: "), 2 if code == 0 else 1)
                if label == "no digest at all":
                    self.assertIn(('The checksum "%s" of %s is neither an MD5 digest (32 hexadecimal digits) nor a '
                                   'SHA-256 digest (64), so the file can not be verified.\n'
                                   % (checksum, self.file_url)).encode(), res.stderr)
                if os.path.exists(final):
                    os.unlink(final)

    def test_install(self):
        for label, good in (("matching sha-256", True), ("other sha-256", False)):
            with self.subTest(label):
                inst = ScriptInstaller(self.downloads, "setup-%d.sh" % good, self.records, tag=label)
                digest = hashlib.sha256(inst.content if good else b"other").hexdigest()
                config = install_config(self.box.path("install.xml"), "home",
                                        [UpdateRecord(HOME_UPDATE, inst.path, checksum=digest)])
                res = self.run_vld(["install", "-u", "home", "-c", config])
                self.assertEqual(res.returncode, 0 if good else 19, res.stderr)
                self.assertEqual(inst.ran(), good)


class DigestRequiredTest(SignedCase):
    """With a trusted key installed, a record's checksum is what vouches for
    its file: a record without one is neither downloaded nor run."""

    def test_download_of_a_record_without_checksum(self):
        self.text = update_description([ServedUpdate(HOME_UPDATE, "Home Update", self.file_url, self.payload,
                                                      "")]).encode()
        url = self.publish(*self.signed())
        res = self.run_vld(["download", "-u", "home", "-l", url, "-p", self.downloads])
        self.assertEqual(res.returncode, 19, res.stderr)
        self.assertIn(("The update file %s has no checksum: with trusted keys installed, only files with a "
                       "SHA-256 or MD5 checksum are downloaded and installed.\n" % self.file_url).encode(),
                      res.stderr)
        self.assertEqual(self.file_gets(), [])
        self.assertEqual(os.listdir(self.downloads), [])

    def test_file_named_by_its_address_needs_no_checksum(self):
        res = self.run_vld(["download", "-u", "file", "-f", self.file_url, "-p", self.downloads])
        self.assertEqual(res.returncode, 0, res.stderr)
        with open(os.path.join(self.downloads, "setup.sh"), "rb") as f:
            self.assertEqual(f.read(), self.payload)

    def test_install(self):
        records = self.box.path("records")
        os.mkdir(records)
        # (label, checksum of the record or None for install -f, runs)
        cases = [("record without checksum", "", False), ("record with its sha-256", "sha", True),
                 ("install -f names the file itself", None, True)]
        for number, (label, checksum, runs) in enumerate(cases):
            with self.subTest(label):
                inst = ScriptInstaller(self.downloads, "setup-%d.sh" % number, records, tag=label)
                if checksum is None:
                    args = ["install", "-u", "home", "-f", inst.path]
                else:
                    digest = hashlib.sha256(inst.content).hexdigest() if checksum else ""
                    config = install_config(self.box.path("install.xml"), "home",
                                            [UpdateRecord(HOME_UPDATE, inst.path, checksum=digest)])
                    args = ["install", "-u", "home", "-c", config]
                res = self.run_vld(args)
                self.assertEqual(res.returncode, 0 if runs else 19, res.stderr)
                self.assertEqual(inst.ran(), runs)
                if not runs:
                    self.assertIn(b"has no checksum: with trusted keys installed", res.stderr)

    def test_keys_folder_that_cannot_be_trusted_still_requires_checksums(self):
        os.chmod(self.box.keys_dir, 0o777)
        inst = ScriptInstaller(self.downloads, "setup.sh", self.box.path(), tag="unsafe keys")
        config = install_config(self.box.path("install.xml"), "home", [UpdateRecord(HOME_UPDATE, inst.path)])
        res = self.run_vld(["install", "-u", "home", "-c", config])
        self.assertEqual(res.returncode, 19, res.stderr)
        self.assertIn(b"has no checksum: with trusted keys installed", res.stderr)
        self.assertFalse(inst.ran())


if __name__ == "__main__":
    unittest.main()
