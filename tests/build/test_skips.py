"""Skipped cases show as skipped: test scripts of the kind every host-side test
is (ending in orqtest.main), registered with the build's own orq_e2e_test in
a small ctest project of their own, run by ctest; then
scripts/report-skips.sh over ctest's results, with and without CI=true."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from orqtest import SOURCE_DIR, main

CASE = '''import unittest
from orqtest import main


class Cases(unittest.TestCase):
{body}


if __name__ == "__main__":
    main()
'''

SCRIPTS = {
    "all_pass": "    def test_one(self):\n        self.assertTrue(True)\n",
    "one_skipped": ("    def test_runs(self):\n        pass\n\n"
                    "    def test_needs_a_frobnicator(self):\n        self.skipTest('no frobnicator on this machine')\n"),
    "skipped_and_failed": ("    def test_fails(self):\n        self.fail('broken')\n\n"
                           "    def test_skipped(self):\n        self.skipTest('no frobnicator on this machine')\n"),
    "class_skipped": ("    @classmethod\n    def setUpClass(cls):\n        raise unittest.SkipTest('no widget server')\n\n"
                      "    def test_a(self):\n        pass\n"),
}

PROJECT = '''cmake_minimum_required(VERSION 3.20)
project(skips CXX)
enable_testing()
include({source}/cmake/Orq.cmake)
{tests}
'''

# label, tests run, ctest's verdicts, skipped count in the report, texts the report shows
CASES = [
    ("all pass", ["all_pass"], {"all_pass": "Passed"}, 0, []),
    ("one case skipped", ["all_pass", "one_skipped"], {"all_pass": "Passed", "one_skipped": "Skipped"}, 1,
     ["no frobnicator on this machine", "one_skipped: 1 case (Cases.test_needs_a_frobnicator)"]),
    ("a failure is no skip", ["skipped_and_failed"], {"skipped_and_failed": "Failed"}, None, []),
    ("a class skipped", ["class_skipped"], {"class_skipped": "Skipped"}, 1,
     ["no widget server", "class_skipped: 1 case (setUpClass (Cases))"]),
]


class Skips(unittest.TestCase):
    def setUp(self):
        if not shutil.which("ctest") or not shutil.which("cmake"):
            self.skipTest("cmake and ctest are not installed")
        self.dir = tempfile.mkdtemp(prefix="orq-skips-")
        self.addCleanup(shutil.rmtree, self.dir)
        # the helpers name files by the source folder: the project's has the build's beside its scripts
        for name in ("packages", "tests"):
            os.symlink(os.path.join(SOURCE_DIR, name), os.path.join(self.dir, name))
        tests = []
        for name, body in SCRIPTS.items():
            path = os.path.join(self.dir, name + ".py")
            with open(path, "w") as f:
                f.write(CASE.format(body=body))
            tests.append("orq_e2e_test(%s SCRIPT %s TIMEOUT 60)" % (name, path))
        with open(os.path.join(self.dir, "CMakeLists.txt"), "w") as f:
            f.write(PROJECT.format(source=SOURCE_DIR, tests="\n".join(tests)))
        self.tree = os.path.join(self.dir, "tree")
        p = subprocess.run(["cmake", "-S", self.dir, "-B", self.tree], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=60)
        self.assertEqual(p.returncode, 0, p.stdout.decode(errors="replace"))

    def ctest(self, names):
        log = os.path.join(self.dir, "skipped.txt")
        results = os.path.join(self.dir, "results.xml")
        open(log, "w").close()
        env = dict(os.environ, ORQ_SKIP_LOG=log)
        p = subprocess.run(["ctest", "--output-junit", results, "-R", "^(%s)$" % "|".join(names)], cwd=self.tree,
                           env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        text = p.stdout.decode(errors="replace")
        verdicts = dict(re.findall(r"Test +#\d+: (\w+) \.+\**\s*(Passed|Skipped|Failed)", text))
        return verdicts, log, results, text

    def report(self, log, results, ci):
        env = dict(os.environ)
        env.pop("CI", None)
        if ci:
            env["CI"] = "true"
        p = subprocess.run([os.path.join(SOURCE_DIR, "scripts", "report-skips.sh"), log, results], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        return p.returncode, p.stdout.decode(errors="replace")

    def test_verdicts_and_report(self):
        for label, names, verdicts, skipped, shown in CASES:
            with self.subTest(label):
                got, log, results, text = self.ctest(names)
                self.assertEqual(got, verdicts, text)
                if skipped is None:
                    continue
                code, report = self.report(log, results, ci=False)
                self.assertEqual(code, 0, report)
                if skipped == 0:
                    self.assertEqual(report, "")
                    self.assertEqual(self.report(log, results, ci=True), (0, ""))
                    continue
                self.assertIn("test: %d tests skipped, not passed" % skipped, report)
                for t in shown:
                    self.assertIn(t, report)
                code, report = self.report(log, results, ci=True)
                self.assertEqual(code, 1, report)
                self.assertIn("a skipped test fails the run", report)


if __name__ == "__main__":
    main()
