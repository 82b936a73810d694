"""Random-bytes differential test of the decoder's lengths against Zydis.

The same random byte sequences go to lengths_ours.exe (our decoder, under
Wine) and to lengths_zydis (Debian's libzydis, built here for the host).
A sequence agrees when both call it not valid, or both decode it with the
same length. The sequences are drawn by kind (plain bytes, prefixes, each
opcode map, VEX, EVEX, XOP, x87) from a fixed seed, so a run is replayable;
ORQ_DIFF_SEED picks another seed, ORQ_DIFF_PER_KIND another count per kind,
ORQ_DISASM_VERBOSE lists disagreements.

Every disagreement on what is an instruction falls in a family (family()).
The families of faults of ours fail the test with a single member: segment
registers that do not exist, prefixes that an instruction forbids, fields of
VEX, XOP and EVEX that an instruction fixes, and instructions that Zydis
decodes and we refuse. The families left as they are are counted and
printed; README.md says why each stays.
"""
import collections
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from orqtest import SOURCE_DIR, main, run, test_bin

PER_KIND = int(os.environ.get("ORQ_DIFF_PER_KIND", "40000"))
# Agreement below this share of all sequences fails the test (see README.md
# for what is left: mostly EVEX and VEX constraints on unused fields, and
# x87 aliases that the manuals leave undocumented).
MIN_AGREEMENT = 0.98
# Of the sequences both decode, the share with the same length: all of them.
MIN_SAME_LENGTH = 1.0
PREFIXES = [0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0xF0, 0xF2, 0xF3]


def kinds():
    """name -> function(rng) giving the leading bytes of one sequence."""
    def modrm_reg(rng):
        return 0xC0 | rng.randrange(64)
    return {
        "plain": lambda r: [],
        "prefixed": lambda r: [r.choice(PREFIXES) for _ in range(r.randint(1, 3))],
        "0F": lambda r: [0x0F],
        "prefixed 0F": lambda r: [r.choice([0x66, 0xF2, 0xF3, 0xF0]), 0x0F],
        "0F38": lambda r: [r.choice([0x66, 0xF2, 0xF3]) for _ in range(r.randint(0, 1))] + [0x0F, 0x38],
        "0F3A": lambda r: [r.choice([0x66, 0xF2, 0xF3]) for _ in range(r.randint(0, 1))] + [0x0F, 0x3A],
        "x87": lambda r: [r.randrange(0xD8, 0xE0)],
        "VEX2": lambda r: [0xC5, modrm_reg(r)],
        "VEX3": lambda r: [0xC4, 0xC0 | r.randrange(1, 4) | (r.randrange(8) << 5 & 0x20), r.randrange(256)],
        "EVEX": lambda r: [0x62, 0xF0 | r.randrange(1, 4), r.randrange(256) | 0x04],
        "XOP": lambda r: [0x8F, 0xE0 | r.randrange(8, 11), r.randrange(256)],
    }


def sequences(seed):
    """(kind, bytes given, the 15 bytes) for every sequence of the run."""
    rng = random.Random(seed)
    out = []
    for name, lead in kinds().items():
        for _ in range(PER_KIND):
            head = lead(rng)
            body = (bytes(head) + bytes(rng.randrange(256) for _ in range(15)))[:15]
            # Mostly all 15 bytes; some shorter, to compare the truncated verdicts too.
            available = 15 if rng.random() < 0.9 else rng.randint(1, 15)
            out.append((name, available, body))
    return out


def verdicts(text):
    """(valid, length, text) per line of lengths_ours.exe."""
    rows = []
    for line in text.splitlines():
        f = line.split(" ", 2)
        rows.append((f[0] == "1", int(f[1]) if f[0] == "1" else 0, f[2] if len(f) > 2 else ""))
    return rows


def zydis_verdicts(text):
    """(valid, length, name, valid without 66/F2/F3) per line of lengths_zydis."""
    rows = []
    for line in text.splitlines():
        f = line.split()
        rows.append((f[0] == "1", int(f[1]), f[2], f[3] == "1"))
    return rows


# The families of our faults: any member fails the test.
FAULTS = ("segment register", "forbidden prefix", "VEX fields", "XOP fields", "EVEX fields",
          "documented instruction refused")
# 0F 01 forms whose prefixes the manuals leave reserved rather than forbidden
# (neither NP nor NFx): VMX's vmcall to vmxoff, monitor and mwait, AMD's SVM
# and monitorx to rdpru.
RESERVED_0F01 = set(range(0xC1, 0xC5)) | {0xC8, 0xC9} | set(range(0xD8, 0xE0)) | set(range(0xFA, 0xFE))
# AVX-512 extensions our tables do not hold (by Zydis's name): FP16, BF16,
# the Xeon Phi 4FMAPS/4VNNIW, VP2INTERSECT, the narrowing moves and vcvtps2ph.
AVX512_MISSING = re.compile(r"(ph|sh)$|bf16|^v4f|^vp4d|^vp2intersect|^vpmov(?!zx|sx)|^vcvtps2ph|^vcvt.*2p[sd]h")


def family(body, available, mine, other):
    """The family of one disagreement on what is an instruction (see FAULTS)."""
    i = 0
    while i < available - 1 and body[i] in PREFIXES:
        i += 1
    b, n = body[i], body[i + 1] if i + 1 < 15 else 0
    if b in (0xC4, 0xC5) and n >= 0xC0:
        encoding = "VEX"
    elif b == 0x62 and n >= 0xC0:
        encoding = "EVEX"
    elif b == 0x8F and n & 0x1F >= 8:
        encoding = "XOP"
    else:
        encoding = None
    if encoding:
        if mine[0]:
            return encoding + " fields"
        return "AVX-512 extension not in the tables" if AVX512_MISSING.search(other[2]) else \
            "documented instruction refused"
    if b in (0x8C, 0x8E):
        return "segment register"
    if b == 0x0F and n in (0x1A, 0x1B):
        return "hint space 0F 1A/1B"
    if b == 0xD6:
        return "salc"
    if b == 0xDB and n in (0xE0, 0xE1, 0xE4):
        return "8087 control DB E0/E1/E4"
    if 0xD8 <= b <= 0xDF and n >= 0xC0:
        return "x87 register alias"
    if mine[0]:
        if other[3] and any(p in (0x66, 0xF2, 0xF3) for p in body[:i]):
            if b == 0x0F and n == 0x01 and i + 2 < 15 and body[i + 2] in RESERVED_0F01:
                return "prefix the manuals leave reserved"
            return "forbidden prefix"
        return "other"
    return "documented instruction refused"


def build_zydis(tmp):
    exe = os.path.join(tmp, "lengths_zydis")
    cc = shutil.which("cc") or shutil.which("gcc")
    if not cc:
        raise AssertionError("no host C compiler (scripts/setup.sh installs gcc)")
    subprocess.run([cc, "-O2", "-o", exe, os.path.join(SOURCE_DIR, "tests/disasm/lengths_zydis.c"), "-lZydis"],
                   check=True)
    return exe


class ZydisAgreement(unittest.TestCase):
    def test_lengths_agree_with_zydis(self):
        seed = int(os.environ.get("ORQ_DIFF_SEED", "20261218"))
        seqs = sequences(seed)
        with tempfile.TemporaryDirectory(prefix="orq-zydis-") as tmp:
            data = os.path.join(tmp, "sequences.bin")
            with open(data, "wb") as f:
                for _, available, body in seqs:
                    f.write(bytes([available]) + body)
            zydis = subprocess.run([build_zydis(tmp), data], stdout=subprocess.PIPE, check=True, timeout=120)
            theirs = zydis_verdicts(zydis.stdout.decode())
            p = run(test_bin("lengths_ours.exe"), data, timeout=240)
            self.assertEqual(p.returncode, 0, p.stderr[-2000:])
            ours = verdicts(p.stdout)
        self.assertEqual(len(ours), len(seqs))
        self.assertEqual(len(theirs), len(seqs))
        per_kind = collections.OrderedDict()
        disagreements = collections.Counter()
        families = collections.Counter()
        samples = {}
        both_valid = same_length = only_theirs = only_ours = 0
        for (name, available, body), mine, other in zip(seqs, ours, theirs):
            stats = per_kind.setdefault(name, [0, 0])
            stats[0] += 1
            if mine[0] and other[0]:
                both_valid += 1
                same_length += mine[1] == other[1]
            only_theirs += other[0] and not mine[0]
            only_ours += mine[0] and not other[0]
            if mine[:2] == other[:2] or (not mine[0] and not other[0]):
                stats[1] += 1
                continue
            kin = family(body, available, mine, other) if mine[0] != other[0] else "length"
            if mine[0] != other[0]:
                families[kin] += 1
            # Grouped by the bytes up to the opcode, prefixes dropped.
            i = 0
            while i < available - 1 and body[i] in PREFIXES:
                i += 1
            lead = body[i:i + (3 if body[i] == 0x0F and body[i + 1] in (0x38, 0x3A) else
                               2 if body[i] == 0x0F else 1)]
            if body[i] in (0xC4, 0xC5, 0x62, 0x8F) and i + 1 < 15 and body[i + 1] & 0xC0 == 0xC0:
                lead = body[i:i + 1]
            key = (kin, name, lead.hex(" "), "ours " + ("%d" % mine[1] if mine[0] else "bad"),
                   "zydis " + ("%d" % other[1] if other[0] else "bad"))
            disagreements[key] += 1
            samples.setdefault(key, "%s (%s / %s)" % (body[:available].hex(" "), mine[2], other[2]))
        total = sum(s[0] for s in per_kind.values())
        agree = sum(s[1] for s in per_kind.values())
        report = ["%-12s %7d compared %7d agree (%.3f%%)" % (n, s[0], s[1], 100.0 * s[1] / s[0])
                  for n, s in per_kind.items()]
        report.append("total %d of %d agree (%.3f%%), seed %d" % (agree, total, 100.0 * agree / total, seed))
        report.append("both valid %d, of which the same length %d; valid for Zydis only %d, for us only %d" % (
            both_valid, same_length, only_theirs, only_ours))
        report.append("disagreements on what is an instruction, by family:")
        report += ["  %-40s %6d%s" % (f, families[f], "  (a fault)" if f in FAULTS else "")
                   for f in list(FAULTS) + sorted(set(families) - set(FAULTS))]
        # The faults first, then the rest, most frequent first.
        ranked = sorted(disagreements.items(), key=lambda kv: (kv[0][0] not in FAULTS, -kv[1]))
        listing = ["%5d  %-28s %-12s %-10s %-9s %-9s e.g. %s" % ((count,) + k + (samples[k],))
                   for k, count in ranked[:int(os.environ.get("ORQ_DIFF_LIST", "60"))]]
        sys.stderr.write("\n".join(report) + "\n")
        if os.environ.get("ORQ_DISASM_VERBOSE"):
            sys.stderr.write("\n".join(listing) + "\n")
        self.assertGreaterEqual(agree / total, MIN_AGREEMENT, "\n".join(report + listing))
        faults = {f: families[f] for f in FAULTS if families[f]}
        self.assertEqual(faults, {}, "\n".join(report + listing))
        # Never valid with a wrong length.
        self.assertGreaterEqual(same_length / both_valid, MIN_SAME_LENGTH, "\n".join(report + listing))


if __name__ == "__main__":
    main()
