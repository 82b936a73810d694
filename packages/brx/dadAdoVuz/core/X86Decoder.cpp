// Length and structure of one IA-32 instruction, table driven: the prefixes,
// the opcode maps (one-byte, 0F, 0F38, 0F3A, VEX, XOP, EVEX), ModRM, SIB,
// displacement and immediates. Every read is checked against the bytes given
// and against the architectural limit of 15 bytes.
#include "X86Decoder.h"

#include <string.h>

#include "X86Forms.h"
#include "X86Tables.h"

namespace dadAdoVuz {
namespace core {

namespace {

inline uint32_t ReadLe(const uint8_t* p, unsigned size) {
    switch (size) {
        case 1: return p[0];
        case 2: return (uint32_t)p[0] | (uint32_t)p[1] << 8;
        case 4: return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
        default: return 0;
    }
}

inline int32_t SignExtend(uint32_t v, unsigned size) {
    if (size == 1) return (int8_t)v;
    if (size == 2) return (int16_t)v;
    return (int32_t)v;
}

// What a ModRM byte with 32-bit addressing implies: bit 4 a SIB byte
// follows, bits 0-2 the displacement size (mod 0 rm 5: disp32).
struct TModRmTable {
    uint8_t info[256];
    constexpr TModRmTable() : info() {
        for (unsigned m = 0; m < 256; ++m) {
            const unsigned mod = m >> 6, rm = m & 7;
            if (mod == 3) continue;
            const unsigned disp = mod == 1 ? 1 : mod == 2 ? 4 : (rm == 5 ? 4 : 0);
            info[m] = (uint8_t)(disp | (rm == 4 ? 0x10 : 0));
        }
    }
};
constexpr TModRmTable kModRm32;

// The immediate bytes of each length kind, by operand and address size (index
// bit 0: 66, bit 1: 67), and of the second immediate. A lookup rather than a
// switch: the switch's indirect jump was mispredicted on most instructions.
struct TImmediateSizes {
    uint8_t first[4];
    uint8_t second;
};
constexpr TImmediateSizes kImmediateSizes[16] = {
    {{0, 0, 0, 0}, 0},  // IMM_NONE
    {{1, 1, 1, 1}, 0},  // IMM_B
    {{2, 2, 2, 2}, 0},  // IMM_W
    {{4, 2, 4, 2}, 0},  // IMM_Z
    {{1, 1, 1, 1}, 0},  // IMM_REL8
    {{4, 2, 4, 2}, 0},  // IMM_RELZ
    {{4, 4, 2, 2}, 0},  // IMM_MOFFS
    {{4, 2, 4, 2}, 2},  // IMM_FARPTR
    {{2, 2, 2, 2}, 1},  // IMM_ENTER
    {{0, 0, 0, 0}, 0},  // IMM_GROUP3: see ImmediateSize
    {{1, 1, 1, 1}, 1},  // IMM_IB_IB
};
static_assert(IMM_NONE == 0 && IMM_B == 1 && IMM_W == 2 && IMM_Z == 3 && IMM_REL8 == 4 && IMM_RELZ == 5 &&
                  IMM_MOFFS == 6 && IMM_FARPTR == 7 && IMM_ENTER == 8 && IMM_GROUP3 == 9 && IMM_IB_IB == 10 &&
                  F_IMM == 15,
              "the rows of kImmediateSizes follow the length kinds");

// The immediate bytes an opcode's length kind asks for.
inline unsigned ImmediateSize(unsigned kind, uint16_t prefixes, uint8_t modrm, uint8_t opcodeByte, unsigned& second) {
    if (kind == IMM_GROUP3) {  // F6/F7: only test (/0, /1) has an immediate
        second = 0;
        if (((modrm >> 3) & 7) > 1) return 0;
        return opcodeByte == 0xF6 ? 1 : ((prefixes & PFX_OPSIZE) ? 2 : 4);
    }
    second = kImmediateSizes[kind].second;
    return kImmediateSizes[kind].first[prefixes & (PFX_OPSIZE | PFX_ADSIZE)];
}

// A decode that needs bytes it was not given: not valid, length 1, the first
// byte as the opcode, and the prefixes seen so far. With 15 bytes or more
// given, the bytes ran out at the architectural limit: too long.
bool Truncated(const uint8_t* code, size_t available, uint16_t prefixes, TDecodedInstruction& o) {
    memset(&o, 0, sizeof o);
    o.Prefixes = prefixes;
    o.Length = 1;
    o.Opcode = available ? code[0] : 0;
    static_assert(vTooLong == vTruncated + 1, "too long follows truncated");
    o.Verdict = (uint8_t)(vTruncated + (available >= kMaxInstructionLength));  // no branch: it is inlined often
    return false;
}

// Everything after the opcode byte `b` (at p - 1): ModRM, SIB, displacement,
// immediates, and the target of relative and absolute indirect transfers.
// Inlined into both entry paths of Decode so that the common path, with no
// prefixes and the legacy encoding, has its constants folded in.
// The rest of the validity check of DecodeOperands, for `o` decoded so far:
// vOk, or why its form refuses it.
TVerdict DefinedEncoding(const TDecodedInstruction& o, uint32_t immValue);

// Why ModRM.reg and mod (`selector`: reg, plus 8 for a register form) do not
// select an instruction of the opcode: the operand form when the same reg
// selects one in the other form, else the opcode itself.
uint8_t RefusedSelector(uint8_t mandatory, unsigned map, uint8_t b, unsigned selector) {
    const unsigned other = selector ^ 8;
    const bool otherForm = ((kRegMask[mandatory][map][b] | kFormCheck[mandatory][map][b]) >> other) & 1;
    return otherForm ? vBadOperandForm : vUndefinedOpcode;
}

// Sets o.Verdict for a decode that DecodeOperands refused: the first of its
// checks that failed, in its order. Worked out again here, out of line, so
// that the common path only tells whether. `flagged`: the opcode's flags
// said F_INVALID, for the reason the prefix and escape checks left in
// o.Verdict (none: the opcode is undefined).
__attribute__((noinline, cold)) bool Refused(TDecodedInstruction& o, bool flagged) {
    uint8_t verdict = vPrefixNotAllowed;  // LOCK where it is not allowed, if nothing else
    if (flagged) {
        verdict = o.Verdict ? o.Verdict : (uint8_t)vUndefinedOpcode;
    } else if (o.HasModRm && o.Encoding == ENC_LEGACY) {
        const unsigned selector = ((o.ModRm >> 3) & 7) + ((o.ModRm >> 6) == 3 ? 8 : 0);
        const uint8_t m = o.MandatoryPrefix;
        if (!((kRegMask[m][o.Map][o.OpcodeByte] >> selector) & 1) &&
            !((kFormCheck[m][o.Map][o.OpcodeByte] >> selector) & 1))
            verdict = RefusedSelector(m, o.Map, o.OpcodeByte, selector);
    }
    o.Verdict = verdict;
    o.Valid = false;
    return false;
}

// Sets o.Valid and o.Verdict: valid so far and, by its form, defined.
__attribute__((noinline, cold)) bool FinishByForm(TDecodedInstruction& o, bool valid, uint32_t immValue, bool flagged) {
    if (!valid) return Refused(o, flagged);
    o.Verdict = DefinedEncoding(o, immValue);
    o.Valid = o.Verdict == vOk;
    return o.Valid;
}

// VSIB addressing: a SIB byte whose index is a vector register, and the
// destination, index and mask three different registers.
bool VsibValid(const TDecodedInstruction& o) {
    if (!o.HasSib) return false;
    const unsigned reg = (o.ModRm >> 3) & 7, index = (o.Sib >> 3) & 7, mask = o.VexV & 7;
    return reg != index && reg != mask && index != mask;
}

// What a VEX or XOP form fixes of L and W, and its addressing.
bool VexFieldsAllowed(const TForm& form, const TDecodedInstruction& o) {
    const uint8_t f = form.VexFields;
    if ((f & VF_L0) && o.VexL) return false;
    if ((f & VF_L1) && !o.VexL) return false;
    if ((f & VF_W0) && o.VexW) return false;
    if ((f & VF_W1) && !o.VexW) return false;
    if ((f & VF_VSIB) && !VsibValid(o)) return false;
    return true;
}

// What EVEX allows of its own fields: V' set (it would name registers 16 to
// 31, which 32-bit mode does not have), zeroing only under a mask and never
// into memory or an opmask register, L'L 11 only as the rounding control of
// a register form with EVEX.b; and what the form fixes or allows (EF_ bits):
// W, EVEX.b as rounding or exception suppression in a register form and as a
// broadcast in a memory form, masking, the vector lengths, VSIB.
bool EvexFieldsAllowed(const TForm& form, const TDecodedInstruction& o) {
    const uint8_t p2 = o.EvexP2;
    const uint16_t f = form.EvexFields;
    const bool zeroing = (p2 & 0x80) != 0, b = (p2 & 0x10) != 0, registerForm = (o.ModRm >> 6) == 3;
    const unsigned mask = p2 & 7;
    if (!(p2 & 0x08)) return false;
    if (o.VexL == 3 && !(b && registerForm)) return false;
    if ((f & EF_W0) && o.VexW) return false;
    if ((f & EF_W1) && !o.VexW) return false;
    if (b && !(f & (registerForm ? (EF_ER | EF_SAE) : EF_BCST))) return false;
    if ((f & EF_NOMASK) && mask) return false;
    if (!(b && registerForm)) {  // with a rounding control L'L is not the length
        if ((f & EF_L0) && o.VexL) return false;
        if ((f & EF_NOT_L0) && !o.VexL) return false;
        if ((f & EF_L512) && o.VexL != 2) return false;
    }
    if (form.VexFields & VF_VSIB) {  // a mask, no zeroing, the index not the data register
        if (!o.HasSib || !mask || zeroing || ((o.ModRm >> 3) & 7) == ((o.Sib >> 3) & 7)) return false;
    }
    if (zeroing) {
        if (!mask) return false;
        const uint8_t first = form.Operands[0];
        if (first == OP_KG || (f & EF_KDEST)) return false;
        const bool memoryCapable = first == OP_Wx || first == OP_Wss || first == OP_Wsd || first == OP_Wq ||
                                   first == OP_Wd || first == OP_Wh || first == OP_Mx || first == OP_Mq ||
                                   first == OP_Ed || first == OP_Ey;
        if (memoryCapable && !registerForm) return false;
    }
    return true;
}

TVerdict DefinedEncoding(const TDecodedInstruction& o, uint32_t immValue) {
    if (o.Encoding == ENC_LEGACY && o.Map == 1 && o.OpcodeByte == 0x0F)
        return k3DNow[immValue & 0xFF] != kMnemonicBad ? vOk : vUndefinedOpcode;
    const TForm* form = FindForm(o);
    if (!form) return vUndefinedOpcode;
    if (o.Encoding == ENC_LEGACY) return vOk;
    if (o.VexV != 0 && !UsesVexV(*form, o)) return vBadField;
    if (o.Encoding == ENC_VEX || o.Encoding == ENC_XOP) return VexFieldsAllowed(*form, o) ? vOk : vBadField;
    return EvexFieldsAllowed(*form, o) ? vOk : vBadField;
}

__attribute__((always_inline)) inline bool DecodeOperands(const uint8_t* code, size_t available, size_t limit, size_t p,
                                                          uint32_t address, unsigned map, uint8_t b, uint8_t flags,
                                                          uint16_t prefixes, uint8_t mandatory, uint8_t encoding,
                                                          TDecodedInstruction& o) {
    o.Map = (uint8_t)map;
    o.OpcodeByte = b;
    o.OpcodeOffset = (uint8_t)(p - 1);
    bool valid = !(flags & F_INVALID);
    bool lookup = encoding != ENC_LEGACY;  // the form decides (see the end)
    if (encoding == ENC_XOP) {
        o.Opcode = 0x8F00 | b;  // map 4 to 6: XOP maps 8, 9, 0A
    } else if (map == 0) {
        o.Opcode = b;
    } else if (map == 1) {
        o.Opcode = (b == 0x0F && encoding == ENC_LEGACY) ? (uint32_t)kOpcode3DNow : (kMap0F | b);
    } else {
        o.Opcode = (map == 2 ? kMap0F38 : kMap0F3A) | b;
    }

    // The values needed again below are kept in locals, not read back from
    // `o`: reading a field just written, wider than its store, stalls.
    uint8_t modrm = 0;
    size_t dispOffset = 0;
    int32_t dispValue = 0;
    if (flags & F_MODRM) {
        if (p >= limit) return Truncated(code, available, prefixes, o);
        modrm = code[p];
        o.HasModRm = true;
        o.ModRm = modrm;
        o.ModRmOffset = (uint8_t)p++;
        // MOV to and from control and debug registers: the processor takes
        // the ModRM byte as a register form whatever its mod field says.
        const bool registerOnly = map == 1 && (b & 0xFC) == 0x20 && encoding == ENC_LEGACY;
        const unsigned mod = registerOnly ? 3 : modrm >> 6;
        unsigned disp = 0;
        if (mod != 3) {
            if (prefixes & PFX_ADSIZE) {
                const unsigned rm = modrm & 7;
                disp = (mod == 0 && rm == 6) ? 2 : mod == 1 ? 1 : mod == 2 ? 2 : 0;
            } else {
                const uint8_t info = kModRm32.info[modrm];
                disp = info & 7;
                if (info & 0x10) {
                    if (p >= limit) return Truncated(code, available, prefixes, o);
                    const uint8_t sib = code[p++];
                    o.HasSib = true;
                    o.Sib = sib;
                    if (mod == 0 && (sib & 7) == 5) disp = 4;
                }
            }
            if (disp) {
                if (p + disp > limit) return Truncated(code, available, prefixes, o);
                dispOffset = p;
                dispValue = SignExtend(ReadLe(code + p, disp), disp);
                o.DispOffset = (uint8_t)p;
                o.DispSize = (uint8_t)disp;
                o.Disp = dispValue;
                p += disp;
            }
        }
        // Opcodes whose ModRM.reg does not select have all 16 bits set. Where
        // only some prefixes or ModRM.rm values are defined, the form decides.
        if (encoding == ENC_LEGACY) {
            const unsigned selector = ((modrm >> 3) & 7) + ((modrm >> 6) == 3 ? 8 : 0);
            if (!((kRegMask[mandatory][map][b] >> selector) & 1)) {
                if ((kFormCheck[mandatory][map][b] >> selector) & 1) lookup = true;
                else valid = false;
            }
        }
        // LOCK only on the read-modify-write instructions with a memory destination.
        if ((prefixes & PFX_LOCK) &&
            (mod == 3 || map > 1 || encoding != ENC_LEGACY || !((kLockable[map][b] >> ((modrm >> 3) & 7)) & 1)))
            valid = false;
    } else if (prefixes & PFX_LOCK) {
        valid = false;
    }

    const unsigned kind = flags & F_IMM;
    unsigned second = 0;
    const unsigned imm = ImmediateSize(kind, prefixes, modrm, b, second);
    size_t immOffset = 0;
    uint32_t immValue = 0;
    if (imm) {
        if (p + imm + second > limit) return Truncated(code, available, prefixes, o);
        immOffset = p;
        immValue = ReadLe(code + p, imm);
        o.ImmOffset = (uint8_t)p;
        o.ImmSize = (uint8_t)imm;
        o.Imm = immValue;
        p += imm;
        if (second) {
            o.Imm2Size = (uint8_t)second;
            o.Imm2 = ReadLe(code + p, second);
            p += second;
        }
    }
    o.Length = (uint8_t)p;

    const uint32_t next = address + (uint32_t)p;
    const bool xbegin = map == 0 && b == 0xC7 && modrm == 0xF8;
    if (encoding == ENC_LEGACY && (kind == IMM_REL8 || kind == IMM_RELZ || xbegin)) {
        uint32_t target = next + (uint32_t)SignExtend(immValue, imm);
        if (imm == 2) target &= 0xFFFF;  // a 16-bit operand size cuts EIP to 16 bits
        o.Relative = true;
        o.TargetOffset = (uint8_t)immOffset;
        o.TargetSize = (uint8_t)imm;
        o.Target = target;
    } else if (encoding == ENC_LEGACY && map == 0 && b == 0xFF && !(prefixes & PFX_ADSIZE) &&
               (modrm == 0x15 || modrm == 0x25)) {
        o.IndirectAbsolute = true;
        o.TargetOffset = (uint8_t)dispOffset;
        o.TargetSize = 4;
        o.MemoryTarget = (uint32_t)dispValue;
    }
    // For every VEX, XOP and EVEX instruction, and where ModRM.reg alone does
    // not tell, the encoding is defined when it has a form; 3DNow! when its
    // immediate byte names an operation. Out of line: the common instructions
    // need none of it.
    if (__builtin_expect(lookup, 0)) return FinishByForm(o, valid, immValue, flags & F_INVALID);
    if (__builtin_expect(!valid, 0)) return Refused(o, flags & F_INVALID);
    o.Valid = true;
    return true;
}

// The longest instruction the common path can meet: 0F, opcode, ModRM, SIB,
// disp32 and imm32 (far pointers and enter, without ModRM, are shorter).
const size_t kLongestPlain = 12;

}  // namespace

namespace {

// The SSE operations with a single source: under VEX they keep two operands.
bool SingleSource(const char* m) {
    static const char* const unary[] = {"mov", "ucom", "com", "cvtt", "cvtp", "cvtdq", "pshuf", "sqrtp", "rcpp",
                                        "rsqrtp", "pmov", "ptest", "pabs", "lddqu", "extr", "pextr", "phmin",
                                        "round", "aesimc", "aeskeygen", "pcmp", "maskmov", "cvtss2si",
                                        "cvtsd2si"};
    // vmovss/vmovsd (register forms), the compares and the scalar rounds take
    // two sources; so do the loads of a half register (vmovlps xmm1,xmm2,m64).
    static const char* const binary[] = {"movss", "movsd", "roundss", "roundsd", "movlps", "movlpd", "movhps",
                                         "movhpd", "movhlps", "movlhps", "pshufb"};
    for (const char* b : binary)
        if (!strcmp(m, b)) return false;
    if (!strncmp(m, "pcmpeq", 6) || !strncmp(m, "pcmpgt", 6)) return false;
    for (const char* u : unary)
        if (!strncmp(m, u, strlen(u))) return true;
    return false;
}

}  // namespace

bool UsesVexV(const TForm& f, const TDecodedInstruction& d) {
    if ((f.VexFields & VF_NO_VVVV_MEMORY) && (d.ModRm >> 6) != 3) return false;
    const char* name = kMnemonics[f.Mnemonic];
    if (name[0] == '*') {
        for (uint8_t op : f.Operands)
            if (op == OP_Hx || op == OP_Bv || op == OP_KH || op == OP_Lx) return true;
        return false;
    }
    if (f.Operands[1] == OP_NONE) return false;
    // The stores of a half register keep one source (0F 13, 0F 17).
    if ((f.Operands[0] == OP_Mq) && !strncmp(name, "mov", 3)) return false;
    return !SingleSource(name);
}

const TForm* FindForm(const TDecodedInstruction& d) {
    const uint16_t* ix = kFormIndex[d.Map][d.OpcodeByte];
    const int reg = (d.ModRm >> 3) & 7, rm = d.ModRm & 7, mod = (d.ModRm >> 6) == 3 ? 1 : 0;
    const uint8_t encoding = (uint8_t)(1u << d.Encoding);
    for (unsigned i = 0; i < ix[1]; ++i) {
        const TForm& f = kForms[ix[0] + i];
        if (!(f.Encodings & encoding)) continue;
        if (f.Prefix >= 0 ? f.Prefix != d.MandatoryPrefix : (f.Prefix == -2 && d.MandatoryPrefix >= 2)) continue;
        if (f.Reg >= 0 && (!d.HasModRm || f.Reg != reg)) continue;
        if (f.Mod >= 0 && (!d.HasModRm || f.Mod != mod)) continue;
        if (f.Rm >= 0 && (!d.HasModRm || f.Rm != rm)) continue;
        return &f;
    }
    return nullptr;
}

namespace {

// The whole decode, inlined into both entries below.
__attribute__((always_inline)) inline bool DecodeInstruction(const uint8_t* code, size_t available, uint32_t address,
                                                             TDecodedInstruction& o) {
    memset(&o, 0, sizeof o);
    const size_t limit = available < kMaxInstructionLength ? available : kMaxInstructionLength;
    // Most code is one- and two-byte (0F xx) opcodes without prefixes: those
    // skip the prefix loop and the escapes (0F, VEX, XOP and EVEX all have
    // F_SPECIAL). The first two bytes are read unchecked here; with as many
    // bytes given as the longest such instruction has, none can run out.
    if (limit >= kLongestPlain) {
        const uint8_t first = code[0];
        if (!(kLengthFlags[0][first] & (F_PREFIX | F_SPECIAL)))
            return DecodeOperands(code, available, limit, 1, address, 0, first, kLengthFlags[0][first], 0, 0,
                                  ENC_LEGACY, o);
        if (first == 0x0F && code[1] != 0x38 && code[1] != 0x3A)
            return DecodeOperands(code, available, limit, 2, address, 1, code[1], kLengthFlags[1][code[1]], 0, 0,
                                  ENC_LEGACY, o);
    }

    size_t p = 0;
    uint16_t prefixes = 0;
    uint8_t lastRep = 0;
    uint8_t b;
    for (;;) {
        if (p >= limit) return Truncated(code, available, 0, o);  // prefixes are kept only once all are read
        b = code[p];
        if (!(kLengthFlags[0][b] & F_PREFIX)) break;
        switch (b) {
            case 0x66: prefixes |= PFX_OPSIZE; break;
            case 0x67: prefixes |= PFX_ADSIZE; break;
            case 0xF0: prefixes |= PFX_LOCK; break;
            case 0xF2: prefixes |= PFX_REPNE; lastRep = 3; break;
            case 0xF3: prefixes |= PFX_REP; lastRep = 2; break;
            default: prefixes |= PFX_SEG; o.Segment = b; break;
        }
        ++p;
    }
    o.Prefixes = prefixes;
    // F2/F3 select SSE forms before 66 does; the last of F2 and F3 counts.
    o.MandatoryPrefix = lastRep ? lastRep : ((prefixes & PFX_OPSIZE) ? 1 : 0);
    unsigned map = 0;
    uint8_t flags = kLengthFlags[0][b];
    ++p;
    if (b == 0x0F) {
        if (p >= limit) return Truncated(code, available, prefixes, o);
        b = code[p++];
        map = 1;
        if (b == 0x38 || b == 0x3A) {
            map = b == 0x38 ? 2 : 3;
            if (p >= limit) return Truncated(code, available, prefixes, o);
            b = code[p++];
        }
        flags = kLengthFlags[map][b];
        for (const TPrefixImmediate& e : kPrefixImmediates)
            if (e.Map == map && e.Opcode == b && e.Prefix == o.MandatoryPrefix) flags = (flags & ~F_IMM) | e.Kind;
        // Without ModRM the mandatory prefix alone can leave an opcode
        // undefined (emms, getsec with 66, F2 or F3).
        if (!(flags & F_MODRM) && !(kRegMask[o.MandatoryPrefix][map][b] & 1) && !(flags & F_INVALID)) {
            flags |= F_INVALID;
            if (o.MandatoryPrefix) o.Verdict = vPrefixNotAllowed;  // why F_INVALID is set (see Refused)
        }
    } else if (flags & F_SPECIAL) {
        // C4/C5/62 are VEX/EVEX only in their register form (les, lds and
        // bound need memory); 8F is XOP when its map field is 8 or more.
        if (p >= limit) return Truncated(code, available, prefixes, o);
        const uint8_t n = code[p];
        flags = F_MODRM;
        if ((b == 0xC4 || b == 0xC5 || b == 0x62) && (n & 0xC0) == 0xC0) {
            o.Encoding = b == 0x62 ? ENC_EVEX : ENC_VEX;
            uint8_t last;  // the byte holding vvvv, L and pp
            if (b == 0xC5) {
                map = 1;
                last = n & 0x7F;  // W is 0
                p += 1;
            } else if (b == 0xC4) {
                if (p + 1 >= limit) return Truncated(code, available, prefixes, o);
                map = n & 0x1F;
                last = code[p + 1];
                p += 2;
            } else {
                if (p + 2 >= limit) return Truncated(code, available, prefixes, o);
                map = n & 0x03;
                last = code[p + 1];
                o.EvexP2 = code[p + 2];
                o.VexL = (code[p + 2] >> 5) & 3;
                p += 3;
            }
            o.VexW = last >> 7;
            if (b != 0x62) o.VexL = (last >> 2) & 1;
            o.VexV = (~last >> 3) & 15;
            o.MandatoryPrefix = last & 3;
            if (p >= limit) return Truncated(code, available, prefixes, o);
            b = code[p++];
            // EVEX: P0 bits 2 and 3 are 0 and P1 bit 2 is 1 (maps 5 and 6 are not known here).
            const bool reserved = o.Encoding == ENC_EVEX && ((n & 0x0C) || !(last & 0x04));
            if (map < 1 || map > 3 || reserved) {
                flags = F_MODRM | F_INVALID;
                o.Verdict = (map < 1 || map > 3) ? vUndefinedOpcode : vBadField;
                map = 1;
            } else {
                flags = kLengthFlags[map][b];
                if (map == 1 && b == 0x77) flags = 0;  // vzeroupper/vzeroall
                else if (!(flags & F_INVALID)) flags |= F_MODRM;
            }
        } else if (b == 0x8F && (n & 0x1F) >= 8) {
            o.Encoding = ENC_XOP;
            if (p + 1 >= limit) return Truncated(code, available, prefixes, o);
            const unsigned xmap = n & 0x1F;
            const uint8_t last = code[p + 1];
            o.VexW = last >> 7;
            o.VexL = (last >> 2) & 1;
            o.VexV = (~last >> 3) & 15;
            o.MandatoryPrefix = last & 3;
            p += 2;
            if (p >= limit) return Truncated(code, available, prefixes, o);
            b = code[p++];
            if (xmap > 10) {
                flags = F_MODRM | F_INVALID;
                map = 1;
            } else {
                map = 4 + (xmap - 8);
                flags = kLengthFlags[map][b];
            }
        }
        // 66, F2, F3 and LOCK are not allowed before VEX, XOP and EVEX: the
        // prefix carries their meaning.
        if (o.Encoding != ENC_LEGACY && (prefixes & (PFX_OPSIZE | PFX_REP | PFX_REPNE | PFX_LOCK)) &&
            !(flags & F_INVALID)) {
            flags |= F_INVALID;
            o.Verdict = vPrefixNotAllowed;
        }
    }
    return DecodeOperands(code, available, limit, p, address, map, b, flags, prefixes, o.MandatoryPrefix, o.Encoding,
                          o);
}

}  // namespace

bool Decode(const uint8_t* code, size_t available, uint32_t address, TDecodedInstruction& out) {
    return DecodeInstruction(code, available, address, out);
}

uint32_t ORQ_DECODE_REGISTERS DecodeFifteen(const uint8_t* code, uint32_t address, TDecodedInstruction& out) {
    const bool valid = DecodeInstruction(code, kMaxInstructionLength, address, out);
    return out.Length | (valid ? 0x100u : 0u);
}

}  // namespace core
}  // namespace dadAdoVuz
