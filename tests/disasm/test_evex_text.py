"""The text of EVEX instructions against the cross toolchain's objdump.

Real modules hold next to no AVX-512 code, so the objdump differential over
modules cannot see how EVEX instructions are written. Here a table of EVEX
forms (vector lengths, masking, zeroing, broadcast, rounding, suppressed
exceptions, opmask destinations, compressed displacements) is decoded by
lengths_ours.exe (our decoder and formatter, under Wine) and by objdump
from one raw blob, and the whole text is compared: mnemonic and operands.

objdump writes "{evex}" before an EVEX instruction that VEX could also
encode (a hint, not part of the instruction) and names compares by their
predicate (vcmpltps); both are normalised to our form before comparing.
"""
import os
import re
import subprocess
import tempfile
import unittest

from orqtest import OBJDUMP, main, run, test_bin

# (label, bytes)
CASES = [
    ("128-bit register form", "62 f1 7c 08 58 c1"),
    ("256-bit register form", "62 f1 7c 28 58 c1"),
    ("512-bit register form", "62 f1 7c 48 58 c1"),
    ("512-bit memory", "62 f1 7c 48 58 07"),
    ("broadcast of 16 singles", "62 f1 7c 58 58 07"),
    ("broadcast of 8 singles", "62 f1 7c 38 58 07"),
    ("disp8 scaled by the vector", "62 f1 fd 48 58 47 02"),
    ("disp8 scaled by the broadcast element", "62 f1 fd 58 58 47 02"),
    ("disp8 scaled by a scalar", "62 f1 7e 08 58 47 01"),
    ("merging mask", "62 f1 7c 4a 58 c1"),
    ("zeroing mask", "62 f1 7c ca 58 c1"),
    ("round to nearest", "62 f1 7c 18 58 c1"),
    ("round down", "62 f1 7c 38 58 c1"),
    ("round up", "62 f1 7c 58 58 c1"),
    ("round toward zero", "62 f1 7c 78 58 c1"),
    ("scalar", "62 f1 7e 08 58 c1"),
    ("scalar masked", "62 f1 7e 0f 58 c1"),
    ("scalar zeroing with rounding", "62 f1 7e 9f 58 c1"),
    ("scalar double rounding", "62 f1 ff 38 58 c1"),
    ("suppressed exceptions", "62 f1 7c 18 5d c1"),
    ("compare of scalars without exceptions", "62 f1 7c 18 2e c1"),
    ("move", "62 f1 7c 48 28 c1"),
    ("masked store", "62 f1 7c 49 29 07"),
    ("load with disp8", "62 f1 7c 48 10 47 01"),
    ("doubleword add", "62 f1 7d 48 fe c1"),
    ("doubleword broadcast", "62 f1 7d 58 fe 47 01"),
    ("quadword add", "62 f1 fd 48 d4 c1"),
    ("compare into an opmask register", "62 f2 dd 48 37 17"),
    ("compare under a mask", "62 f2 dd 49 37 17"),
    ("equality into an opmask register", "62 f1 7d 48 76 c1"),
    ("compare with predicate", "62 f1 7c 48 c2 c1 01"),
    ("compare with predicate and sae", "62 f1 7c 18 c2 c1 01"),
    ("integer compare with predicate", "62 f3 7d 48 1f c1 01"),
    ("ternary logic", "62 f3 7d 48 25 c1 0f"),
    ("align under a mask", "62 f3 7d 4a 03 c1 03"),
    ("blend by mask", "62 f2 7d 48 64 c1"),
    ("two-table permute", "62 f2 7d 48 7e c1"),
    ("broadcast from a general register", "62 f2 7d 48 7c c1"),
    ("broadcast from an xmm register", "62 f2 7d 48 58 c1"),
    ("broadcast from memory", "62 f2 7d 48 18 07"),
    ("extract of 128 bits", "62 f3 7d 48 19 c1 01"),
    ("class into an opmask register", "62 f3 7d 48 66 c1 01"),
    ("aligned move of doublewords", "62 f1 7d 48 6f c1"),
    ("unaligned load of doublewords", "62 f1 7e 48 6f 07"),
    ("and of quadwords", "62 f1 fd 48 db c1"),
    ("xor of doublewords", "62 f1 7d 48 ef c1"),
    ("movd to xmm", "62 f1 7d 08 6e c1"),
    ("movd from xmm", "62 f1 7d 08 7e c1"),
    ("unsigned conversion", "62 f1 7e 08 7b c1"),
    ("leading zeros", "62 f2 7d 48 44 c1"),
    ("conflict detection from memory", "62 f2 7d 48 c4 07"),
    ("conversion", "62 f1 7c 48 5b c1"),
    ("unpack", "62 f1 7c 48 14 c1"),
    ("shuffle", "62 f1 7c 48 c6 c1 01"),
    ("variable permute", "62 f2 7d 48 0c c1"),
    ("expand", "62 f2 7d 48 88 c1"),
    ("compress", "62 f2 7d 48 8a c1"),
    ("fma double", "62 f2 fd 48 98 c1"),
    ("fma with rounding", "62 f2 7d 18 98 c1"),
    ("round scale", "62 f3 7d 48 08 c1 01"),
    ("round scale without exceptions", "62 f3 7d 18 08 c1 01"),
    ("gather", "62 f2 7d 49 90 04 08"),
    ("scatter", "62 f2 7d 49 a0 04 08"),
    # EVEX.W1: the quadword and double forms under their own names.
    ("quadword two-table permute", "62 f2 fd 48 7e c1"),
    ("quadword minimum", "62 f2 fd 48 39 c1"),
    ("extract of two doubles", "62 f3 fd 48 19 c1 01"),
    ("quadword shift of memory by an immediate", "62 f1 fd 48 72 20 01"),
    ("quadword test into an opmask register", "62 f2 fe 48 27 c1"),
    ("scale of doubles", "62 f2 fd 48 2c c1"),
    ("word permute", "62 f2 fd 48 8d c1"),
    ("broadcast of a double from a register", "62 f2 fd 48 19 c1"),
    ("broadcast of two singles", "62 f2 7d cf 19 08"),
    ("move of words under a mask", "62 f1 ff 29 6f 74 32 ef"),
    ("conversion of broadcast doubles", "62 f1 ff 9b e6 17"),
    ("narrowing conversion of 512 bits", "62 f1 ff 48 e6 c1"),
    ("narrowing conversion of 256 bits", "62 f1 ff 28 e6 c1"),
    ("narrowing conversion to singles", "62 f1 fd 48 5a c1"),
    ("widening conversion", "62 f1 7c 48 5a c1"),
    ("widening conversion of doublewords", "62 f1 7e 48 e6 c1"),
    ("widening conversion of half precision", "62 f2 7d 48 13 c1"),
    ("widening conversion from memory", "62 f1 7c 48 5a 47 01"),
]

CMP_PREDICATES = ["eq", "lt", "le", "unord", "neq", "nlt", "nle", "ord", "eq_uq", "nge", "ngt", "false", "neq_oq",
                  "ge", "gt", "true", "eq_os", "lt_oq", "le_oq", "unord_s", "neq_us", "nlt_uq", "nle_uq", "ord_s",
                  "eq_us", "nge_uq", "ngt_uq", "false_os", "neq_os", "ge_oq", "gt_oq", "true_us"]
PCMP_PREDICATES = ["eq", "lt", "le", "false", "neq", "nlt", "nle", "true"]
PSEUDO_CMP = re.compile(r"^(vcmp)([a-z_]+)(ps|pd|ss|sd) (.*)$")
PSEUDO_PCMP = re.compile(r"^(vpcmp)(u?)([a-z]+)(b|w|d|q) (.*)$")


def normalised(text):
    """objdump's text without its {evex} hint."""
    text = " ".join(text.split())
    return text[len("{evex} "):] if text.startswith("{evex} ") else text


def predicate_compare(code):
    """Whether the instruction is a compare by immediate predicate (vcmpps, vpcmpd)."""
    return (code[1] & 3 == 1 and code[4] == 0xC2) or (code[1] & 3 == 3 and code[4] in (0x1E, 0x1F, 0x3E, 0x3F))


def with_immediate(text):
    """objdump's predicate name of a compare (vcmpltps, vpcmpltd) as our immediate."""
    m = PSEUDO_CMP.match(text)
    if m and m.group(2) in CMP_PREDICATES:
        return "%s%s %s,0x%x" % (m.group(1), m.group(3), m.group(4), CMP_PREDICATES.index(m.group(2)))
    m = PSEUDO_PCMP.match(text)
    if m and m.group(3) in PCMP_PREDICATES:
        return "%s%s%s %s,0x%x" % (m.group(1), m.group(2), m.group(4), m.group(5), PCMP_PREDICATES.index(m.group(3)))
    return text


def objdump_texts(blob_path):
    p = subprocess.run([OBJDUMP, "-D", "-b", "binary", "-m", "i386", "-M", "intel", blob_path],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True, timeout=60)
    rows = {}
    for line in p.stdout.decode().splitlines():
        parts = line.split("\t")
        if len(parts) >= 3 and parts[0].strip().endswith(":"):
            rows[int(parts[0].strip()[:-1], 16)] = normalised(parts[2])
    return rows


class EvexText(unittest.TestCase):
    def test_evex_text_matches_objdump(self):
        codes = [bytes.fromhex(h) for _, h in CASES]
        with tempfile.TemporaryDirectory(prefix="orq-evex-") as tmp:
            blob = os.path.join(tmp, "evex.bin")
            records = os.path.join(tmp, "records.bin")
            with open(blob, "wb") as f:
                f.write(b"".join(codes))
            with open(records, "wb") as f:
                for c in codes:
                    f.write(bytes([15]) + (c + bytes(15))[:15])
            theirs = objdump_texts(blob)
            p = run(test_bin("lengths_ours.exe"), records, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr[-2000:])
        ours = p.stdout.splitlines()
        self.assertEqual(len(ours), len(CASES))
        offset = 0
        failures = []
        for (label, hexbytes), code, line in zip(CASES, codes, ours):
            fields = line.split(" ", 2)
            expected = theirs.get(offset)
            offset += len(code)
            if expected is None:
                failures.append("%s [%s]: objdump has no instruction at that offset" % (label, hexbytes))
            elif fields[0] != "1" or int(fields[1]) != len(code):
                failures.append("%s [%s]: ours %r, objdump %r" % (label, hexbytes, line, expected))
            elif fields[2] != (with_immediate(expected) if predicate_compare(code) else expected):
                failures.append("%s [%s]: ours %r, objdump %r" % (label, hexbytes, fields[2], expected))
        self.assertEqual(failures, [], "\n".join(failures))


if __name__ == "__main__":
    main()
