"""The build step that gives a module its symbol table (scripts/gen_codemap.py):
a fresh module gets a table that names its routines; a module whose table is
damaged, or was made for another link, fails the step."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

from orqtest import main

SOURCE = os.environ.get("ORQ_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "scripts"))
import gen_codemap  # noqa: E402

OBJDUMP = os.environ.get("ORQ_OBJDUMP") or "i686-w64-mingw32-objdump"
NM = OBJDUMP[: -len("objdump")] + "nm"
GCC = OBJDUMP[: -len("objdump")] + "gcc"
PROGRAM = "int Answer(int x) { return x + 42; }\nint main(void) { return Answer(0) == 42 ? 0 : 1; }\n"


class GenCodemap(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.module = os.path.join(self.dir, "tiny.exe")
        source = os.path.join(self.dir, "tiny.c")
        with open(source, "w") as f:
            f.write(PROGRAM)
        subprocess.run([GCC, "-g", "-gdwarf-4", "-O1", "-o", self.module, source], check=True)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def generate(self, path=None):
        return subprocess.run([sys.executable, os.path.join(SOURCE, "scripts", "gen_codemap.py"), "--objdump", OBJDUMP,
                               "--nm", NM, path or self.module], stderr=subprocess.PIPE).returncode

    def table(self):
        with open(self.module, "rb") as f:
            pe = gen_codemap.Pe(f.read())
        return pe, gen_codemap.decipher(gen_codemap.find_codemap(pe))

    def test_fresh_module_gets_a_table_naming_its_routines_and_lines(self):
        self.assertEqual(self.generate(), 0)
        pe, table = self.table()
        routines, lines, files, pool = struct.unpack_from("<IIII", table, 16)
        strings = table[-pool:]
        names = [strings[struct.unpack_from("<I", table, 32 + 12 * i + 8)[0]:].split(b"\0")[0] for i in range(routines)]
        self.assertIn(b"Answer", names)
        self.assertIn(b"tiny.c", strings.split(b"\0"))
        self.assertGreater(lines, 0)
        # A second run finds the table and only checks it.
        self.assertEqual(self.generate(), 0)

    def test_table_of_another_link_fails_the_step(self):
        self.assertEqual(self.generate(), 0)
        pe, _ = self.table()
        with open(self.module, "r+b") as f:  # as if the module were linked again without a new table
            f.seek(pe.file_header + 4)
            f.write(struct.pack("<I", pe.timestamp ^ 1))
        self.assertEqual(self.generate(), 1)
        self.assertFalse(os.path.exists(self.module), "a module without a checked table must not look built")

    def test_damaged_table_fails_the_step(self):
        self.assertEqual(self.generate(), 0)
        with open(self.module, "rb") as f:
            data = bytearray(f.read())
        at = data.rfind(b"OCMZ")
        data[at + 40] ^= 0xFF
        with open(self.module, "wb") as f:
            f.write(data)
        self.assertEqual(self.generate(), 1)


if __name__ == "__main__":
    main()
