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


# A header's inline helper, a routine of the header that is not inlined, and
# a header template whose callback, defined in the unit, is inlined into it.
HEADER = """extern volatile int sink;
static inline __attribute__((always_inline)) void Helper(int x) {
    sink = x * 3;
    sink = sink + x;
}
__attribute__((noinline)) int OutOfLine(int x) {
    sink = x;
    return sink + 1;
}
template <class F> __attribute__((noinline)) void Call(F f) { f(); }
"""
UNIT = """#include "helper.h"
volatile int sink;
__attribute__((noinline)) void Caller(int x) {
    sink = 1;
    Helper(x);
    sink = 2;
}
int main() {
    Caller(3);
    int y = OutOfLine(4);
    Call([&] { sink = y; sink = y * 5; });
    return 0;
}
"""


def decoded(table):
    """(routines [(start, end, name)], lines [(address, file, line)]) of a table."""
    routines, lines, files, pool = struct.unpack_from("<IIII", table, 16)
    strings = table[-pool:]
    text = lambda at: strings[at:strings.index(b"\0", at)].decode("cp1252")
    at = 32
    rs = [struct.unpack_from("<III", table, at + 12 * i) for i in range(routines)]
    at += 12 * routines
    ls = [struct.unpack_from("<II", table, at + 8 * i) for i in range(lines)]
    at += 8 * lines
    fs = [text(struct.unpack_from("<I", table, at + 4 * i)[0]) for i in range(files)]
    return [(a, b, text(n)) for a, b, n in rs], [(a, fs[v >> 20], v & 0xFFFFF) for a, v in ls]


class InlinedCalls(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)
        for name, text in (("helper.h", HEADER), ("unit.cpp", UNIT)):
            with open(os.path.join(self.dir, name), "w") as f:
                f.write(text)
        self.module = os.path.join(self.dir, "inl.exe")
        subprocess.run([OBJDUMP[: -len("objdump")] + "g++", "-g", "-gdwarf-4", "-O2", "-fno-omit-frame-pointer",
                        "-o", self.module, os.path.join(self.dir, "unit.cpp")], check=True)
        result = subprocess.run([sys.executable, os.path.join(SOURCE, "scripts", "gen_codemap.py"), "--objdump",
                                 OBJDUMP, "--nm", NM, self.module], stderr=subprocess.PIPE)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(self.module, "rb") as f:
            pe = gen_codemap.Pe(f.read())
        self.routines, self.lines = decoded(gen_codemap.decipher(gen_codemap.find_codemap(pe)))

    def lines_of(self, routine):
        found = [(a, b) for a, b, n in self.routines if n.startswith(routine)]
        self.assertEqual(len(found), 1, routine)
        start, end = found[0]
        # The row in effect at the routine's start, then those inside it.
        before = [(f, l) for a, f, l in self.lines if a <= start]
        inside = [(f, l) for a, f, l in self.lines if start < a < end]
        return {(f, l) for f, l in before[-1:] + inside if l}   # line 0: the padding after it

    def test_inlined_code_is_named_by_the_statement_of_the_units_own_source(self):
        cases = [
            # The header's helper inlined into a routine of the unit: the call's line.
            ("Caller", lambda rows: rows <= {("unit.cpp", n) for n in range(3, 8)} and ("unit.cpp", 5) in rows),
            # A routine of the header that is not inlined keeps its own lines.
            ("OutOfLine", lambda rows: {f for f, _ in rows} == {"helper.h"}),
            # The unit's callback inlined into the header's template keeps the callback's line.
            ("void Call<", lambda rows: ("unit.cpp", 11) in rows and ("helper.h", 10) in rows),
        ]
        for routine, holds in cases:
            with self.subTest(routine):
                rows = self.lines_of(routine)
                self.assertTrue(holds(rows), sorted(rows))


if __name__ == "__main__":
    main()
