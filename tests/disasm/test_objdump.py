"""Differential test of the decoder against the cross toolchain's objdump.

pe_decode.exe (our decoder, under Wine) and objdump each decode every
executable section of our own modules and of Wine's 32-bit system DLLs
linearly. The two streams are compared instruction by instruction: length,
relative target and mnemonic. Where they fall out of step (data inside
code, objdump skipping zero runs) both are resynchronised at the next
common address. Known objdump quirks are normalised below; see README.md.
"""
import glob
import os
import re
import subprocess
import sys
import unittest

from orqtest import DEPLOY_DIR, OBJDUMP, main, run, test_bin

WINE_DLLS = "/usr/lib/i386-linux-gnu/wine/i386-windows"
SYSTEM = ["ntdll.dll", "kernel32.dll", "kernelbase.dll", "user32.dll", "gdi32.dll", "msvcrt.dll", "ws2_32.dll",
          "ucrtbase.dll", "ole32.dll", "comctl32.dll"]
# Agreement below this share of compared instructions fails the test.
MIN_AGREEMENT = 0.999

PREFIXES = {"lock", "rep", "repz", "repnz", "repe", "repne", "data16", "data32", "addr16", "addr32", "cs", "ds",
            "ss", "es", "fs", "gs", "bnd", "notrack", "xacquire", "xrelease", "rex", "{vex}", "{vex3}"}
HEX = re.compile(r"^(?:0x)?([0-9a-f]+)(?:\s|$)")
BRANCHES = re.compile(r"^(j[a-z]+|call|loop[a-z]*|xbegin)$")
# objdump spells some instructions as pseudo-ops of their immediate (cmpltps
# for cmpps with 1, pclmullqlqdq for pclmulqdq with 0); compare the base.
PSEUDO = [(re.compile(r"^(v?)cmp[a-z]+(ps|pd|ss|sd)$"), r"\1cmp\2"),
          (re.compile(r"^(v?)pclmul[a-z]+dq$"), r"\1pclmulqdq"),
          (re.compile(r"^(v?)pcom[a-z]+$"), r"\1pcom")]
# Names for one encoding that differ between our tables and objdump's.
ALIASES = {"sal": "shl", "int1": "icebp", "fwait": "fwait", "iretd": "iret", "retw": "ret", "lret": "retf",
           "ljmp": "jmp", "lcall": "call", "pushad": "pusha", "popad": "popa", "pushfd": "pushf", "popfd": "popf",
           "xlatb": "xlat", "ud1": "ud1", "fstp1": "fstp"}


def mnemonic_of(text):
    words = text.split()
    while words and words[0] in PREFIXES:
        words.pop(0)
    if not words:
        return "", ""
    m = words[0]
    for rx, rep in PSEUDO:
        m = rx.sub(rep, m)
    m = ALIASES.get(m, m)
    return m, " ".join(words[1:])


def objdump_stream(path):
    """(address, length, target or None, mnemonic) for every instruction objdump shows."""
    p = subprocess.run([OBJDUMP, "-d", "-M", "intel", "--insn-width=16", "--no-show-raw-insn", path],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True)
    # Without raw bytes the length is the distance to the next address; the
    # last instruction of a section gets its length from the section end.
    rows = []
    section = None
    for line in p.stdout.decode("latin-1").splitlines():
        if line.startswith("Disassembly of section"):
            section = line.split()[-1].rstrip(":")
            rows.append(("section", section))
            continue
        if line.strip() == "...":
            rows.append(("skip", None))  # a zero run left out: the length before it is unknown
            continue
        m = re.match(r"^\s*([0-9a-f]+):\t(.*)$", line)
        if not m:
            continue
        addr = int(m.group(1), 16)
        mnem, ops = mnemonic_of(m.group(2))
        target = None
        if BRANCHES.match(mnem):
            h = HEX.match(ops)
            if h:
                target = int(h.group(1), 16)
        rows.append((addr, mnem, target))
    return rows


def ours_stream(path):
    p = run(test_bin("pe_decode.exe"), path, timeout=240)
    if p.returncode != 0:
        raise AssertionError("pe_decode failed on %s: %s" % (path, p.stderr[-2000:]))
    sections = []
    current = None
    for line in p.stdout.splitlines():
        f = line.split()
        if not f:
            continue
        if f[0] == "section":
            current = {"name": f[1], "start": int(f[2], 16), "end": int(f[3], 16), "rows": []}
            sections.append(current)
            continue
        current["rows"].append((int(f[0], 16), int(f[1]), None if f[2] == "-" else int(f[2], 16), f[3]))
    return sections


def compare(path):
    """Agreement figures of one file and a few sample disagreements."""
    ours = {}
    ends = {}
    for s in ours_stream(path):
        for addr, length, target, mnem in s["rows"]:
            ours[addr] = (length, target, mnem)
        ends[s["name"]] = s["end"]
    theirs = objdump_stream(path)
    stats = {"compared": 0, "agree": 0, "length": 0, "target": 0, "mnemonic": 0, "unsynced": 0, "bad": 0, "merged": 0}
    samples = {}
    # objdump's instruction lengths from the next address in the same section.
    seq = []
    for row in theirs:
        if row[0] in ("section", "skip"):
            seq.append(None)
            continue
        seq.append(row)
    for i, row in enumerate(seq):
        if row is None:
            continue
        addr, mnem, target = row
        nxt = seq[i + 1] if i + 1 < len(seq) else None
        if nxt is None:
            continue  # the last of a section: its length is not known exactly
        length = nxt[0] - addr
        if mnem == "(bad)":
            stats["bad"] += 1
            continue
        if length <= 0 or length > 15:  # a skipped zero run follows ("...")
            continue
        mine = ours.get(addr)
        if mine is None:
            stats["unsynced"] += 1
            continue
        stats["compared"] += 1
        kind = None
        if mine[2] == "fwait" and mine[0] == 1 and addr + 1 in ours and 1 + ours[addr + 1][0] == length:
            # objdump shows wait + fnstcw as one "fstcw" (and so on); the
            # processor executes two instructions, as we decode them.
            stats["merged"] += 1
            mine = (length, ours[addr + 1][1], mnem)
        if mine[0] != length:
            kind = "length"
        elif (target is not None or mine[1] is not None) and mine[1] != target:
            kind = "target"
        elif mine[2] != mnem:
            kind = "mnemonic"
        if kind is None:
            stats["agree"] += 1
        else:
            stats[kind] += 1
            key = (kind, mnem, mine[2])
            samples.setdefault(key, (addr, length, mine))
    return stats, samples


def modules():
    files = sorted(glob.glob(os.path.join(DEPLOY_DIR, "*.bpl")))
    exe = os.path.join(DEPLOY_DIR, "Orq.exe")
    if os.path.exists(exe):
        files.append(exe)
    files += [os.path.join(WINE_DLLS, n) for n in SYSTEM if os.path.exists(os.path.join(WINE_DLLS, n))]
    return files


class ObjdumpAgreement(unittest.TestCase):
    def test_decoder_agrees_with_objdump(self):
        files = modules()
        self.assertTrue(any(f.endswith("kernel32.dll") for f in files), "Wine's kernel32.dll not found")
        total_compared = total_agree = 0
        report = []
        problems = []
        for path in files:
            stats, samples = compare(path)
            name = os.path.basename(path)
            share = stats["agree"] / stats["compared"] if stats["compared"] else 1.0
            report.append("%-16s %8d compared %8d agree (%.4f%%)  length %d target %d mnemonic %d  "
                          "objdump (bad) %d  unsynced %d  fwait merged %d" % (
                              name, stats["compared"], stats["agree"], 100 * share, stats["length"], stats["target"],
                              stats["mnemonic"], stats["bad"], stats["unsynced"], stats["merged"]))
            total_compared += stats["compared"]
            total_agree += stats["agree"]
            for (kind, theirs, mine), (addr, length, ours) in sorted(samples.items())[:40]:
                problems.append("%s %s at %x: objdump %s (%d bytes), ours %s (%d bytes, target %s)" % (
                    name, kind, addr, theirs, length, mine, ours[0], ours[1]))
            if share < MIN_AGREEMENT:
                self.fail("\n".join(report + problems))
        sys.stderr.write("\n".join(report) + "\n")
        sys.stderr.write("total %d of %d agree\n" % (total_agree, total_compared))
        if os.environ.get("ORQ_DISASM_VERBOSE"):
            sys.stderr.write("\n".join(problems) + "\n")
        self.assertGreater(total_compared, 100000)


if __name__ == "__main__":
    main()
