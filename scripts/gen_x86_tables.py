#!/usr/bin/env python3
"""Generates the IA-32 opcode tables of the disassembler unit dadAdoVuz.

One source of truth: every opcode is written once below as
"mnemonic operands" in the operand notation of the processor manuals
(Eb, Gv, Iz, Jb, Vx, Wss, ...). From it the script derives both tables:

  * the length table: for each opcode of the maps (one-byte, 0F, 0F38,
    0F3A, the XOP maps) whether a ModRM byte follows, which immediate or displacement
    follows, whether the byte is a prefix or an escape, or undefined;
  * the text table: mnemonic and operand codes, selected by mandatory
    prefix, ModRM.reg, register/memory form and ModRM.rm, with the
    encodings (legacy, VEX, XOP, EVEX) each form exists in;
  * which opcodes need their forms looked up to know whether an encoding is
    defined (where ModRM.reg alone does not tell), and which take LOCK.

Maps 4 to 6 are the XOP maps 8, 9 and 0A.

Usage: gen_x86_tables.py OUTPUT_DIR   (writes X86Tables.h and X86Tables.cpp)
"""
import os
import sys

NONE, P66, PF3, PF2 = 0, 1, 2, 3
# "nfx": without F2 and F3 (66 keeps its meaning of operand size).
NFX = -2
PFX = {"": -1, "np": NONE, "66": P66, "f3": PF3, "f2": PF2, "nfx": NFX}

# Operand codes. The first letter says where the operand comes from (as in the
# manuals); the modrm set marks those that need a ModRM byte.
OPERANDS = """
Eb Ew Ed Ev Ey Ep M Mb Mw Md Mq Mt Mx Mp Ms Ma Gb Gw Gd Gv Sw Cd Dd Rd
Ib Ibs Iw Iz Jb Jz Ob Ov Ap
AL CL DX AX eAX ONE ES CS SS DS FS GS ST0 STi
Zb Zv Xb Xv Yb Yv
Vx Vss Vsd Vq Wx Wss Wsd Wq Wd Wh Ux Hx Lx Pq Qq Qd Nq Mdq Bv
KG KE KH
""".split()
MODRM_OPS = {"Eb", "Ew", "Ed", "Ev", "Ey", "Ep", "M", "Mb", "Mw", "Md", "Mq", "Mt", "Mx", "Mp", "Ms", "Ma", "Gb",
             "Gw", "Gd", "Gv", "Sw", "Cd", "Dd", "Rd", "STi", "Vx", "Vss", "Vsd", "Vq", "Wx", "Wss", "Wsd", "Wq",
             "Wd", "Wh", "Ux", "Pq", "Qq", "Qd", "Nq", "Mdq", "KG", "KE"}
IMM_KIND = {"Ib": 1, "Ibs": 1, "Iw": 2, "Iz": 3, "Jb": 4, "Jz": 5, "Ob": 6, "Ov": 6, "Ap": 7}
# Length flag bits (kept in step with X86Decoder.cpp).
F_MODRM, F_PREFIX, F_SPECIAL, F_INVALID = 0x10, 0x20, 0x40, 0x80
IMM_ENTER, IMM_GROUP3, IMM_IB_IB = 8, 9, 10
NMAPS = 7
# Encodings a form exists in: bit 1 << TEncoding (legacy, VEX, XOP, EVEX).
LEG, VEX, XOP, EVEX = 1, 2, 4, 8
XMM_OPS = {"Vx", "Vss", "Vsd", "Vq", "Wx", "Wss", "Wsd", "Wq", "Wd", "Wh", "Ux", "Hx", "Lx"}
MMX_OPS = {"Pq", "Qq", "Qd", "Nq"}
# SSE instructions without a VEX form, and VEX ones without an EVEX form.
# (blendvps, blendvpd and pblendvb of 0F38 take xmm0 implicitly; VEX has its own in 0F3A.)
NO_VEX = ("sha", "movnti", "loadiwkey", "blendvp", "pblendvb", "cvtpi2", "cvtps2pi", "cvttps2pi", "cvtpd2pi", "cvttpd2pi", "movq2dq", "movdq2q",
          "extrq", "insertq", "movntss", "movntsd", "aesenc128", "aesdec128", "aesenc256", "aesdec256")
# (The GPR instructions of BMI, andn among them, have no vector operand and so no EVEX form.)
NO_EVEX = ("ptest", "pcmpestr", "pcmpistr", "movmsk", "pmovmskb", "maskmov", "lddqu", "phadd", "phsub", "psign",
           "dpp", "round", "blend", "pblend", "hadd", "hsub", "addsub", "mpsadbw", "ldmxcsr", "stmxcsr",
           "phminpos", "aesimc", "aeskeygen", "vtest", "vmaskmov", "vpmaskmov", "vperm2", "vzero",
           "vbroadcastf128", "vbroadcasti128", "vpblendd", "vblendv", "vpblendv",
           "vgather", "vpgather", "rcpp", "rcps", "rsqrtp", "rsqrts", "vinsertf128", "vextractf128", "vinserti128", "vextracti128")

CC = ["o", "no", "b", "ae", "e", "ne", "be", "a", "s", "ns", "p", "np", "l", "ge", "le", "g"]

# entries[(map, opcode)] = list of (pfx, reg, mod, rm, mnemonic, [operands])
entries = {}
special = {}  # (map, opcode) -> length flag override


def encodings_of(m, mnem, ops):
    """Where an instruction given only by its legacy form exists too."""
    if m >= 4:
        return XOP
    name = mnem.lstrip("*")
    xmm = any(o in XMM_OPS for o in ops) and not any(o in MMX_OPS for o in ops)
    vex = xmm and not name.startswith(NO_VEX)
    evex = vex and not name.lstrip("v").startswith(tuple(n.lstrip("v") for n in NO_EVEX))
    if mnem.startswith("*"):   # exists only with a VEX prefix
        return VEX | (EVEX if evex and not name.startswith(NO_EVEX) else 0)
    return LEG | (VEX if vex else 0) | (EVEX if evex else 0)


def add(m, op, text, pfx="", reg=-1, mod=-1, rm=-1, enc=None):
    parts = text.split(None, 1)
    mnem = parts[0]
    ops = parts[1].split(",") if len(parts) > 1 else []
    for o in ops:
        assert o in OPERANDS, (hex(op), text, o)
    if enc is None:
        enc = encodings_of(m, mnem, ops)
    # An operand that is only a register (Ux, Nq) or only memory (M...)
    # leaves the other form of ModRM undefined.
    if mod < 0 and any(o in ("Ux", "Nq") for o in ops):
        mod = 1
    elif mod < 0 and any(o[0] == "M" for o in ops):
        mod = 0
    entries.setdefault((m, op), []).append((PFX[pfx], reg, mod, rm, mnem, ops, enc))


def group(m, op, names, ops, mod=-1, pfx="", enc=None):
    for reg, name in enumerate(names):
        if name:
            add(m, op, name + (" " + ops if ops else ""), pfx=pfx, reg=reg, mod=mod, enc=enc)


# ---------------------------------------------------------------- one-byte map
for i, name in enumerate(["add", "or", "adc", "sbb", "and", "sub", "xor", "cmp"]):
    b = i * 8
    for k, ops in enumerate(["Eb,Gb", "Ev,Gv", "Gb,Eb", "Gv,Ev", "AL,Ib", "eAX,Iz"]):
        add(0, b + k, name + " " + ops)
for op, t in [(0x06, "push ES"), (0x07, "pop ES"), (0x0E, "push CS"), (0x16, "push SS"), (0x17, "pop SS"),
              (0x1E, "push DS"), (0x1F, "pop DS"), (0x27, "daa"), (0x2F, "das"), (0x37, "aaa"), (0x3F, "aas")]:
    add(0, op, t)
for r in range(8):
    add(0, 0x40 + r, "inc Zv")
    add(0, 0x48 + r, "dec Zv")
    add(0, 0x50 + r, "push Zv")
    add(0, 0x58 + r, "pop Zv")
    add(0, 0xB0 + r, "mov Zb,Ib")
    add(0, 0xB8 + r, "mov Zv,Iz")
    if r:
        add(0, 0x90 + r, "xchg Zv,eAX")
for r in range(16):
    add(0, 0x70 + r, "j%s Jb" % CC[r])
for op, t in [(0x60, "pusha"), (0x61, "popa"), (0x62, "bound Gv,Ma"), (0x63, "arpl Ew,Gw"), (0x68, "push Iz"),
              (0x69, "imul Gv,Ev,Iz"), (0x6A, "push Ibs"), (0x6B, "imul Gv,Ev,Ibs"), (0x6C, "ins Yb,DX"),
              (0x6D, "ins Yv,DX"), (0x6E, "outs DX,Xb"), (0x6F, "outs DX,Xv"), (0x84, "test Eb,Gb"),
              (0x85, "test Ev,Gv"), (0x86, "xchg Eb,Gb"), (0x87, "xchg Ev,Gv"), (0x88, "mov Eb,Gb"),
              (0x89, "mov Ev,Gv"), (0x8A, "mov Gb,Eb"), (0x8B, "mov Gv,Ev"), (0x98, "cwde"), (0x99, "cdq"), (0x9A, "call Ap"), (0x9B, "fwait"),
              (0x9C, "pushf"), (0x9D, "popf"), (0x9E, "sahf"), (0x9F, "lahf"), (0xA0, "mov AL,Ob"),
              (0xA1, "mov eAX,Ov"), (0xA2, "mov Ob,AL"), (0xA3, "mov Ov,eAX"), (0xA4, "movs Yb,Xb"),
              (0xA5, "movs Yv,Xv"), (0xA6, "cmps Xb,Yb"), (0xA7, "cmps Xv,Yv"), (0xA8, "test AL,Ib"),
              (0xA9, "test eAX,Iz"), (0xAA, "stos Yb,AL"), (0xAB, "stos Yv,eAX"), (0xAC, "lods AL,Xb"),
              (0xAD, "lods eAX,Xv"), (0xAE, "scas AL,Yb"), (0xAF, "scas eAX,Yv"), (0xC2, "ret Iw"), (0xC3, "ret"),
              (0xC8, "enter Iw,Ib"), (0xC9, "leave"), (0xCA, "retf Iw"), (0xCB, "retf"), (0xCC, "int3"),
              (0xCD, "int Ib"), (0xCE, "into"), (0xCF, "iret"), (0xD4, "aam Ib"), (0xD5, "aad Ib"),
              (0xD7, "xlat"), (0xE0, "loopne Jb"), (0xE1, "loope Jb"), (0xE2, "loop Jb"), (0xE3, "jecxz Jb"),
              (0xE4, "in AL,Ib"), (0xE5, "in eAX,Ib"), (0xE6, "out Ib,AL"), (0xE7, "out Ib,eAX"),
              (0xE8, "call Jz"), (0xE9, "jmp Jz"), (0xEA, "jmp Ap"), (0xEB, "jmp Jb"), (0xEC, "in AL,DX"),
              (0xED, "in eAX,DX"), (0xEE, "out DX,AL"), (0xEF, "out DX,eAX"), (0xF1, "int1"), (0xF4, "hlt"),
              (0xF5, "cmc"), (0xF8, "clc"), (0xF9, "stc"), (0xFA, "cli"), (0xFB, "sti"), (0xFC, "cld"),
              (0xFD, "std")]:
    add(0, op, t)
add(0, 0x8D, "lea Gv,M", mod=0)
# Six segment registers exist (es, cs, ss, ds, fs, gs); cs is never loaded by mov.
for reg in range(6):
    add(0, 0x8C, "mov Ev,Sw", reg=reg)
    if reg != 1:
        add(0, 0x8E, "mov Sw,Ew", reg=reg)
add(0, 0x8F, "pop Ev", reg=0)
add(0, 0x90, "pause", pfx="f3")
add(0, 0x90, "xchg AX,AX", pfx="66")
add(0, 0x90, "nop")
add(0, 0xC4, "les Gv,Mp", mod=0)
add(0, 0xC5, "lds Gv,Mp", mod=0)
add(0, 0xC6, "xabort Ib", mod=1, reg=7, rm=0)
add(0, 0xC6, "mov Eb,Ib", reg=0)
add(0, 0xC7, "xbegin Jz", mod=1, reg=7, rm=0)
add(0, 0xC7, "mov Ev,Iz", reg=0)
GRP1 = ["add", "or", "adc", "sbb", "and", "sub", "xor", "cmp"]
GRP2 = ["rol", "ror", "rcl", "rcr", "shl", "shr", "sal", "sar"]
group(0, 0x80, GRP1, "Eb,Ib")
group(0, 0x81, GRP1, "Ev,Iz")
group(0, 0x82, GRP1, "Eb,Ib")
group(0, 0x83, GRP1, "Ev,Ibs")
group(0, 0xC0, GRP2, "Eb,Ib")
group(0, 0xC1, GRP2, "Ev,Ib")
group(0, 0xD0, GRP2, "Eb,ONE")
group(0, 0xD1, GRP2, "Ev,ONE")
group(0, 0xD2, GRP2, "Eb,CL")
group(0, 0xD3, GRP2, "Ev,CL")
add(0, 0xF6, "test Eb,Ib", reg=0)
add(0, 0xF6, "test Eb,Ib", reg=1)
group(0, 0xF6, ["", "", "not", "neg", "mul", "imul", "div", "idiv"], "Eb")
add(0, 0xF7, "test Ev,Iz", reg=0)
add(0, 0xF7, "test Ev,Iz", reg=1)
group(0, 0xF7, ["", "", "not", "neg", "mul", "imul", "div", "idiv"], "Ev")
group(0, 0xFE, ["inc", "dec"], "Eb")
group(0, 0xFF, ["inc", "dec", "call", "", "jmp", "", "push"], "Ev")
add(0, 0xFF, "call Ep", reg=3, mod=0)
add(0, 0xFF, "jmp Ep", reg=5, mod=0)
# C7 F8 (xbegin) carries a rel32 where mov carries an imm32: same length.
special[(0, 0xC7)] = F_MODRM | IMM_KIND["Iz"]
special[(0, 0xF6)] = F_MODRM | IMM_GROUP3
special[(0, 0xF7)] = F_MODRM | IMM_GROUP3
for op in (0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0xF0, 0xF2, 0xF3):
    special[(0, op)] = F_PREFIX
# 0F escapes to the two-byte map; C4/C5 (VEX), 62 (EVEX) and 8F (XOP) are
# escapes only in their register forms, which the decoder tells apart.
special[(0, 0x0F)] = F_SPECIAL
for op in (0xC4, 0xC5, 0x62, 0x8F):
    special[(0, op)] = F_SPECIAL

# x87: memory forms by ModRM.reg; register forms by the whole ModRM byte.
X87_MEM = {
    0xD8: (["fadd", "fmul", "fcom", "fcomp", "fsub", "fsubr", "fdiv", "fdivr"], "Md"),
    0xD9: (["fld", "", "fst", "fstp", "fldenv", "fldcw", "fnstenv", "fnstcw"], ["Md", "", "Md", "Md", "M", "Mw", "M", "Mw"]),
    0xDA: (["fiadd", "fimul", "ficom", "ficomp", "fisub", "fisubr", "fidiv", "fidivr"], "Md"),
    0xDB: (["fild", "fisttp", "fist", "fistp", "", "fld", "", "fstp"], ["Md", "Md", "Md", "Md", "", "Mt", "", "Mt"]),
    0xDC: (["fadd", "fmul", "fcom", "fcomp", "fsub", "fsubr", "fdiv", "fdivr"], "Mq"),
    0xDD: (["fld", "fisttp", "fst", "fstp", "frstor", "", "fnsave", "fnstsw"], ["Mq", "Mq", "Mq", "Mq", "M", "", "M", "Mw"]),
    0xDE: (["fiadd", "fimul", "ficom", "ficomp", "fisub", "fisubr", "fidiv", "fidivr"], "Mw"),
    0xDF: (["fild", "fisttp", "fist", "fistp", "fbld", "fild", "fbstp", "fistp"], ["Mw", "Mw", "Mw", "Mw", "Mt", "Mq", "Mt", "Mq"]),
}
for op, (names, ops) in X87_MEM.items():
    for reg, name in enumerate(names):
        o = ops if isinstance(ops, str) else ops[reg]
        if name:
            add(0, op, name + " " + o, reg=reg, mod=0)
X87_REG_ROWS = {  # (opcode, reg): mnemonic and operands for the eight register forms
    (0xD8, 0): "fadd ST0,STi", (0xD8, 1): "fmul ST0,STi", (0xD8, 2): "fcom STi", (0xD8, 3): "fcomp STi",
    (0xD8, 4): "fsub ST0,STi", (0xD8, 5): "fsubr ST0,STi", (0xD8, 6): "fdiv ST0,STi", (0xD8, 7): "fdivr ST0,STi",
    (0xD9, 0): "fld STi", (0xD9, 1): "fxch STi",
    (0xDA, 0): "fcmovb ST0,STi", (0xDA, 1): "fcmove ST0,STi", (0xDA, 2): "fcmovbe ST0,STi", (0xDA, 3): "fcmovu ST0,STi",
    (0xDB, 0): "fcmovnb ST0,STi", (0xDB, 1): "fcmovne ST0,STi", (0xDB, 2): "fcmovnbe ST0,STi",
    (0xDB, 3): "fcmovnu ST0,STi", (0xDB, 5): "fucomi ST0,STi", (0xDB, 6): "fcomi ST0,STi",
    (0xDC, 0): "fadd STi,ST0", (0xDC, 1): "fmul STi,ST0", (0xDC, 4): "fsubr STi,ST0", (0xDC, 5): "fsub STi,ST0",
    (0xDC, 6): "fdivr STi,ST0", (0xDC, 7): "fdiv STi,ST0",
    (0xDD, 0): "ffree STi", (0xDD, 2): "fst STi", (0xDD, 3): "fstp STi", (0xDD, 4): "fucom STi", (0xDD, 5): "fucomp STi",
    (0xDE, 0): "faddp STi,ST0", (0xDE, 1): "fmulp STi,ST0", (0xDE, 4): "fsubrp STi,ST0", (0xDE, 5): "fsubp STi,ST0",
    (0xDE, 6): "fdivrp STi,ST0", (0xDE, 7): "fdivp STi,ST0",
    (0xDF, 0): "ffreep STi", (0xDF, 5): "fucomip ST0,STi", (0xDF, 6): "fcomip ST0,STi",
}
X87_SINGLE = {
    0xD9: {0xD0: "fnop", 0xE0: "fchs", 0xE1: "fabs", 0xE4: "ftst", 0xE5: "fxam", 0xE8: "fld1", 0xE9: "fldl2t",
           0xEA: "fldl2e", 0xEB: "fldpi", 0xEC: "fldlg2", 0xED: "fldln2", 0xEE: "fldz", 0xF0: "f2xm1",
           0xF1: "fyl2x", 0xF2: "fptan", 0xF3: "fpatan", 0xF4: "fxtract", 0xF5: "fprem1", 0xF6: "fdecstp",
           0xF7: "fincstp", 0xF8: "fprem", 0xF9: "fyl2xp1", 0xFA: "fsqrt", 0xFB: "fsincos", 0xFC: "frndint",
           0xFD: "fscale", 0xFE: "fsin", 0xFF: "fcos"},
    0xDA: {0xE9: "fucompp"},
    0xDB: {0xE2: "fnclex", 0xE3: "fninit"},
    0xDE: {0xD9: "fcompp"},
    0xDF: {0xE0: "fnstsw AX"},
}
for op, rows in X87_SINGLE.items():
    for modrm, t in rows.items():
        add(0, op, t, mod=1, reg=(modrm >> 3) & 7, rm=modrm & 7)
for (op, reg), t in X87_REG_ROWS.items():
    add(0, op, t, mod=1, reg=reg)
for op in range(0xD8, 0xE0):
    special[(0, op)] = F_MODRM

# ---------------------------------------------------------------- 0F map
def sse(op, variants, imm=""):
    """variants: {prefix: "mnemonic operands"}; imm is appended to every form."""
    for p, t in variants.items():
        add(1, op, t + imm, pfx=p)


group(1, 0x00, ["sldt", "str", "lldt", "ltr", "verr", "verw"], "Ew")
for reg, (name, o) in enumerate([("sgdt", "Ms"), ("sidt", "Ms"), ("lgdt", "Ms"), ("lidt", "Ms"), ("smsw", "Ew"),
                                 ("", ""), ("lmsw", "Ew"), ("invlpg", "Mb")]):
    if name:
        add(1, 0x01, name + " " + o, reg=reg, mod=0)
for modrm, name in {0xC1: "vmcall", 0xC2: "vmlaunch", 0xC3: "vmresume", 0xC4: "vmxoff", 0xC8: "monitor",
                    0xC9: "mwait", 0xCA: "clac", 0xCB: "stac", 0xD0: "xgetbv", 0xD1: "xsetbv", 0xD5: "xend",
                    0xD6: "xtest", 0xF9: "rdtscp", 0xCF: "encls", 0xD7: "enclu", 0xC0: "enclv",
                    0xD8: "vmrun", 0xD9: "vmmcall", 0xDA: "vmload", 0xDB: "vmsave", 0xDC: "stgi", 0xDD: "clgi",
                    0xDE: "skinit", 0xDF: "invlpga", 0xE8: "serialize", 0xEE: "rdpkru", 0xEF: "wrpkru",
                    0xFA: "monitorx", 0xFB: "mwaitx", 0xFC: "clzero", 0xFD: "rdpru"}.items():
    add(1, 0x01, name, mod=1, reg=(modrm >> 3) & 7, rm=modrm & 7)
for modrm, name in {0xC5: "pconfig", 0xD4: "vmfunc"}.items():
    add(1, 0x01, name, mod=1, reg=(modrm >> 3) & 7, rm=modrm & 7, pfx="np")
# Shadow stacks (CET) and AMD's broadcast TLB invalidation.
add(1, 0x01, "setssbsy", mod=1, reg=5, rm=0, pfx="f3")
add(1, 0x01, "saveprevssp", mod=1, reg=5, rm=2, pfx="f3")
add(1, 0x01, "invlpgb", mod=1, reg=7, rm=6, pfx="np")
add(1, 0x01, "tlbsync", mod=1, reg=7, rm=7, pfx="np")
add(1, 0x01, "pvalidate", mod=1, reg=7, rm=7, pfx="f2")
# TSX suspend and resume of load tracking, and TDX's call to its module.
add(1, 0x01, "xsusldtrk", mod=1, reg=5, rm=0, pfx="f2")
add(1, 0x01, "xresldtrk", mod=1, reg=5, rm=1, pfx="f2")
add(1, 0x01, "tdcall", mod=1, reg=1, rm=4, pfx="66")
add(1, 0x01, "smsw Ew", mod=1, reg=4)
add(1, 0x01, "lmsw Ew", mod=1, reg=6)
for op, t in [(0x02, "lar Gv,Ew"), (0x03, "lsl Gv,Ew"), (0x05, "syscall"), (0x06, "clts"), (0x07, "sysret"),
              (0x08, "invd"), (0x09, "wbinvd"), (0x0B, "ud2"), (0x0E, "femms"), (0x30, "wrmsr"), (0x31, "rdtsc"),
              (0x32, "rdmsr"), (0x33, "rdpmc"), (0x34, "sysenter"), (0x35, "sysexit"), (0x37, "getsec"),
              (0xA0, "push FS"), (0xA1, "pop FS"), (0xA2, "cpuid"), (0xA3, "bt Ev,Gv"), (0xA4, "shld Ev,Gv,Ib"),
              (0xA5, "shld Ev,Gv,CL"), (0xA8, "push GS"), (0xA9, "pop GS"), (0xAA, "rsm"), (0xAB, "bts Ev,Gv"),
              (0xAC, "shrd Ev,Gv,Ib"), (0xAD, "shrd Ev,Gv,CL"), (0xAF, "imul Gv,Ev"), (0xB0, "cmpxchg Eb,Gb"),
              (0xB1, "cmpxchg Ev,Gv"), (0xB2, "lss Gv,Mp"), (0xB3, "btr Ev,Gv"), (0xB4, "lfs Gv,Mp"),
              (0xB5, "lgs Gv,Mp"), (0xB6, "movzx Gv,Eb"), (0xB7, "movzx Gv,Ew"), (0xB9, "ud1 Gv,Ev"),
              (0xBB, "btc Ev,Gv"), (0xBE, "movsx Gv,Eb"), (0xBF, "movsx Gv,Ew"), (0xC0, "xadd Eb,Gb"),
              (0xC1, "xadd Ev,Gv"), (0xC3, "movnti Md,Gd"), (0xFF, "ud0 Gv,Ev")]:
    add(1, op, t)
# VIA PadLock: one ModRM byte each, the operation taken under REP (xstore also without).
add(1, 0xA7, "xstore-rng", mod=1, reg=0, rm=0, pfx="np")
add(1, 0xA7, "xstore-rng", mod=1, reg=0, rm=0, pfx="f3")
for reg, name in enumerate(["", "xcrypt-ecb", "xcrypt-cbc", "xcrypt-ctr", "xcrypt-cfb", "xcrypt-ofb"]):
    if name:
        add(1, 0xA7, name, mod=1, reg=reg, rm=0, pfx="f3")
for reg, name in enumerate(["montmul", "xsha1", "xsha256"]):
    add(1, 0xA6, name, mod=1, reg=reg, rm=0, pfx="f3")
add(1, 0x0D, "prefetch Mb", reg=0, mod=0)
add(1, 0x0D, "prefetchw Mb", reg=1, mod=0)
add(1, 0x0D, "nop Ev")
special[(1, 0x0F)] = F_MODRM | 1  # 3DNow!: ModRM, then the opcode as an immediate byte
add(1, 0x0F, "3dnow Pq,Qq")
sse(0x10, {"np": "movups Vx,Wx", "66": "movupd Vx,Wx", "f3": "movss Vx,Wss", "f2": "movsd Vx,Wsd"})
sse(0x11, {"np": "movups Wx,Vx", "66": "movupd Wx,Vx", "f3": "movss Wss,Vx", "f2": "movsd Wsd,Vx"})
add(1, 0x12, "movhlps Vx,Ux", pfx="np", mod=1)
sse(0x12, {"np": "movlps Vx,Mq", "66": "movlpd Vx,Mq", "f3": "movsldup Vx,Wx", "f2": "movddup Vx,Wsd"})
sse(0x13, {"np": "movlps Mq,Vx", "66": "movlpd Mq,Vx"})
sse(0x14, {"np": "unpcklps Vx,Wx", "66": "unpcklpd Vx,Wx"})
sse(0x15, {"np": "unpckhps Vx,Wx", "66": "unpckhpd Vx,Wx"})
add(1, 0x16, "movlhps Vx,Ux", pfx="np", mod=1)
sse(0x16, {"np": "movhps Vx,Mq", "66": "movhpd Vx,Mq", "f3": "movshdup Vx,Wx"})
sse(0x17, {"np": "movhps Mq,Vx", "66": "movhpd Mq,Vx"})
group(1, 0x18, ["prefetchnta", "prefetcht0", "prefetcht1", "prefetcht2"], "Mb", mod=0)
add(1, 0x18, "nop Ev")
for op in range(0x19, 0x1F):
    add(1, op, "nop Ev")
add(1, 0x1E, "endbr32", pfx="f3", mod=1, reg=7, rm=3)
add(1, 0x1F, "nop Ev")
# CR0 and CR2 to CR4 exist (CR8 only in 64-bit mode); all eight debug registers do.
for reg in (0, 2, 3, 4):
    add(1, 0x20, "mov Rd,Cd", reg=reg)
    add(1, 0x22, "mov Cd,Rd", reg=reg)
add(1, 0x21, "mov Rd,Dd")
add(1, 0x23, "mov Dd,Rd")
sse(0x28, {"np": "movaps Vx,Wx", "66": "movapd Vx,Wx"})
sse(0x29, {"np": "movaps Wx,Vx", "66": "movapd Wx,Vx"})
sse(0x2A, {"np": "cvtpi2ps Vx,Qq", "66": "cvtpi2pd Vx,Qq", "f3": "cvtsi2ss Vx,Ey", "f2": "cvtsi2sd Vx,Ey"})
sse(0x2B, {"np": "movntps Mx,Vx", "66": "movntpd Mx,Vx", "f3": "movntss Md,Vx", "f2": "movntsd Mq,Vx"})
sse(0x2C, {"np": "cvttps2pi Pq,Wq", "66": "cvttpd2pi Pq,Wx", "f3": "cvttss2si Gd,Wss", "f2": "cvttsd2si Gd,Wsd"})
sse(0x2D, {"np": "cvtps2pi Pq,Wq", "66": "cvtpd2pi Pq,Wx", "f3": "cvtss2si Gd,Wss", "f2": "cvtsd2si Gd,Wsd"})
sse(0x2E, {"np": "ucomiss Vx,Wss", "66": "ucomisd Vx,Wsd"})
sse(0x2F, {"np": "comiss Vx,Wss", "66": "comisd Vx,Wsd"})
special[(1, 0x38)] = F_SPECIAL
special[(1, 0x3A)] = F_SPECIAL
for r in range(16):
    add(1, 0x40 + r, "cmov%s Gv,Ev" % CC[r])
    add(1, 0x80 + r, "j%s Jz" % CC[r])
    add(1, 0x90 + r, "set%s Eb" % CC[r])
sse(0x50, {"np": "movmskps Gd,Ux", "66": "movmskpd Gd,Ux"})
for op, base in [(0x51, "sqrt"), (0x58, "add"), (0x59, "mul"), (0x5C, "sub"), (0x5D, "min"), (0x5E, "div"),
                 (0x5F, "max")]:
    sse(op, {"np": base + "ps Vx,Wx", "66": base + "pd Vx,Wx", "f3": base + "ss Vx,Wss", "f2": base + "sd Vx,Wsd"})
sse(0x52, {"np": "rsqrtps Vx,Wx", "f3": "rsqrtss Vx,Wss"})
sse(0x53, {"np": "rcpps Vx,Wx", "f3": "rcpss Vx,Wss"})
for op, base in [(0x54, "and"), (0x55, "andn"), (0x56, "or"), (0x57, "xor")]:
    sse(op, {"np": base + "ps Vx,Wx", "66": base + "pd Vx,Wx"})
sse(0x5A, {"np": "cvtps2pd Vx,Wq", "66": "cvtpd2ps Vx,Wx", "f3": "cvtss2sd Vx,Wss", "f2": "cvtsd2ss Vx,Wsd"})
sse(0x5B, {"np": "cvtdq2ps Vx,Wx", "66": "cvtps2dq Vx,Wx", "f3": "cvttps2dq Vx,Wx"})
MMX = {0x60: "punpcklbw", 0x61: "punpcklwd", 0x62: "punpckldq", 0x63: "packsswb", 0x64: "pcmpgtb",
       0x65: "pcmpgtw", 0x66: "pcmpgtd", 0x67: "packuswb", 0x68: "punpckhbw", 0x69: "punpckhwd",
       0x6A: "punpckhdq", 0x6B: "packssdw", 0x74: "pcmpeqb", 0x75: "pcmpeqw", 0x76: "pcmpeqd", 0xD1: "psrlw",
       0xD2: "psrld", 0xD3: "psrlq", 0xD4: "paddq", 0xD5: "pmullw", 0xD8: "psubusb", 0xD9: "psubusw",
       0xDA: "pminub", 0xDB: "pand", 0xDC: "paddusb", 0xDD: "paddusw", 0xDE: "pmaxub", 0xDF: "pandn",
       0xE0: "pavgb", 0xE1: "psraw", 0xE2: "psrad", 0xE3: "pavgw", 0xE4: "pmulhuw", 0xE5: "pmulhw",
       0xE8: "psubsb", 0xE9: "psubsw", 0xEA: "pminsw", 0xEB: "por", 0xEC: "paddsb", 0xED: "paddsw",
       0xEE: "pmaxsw", 0xEF: "pxor", 0xF1: "psllw", 0xF2: "pslld", 0xF3: "psllq", 0xF4: "pmuludq",
       0xF5: "pmaddwd", 0xF6: "psadbw", 0xF8: "psubb", 0xF9: "psubw", 0xFA: "psubd", 0xFB: "psubq",
       0xFC: "paddb", 0xFD: "paddw", 0xFE: "paddd"}
for op, name in MMX.items():
    sse(op, {"np": name + " Pq,Qq", "66": name + " Vx,Wx"})
sse(0x6C, {"66": "punpcklqdq Vx,Wx"})
sse(0x6D, {"66": "punpckhqdq Vx,Wx"})
sse(0x6E, {"np": "movd Pq,Ey", "66": "movd Vx,Ey"})
sse(0x6F, {"np": "movq Pq,Qq", "66": "movdqa Vx,Wx", "f3": "movdqu Vx,Wx"})
sse(0x70, {"np": "pshufw Pq,Qq,Ib", "66": "pshufd Vx,Wx,Ib", "f3": "pshufhw Vx,Wx,Ib", "f2": "pshuflw Vx,Wx,Ib"})
for op, rows in [(0x71, {2: "psrlw", 4: "psraw", 6: "psllw"}), (0x72, {2: "psrld", 4: "psrad", 6: "pslld"}),
                 (0x73, {2: "psrlq", 6: "psllq"})]:
    for reg, name in rows.items():
        add(1, op, name + " Nq,Ib", pfx="np", reg=reg, mod=1)
        add(1, op, name + " Ux,Ib", pfx="66", reg=reg, mod=1)
add(1, 0x73, "psrldq Ux,Ib", pfx="66", reg=3, mod=1)
add(1, 0x73, "pslldq Ux,Ib", pfx="66", reg=7, mod=1)
add(1, 0x77, "emms")
add(1, 0x77, "*vzeroupper", pfx="np", enc=VEX)   # vzeroall with VEX.L set
add(1, 0x78, "vmread Ed,Gd", pfx="np")
add(1, 0x79, "vmwrite Gd,Ed", pfx="np")
# EXTRQ and INSERTQ: register forms only; with 66 or F2, 0F 78 carries two
# imm8 where vmread carries none (the decoder asks PREFIX_IMMEDIATES).
add(1, 0x78, "extrq Ux,Ib,Ib", pfx="66", reg=0, mod=1)
add(1, 0x78, "insertq Vx,Ux,Ib,Ib", pfx="f2", mod=1)
add(1, 0x79, "extrq Vx,Ux", pfx="66", mod=1)
add(1, 0x79, "insertq Vx,Ux", pfx="f2", mod=1)
special[(1, 0x78)] = F_MODRM
sse(0x7C, {"66": "haddpd Vx,Wx", "f2": "haddps Vx,Wx"})
sse(0x7D, {"66": "hsubpd Vx,Wx", "f2": "hsubps Vx,Wx"})
sse(0x7E, {"np": "movd Ey,Pq", "66": "movd Ey,Vx", "f3": "movq Vx,Wq"})
sse(0x7F, {"np": "movq Qq,Pq", "66": "movdqa Wx,Vx", "f3": "movdqu Wx,Vx"})
for reg, name, o in [(0, "fxsave", "M"), (1, "fxrstor", "M"), (2, "ldmxcsr", "Md"), (3, "stmxcsr", "Md"),
                     (4, "xsave", "M"), (5, "xrstor", "M"), (6, "xsaveopt", "M"), (7, "clflush", "Mb")]:
    add(1, 0xAE, name + " " + o, reg=reg, mod=0, pfx="np")
add(1, 0xAE, "lfence", reg=5, mod=1)
add(1, 0xAE, "mfence", reg=6, mod=1)
add(1, 0xAE, "sfence", reg=7, mod=1)
add(1, 0xAE, "ptwrite Ed", reg=4, pfx="f3")
add(1, 0xAE, "clwb Mb", reg=6, mod=0, pfx="66")
# WAITPKG: the register forms of /6 beside mfence.
add(1, 0xAE, "tpause Rd", reg=6, mod=1, pfx="66")
add(1, 0xAE, "umonitor Rd", reg=6, mod=1, pfx="f3")
add(1, 0xAE, "umwait Rd", reg=6, mod=1, pfx="f2")
add(1, 0xAE, "clflushopt Mb", reg=7, mod=0, pfx="66")
add(1, 0xAE, "*vldmxcsr Md", reg=2, mod=0, pfx="np", enc=VEX)
add(1, 0xAE, "*vstmxcsr Md", reg=3, mod=0, pfx="np", enc=VEX)
add(1, 0xAE, "incsspd Rd", reg=5, mod=1, pfx="f3")
add(1, 0xAE, "clrssbsy Md", reg=6, mod=0, pfx="f3")
add(1, 0x01, "rstorssp Mq", reg=5, mod=0, pfx="f3")
add(1, 0xB8, "popcnt Gv,Ev", pfx="f3")
group(1, 0xBA, ["", "", "", "", "bt", "bts", "btr", "btc"], "Ev,Ib")
add(1, 0xBC, "tzcnt Gv,Ev", pfx="f3")
add(1, 0xBC, "bsf Gv,Ev")
add(1, 0xBD, "lzcnt Gv,Ev", pfx="f3")
add(1, 0xBD, "bsr Gv,Ev")
sse(0xC2, {"np": "cmpps Vx,Wx", "66": "cmppd Vx,Wx", "f3": "cmpss Vx,Wss", "f2": "cmpsd Vx,Wsd"}, ",Ib")
sse(0xC4, {"np": "pinsrw Pq,Ew,Ib", "66": "pinsrw Vx,Ew,Ib"})
sse(0xC5, {"np": "pextrw Gd,Nq,Ib", "66": "pextrw Gd,Ux,Ib"})
sse(0xC6, {"np": "shufps Vx,Wx,Ib", "66": "shufpd Vx,Wx,Ib"})
add(1, 0xC7, "cmpxchg8b Mq", reg=1, mod=0)
add(1, 0xC7, "vmptrld Mq", reg=6, mod=0, pfx="np")
add(1, 0xC7, "vmclear Mq", reg=6, mod=0, pfx="66")
add(1, 0xC7, "vmxon Mq", reg=6, mod=0, pfx="f3")
add(1, 0xC7, "vmptrst Mq", reg=7, mod=0)
add(1, 0xC7, "rdrand Ev", reg=6, mod=1)
add(1, 0xC7, "rdseed Ev", reg=7, mod=1)
add(1, 0xC7, "rdpid Rd", reg=7, mod=1, pfx="f3")
add(1, 0xC7, "xrstors M", reg=3, mod=0, pfx="np")
add(1, 0xC7, "xsavec M", reg=4, mod=0, pfx="np")
add(1, 0xC7, "xsaves M", reg=5, mod=0, pfx="np")
for r in range(8):
    add(1, 0xC8 + r, "bswap Zv")
sse(0xD0, {"66": "addsubpd Vx,Wx", "f2": "addsubps Vx,Wx"})
sse(0xD6, {"66": "movq Wq,Vx", "f3": "movq2dq Vx,Nq", "f2": "movdq2q Pq,Ux"})
sse(0xD7, {"np": "pmovmskb Gd,Nq", "66": "pmovmskb Gd,Ux"})
sse(0xE6, {"66": "cvttpd2dq Vx,Wx", "f3": "cvtdq2pd Vx,Wq", "f2": "cvtpd2dq Vx,Wx"})
sse(0xE7, {"np": "movntq Mq,Pq", "66": "movntdq Mx,Vx"})
sse(0xF0, {"f2": "lddqu Vx,Mx"})
sse(0xF7, {"np": "maskmovq Pq,Nq", "66": "maskmovdqu Vx,Ux"})

# ---------------------------------------------------------------- 0F38 map
SSSE3 = {0x00: "pshufb", 0x01: "phaddw", 0x02: "phaddd", 0x03: "phaddsw", 0x04: "pmaddubsw", 0x05: "phsubw",
         0x06: "phsubd", 0x07: "phsubsw", 0x08: "psignb", 0x09: "psignw", 0x0A: "psignd", 0x0B: "pmulhrsw",
         0x1C: "pabsb", 0x1D: "pabsw", 0x1E: "pabsd"}
for op, name in SSSE3.items():
    add(2, op, name + " Pq,Qq", pfx="np")
    add(2, op, name + " Vx,Wx", pfx="66")
SSE41 = {0x10: "pblendvb", 0x14: "blendvps", 0x15: "blendvpd", 0x17: "ptest", 0x20: "pmovsxbw", 0x21: "pmovsxbd",
         0x22: "pmovsxbq", 0x23: "pmovsxwd", 0x24: "pmovsxwq", 0x25: "pmovsxdq", 0x28: "pmuldq", 0x29: "pcmpeqq",
         0x2B: "packusdw", 0x30: "pmovzxbw", 0x31: "pmovzxbd", 0x32: "pmovzxbq",
         0x33: "pmovzxwd", 0x34: "pmovzxwq", 0x35: "pmovzxdq", 0x37: "pcmpgtq", 0x38: "pminsb", 0x39: "pminsd",
         0x3A: "pminuw", 0x3B: "pminud", 0x3C: "pmaxsb", 0x3D: "pmaxsd", 0x3E: "pmaxuw", 0x3F: "pmaxud",
         0x40: "pmulld", 0x41: "phminposuw", 0xDB: "aesimc", 0xDC: "aesenc", 0xDD: "aesenclast", 0xDE: "aesdec",
         0xDF: "aesdeclast"}
for op, name in SSE41.items():
    add(2, op, name + " Vx,Wx", pfx="66")
add(2, 0x2A, "movntdqa Vx,Mx", pfx="66")
for op, name in {0x80: "invept", 0x81: "invvpid", 0x82: "invpcid"}.items():
    add(2, op, name + " Gd,Mx", pfx="66")
for op, name in {0xC8: "sha1nexte", 0xC9: "sha1msg1", 0xCA: "sha1msg2", 0xCB: "sha256rnds2", 0xCC: "sha256msg1",
                 0xCD: "sha256msg2"}.items():
    add(2, op, name + " Vx,Wx", pfx="np")
add(2, 0xF0, "crc32 Gd,Eb", pfx="f2")
add(2, 0xF0, "movbe Gv,M", mod=0, pfx="nfx")
add(2, 0xF1, "crc32 Gd,Ev", pfx="f2")
add(2, 0xF1, "movbe M,Gv", mod=0, pfx="nfx")
add(2, 0xF9, "movdiri Md,Gd", pfx="np", mod=0)
add(2, 0xF8, "movdir64b Gd,M", pfx="66", mod=0)
add(2, 0xF8, "enqcmds Gd,M", pfx="f3", mod=0)
add(2, 0xF8, "enqcmd Gd,M", pfx="f2", mod=0)
add(2, 0xCF, "gf2p8mulb Vx,Wx", pfx="66")
# Key Locker.
for op, name in {0xDC: "aesenc128kl", 0xDD: "aesdec128kl", 0xDE: "aesenc256kl", 0xDF: "aesdec256kl"}.items():
    add(2, op, name + " Vx,M", pfx="f3", mod=0)
group(2, 0xD8, ["aesencwide128kl", "aesdecwide128kl", "aesencwide256kl", "aesdecwide256kl"], "M", mod=0, pfx="f3")
add(2, 0xDC, "loadiwkey Vx,Ux", pfx="f3", mod=1)
add(2, 0xFA, "encodekey128 Gd,Ed", pfx="f3", mod=1)
add(2, 0xFB, "encodekey256 Gd,Ed", pfx="f3", mod=1)
# Encodings that exist only with a VEX prefix are marked with a leading "*"
# and carry their full name; the others get a "v" in front under VEX.
VEX38 = {0x0C: "permilps", 0x0D: "permilpd", 0x0E: "testps", 0x0F: "testpd", 0x13: "cvtph2ps", 0x16: "permps",
         0x18: "broadcastss", 0x19: "broadcastsd", 0x1A: "broadcastf128", 0x2C: "maskmovps", 0x2D: "maskmovpd",
         0x2E: "maskmovps", 0x2F: "maskmovpd", 0x36: "permd", 0x45: "psrlvd", 0x46: "psravd", 0x47: "psllvd",
         0x58: "pbroadcastd", 0x59: "pbroadcastq", 0x5A: "broadcasti128", 0x78: "pbroadcastb",
         0x79: "pbroadcastw", 0x8C: "pmaskmovd", 0x8E: "pmaskmovd", 0x90: "pgatherdd", 0x91: "pgatherqd",
         0x92: "gatherdps", 0x93: "gatherqps"}
VEX38_OPS = {0x90: "Vx,Mx,Hx", 0x91: "Vx,Mx,Hx", 0x92: "Vx,Mx,Hx", 0x93: "Vx,Mx,Hx", 0x2C: "Vx,Hx,Mx", 0x2D: "Vx,Hx,Mx", 0x2E: "Mx,Hx,Vx", 0x2F: "Mx,Hx,Vx", 0x8C: "Vx,Hx,Mx",
             0x8E: "Mx,Hx,Vx", 0x0E: "Vx,Wx", 0x0F: "Vx,Wx", 0x13: "Vx,Wh", 0x18: "Vx,Wd", 0x19: "Vx,Wq", 0x1A: "Vx,Mx",
             0x58: "Vx,Wd", 0x59: "Vx,Wq", 0x5A: "Vx,Mx", 0x78: "Vx,Wx", 0x79: "Vx,Wx"}
for op, name in VEX38.items():
    add(2, op, "*v" + name + " " + VEX38_OPS.get(op, "Vx,Hx,Wx"), pfx="66")
# AVX-512's tests of F3 0F38 26/27 and its shifts and rotates by an
# immediate, which write vvvv and read a register or memory.
add(2, 0x26, "*vptestnmb KG,Hx,Wx", pfx="f3", enc=EVEX)
add(2, 0x27, "*vptestnmd KG,Hx,Wx", pfx="f3", enc=EVEX)
for op, rows in {0x71: {2: "vpsrlw", 4: "vpsraw", 6: "vpsllw"}, 0x72: {2: "vpsrld", 4: "vpsrad", 6: "vpslld"},
                 0x73: {2: "vpsrlq", 3: "vpsrldq", 6: "vpsllq", 7: "vpslldq"}}.items():
    for reg, name in rows.items():
        add(1, op, "*%s Hx,Wx,Ib" % name, pfx="66", reg=reg, mod=0, enc=EVEX)
add(1, 0x72, "*vprord Hx,Wx,Ib", pfx="66", reg=0, enc=EVEX)
add(1, 0x72, "*vprold Hx,Wx,Ib", pfx="66", reg=1, enc=EVEX)
# AVX-512's moves of bytes and words (W1), beside vmovdqa32/64 and vmovdqu32/64.
add(1, 0x6F, "*vmovdqu8 Vx,Wx", pfx="f2", enc=EVEX)
add(1, 0x7F, "*vmovdqu8 Wx,Vx", pfx="f2", enc=EVEX)
# The gathers of AVX-512 mask with an opmask register, not with vvvv.
for op in (0x90, 0x91, 0x92, 0x93):
    add(2, op, "*v" + VEX38[op] + " Vx,Mx", pfx="66", enc=EVEX)
FMA = {0x96: "fmaddsub132", 0x97: "fmsubadd132", 0x98: "fmadd132", 0x99: "fmadd132s", 0x9A: "fmsub132",
       0x9B: "fmsub132s", 0x9C: "fnmadd132", 0x9D: "fnmadd132s", 0x9E: "fnmsub132", 0x9F: "fnmsub132s"}
for base, order in [(0x96, "132"), (0xA6, "213"), (0xB6, "231")]:
    for k, (op, name) in enumerate(FMA.items()):
        # VEX.W picks single or double precision: the text adds ps/pd, ss/sd.
        add(2, base + k, "*v" + name.replace("132", order) + " Vx,Hx,Wx", pfx="66")
for op in range(0x00, 0x100):
    if (2, op) in entries or op in (0xF2, 0xF3, 0xF5, 0xF6, 0xF7):
        special.setdefault((2, op), F_MODRM)
add(2, 0xF2, "*andn Gd,Bv,Ed", pfx="np")
group(2, 0xF3, ["", "blsr", "blsmsk", "blsi"], "Bv,Ed", pfx="np")
for p, name in [("np", "bzhi Gd,Ed,Bv"), ("f3", "pext Gd,Bv,Ed"), ("f2", "pdep Gd,Bv,Ed")]:
    add(2, 0xF5, "*" + name, pfx=p)
add(2, 0xF6, "*mulx Gd,Bv,Ed", pfx="f2")
add(2, 0xF6, "adcx Gd,Ed", pfx="66")
add(2, 0xF6, "adox Gd,Ed", pfx="f3")
# Shadow stacks (CET) and PTWRITE.
add(2, 0xF6, "wrssd Md,Gd", pfx="np", mod=0)
add(2, 0xF5, "wrussd Md,Gd", pfx="66", mod=0)
for p, name in [("np", "bextr Gd,Ed,Bv"), ("66", "shlx Gd,Ed,Bv"), ("f3", "sarx Gd,Ed,Bv"), ("f2", "shrx Gd,Ed,Bv")]:
    add(2, 0xF7, "*" + name, pfx=p)
entries[(2, 0xF3)] = [(p, r, mo, rm, "*" + n, ops, VEX) for (p, r, mo, rm, n, ops, e) in entries[(2, 0xF3)]]

# ---------------------------------------------------------------- 0F3A map
SSE41I = {0x08: "roundps Vx,Wx", 0x09: "roundpd Vx,Wx", 0x0A: "roundss Vx,Wss", 0x0B: "roundsd Vx,Wsd",
          0x0C: "blendps Vx,Wx", 0x0D: "blendpd Vx,Wx", 0x0E: "pblendw Vx,Wx", 0x0F: "palignr Vx,Wx",
          0x14: "pextrb Ed,Vx", 0x15: "pextrw Ed,Vx", 0x16: "pextrd Ed,Vx", 0x17: "extractps Ed,Vx",
          0x20: "pinsrb Vx,Ed", 0x21: "insertps Vx,Wd", 0x22: "pinsrd Vx,Ed", 0x40: "dpps Vx,Wx",
          0x41: "dppd Vx,Wx", 0x42: "mpsadbw Vx,Wx", 0x44: "pclmulqdq Vx,Wx", 0x60: "pcmpestrm Vx,Wx",
          0x61: "pcmpestri Vx,Wx", 0x62: "pcmpistrm Vx,Wx", 0x63: "pcmpistri Vx,Wx", 0xDF: "aeskeygenassist Vx,Wx"}
for op, t in SSE41I.items():
    add(3, op, t + ",Ib", pfx="66")
add(3, 0x0F, "palignr Pq,Qq,Ib", pfx="np")
add(3, 0xCC, "sha1rnds4 Vx,Wx,Ib", pfx="np")
add(3, 0xCE, "gf2p8affineqb Vx,Wx,Ib", pfx="66")
add(3, 0xCF, "gf2p8affineinvqb Vx,Wx,Ib", pfx="66")
# FMA4: four operands, the fourth register in the immediate's high bits.
for op, name in {0x5C: "fmaddsubps", 0x5D: "fmaddsubpd", 0x5E: "fmsubaddps", 0x5F: "fmsubaddpd", 0x68: "fmaddps",
                 0x69: "fmaddpd", 0x6A: "fmaddss", 0x6B: "fmaddsd", 0x6C: "fmsubps", 0x6D: "fmsubpd",
                 0x6E: "fmsubss", 0x6F: "fmsubsd", 0x78: "fnmaddps", 0x79: "fnmaddpd", 0x7A: "fnmaddss",
                 0x7B: "fnmaddsd", 0x7C: "fnmsubps", 0x7D: "fnmsubpd", 0x7E: "fnmsubss", 0x7F: "fnmsubsd"}.items():
    add(3, op, "*v" + name + " Vx,Hx,Wx,Lx", pfx="66", enc=VEX)
for op in (0x48, 0x49):
    add(3, op, "*vpermil2p%s Vx,Hx,Wx,Lx" % "sd"[op & 1], pfx="66", enc=VEX)
# Opmask instructions (VEX only): the b/d forms with 66, the w/q ones without.
for op, name in {0x41: "kand", 0x42: "kandn", 0x44: "knot", 0x45: "kor", 0x46: "kxnor", 0x47: "kxor",
                 0x4A: "kadd", 0x4B: "kunpck", 0x98: "kortest", 0x99: "ktest"}.items():
    ops = "KG,KE" if op in (0x44, 0x98, 0x99) else "KG,KH,KE"
    sizes = ("wd", "bw") if name == "kunpck" else ("w", "b")
    add(1, op, "*%s%s %s" % (name, sizes[0], ops), pfx="np", mod=1, enc=VEX)
    add(1, op, "*%s%s %s" % (name, sizes[1], ops), pfx="66", mod=1, enc=VEX)
for p, size in [("np", "w"), ("66", "b")]:
    add(1, 0x90, "*kmov%s KG,KE" % size, pfx=p, enc=VEX)
    add(1, 0x91, "*kmov%s M,KG" % size, pfx=p, mod=0, enc=VEX)
    add(1, 0x92, "*kmov%s KG,Rd" % size, pfx=p, mod=1, enc=VEX)
    add(1, 0x93, "*kmov%s Gd,KE" % size, pfx=p, mod=1, enc=VEX)
add(1, 0x92, "*kmovd KG,Rd", pfx="f2", mod=1, enc=VEX)
add(1, 0x93, "*kmovd Gd,KE", pfx="f2", mod=1, enc=VEX)
for op, name in {0x30: "kshiftrb", 0x31: "kshiftrd", 0x32: "kshiftlb", 0x33: "kshiftld"}.items():
    add(3, op, "*%s KG,KE,Ib" % name, pfx="66", mod=1, enc=VEX)
# EVEX only (AVX-512): lengths as for their map; names of the doubleword forms.
EVEX38 = {0x10: "vpsrlvw", 0x11: "vpsravw", 0x12: "vpsllvw", 0x14: "vprorvd", 0x15: "vprolvd",
          0x1B: "vbroadcastf32x8", 0x1F: "vpabsq", 0x26: "vptestmb", 0x27: "vptestmd", 0x2C: "vscalefps",
          0x2D: "vscalefss", 0x42: "vgetexpps", 0x43: "vgetexpss", 0x44: "vplzcntd", 0x4C: "vrcp14ps",
          0x4D: "vrcp14ss", 0x4E: "vrsqrt14ps", 0x4F: "vrsqrt14ss", 0x50: "vpdpbusd", 0x51: "vpdpbusds",
          0x52: "vpdpwssd", 0x53: "vpdpwssds", 0x54: "vpopcntb", 0x55: "vpopcntd", 0x5B: "vbroadcasti32x8",
          0x62: "vpexpandb", 0x63: "vpcompressb", 0x64: "vpblendmd", 0x65: "vblendmps", 0x66: "vpblendmb",
          0x70: "vpshldvw", 0x71: "vpshldvd", 0x72: "vpshrdvw", 0x73: "vpshrdvd", 0x75: "vpermi2b",
          0x76: "vpermi2d", 0x77: "vpermi2ps", 0x7A: "vpbroadcastb", 0x7B: "vpbroadcastw", 0x7C: "vpbroadcastd",
          0x7D: "vpermt2b", 0x7E: "vpermt2d", 0x7F: "vpermt2ps", 0x83: "vpmultishiftqb", 0x88: "vexpandps",
          0x89: "vpexpandd", 0x8A: "vcompressps", 0x8B: "vpcompressd", 0x8D: "vpermb", 0x8F: "vpshufbitqmb",
          0xA0: "vpscatterdd", 0xA1: "vpscatterqd", 0xA2: "vscatterdps", 0xA3: "vscatterqps",
          0xB4: "vpmadd52luq", 0xB5: "vpmadd52huq", 0xC4: "vpconflictd", 0xC8: "vexp2ps", 0xCA: "vrcp28ps",
          0xCB: "vrcp28ss", 0xCC: "vrsqrt28ps", 0xCD: "vrsqrt28ss"}
# Operands other than destination, second source (vvvv) and r/m source.
EVEX38_OPS = {0x1B: "Vx,Mx", 0x5B: "Vx,Mx", 0x7A: "Vx,Rd", 0x7B: "Vx,Rd", 0x7C: "Vx,Rd", 0x26: "KG,Hx,Wx",
              0x27: "KG,Hx,Wx", 0x8F: "KG,Hx,Wx", 0x63: "Wx,Vx", 0x8A: "Wx,Vx", 0x8B: "Wx,Vx", 0xA0: "Mx,Vx",
              0xA1: "Mx,Vx", 0xA2: "Mx,Vx", 0xA3: "Mx,Vx"}
for op in (0x1F, 0x42, 0x44, 0x4C, 0x4E, 0x54, 0x55, 0x62, 0x88, 0x89, 0xC4, 0xC8, 0xCA, 0xCC):
    EVEX38_OPS[op] = "Vx,Wx"
for op, name in EVEX38.items():
    # The dot products exist with VEX too (AVX-VNNI).
    add(2, op, "*" + name + " " + EVEX38_OPS.get(op, "Vx,Hx,Wx"), pfx="66",
        mod=1 if op in (0x7A, 0x7B, 0x7C) else -1, enc=EVEX | (VEX if 0x50 <= op <= 0x53 else 0))
EVEX3A = {0x03: "valignd", 0x08: "vrndscaleps", 0x09: "vrndscalepd", 0x0A: "vrndscaless", 0x0B: "vrndscalesd",
          0x1A: "vinsertf32x8", 0x1B: "vextractf32x8", 0x1E: "vpcmpud", 0x1F: "vpcmpd", 0x23: "vshuff32x4",
          0x25: "vpternlogd", 0x26: "vgetmantps", 0x27: "vgetmantss", 0x3A: "vinserti32x8",
          0x3B: "vextracti32x8", 0x3E: "vpcmpub", 0x3F: "vpcmpb", 0x42: "vdbpsadbw", 0x43: "vshufi32x4",
          0x50: "vrangeps", 0x51: "vrangess", 0x54: "vfixupimmps", 0x55: "vfixupimmss", 0x56: "vreduceps",
          0x57: "vreducess", 0x66: "vfpclassps", 0x67: "vfpclassss", 0x70: "vpshldw", 0x71: "vpshldd",
          0x72: "vpshrdw", 0x73: "vpshrdd"}
EVEX3A_OPS = {0x08: "Vx,Wx", 0x09: "Vx,Wx", 0x26: "Vx,Wx", 0x56: "Vx,Wx", 0x1B: "Wx,Vx", 0x3B: "Wx,Vx",
              0x19: "Wh,Vx", 0x39: "Wh,Vx", 0x18: "Vx,Hx,Wh", 0x38: "Vx,Hx,Wh", 0x1E: "KG,Hx,Wx", 0x1F: "KG,Hx,Wx",
              0x3E: "KG,Hx,Wx", 0x3F: "KG,Hx,Wx", 0x66: "KG,Wx", 0x67: "KG,Wx"}
EVEX3A.update({0x18: "vinsertf32x4", 0x19: "vextractf32x4", 0x38: "vinserti32x4", 0x39: "vextracti32x4"})
for op, name in EVEX3A.items():
    add(3, op, "*" + name + " " + EVEX3A_OPS.get(op, "Vx,Hx,Wx") + ",Ib", pfx="66", enc=EVEX)
# The conversions to and from unsigned integers of 0F 78 to 7B, by prefix.
# (Without a prefix W1 converts doubles; with 66 they are conversions to quadwords.)
for op, forms in {0x78: {"np": "vcvttps2udq Vx,Wx", "66": "vcvttps2uqq Vx,Wh", "f3": "vcvttss2usi Gd,Wss",
                         "f2": "vcvttsd2usi Gd,Wsd"},
                  0x79: {"np": "vcvtps2udq Vx,Wx", "66": "vcvtps2uqq Vx,Wh", "f3": "vcvtss2usi Gd,Wss",
                         "f2": "vcvtsd2usi Gd,Wsd"},
                  0x7A: {"f3": "vcvtudq2pd Vx,Wh", "f2": "vcvtudq2ps Vx,Wx", "66": "vcvttps2qq Vx,Wh"},
                  0x7B: {"f3": "vcvtusi2ss Vx,Hx,Ed", "f2": "vcvtusi2sd Vx,Hx,Ed", "66": "vcvtps2qq Vx,Wh"}}.items():
    for p, t in forms.items():
        add(1, op, "*" + t, pfx=p, enc=EVEX)

# ---------------------------------------------------------------- XOP maps 8, 9, 0A (tables 4, 5, 6)
XOP8 = {0x85: "vpmacssww", 0x86: "vpmacsswd", 0x87: "vpmacssdql", 0x8E: "vpmacssdd", 0x8F: "vpmacssdqh",
        0x95: "vpmacsww", 0x96: "vpmacswd", 0x97: "vpmacsdql", 0x9E: "vpmacsdd", 0x9F: "vpmacsdqh",
        0xA2: "vpcmov", 0xA3: "vpperm", 0xA6: "vpmadcsswd", 0xB6: "vpmadcswd"}
for op, name in XOP8.items():
    add(4, op, "*" + name + " Vx,Hx,Wx,Lx", pfx="np")
for op, name in {0xC0: "vprotb", 0xC1: "vprotw", 0xC2: "vprotd", 0xC3: "vprotq"}.items():
    add(4, op, "*" + name + " Vx,Wx,Ib", pfx="np")
for i, name in enumerate(["vpcomb", "vpcomw", "vpcomd", "vpcomq"]):
    add(4, 0xCC + i, "*" + name + " Vx,Hx,Wx,Ib", pfx="np")
    add(4, 0xEC + i, "*" + name.replace("vpcom", "vpcomu") + " Vx,Hx,Wx,Ib", pfx="np")
group(5, 0x01, ["", "*blcfill", "*blsfill", "*blcs", "*tzmsk", "*blcic", "*blsic", "*t1mskc"], "Bv,Ed", pfx="np")
group(5, 0x02, ["", "*blcmsk", "", "", "", "", "*blci"], "Bv,Ed", pfx="np")
add(5, 0x12, "*llwpcb Rd", pfx="np", reg=0, mod=1)
add(5, 0x12, "*slwpcb Rd", pfx="np", reg=1, mod=1)
XOP9 = {0x80: "vfrczps", 0x81: "vfrczpd", 0x82: "vfrczss", 0x83: "vfrczsd", 0x90: "vprotb", 0x91: "vprotw",
        0x92: "vprotd", 0x93: "vprotq", 0x94: "vpshlb", 0x95: "vpshlw", 0x96: "vpshld", 0x97: "vpshlq",
        0x98: "vpshab", 0x99: "vpshaw", 0x9A: "vpshad", 0x9B: "vpshaq", 0xC1: "vphaddbw", 0xC2: "vphaddbd",
        0xC3: "vphaddbq", 0xC6: "vphaddwd", 0xC7: "vphaddwq", 0xCB: "vphadddq", 0xD1: "vphaddubw",
        0xD2: "vphaddubd", 0xD3: "vphaddubq", 0xD6: "vphadduwd", 0xD7: "vphadduwq", 0xDB: "vphaddudq",
        0xE1: "vphsubbw", 0xE2: "vphsubwd", 0xE3: "vphsubdq"}
for op, name in XOP9.items():
    add(5, op, "*" + name + (" Vx,Wx,Hx" if 0x90 <= op <= 0x9B else " Vx,Wx"), pfx="np")
add(6, 0x10, "*bextr Gd,Ed,Iz", pfx="np")
add(6, 0x12, "*lwpins Bv,Ed,Iz", pfx="np", reg=0)
add(6, 0x12, "*lwpval Bv,Ed,Iz", pfx="np", reg=1)
for (m, op) in list(entries):
    if m == 4:
        special[(4, op)] = F_MODRM | 1
    elif m == 5:
        special[(5, op)] = F_MODRM

# LOCK is allowed only on these read-modify-write instructions with a memory
# destination: per opcode, the ModRM.reg values that take it.
LOCKABLE = {}
for base in range(0, 0x40, 8):
    if base != 0x38:   # cmp writes nothing
        LOCKABLE[(0, base)] = LOCKABLE[(0, base + 1)] = 0xFF
for op in (0x80, 0x81, 0x82, 0x83):
    LOCKABLE[(0, op)] = 0x7F
LOCKABLE.update({(0, 0x86): 0xFF, (0, 0x87): 0xFF, (0, 0xF6): 0x0C, (0, 0xF7): 0x0C, (0, 0xFE): 0x03,
                 (0, 0xFF): 0x03, (1, 0xAB): 0xFF, (1, 0xB3): 0xFF, (1, 0xBB): 0xFF, (1, 0xB0): 0xFF,
                 (1, 0xB1): 0xFF, (1, 0xC0): 0xFF, (1, 0xC1): 0xFF, (1, 0xBA): 0xE0, (1, 0xC7): 0x02})
# Opcodes whose immediate depends on the mandatory prefix: (map, opcode,
# prefix) -> length kind; the decoder applies them to the legacy encoding.
PREFIX_IMMEDIATES = {(1, 0x78, P66): IMM_IB_IB, (1, 0x78, PF2): IMM_IB_IB}
VEX3A = {0x00: "permq", 0x01: "permpd", 0x02: "pblendd", 0x04: "permilps", 0x05: "permilpd", 0x06: "perm2f128",
         0x18: "insertf128", 0x19: "extractf128", 0x1D: "cvtps2ph", 0x38: "inserti128", 0x39: "extracti128",
         0x46: "perm2i128", 0x4A: "blendvps", 0x4B: "blendvpd", 0x4C: "pblendvb"}
VEX3A_OPS = {0x00: "Vx,Wx", 0x01: "Vx,Wx", 0x04: "Vx,Wx", 0x05: "Vx,Wx", 0x18: "Vx,Hx,Wh", 0x38: "Vx,Hx,Wh",
             0x19: "Wh,Vx", 0x39: "Wh,Vx", 0x1D: "Wh,Vx", 0x4A: "Vx,Hx,Wx,Lx", 0x4B: "Vx,Hx,Wx,Lx",
             0x4C: "Vx,Hx,Wx,Lx"}
for op, name in VEX3A.items():
    ops = VEX3A_OPS.get(op, "Vx,Hx,Wx")
    add(3, op, "*v" + name + " " + ops + ("" if ops.endswith("Lx") else ",Ib"), pfx="66")
add(3, 0xF0, "*rorx Gd,Ed,Ib", pfx="f2")
add(3, 0xF0, "hreset Ib", pfx="f3", mod=1, reg=0, rm=0, enc=LEG)
for (m, op) in list(entries):
    if m == 3:
        special[(3, op)] = F_MODRM | 1
for (m, op) in list(entries):
    if m == 2:
        special.setdefault((2, op), F_MODRM)

THREE_DNOW = {0x0C: "pi2fw", 0x0D: "pi2fd", 0x1C: "pf2iw", 0x1D: "pf2id", 0x8A: "pfnacc", 0x8E: "pfpnacc",
              0x90: "pfcmpge", 0x94: "pfmin", 0x96: "pfrcp", 0x97: "pfrsqrt", 0x9A: "pfsub", 0x9E: "pfadd",
              0xA0: "pfcmpgt", 0xA4: "pfmax", 0xA6: "pfrcpit1", 0xA7: "pfrsqit1", 0xAA: "pfsubr", 0xAE: "pfacc",
              0xB0: "pfcmpeq", 0xB4: "pfmul", 0xB6: "pfrcpit2", 0xB7: "pmulhrw", 0xBB: "pswapd", 0xBF: "pavgusb"}


# Legacy instructions that the manuals mark NP (no 66, F2 or F3 before them)
# or NFx (no F2 or F3; 66 sets the operand size): with those prefixes the
# encoding is undefined, not the same instruction.
NP_FORMS = {(1, 0x01): {"clac", "stac", "xgetbv", "xsetbv", "xend", "xtest", "encls", "enclu", "enclv",
                        "serialize", "rdpkru", "wrpkru"},
            (1, 0x37): {"getsec"}, (1, 0x77): {"emms"}, (1, 0xAE): {"lfence", "mfence", "sfence"},
            (1, 0xC3): {"movnti"}, (1, 0xC7): {"vmptrst"}}
NFX_FORMS = {(1, 0xC7): {"rdrand", "rdseed"}}
for table, kind in ((NP_FORMS, NONE), (NFX_FORMS, NFX)):
    for key, names in table.items():
        rows = entries[key]
        for i, r in enumerate(rows):
            if r[4] in names and r[0] == -1:
                rows[i] = (kind,) + r[1:]
        assert all(r[0] == kind for r in rows if r[4] in names), key


# Fields of the VEX and XOP prefixes that an instruction fixes: VEX.L (0 where
# only 128 bits or a general register exist, 1 where only 256), VEX.W (the
# manuals' W0 and W1; in 32-bit mode W is ignored by the instructions on
# general registers), vvvv in the memory forms of vmovss/vmovsd (no second
# source there), and the VSIB addressing of the gathers (a SIB byte, and
# destination, index and mask three different registers).
VF_L0, VF_L1, VF_W0, VF_W1, VF_NO_VVVV_MEMORY, VF_VSIB = 0x01, 0x02, 0x04, 0x08, 0x10, 0x20
# (Names that begin so; movd and movq are whole names. The instructions on
# general registers and memory alone, BMI's and vldmxcsr, are all L0.)
VEX_L0 = ("movlp", "movhp", "movhlps", "movlhps", "pinsr", "pextr", "extractps", "insertps", "dppd",
          "aeskeygenassist", "aesimc", "pcmpestr", "pcmpistr", "phminposuw", "maskmovdqu", "kmov", "knot",
          "kortest", "ktest", "kshift")
VEX_L0_NAMES = ("movd", "movq")
VEX_L1 = ("kand", "kor", "kxnor", "kxor", "kadd", "kunpck", "broadcastsd", "broadcastf128", "broadcasti128",
          "permpd", "permq", "perm2f128", "perm2i128", "permd", "permps", "extractf128", "insertf128",
          "extracti128", "inserti128")
VEX_W0 = ("blendvps", "blendvpd", "pblendvb", "maskmovps", "maskmovpd", "permilps", "permilpd", "testps", "testpd",
          "permps", "permd", "perm2f128", "perm2i128", "insertf128", "extractf128", "inserti128", "extracti128",
          "broadcastss", "broadcastsd", "broadcastf128", "broadcasti128", "pbroadcast", "pblendd", "cvtph2ps",
          "cvtps2ph", "pdpb", "pdpw", "gf2p8mulb", "psravd")
VEX_W1 = ("gf2p8affine", "permq", "permpd")
# XOP: 128 bits but for vpcmov, vfrczps/pd and vpermil2ps/pd; W selects the
# operand order of vpcmov, vpperm, vprot and vpsh*, and is 0 elsewhere but
# for the instructions on general registers.
XOP_ANY_L = ("vpcmov", "vfrczps", "vfrczpd")
XOP_ANY_W = ("vpcmov", "vpperm", "vprot", "vpsh")


def vex_fields(m, mnem, ops):
    name = mnem.lstrip("*")
    gpr = ops and not any(o in XMM_OPS or o[0] == "K" for o in ops)
    if m >= 4:
        f = 0 if name.startswith(XOP_ANY_L) else VF_L0
        if not gpr and not (m == 5 and name.startswith(XOP_ANY_W)) and name not in ("vpcmov", "vpperm"):
            f |= VF_W0
        return f
    if mnem.startswith("*v") or not mnem.startswith("*"):
        base = name[1:] if mnem.startswith("*v") else name
    else:
        base = name
    f = 0
    if base.startswith(VEX_L0) or base in VEX_L0_NAMES or gpr:
        f |= VF_L0
    if base.startswith(VEX_L1) and not f & VF_L0:   # kortest is not kor
        f |= VF_L1
    if base.startswith(VEX_W0):
        f |= VF_W0
    if base.startswith(VEX_W1):
        f |= VF_W1
    if base in ("movss", "movsd"):
        f |= VF_NO_VVVV_MEMORY
    # The W1 forms of the opmask instructions are their other sizes (kandq,
    # kandd ...: the text says so), but kunpckbw has none, nor have kmovw and
    # kmovb from or to a general register (kmovd there ignores W in 32-bit mode).
    if base == "kunpckbw" or (base in ("kmovw", "kmovb") and ("Rd" in ops or "Gd" in ops)):
        f |= VF_W0
    if "gather" in base or "scatter" in base:
        f |= VF_VSIB
    assert not (f & VF_L0 and f & VF_L1) and not (f & VF_W0 and f & VF_W1), mnem
    return f


# What an instruction fixes or allows of the EVEX prefix: W (as for VEX), an
# opmask destination (the compares: no zeroing), EVEX.b in the register form
# (rounding control, or suppressing exceptions only) and in the memory form
# (a broadcast element), no masking at all, and the vector lengths.
EF_W0, EF_W1, EF_KDEST, EF_ER, EF_SAE, EF_BCST, EF_NOMASK, EF_L0, EF_NOT_L0, EF_L512 = (
    0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x100, 0x200)
EVEX_W0 = {"packusdw", "psubd", "psrld", "punpckldq", "pslld", "pcmpgtd", "packssdw", "punpckhdq", "pcmpeqd", "paddd",
           "pdpwssd", "pdpwssds", "pdpbusd", "pdpbusds", "gf2p8mulb", "dbpsadbw", "pshufbitqmb", "pshufd", "movss",
           "movlps", "movhps", "movhlps", "movlhps", "movaps", "movups", "movntps", "movd",
           "extractps", "insertps", "cvtss2sd", "cvtps2pd", "broadcastss", "shufps", "unpcklps", "unpckhps",
           "permilps", "rndscaleps", "rndscaless", "cvtps2dq", "pbroadcastb", "pbroadcastw", "pmovzxdq",
           "pmovsxdq", "movshdup", "movsldup", "movntdqa", "movntdq", "pbroadcastd", "cvtph2ps", "cvtps2ph",
           "cvttps2dq"}
EVEX_W1 = {"psrlq", "paddq", "punpcklqdq", "punpckhqdq", "pmuldq", "pmuludq", "pcmpeqq", "pcmpgtq", "psllq", "psubq",
           "pmadd52luq", "pmadd52huq", "pmultishiftqb", "gf2p8affineqb", "gf2p8affineinvqb", "pshldw", "pshrdw",
           "pshldvw", "pshrdvw", "psravw", "psrlvw", "psllvw", "pabsq", "permpd", "permq", "movsd", "movlpd",
           "movhpd", "movapd", "movupd", "movntpd", "movq", "cvtsd2ss", "cvtpd2ps", "shufpd",
           "unpcklpd", "unpckhpd", "movddup", "permilpd", "rndscalepd", "rndscalesd", "cvtpd2dq", "cvtpd2ps",
           "cvttpd2dq"}
EVEX_KDEST = ("pcmpeq", "pcmpgt", "cmpp", "cmps", "ptestm", "ptestnm", "fpclass", "pshufbitqmb", "pcmpd", "pcmpud",
              "pcmpb", "pcmpub")
EVEX_ER = ("add", "sub", "mul", "div", "sqrt", "scalef", "fmadd", "fmsub", "fnmadd", "fnmsub", "cvtdq2ps",
           "cvtps2dq", "cvtpd2dq", "cvtpd2ps", "cvtsd2ss", "cvtsi2ss", "cvtss2si", "cvtsd2si", "cvtps2udq",
           "cvtudq2p", "cvtusi2ss", "cvtps2qq", "cvtps2uqq")   # (cvtsi2sd and cvtusi2sd round only from 64 bits)
EVEX_SAE = ("min", "max", "ucomis", "comis", "cmpp", "cmps", "getexp", "getmant", "rndscale", "range", "reduce",
            "fixupimm", "cvtt", "cvtps2pd", "cvtss2sd", "rcp28", "rsqrt28", "exp2", "cvtph2ps")
EVEX_NOMASK = {"ucomiss", "ucomisd", "comiss", "comisd", "movd", "movq", "pinsrb", "pinsrw", "pinsrd", "pextrb",
               "pextrw", "pextrd", "extractps", "insertps", "cvtsi2ss", "cvtsi2sd", "cvtusi2ss", "cvtss2si",
               "cvtsd2si", "cvttss2si", "cvttsd2si", "cvtss2usi", "cvtsd2usi", "cvttss2usi",
               "cvttsd2usi", "cvtusi2sd", "psadbw", "aesenc", "aesenclast", "aesdec", "aesdeclast",
               "pclmulqdq", "movlps", "movhps", "movlpd", "movhpd", "movhlps", "movlhps", "movntps", "movntpd",
               "movntdq", "movntdqa", "psrldq", "pslldq"}
EVEX_L0 = {"movd", "movq", "pinsrb", "pinsrw", "pinsrd", "pextrb", "pextrw", "pextrd", "extractps", "insertps",
           "movlps", "movhps", "movlpd", "movhpd", "movhlps", "movlhps"}
EVEX_NOT_L0 = ("permd", "permps", "permpd", "permq", "shuff32x4", "shufi32x4", "insertf32x4", "inserti32x4",
               "extractf32x4", "extracti32x4", "broadcastsd")
NO_BROADCAST = ("mov", "broadcast", "pbroadcast", "expand", "compress", "pexpand", "pcompress", "scatter", "pscatter",
                "gather", "pgather", "insert", "extract", "pinsr", "pextr", "pmovzx", "pmovsx", "pmaddwd", "psadbw",
                "aes", "pclmul", "gf2p8mulb", "ucomis", "comis", "cvtsi2s", "cvtusi2s", "cvtss2", "cvtsd2",
                "punpcklwd", "punpckhwd", "punpcklbw", "punpckhbw", "packsswb", "packuswb")
# The shifts by a count in an xmm register take no broadcast; those of a
# doubleword source with word or byte results and the Galois field affine
# transformations do.
NO_BROADCAST_NAMES = {"psllw", "pslld", "psllq", "psrlw", "psrld", "psrlq", "psraw", "psrad"}
BROADCAST_NAMES = {"packssdw", "packusdw", "gf2p8affineqb", "gf2p8affineinvqb", "pmultishiftqb"}


def evex_fields(m, mnem, ops):
    name = mnem.lstrip("*")
    base = name[1:] if name.startswith("v") else name
    f = 0
    if base in EVEX_W0:
        f |= EF_W0
    elif base in EVEX_W1:
        f |= EF_W1
    elif not mnem.startswith("*") and base.endswith(("ps", "ss")) and not base.startswith(("cvt", "p")):
        f |= EF_W0
    elif not mnem.startswith("*") and base.endswith(("pd", "sd")) and not base.startswith(("cvt", "p")):
        f |= EF_W1
    if base.startswith(EVEX_KDEST) or (ops and ops[0] == "KG"):
        f |= EF_KDEST
    float_op = (base.endswith(("ps", "pd", "ss", "sd")) and not base.startswith("p")) or \
        base.startswith(("cvt", "fmadd", "fmsub", "fnm"))
    if base.startswith(EVEX_ER) and float_op:
        f |= EF_ER
    elif base.startswith(EVEX_SAE) and float_op:
        f |= EF_SAE
    scalar = base.endswith(("ss", "sd")) and not base.startswith(("cvt", "p")) or \
        any(o in ("Wss", "Wsd") for o in ops) \
        or (base.endswith("s") and base[-2].isdigit())   # the scalar FMA forms, vfmadd132s ...
    elements = base.endswith(("ps", "pd")) or (base.startswith("p") and base.endswith(("d", "q"))) or \
        base in ("pand", "pandn", "por", "pxor") or (mnem.startswith("*") and not base.endswith(("b", "w")))
    # The packed conversions broadcast too (not those of scalars or of halves).
    packed_conversion = base.startswith("cvt") and not any(t in base for t in ("ss", "sd", "si", "ph"))
    if base in BROADCAST_NAMES or packed_conversion or (elements and not scalar and not base.startswith(NO_BROADCAST) and
                                   (mnem.startswith("*") or base not in NO_BROADCAST_NAMES) and
                                   not base.startswith(("pshufbitqmb", "pshuflw", "pshufhw", "pshufb"))):
        f |= EF_BCST
    if base in EVEX_NOMASK:
        f |= EF_NOMASK
    if base in EVEX_L0:
        f |= EF_L0
    elif base.startswith(EVEX_NOT_L0):
        f |= EF_NOT_L0
    elif "32x8" in base or base in ("rcp28ps", "rsqrt28ps", "exp2ps"):   # AVX512ER: 512 bits only
        f |= EF_L512
    return f


# ---------------------------------------------------------------- emit
def length_flags(m, op):
    if (m, op) in special:
        return special[(m, op)]
    rows = entries.get((m, op))
    if not rows:
        return F_INVALID
    modrm = any(o in MODRM_OPS for r in rows for o in r[5]) or any(r[1] >= 0 or r[2] >= 0 for r in rows)
    kinds = set()
    for r in rows:
        imm = [IMM_KIND[o] for o in r[5] if o in IMM_KIND]
        if r[4] == "enter":
            imm = [IMM_ENTER]
        kinds.add(imm[0] if imm else 0)
    if len(kinds) > 1:
        raise SystemExit("opcode %d:%02x has forms of different lengths: %s" % (m, op, rows))
    return (F_MODRM if modrm else 0) | kinds.pop()


def specificity(row):
    pfx, reg, mod, rm = row[:4]
    return -((pfx != -1) * 8 + (rm >= 0) * 4 + (reg >= 0) * 2 + (mod >= 0))


def matches(row, pfx, reg, mod, rm):
    p, r, md, m = row[:4]
    return (p == -1 or p == pfx or (p == NFX and pfx in (NONE, P66))) and (r < 0 or r == reg) and (md < 0 or md == mod) and (m < 0 or m == rm)


def legacy_masks(m, op, pfx):
    """(defined, lookup) with mandatory prefix pfx: bits reg (memory forms) and
    8 + reg (register forms) where the legacy encoding is defined for every
    ModRM.rm, and where only for some (the decoder then looks the form up).
    0xffff, 0 for an opcode whose ModRM.reg does not select."""
    if (m, op) not in entries:
        return 0xFFFF, 0
    if (m, op) == (1, 0x0F):   # 3DNow!: the immediate byte says
        return 0, 0xFFFF
    rows = [r for r in entries[(m, op)] if r[6] & LEG]
    defined = lookup = 0
    for mod in range(2):
        for reg in range(8):
            n = sum(any(matches(r, pfx, reg, mod, rm) for r in rows) for rm in range(8))
            if n == 8:
                defined |= 1 << (reg + 8 * mod)
            elif n:
                lookup |= 1 << (reg + 8 * mod)
    return defined, lookup


def main(out):
    mnems = sorted({r[4] for rows in entries.values() for r in rows} | set(THREE_DNOW.values()) | {"(bad)"})
    mnem_index = {n: i for i, n in enumerate(mnems)}
    head = ["// Generated by scripts/gen_x86_tables.py; do not edit. Regenerate with that script.",
            "// Opcode tables of the disassembler: lengths and texts of the opcode maps (one-byte, 0F,",
            "// 0F38, 0F3A, and the XOP maps 8, 9 and 0A as maps 4 to 6).",
            "#pragma once", "#include <stdint.h>", "namespace dadAdoVuz {", "namespace core {",
            "enum TOperandCode : uint8_t { OP_NONE, %s };" % ", ".join("OP_" + o for o in OPERANDS),
            "enum : uint8_t { F_MODRM = 0x%02x, F_PREFIX = 0x%02x, F_SPECIAL = 0x%02x, F_INVALID = 0x%02x, F_IMM = 0x0f };"
            % (F_MODRM, F_PREFIX, F_SPECIAL, F_INVALID),
            "enum : uint8_t { IMM_NONE, IMM_B, IMM_W, IMM_Z, IMM_REL8, IMM_RELZ, IMM_MOFFS, IMM_FARPTR, IMM_ENTER, IMM_GROUP3,",
            "                 IMM_IB_IB };",
            "const unsigned kMapCount = %d;" % NMAPS,
            "// One text form: matched by mandatory prefix (-1 any, -2 none or 66, 0 none, 1 66, 2 F3, 3 F2),",
            "// ModRM.reg, register (1) or memory (0) form and ModRM.rm, each -1 for any;",
            "// Encodings has bit 1 << TEncoding for each encoding the form exists in; VexFields",
            "// the VF_ bits of what the form fixes in a VEX or XOP prefix.",
            "enum : uint8_t { VF_L0 = 0x%02x, VF_L1 = 0x%02x, VF_W0 = 0x%02x, VF_W1 = 0x%02x, VF_NO_VVVV_MEMORY = 0x%02x, VF_VSIB = 0x%02x };"
            % (VF_L0, VF_L1, VF_W0, VF_W1, VF_NO_VVVV_MEMORY, VF_VSIB),
            "// EvexFields the EF_ bits of what it fixes or allows in an EVEX prefix.",
            "enum : uint16_t { EF_W0 = 0x%03x, EF_W1 = 0x%03x, EF_KDEST = 0x%03x, EF_ER = 0x%03x, EF_SAE = 0x%03x,"
            % (EF_W0, EF_W1, EF_KDEST, EF_ER, EF_SAE),
            "                  EF_BCST = 0x%03x, EF_NOMASK = 0x%03x, EF_L0 = 0x%03x, EF_NOT_L0 = 0x%03x, EF_L512 = 0x%03x };"
            % (EF_BCST, EF_NOMASK, EF_L0, EF_NOT_L0, EF_L512),
            "struct TForm {",
            "    uint16_t Mnemonic; int8_t Prefix, Reg, Mod, Rm; uint8_t Encodings; uint8_t Operands[4]; uint8_t VexFields;",
            "    uint16_t EvexFields;",
            "};",
            "// An immediate that depends on the mandatory prefix (legacy encoding only).",
            "struct TPrefixImmediate { uint8_t Map, Opcode, Prefix, Kind; };",
            "extern const uint8_t kLengthFlags[kMapCount][256];",
            "// By mandatory prefix (0 none, 1 66, 2 F3, 3 F2), for the legacy maps 0 to 3.",
            "extern const uint16_t kRegMask[4][4][256];", "extern const uint16_t kFormCheck[4][4][256];", "extern const uint8_t kLockable[2][256];",
            "extern const TPrefixImmediate kPrefixImmediates[%d];" % len(PREFIX_IMMEDIATES),
            "extern const char* const kMnemonics[];", "extern const uint16_t kMnemonicBad;",
            "extern const TForm kForms[];", "extern const uint16_t kFormIndex[kMapCount][256][2];",
            "extern const uint16_t k3DNow[256];", "}  // namespace core", "}  // namespace dadAdoVuz"]
    lines = ["// Generated by scripts/gen_x86_tables.py; do not edit. Regenerate with that script.",
             '#include "X86Tables.h"', "namespace dadAdoVuz {", "namespace core {"]
    lines.append("const uint8_t kLengthFlags[kMapCount][256] = {")
    for m in range(NMAPS):
        row = [length_flags(m, op) for op in range(256)]
        lines.append("  {" + ",".join("0x%02x" % v for v in row) + "},")
    lines.append("};")
    lines.append("// By mandatory prefix, per opcode, the ModRM.reg values whose legacy encoding")
    lines.append("// is defined for every ModRM.rm: low byte memory forms, high byte register")
    lines.append("// forms (0xffff where ModRM.reg does not select).")
    for name, k in (("kRegMask", 0), ("kFormCheck", 1)):
        if k:
            lines.append("// The same bits where it is defined only for some ModRM.rm values: the")
            lines.append("// decoder then looks its form up.")
        lines.append("const uint16_t %s[4][4][256] = {" % name)
        for pfx in range(4):
            lines.append("  {")
            for m in range(4):
                lines.append("    {" + ",".join("0x%04x" % legacy_masks(m, op, pfx)[k] for op in range(256)) + "},")
            lines.append("  },")
        lines.append("};")
    lines.append("// The ModRM.reg values of the memory forms that take LOCK (one-byte and 0F maps).")
    lines.append("const uint8_t kLockable[2][256] = {")
    for m in range(2):
        lines.append("  {" + ",".join("0x%02x" % LOCKABLE.get((m, op), 0) for op in range(256)) + "},")
    lines.append("};")
    lines.append("const TPrefixImmediate kPrefixImmediates[%d] = {" % len(PREFIX_IMMEDIATES))
    for (m, op, pfx), kind in sorted(PREFIX_IMMEDIATES.items()):
        lines.append("  {%d, 0x%02x, %d, %d}," % (m, op, pfx, kind))
    lines.append("};")
    lines.append("const char* const kMnemonics[%d] = {" % len(mnems))
    for i in range(0, len(mnems), 8):
        lines.append("  " + " ".join('"%s",' % n for n in mnems[i:i + 8]))
    lines.append("};")
    lines.append("const uint16_t kMnemonicBad = %d;" % mnem_index["(bad)"])
    forms = []
    m_of = {}
    index = [[(0, 0)] * 256 for _ in range(NMAPS)]
    for m in range(NMAPS):
        for op in range(256):
            rows = sorted(entries.get((m, op), []), key=specificity)
            index[m][op] = (len(forms), len(rows))
            forms.extend(rows)
            for r in rows:
                m_of[id(r)] = m
    lines.append("const TForm kForms[%d] = {" % len(forms))
    for r in forms:
        pfx, reg, mod, rm, mnem, ops, enc = r
        o = ["OP_" + x for x in ops] + ["OP_NONE"] * (4 - len(ops))
        lines.append("  {%d, %d, %d, %d, %d, 0x%x, {%s}, 0x%02x, 0x%03x}," % (
            mnem_index[mnem], pfx, reg, mod, rm, enc, ", ".join(o), vex_fields(m_of[id(r)], mnem, ops),
            evex_fields(m_of[id(r)], mnem, ops) if enc & EVEX else 0))
    lines.append("};")
    lines.append("const uint16_t kFormIndex[kMapCount][256][2] = {")
    for m in range(NMAPS):
        lines.append("  {" + ",".join("{%d,%d}" % index[m][op] for op in range(256)) + "},")
    lines.append("};")
    lines.append("const uint16_t k3DNow[256] = {")
    row = [mnem_index[THREE_DNOW[i]] if i in THREE_DNOW else mnem_index["(bad)"] for i in range(256)]
    for i in range(0, 256, 16):
        lines.append("  " + ",".join(str(v) for v in row[i:i + 16]) + ",")
    lines.append("};")
    lines += ["}  // namespace core", "}  // namespace dadAdoVuz"]
    with open(os.path.join(out, "X86Tables.h"), "w") as f:
        f.write("\n".join(head) + "\n")
    with open(os.path.join(out, "X86Tables.cpp"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main(sys.argv[1])
