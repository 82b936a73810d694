"""The code shapes of _rtl.bpl that the crash reporter walks, checked on the
built package: the export table read from the PE file, the instructions
from the cross toolchain's objdump."""
import os
import re
import struct
import subprocess
import unittest

from orqtest import DEPLOY_DIR, OBJDUMP, main

RTL = os.path.join(DEPLOY_DIR, "_rtl.bpl")


class Pe:
    """Exports and imports of a 32-bit PE file."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        pe = struct.unpack_from("<I", self.data, 0x3C)[0]
        sections = struct.unpack_from("<H", self.data, pe + 6)[0]
        opt = pe + 24
        self.base = struct.unpack_from("<I", self.data, opt + 28)[0]
        optsize = struct.unpack_from("<H", self.data, pe + 20)[0]
        self.sections = []
        for i in range(sections):
            s = opt + optsize + 40 * i
            vsize, va, rawsize, raw = struct.unpack_from("<IIII", self.data, s + 8)
            self.sections.append((va, max(vsize, rawsize), raw))
        export_rva = struct.unpack_from("<I", self.data, opt + 96)[0]
        import_rva = struct.unpack_from("<I", self.data, opt + 104)[0]
        self.exports = self._exports(export_rva)
        self.imports = self._imports(import_rva)

    def off(self, rva):
        for va, size, raw in self.sections:
            if va <= rva < va + size:
                return raw + rva - va
        raise ValueError(hex(rva))

    def u32(self, rva):
        return struct.unpack_from("<I", self.data, self.off(rva))[0]

    def cstr(self, rva):
        o = self.off(rva)
        return self.data[o:self.data.index(b"\0", o)].decode("latin-1")

    def _exports(self, rva):
        d = self.off(rva)
        base, nfuncs, nnames, funcs, names, ords = struct.unpack_from("<IIIIII", self.data, d + 16)
        result = {}
        for i in range(nnames):
            name = self.cstr(self.u32(names + 4 * i))
            ordinal = struct.unpack_from("<H", self.data, self.off(ords + 2 * i))[0]
            result[name] = self.base + self.u32(funcs + 4 * ordinal)
        return result

    def _imports(self, rva):
        """(dll lower case, routine) -> virtual address of its import slot."""
        result = {}
        while True:
            lookup, _, _, name, iat = struct.unpack_from("<IIIII", self.data, self.off(rva))
            if not name:
                return result
            dll = self.cstr(name).lower()
            i = 0
            while True:
                entry = self.u32((lookup or iat) + 4 * i)
                if not entry:
                    break
                if not entry & 0x80000000:
                    result[(dll, self.cstr(entry + 2))] = self.base + iat + 4 * i
                i += 1
            rva += 20


class Insn:
    def __init__(self, addr, raw, text):
        self.addr, self.raw, self.text = addr, raw, text
        self.next = addr + len(raw)

    def rel32_target(self):
        """Target of a call, jump or conditional jump with a 4-byte relative operand."""
        r = self.raw
        if len(r) == 5 and r[0] in (0xE8, 0xE9):
            return (self.next + struct.unpack_from("<i", r, 1)[0]) & 0xFFFFFFFF
        if len(r) == 6 and r[0] == 0x0F and 0x80 <= r[1] <= 0x8F:
            return (self.next + struct.unpack_from("<i", r, 2)[0]) & 0xFFFFFFFF
        return None

    def direct_call(self):
        return self.rel32_target() if self.raw[0] == 0xE8 else None


def disassemble(addr, length=256):
    out = subprocess.run([OBJDUMP, "-d", "-M", "intel", "--insn-width=16", "--start-address=%#x" % addr,
                          "--stop-address=%#x" % (addr + length), RTL],
                         stdout=subprocess.PIPE, check=True).stdout.decode("latin-1")
    insns = []
    for line in out.splitlines():
        m = re.match(r"^\s*([0-9a-f]+):\t((?:[0-9a-f]{2} )+)\s*\t?(.*)$", line)
        if m:
            insns.append(Insn(int(m.group(1), 16), bytes.fromhex(m.group(2)), m.group(3).strip()))
    return insns


def walk(addr):
    """Instructions from the entry up to and including the first return."""
    result = []
    for insn in disassemble(addr):
        result.append(insn)
        if insn.raw[0] in (0xC3, 0xC2):
            return result
    raise AssertionError("no return within 256 bytes of %#x" % addr)


def symbol(name):
    """Address of a routine of the package by its symbol (values are relative to their section)."""
    pe = Pe(RTL)
    out = subprocess.run([OBJDUMP, "-t", RTL], stdout=subprocess.PIPE, check=True).stdout.decode("latin-1")
    for line in out.splitlines():
        if line.endswith(" " + name):
            section = int(re.search(r"\(sec\s+(\d+)\)", line).group(1))
            value = int(re.search(r"0x([0-9a-f]{8})", line).group(1), 16)
            return pe.base + pe.sections[section - 1][0] + value
    raise AssertionError("no symbol " + name)


class CodeShapes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pe = Pe(RTL)
        cls.ex = cls.pe.exports

    def export(self, name):
        self.assertIn(name, self.ex)
        return self.ex[name]

    def test_looked_up_names_are_exported_beside_the_readable_ones(self):
        pairs = [("@System@@StartExe$qqrv", "System_StartExe"), ("@System@@Halt0$qqrv", "System_Halt0"),
                 ("@System@@Write0CString$qqrv", "System_Write0CString"),
                 ("@System@@DoneExcept$qqrv", "System_DoneExcept"),
                 ("@Sysutils@ShowException$qqrp14System@TObjectpv", "Sysutils_ShowException"),
                 ("@Sysutils@LoadPackage$qqrx17System@AnsiString", "Sysutils_LoadPackage"),
                 ("@Sysutils@InitializePackage$qqrui", "Sysutils_InitializePackage")]
        for looked_up, readable in pairs:
            with self.subTest(looked_up):
                self.assertEqual(self.export(looked_up), self.export(readable))
        for name in ("System_TObject_Free", "System_TObject_ClassName", "System_ExceptObjProc", "System_ErrorAddr",
                     "System_MainThreadID", "System_IsConsole", "System_IsMultiThread", "System_RaiseListTlsIndex",
                     "System_LoadResString", "System_BeginThread", "System_GetMem", "System_FreeMem"):
            self.export(name)

    def start_exe_transfers(self):
        return [t for t in (i.rel32_target() for i in walk(self.export("@System@@StartExe$qqrv"))) if t]

    def test_start_exe_first_transfer_installs_the_top_level_handler(self):
        first = self.start_exe_transfers()[0]
        stores = [i for i in walk(first) if i.raw[:3] == b"\xC7\x40\x04" and len(i.raw) == 7]
        self.assertTrue(stores, "no mov dword ptr [eax+4], imm32 before the first return")
        handler = struct.unpack_from("<I", stores[0].raw, 3)[0]
        self.assertEqual(handler, symbol("_System_TopLevelHandler"))

    def test_unit_routines_call_the_finalisation_and_it_calls_itself(self):
        init = self.start_exe_transfers()[1]
        self.assertEqual(init, symbol("_InitUnits"))
        calls = [c for c in (i.direct_call() for i in walk(init)) if c]
        final = calls[0]
        self.assertEqual(final, symbol("_FinalUnits"))
        self.assertEqual([c for c in (i.direct_call() for i in walk(final)) if c][0], final)

    def test_halt0_writes_text_shows_box_and_finalises_before_its_return(self):
        insns = walk(self.export("@System@@Halt0$qqrv"))
        calls = [c for c in (i.direct_call() for i in insns) if c]
        self.assertIn(self.export("@System@@Write0CString$qqrv"), calls)
        self.assertIn(symbol("_FinalUnits"), calls)
        slot = self.pe.imports[("user32.dll", "MessageBoxA")]
        stubs = [c for c in calls if disassemble(c, 6)[0].raw == b"\xFF\x25" + struct.pack("<I", slot)]
        self.assertEqual(len(stubs), 1, "no call of MessageBoxA through this package's import stub")

    def test_done_except_calls_free_directly_with_object_and_frame_in_registers(self):
        insns = walk(self.export("@System@@DoneExcept$qqrv"))
        free = self.export("System_TObject_Free")
        at = [n for n, i in enumerate(insns) if i.direct_call() == free]
        self.assertTrue(at, "no direct call of TObject.Free")
        before = [i.text for i in insns[:at[0]]]
        self.assertEqual(before[-2:], ["mov    edx,eax", "mov    eax,DWORD PTR [edx+0x8]"])

    def test_load_package_calls_initialize_package_directly(self):
        calls = [i.direct_call() for i in walk(self.export("@Sysutils@LoadPackage$qqrx17System@AnsiString"))]
        self.assertIn(self.export("@Sysutils@InitializePackage$qqrui"), calls)


if __name__ == "__main__":
    main()
