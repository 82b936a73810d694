"""scripts/setup.sh as a new machine sees it, with stand-ins for dpkg, apt-get
and sudo on the PATH (nothing is installed): what it shows while apt works,
what it keeps in the log, and what it says when apt fails.

The stand-in apt-get writes status lines as apt does to the descriptor that
APT::Status-Fd names, and ordinary output to its stdout and stderr."""
import os
import shutil
import subprocess
import tempfile
import unittest

from orqtest import SOURCE_DIR, main

SETUP = os.path.join(SOURCE_DIR, "scripts", "setup.sh")

FAKE_APT = r'''#!/bin/sh
fd=
for a in "$@"; do
  case "$a" in APT::Status-Fd=*) fd=${a#APT::Status-Fd=} ;; update|install) verb=$a ;; esac
done
[ -n "$fd" ] || { echo "no status descriptor" >&2; exit 99; }
echo "apt-get $*" >>"$FAKE_CALLS"
status() { echo "$1" >&"$fd"; }
if [ "$verb" = update ]; then
  echo "Get:1 http://deb.debian.org/debian bookworm InRelease [151 kB]"
  status "dlstatus:1:50.0000:Retrieving file 1 of 2"
  status "dlstatus:2:100.0000:Retrieving file 2 of 2"
  [ "$FAKE_FAIL" = update ] && { echo "E: Failed to fetch http://deb.debian.org/debian/dists/bookworm/InRelease  Temporary failure resolving 'deb.debian.org'" >&2; exit 100; }
  exit 0
fi
if [ "$FAKE_FAIL" = locate ]; then
  echo "Reading package lists..."
  echo "E: Unable to locate package nosuchpkg" >&2
  exit 100
fi
i=0
while [ $i -le 100 ]; do status "dlstatus:$i:$i.0000:Retrieving file $i of 100"; i=$((i + 1)); done
echo "debconf: delaying package configuration, since apt-utils is not installed" >&2
i=0
while [ $i -le 100 ]; do status "pmstatus:wine32:$i.0000:Unpacking wine32 (i386)"; i=$((i + 1)); done
if [ "$FAKE_FAIL" = dpkg ]; then
  status "pmerror:wine32:100.0000:subprocess installed post-installation script returned error exit status 1"
  echo "dpkg: error processing package wine32:i386 (--configure):" >&2
  echo "Errors were encountered while processing:" >&2
  echo " wine32:i386" >&2
  echo "E: Sub-process /usr/bin/dpkg returned an error code (1)" >&2
  exit 100
fi
echo "Setting up wine32:i386 (8.0~repack-4) ..."
'''

# Everything counts as installed but the packages named in FAKE_MISSING.
FAKE_DPKG_QUERY = r'''#!/bin/sh
for p in $FAKE_MISSING; do [ "$p" = "$3" ] && exit 1; done
printf 'install ok installed'
'''
FAKE_DPKG = '#!/bin/sh\n[ "$1" = --print-foreign-architectures ] && echo i386\nexit 0\n'
FAKE_SUDO = '#!/bin/sh\nexec "$@"\n'

CASES = [
    # label, failure, exit code, texts the console shows, texts it must not show
    ("installs", None, 0, ["setup: installing 2 packages", "wine32:i386 libzydis-dev", "setup.log",
                           "downloading", "installing", "100%", "setup: done"], ["debconf", "Get:1"]),
    ("package lists cannot be fetched", "update", 100,
     ["apt-get update failed (exit code 100)", "Temporary failure resolving", "to retry",
      "apt-get install --no-install-recommends wine32:i386 libzydis-dev"], ["setup: done"]),
    ("a package is unknown", "locate", 100,
     ["apt-get install failed (exit code 100)", "E: Unable to locate package nosuchpkg", "to retry"], ["setup: done"]),
    ("a package fails to configure", "dpkg", 100,
     ["setup: error: wine32: subprocess installed post-installation script", "dpkg: error processing package wine32:i386",
      "apt-get install failed (exit code 100)", "to retry"], ["setup: done"]),
]


class Setup(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="orq-setup-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.bin = os.path.join(self.dir, "bin")
        os.mkdir(self.bin)
        for name, text in (("apt-get", FAKE_APT), ("dpkg-query", FAKE_DPKG_QUERY), ("dpkg", FAKE_DPKG),
                           ("sudo", FAKE_SUDO)):
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        self.build = os.path.join(self.dir, "build")

    def setup(self, fail=None, missing="wine32:i386 libzydis-dev"):
        env = dict(os.environ, PATH=self.bin + ":" + os.environ["PATH"], ORQ_BUILD_DIR=self.build,
                   FAKE_MISSING=missing, FAKE_FAIL=fail or "", FAKE_CALLS=os.path.join(self.dir, "calls"))
        p = subprocess.run(["bash", SETUP], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        return p.returncode, p.stdout.decode() + p.stderr.decode()

    def test_progress_log_and_failures(self):
        for label, fail, code, shown, hidden in CASES:
            with self.subTest(label):
                got, text = self.setup(fail)
                self.assertEqual(got, code, text)
                for t in shown:
                    self.assertIn(t, text)
                for t in hidden:
                    self.assertNotIn(t, text)
                with open(os.path.join(self.build, "setup.log")) as f:
                    log = f.read()
                self.assertIn("Get:1", log)  # apt's own output is kept
                if fail is None:
                    self.assertIn("debconf: delaying", log)
                    # a line per tenth of each phase, not one per status line
                    self.assertEqual(text.count("setup: lists"), 2, text)
                    self.assertEqual(text.count("setup: downloading"), 11, text)
                    self.assertEqual(text.count("setup: installing "), 11 + 1, text)

    def test_nothing_missing_asks_nothing(self):
        code, text = self.setup(missing="")
        self.assertEqual((code, text), (0, ""))
        self.assertFalse(os.path.exists(os.path.join(self.dir, "calls")))

    def test_only_the_missing_packages_are_installed(self):
        code, text = self.setup(missing="ghostscript")
        self.assertEqual(code, 0, text)
        with open(os.path.join(self.dir, "calls")) as f:
            install = [line for line in f if " install " in line]
        self.assertEqual(len(install), 1)
        self.assertTrue(install[0].rstrip().endswith("--no-install-recommends ghostscript"), install[0])


if __name__ == "__main__":
    main()
