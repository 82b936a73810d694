"""The committed opcode tables are what scripts/gen_x86_tables.py makes."""
import filecmp
import os
import subprocess
import sys
import tempfile
import unittest

from orqtest import SOURCE_DIR, main


class GeneratedTables(unittest.TestCase):
    def test_tables_match_the_generator(self):
        with tempfile.TemporaryDirectory(prefix="orq-tables-") as out:
            subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "scripts/gen_x86_tables.py"), out], check=True)
            core = os.path.join(SOURCE_DIR, "packages/brx/dadAdoVuz/core")
            for name in ("X86Tables.h", "X86Tables.cpp"):
                self.assertTrue(filecmp.cmp(os.path.join(out, name), os.path.join(core, name), shallow=False),
                                name + " differs from the generator's output: regenerate it")


if __name__ == "__main__":
    main()
