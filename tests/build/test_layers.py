"""The crash reporter's folders are layers (scripts/check_layers.py): the tree
as it stands has no include that runs upward and no two files that include
each other; a small tree with both faults is refused with each named."""
import os
import subprocess
import sys
import tempfile
import unittest

from orqtest import main

SOURCE = os.environ.get("ORQ_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
CHECK = os.path.join(SOURCE, "scripts", "check_layers.py")


def run(root):
    p = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True, timeout=60)
    return p.returncode, p.stdout


class Layers(unittest.TestCase):
    def test_the_crash_reporter_has_no_upward_include_and_no_circle(self):
        code, out = run(os.path.join(SOURCE, "crashreport"))
        self.assertEqual((code, out), (0, ""))

    def test_a_tree_with_the_faults_is_refused(self):
        files = {
            "process/Threads.h": '#include "flow/Restart.h"\n',              # upward
            "process/Threads.cpp": '#include "process/ThreadRegistry.h"\n',
            "process/ThreadRegistry.cpp": '#include "process/Threads.h"\n',    # circle
            "flow/HandlingFlow.cpp": '#include "process/ThreadRegistry.h"\n#include "ProcessView.h"\n',
            "report/A.cpp": '#include "report/B.h"\n',                          # a circle of three
            "report/B.cpp": '#include "report/C.h"\n',
            "report/C.cpp": '#include "report/A.h"\n',
            "support/ProcessView.h": '#include "unit/CrashReporterUnit.h"\n',  # support is outside the layers
            "extra/Odd.cpp": "",                                                # a folder in no layer
        }
        with tempfile.TemporaryDirectory() as root:
            for name, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
                with open(os.path.join(root, name), "w") as f:
                    f.write(text)
            code, out = run(root)
        self.assertEqual(code, 1)
        self.assertEqual(sorted(out.splitlines()), sorted([
            "extra/: a folder that is in no layer",
            "process/Threads.h -> flow/Restart.h: runs upward (process is below flow)",
            "process/ThreadRegistry <-> process/Threads: each includes the other",
            "report/A <-> report/B <-> report/C: include one another in a circle",
        ]))


if __name__ == "__main__":
    main()
