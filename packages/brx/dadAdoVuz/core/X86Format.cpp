// Intel-syntax text of a decoded instruction, in the style of the GNU tools
// ("mov eax,DWORD PTR [ebp+0x8]"), so that a report reads like the listings
// developers compare it with.
#include <stdio.h>
#include <string.h>

#include "X86Decoder.h"
#include "X86Forms.h"
#include "X86Tables.h"

namespace dadAdoVuz {
namespace core {

namespace {

// Turns a decoded instruction into two strings, mnemonic and operands. FormatInstruction looks up
// the table form that matches the instruction, builds the mnemonic from its name and prefixes,
// then walks the form's operand codes in order. Each code goes to TFormatter::Operand, which
// appends a register, immediate or address straight to the operand string and leaves memory
// operands to Memory. The code bytes are not read again: everything comes from the decoded record,
// and outside information arrives only through the optional callbacks. The name arrays are indexed
// by the register numbers of the encoding, so their order must not change.
const char* const kReg8[8] = {"al", "cl", "dl", "bl", "ah", "ch", "dh", "bh"};
const char* const kReg16[8] = {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di"};
const char* const kReg32[8] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
// Only six segment registers exist; the two question marks keep a 3-bit ModRM.reg of 6 or 7 inside
// the array. The first six entries also serve OP_ES to OP_GS, which index by their distance from
// OP_ES.
const char* const kSeg[8] = {"es", "cs", "ss", "ds", "fs", "gs", "?", "?"};
const char* const kMem16[8] = {"bx+si", "bx+di", "bp+si", "bp+di", "si", "di", "bp", "bx"};

// Appends rather than assigns, so operands can be built piece by piece. The longest result,
// 0xffffffff, takes 10 characters and a terminator, well within the buffer.
void Hex(std::string& s, uint32_t v) {
    char buf[16];
    snprintf(buf, sizeof buf, "0x%x", (unsigned)v);
    s += buf;
}

// Null means no override. Callers then either print no segment or write the ds default themselves,
// depending on the operand's style.
const char* SegmentName(uint8_t prefix) {
    switch (prefix) {
        case 0x26: return "es";
        case 0x2E: return "cs";
        case 0x36: return "ss";
        case 0x3E: return "ds";
        case 0x64: return "fs";
        case 0x65: return "gs";
        default: return nullptr;
    }
}

struct TFormatter {
    const TDecodedInstruction& d;
    uint32_t address;
    const TFormatOptions* options;
    bool op16, sseForm;
    bool scalar;  // a scalar operation (vmovss, vaddsd): xmm whatever VEX.L says
    bool vsib;    // a gather's memory operand
    bool rounding;  // EVEX.b of a register form: rounding control or suppressed exceptions
    bool narrowing;  // a conversion of 64-bit elements to 32-bit ones (vcvtpd2dq, vcvtqq2ps)
    bool widening;   // and of 32-bit (or half-precision) ones to wider (vcvtps2pd, vcvtph2ps)
    bool destinationDone;  // the first operand is written
    std::string& out;
    unsigned immediates = 0;  // enter has two

    // Adds the name in angle brackets after an address already printed. Without a callback, or
    // when it returns false or an empty name, the text stays as it is.
    void Name(uint32_t target) {
        if (!options || !options->NameAddress) return;
        std::string name;
        if (options->NameAddress(target, name, options->Context) && !name.empty()) {
            out += " <";
            out += name;
            out += ">";
        }
    }

    // EVEX: the vector length in bytes (16, 32, 64), whether EVEX.b is a
    // broadcast (memory form) and the element size it broadcasts.
    unsigned VectorBytes() const {
        if (scalar) return 16;
        if (d.Encoding != ENC_EVEX) return d.VexL ? 32 : 16;
        if (rounding) return 64;  // a rounding control implies 512 bits
        return d.VexL == 2 ? 64 : d.VexL == 1 ? 32 : 16;
    }
    bool Broadcast() const { return d.Encoding == ENC_EVEX && (d.EvexP2 & 0x10) && (d.ModRm >> 6) != 3; }

    // The bytes of a memory operand: what EVEX scales a one-byte displacement by.
    unsigned MemoryBytes(uint8_t code) const {
        if (Broadcast()) return d.VexW ? 8 : 4;
        if (widening && (code == OP_Wq || code == OP_Wh)) return VectorBytes() / 2;
        switch (code) {
            case OP_Eb: case OP_Mb: return 1;
            case OP_Ew: case OP_Mw: return 2;
            case OP_Ed: case OP_Ey: case OP_Md: case OP_Wss: case OP_Wd: case OP_Qd: return 4;
            case OP_Mq: case OP_Wq: case OP_Wsd: case OP_Qq: return 8;
            case OP_Wh: return 16;
            case OP_Mx: case OP_Wx: case OP_Mdq: return VectorBytes();
            default: return 1;
        }
    }

    const char* SizeWord(uint8_t code) const {
        if (vsib) return d.VexW ? "QWORD PTR " : "DWORD PTR ";  // one element of a gather
        if (Broadcast()) return d.VexW ? "QWORD BCST " : "DWORD BCST ";
        if (widening && (code == OP_Wq || code == OP_Wh)) {
            const unsigned bytes = MemoryBytes(code);
            return bytes == 32 ? "YMMWORD PTR " : bytes == 16 ? "XMMWORD PTR " : "QWORD PTR ";
        }
        const bool wide = d.VexL != 0 && !scalar;
        if (d.Encoding == ENC_EVEX && (code == OP_Mx || code == OP_Wx || code == OP_Mdq || code == OP_Wh)) {
            switch (MemoryBytes(code)) {
                case 64: return "ZMMWORD PTR ";
                case 32: return "YMMWORD PTR ";
                default: return "XMMWORD PTR ";
            }
        }
        switch (code) {
            case OP_Eb: case OP_Mb: return "BYTE PTR ";
            case OP_Ew: case OP_Mw: return "WORD PTR ";
            case OP_Ed: case OP_Ey: case OP_Md: case OP_Wss: case OP_Wd: case OP_Qd: return "DWORD PTR ";
            case OP_Ev: return op16 ? "WORD PTR " : "DWORD PTR ";
            case OP_Ep: case OP_Mp: return op16 ? "DWORD PTR " : "FWORD PTR ";
            case OP_Mq: case OP_Wq: case OP_Wsd: case OP_Qq: return "QWORD PTR ";
            case OP_Mt: return "TBYTE PTR ";
            case OP_Mx: case OP_Wx: case OP_Mdq: return wide ? "YMMWORD PTR " : "XMMWORD PTR ";
            case OP_Wh: return "XMMWORD PTR ";
            default: return "";
        }
    }

    void Memory(uint8_t code) {
        MemoryOperand(code);
        // A broadcast into a narrower result (vcvtpd2dq) says its element
        // count: the destination does not tell the vector length.
        if (Broadcast() && narrowing) {
            char count[16];
            snprintf(count, sizeof count, "{1to%u}", VectorBytes() / MemoryBytes(code));
            out += count;
        }
    }

    void MemoryOperand(uint8_t code) {
        out += SizeWord(code);
        const unsigned memoryBytes = MemoryBytes(code);
        const char* seg = SegmentName(d.Segment);
        const unsigned mod = d.ModRm >> 6, rm = d.ModRm & 7;
        if (d.Prefixes & PFX_ADSIZE) {
            if (seg) { out += seg; out += ":"; }
            if (mod == 0 && rm == 6) {
                if (!seg) out += "ds:";
                Hex(out, (uint16_t)d.Disp);
                return;
            }
            out += "[";
            out += kMem16[rm];
        } else {
            const bool sib = d.HasSib;
            const unsigned base = sib ? (d.Sib & 7) : rm;
            const bool noBase = (mod == 0 && base == 5);
            const unsigned index = sib ? ((d.Sib >> 3) & 7) : 4;
            if (!sib && noBase) {  // [disp32]
                out += seg ? seg : "ds";
                out += ":";
                Hex(out, (uint32_t)d.Disp);
                return;
            }
            if (seg) { out += seg; out += ":"; }
            out += "[";
            bool any = false;
            if (!noBase) { out += kReg32[base]; any = true; }
            // objdump shows a SIB byte without index as eiz, except with base esp;
            // a gather's index is a vector register.
            if (vsib || index != 4 || (sib && (noBase || base != 4))) {
                if (any) out += "+";
                out += vsib ? VsibIndex(index) : index == 4 ? "eiz" : kReg32[index];
                char scale[4] = {'*', (char)('0' + (1 << (d.Sib >> 6))), 0, 0};
                out += scale;
                any = true;
            }
            if (noBase) {
                if (any) out += "+";
                Hex(out, (uint32_t)d.Disp);
                out += "]";
                return;
            }
        }
        if (d.DispSize) {
            // EVEX scales a one-byte displacement by the operand's size (its element's under a broadcast).
            const int64_t disp = (int64_t)d.Disp * (d.Encoding == ENC_EVEX && d.DispSize == 1 ? memoryBytes : 1);
            if (disp < 0) { out += "-"; Hex(out, (uint32_t)(-disp)); }
            else { out += "+"; Hex(out, (uint32_t)disp); }
        }
        out += "]";
    }

    // The index of a gather: xmm, or ymm with VEX.L where the indices are
    // doublewords (vgatherdps ymm, vpgatherdd ymm) and with the quadword
    // indices of a 256-bit form.
    const char* VsibIndex(unsigned n) const { return Xmm(n); }

    // Vector register n (32-bit mode has eight: the high bit of vvvv and of
    // the is4 immediate is ignored), as wide as the operation; `half` for the
    // 128-bit half of vextractf128 and its kind.
    // The register of half the vector: ymm under 512 bits, xmm otherwise.
    const char* Half(unsigned n) const {
        static const char* const x[8] = {"xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7"};
        static const char* const y[8] = {"ymm0", "ymm1", "ymm2", "ymm3", "ymm4", "ymm5", "ymm6", "ymm7"};
        return VectorBytes() == 64 ? y[n & 7] : x[n & 7];
    }

    const char* Xmm(unsigned n, bool half = false) const {
        static const char* const x[8] = {"xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7"};
        static const char* const y[8] = {"ymm0", "ymm1", "ymm2", "ymm3", "ymm4", "ymm5", "ymm6", "ymm7"};
        static const char* const z[8] = {"zmm0", "zmm1", "zmm2", "zmm3", "zmm4", "zmm5", "zmm6", "zmm7"};
        const unsigned bytes = VectorBytes();
        if (half) return x[n & 7];
        return bytes == 64 ? z[n & 7] : bytes == 32 ? y[n & 7] : x[n & 7];
    }

    // A segment override affects only the source at esi. The destination at edi is fixed to es by
    // the processor, so d.Segment is ignored for it.
    void String(bool destination, bool byteSize) {
        out += byteSize ? "BYTE PTR " : (op16 ? "WORD PTR " : "DWORD PTR ");
        if (destination) {
            out += "es:[edi]";
        } else {
            const char* seg = SegmentName(d.Segment);
            out += seg ? seg : "ds";
            out += ":[esi]";
        }
    }

    void Operand(uint8_t code, const uint8_t* bytes) {
        const unsigned reg = (d.ModRm >> 3) & 7, rm = d.ModRm & 7;
        const bool regForm = (d.ModRm >> 6) == 3;
        const unsigned low = d.OpcodeByte & 7;
        switch (code) {
            case OP_Eb: if (regForm) { out += kReg8[rm]; return; } break;
            case OP_Ew: if (regForm) { out += kReg16[rm]; return; } break;
            case OP_Ed: case OP_Ey: if (regForm) { out += kReg32[rm]; return; } break;
            case OP_Rd: out += kReg32[rm]; return;  // mov to or from CRn/DRn: a register whatever mod says
            case OP_KG: out += "k"; out += (char)('0' + reg); return;
            case OP_KH: out += "k"; out += (char)('0' + (d.VexV & 7)); return;
            case OP_KE: if (regForm) { out += "k"; out += (char)('0' + rm); return; } break;
            case OP_Ev: if (regForm) { out += op16 ? kReg16[rm] : kReg32[rm]; return; } break;
            case OP_Gb: out += kReg8[reg]; return;
            case OP_Gw: out += kReg16[reg]; return;
            case OP_Gd: out += kReg32[reg]; return;
            case OP_Gv: out += op16 ? kReg16[reg] : kReg32[reg]; return;
            case OP_Bv: out += kReg32[d.VexV & 7]; return;
            case OP_Sw: out += kSeg[reg]; return;
            case OP_Cd: out += "cr"; out += (char)('0' + reg); return;
            case OP_Dd: out += "db"; out += (char)('0' + reg); return;
            case OP_Ib: case OP_Iw: Hex(out, immediates++ ? d.Imm2 : d.Imm); return;
            case OP_Ibs: Hex(out, op16 ? (uint32_t)(uint16_t)(int8_t)d.Imm : (uint32_t)(int8_t)d.Imm); return;
            case OP_Iz: Hex(out, d.Imm); return;
            case OP_Jb: case OP_Jz: Hex(out, d.Target); Name(d.Target); return;
            case OP_Ob: case OP_Ov: {
                const char* seg = SegmentName(d.Segment);
                out += seg ? seg : "ds";
                out += ":";
                Hex(out, d.Imm);
                return;
            }
            case OP_Ap: Hex(out, d.Imm2); out += ":"; Hex(out, d.Imm); return;
            case OP_AL: out += "al"; return;
            case OP_CL: out += "cl"; return;
            case OP_DX: out += "dx"; return;
            case OP_AX: out += "ax"; return;
            case OP_eAX: out += op16 ? "ax" : "eax"; return;
            case OP_ONE: out += "1"; return;
            case OP_ES: case OP_CS: case OP_SS: case OP_DS: case OP_FS: case OP_GS:
                out += kSeg[code - OP_ES]; return;
            case OP_ST0: out += "st"; return;
            case OP_STi: out += "st("; out += (char)('0' + rm); out += ")"; return;
            case OP_Zb: out += kReg8[low]; return;
            case OP_Zv: out += op16 ? kReg16[low] : kReg32[low]; return;
            case OP_Xb: String(false, true); return;
            case OP_Xv: String(false, false); return;
            case OP_Yb: String(true, true); return;
            case OP_Yv: String(true, false); return;
            case OP_Vx: case OP_Vss: case OP_Vsd: case OP_Vq:
                out += narrowing && !destinationDone ? Half(reg) : Xmm(reg);
                return;
            case OP_Hx: out += Xmm(d.VexV); return;
            case OP_Lx: out += Xmm(d.Imm >> 4); return;
            case OP_Wx: case OP_Wss: case OP_Wsd: case OP_Wq: case OP_Wd: case OP_Ux: case OP_Wh:
                // The source of a widening conversion is half the vector; one
                // element (vbroadcastss's source) or a 128-bit half is an xmm register.
                if (regForm && widening && (code == OP_Wq || code == OP_Wh)) { out += Half(rm); return; }
                if (regForm) { out += Xmm(rm, code == OP_Wh || code == OP_Wd || code == OP_Wq); return; }
                break;
            case OP_Pq: out += "mm"; out += (char)('0' + reg); return;
            case OP_Qq: case OP_Qd: case OP_Nq:
                if (regForm) { out += "mm"; out += (char)('0' + rm); return; }
                break;
            default: break;
        }
        (void)bytes;
        Memory(code);
    }
};

// Whether EVEX.W1 names the same operation on wider elements: the AVX-512
// instructions that are named by their doubleword, single or byte form
// (vpermt2d, vscalefps, vpermb), and some of the SSE forms.
bool WidensByW(const char* name, bool evexOnly) {
    static const char* const sse[] = {"pminsd", "pmaxsd", "pminud", "pmaxud", "pmulld", "psrad", "pabsd"};
    if (evexOnly) return !strstr(name, "broadcast");  // vbroadcastss, vpbroadcastd: W picks no twin
    for (const char* n : sse)
        if (!strcmp(name, n)) return true;
    return false;
}

// The W1 name: 32x4 to 64x2, 32x8 to 64x4, ps to pd, ss to sd, a final d to q
// and b to w, vmovdqu8 to vmovdqu16.
void WidenedByW(std::string& m) {
    const size_t n = m.size();
    if (n > 4 && !m.compare(n - 4, 4, "32x4")) m.replace(n - 4, 4, "64x2");
    else if (n > 2 && !m.compare(n - 2, 2, "u8")) m.replace(n - 1, 1, "16");
    else if (n > 4 && !m.compare(n - 4, 4, "32x8")) m.replace(n - 4, 4, "64x4");
    else if (n > 2 && (!m.compare(n - 2, 2, "ps") || !m.compare(n - 2, 2, "ss"))) m[n - 1] = 'd';
    else if (m[n - 1] == 'd') m[n - 1] = 'q';
    else if (m[n - 1] == 'b') m[n - 1] = 'w';
}

// Compares whole names, so SSE mnemonics that merely begin with movs or cmps, such as movss, do
// not count as string instructions.
bool IsString(const char* m) {
    static const char* const names[] = {"movs", "cmps", "stos", "lods", "scas", "ins", "outs"};
    for (const char* n : names)
        if (!strcmp(m, n)) return true;
    return false;
}

}  // namespace

void FormatInstruction(const TDecodedInstruction& d, const uint8_t* code, uint32_t address,
                       const TFormatOptions* options, std::string& mnemonic, std::string& operands) {
    mnemonic.clear();
    operands.clear();
    const TForm* form = d.Valid ? FindForm(d) : nullptr;
    if (!form) {
        mnemonic = "(bad)";
        return;
    }
    const char* name = kMnemonics[form->Mnemonic];
    const bool vexOnly = name[0] == '*';
    if (vexOnly) ++name;
    const bool op16 = (d.Prefixes & PFX_OPSIZE) && form->Prefix != 1;
    if (d.Prefixes & PFX_LOCK) mnemonic += "lock ";
    if (d.Encoding == ENC_LEGACY && form->Prefix < 2) {
        if (IsString(name)) {
            const bool compares = !strcmp(name, "cmps") || !strcmp(name, "scas");
            if (d.Prefixes & PFX_REP) mnemonic += compares ? "repz " : "rep ";
            else if (d.Prefixes & PFX_REPNE) mnemonic += "repnz ";
        } else if (d.Prefixes & PFX_REP) {
            mnemonic += "repz ";
        } else if (d.Prefixes & PFX_REPNE) {
            mnemonic += "repnz ";
        }
    }
    if (d.Encoding != ENC_LEGACY && !vexOnly) mnemonic += "v";
    if (d.Encoding == ENC_VEX && d.Opcode == (kMap0F | 0x77)) {
        mnemonic = d.VexL ? "vzeroall" : "vzeroupper";
        return;
    }
    if (d.Opcode == kOpcode3DNow) {
        mnemonic += kMnemonics[k3DNow[d.Imm & 0xFF]];
    } else if (op16 && d.Map == 0 && (d.OpcodeByte == 0x98 || d.OpcodeByte == 0x99)) {
        mnemonic += d.OpcodeByte == 0x98 ? "cbw" : "cwd";
    } else if (op16 && d.Map == 0 && (d.OpcodeByte == 0x60 || d.OpcodeByte == 0x61 || d.OpcodeByte == 0x9C ||
                                      d.OpcodeByte == 0x9D || d.OpcodeByte == 0xCF)) {
        mnemonic += name;
        mnemonic += "w";
    } else if ((d.Prefixes & PFX_ADSIZE) && d.Map == 0 && d.OpcodeByte == 0xE3) {
        mnemonic += "jcxz";
    } else if (vexOnly && name[0] == 'v' && name[1] == 'f' && strpbrk(name, "123")) {
        // FMA: W says single or double precision (vfmadd132 to vfmadd132ps or
        // vfmadd132pd; the scalar vfmadd132s to vfmadd132ss or vfmadd132sd).
        mnemonic += name;
        const bool scalar = mnemonic[mnemonic.size() - 1] == 's';
        if (!scalar) mnemonic += 'p';
        mnemonic += d.VexW ? 'd' : 's';
    } else if (d.Encoding == ENC_EVEX && !vexOnly && (!strcmp(name, "pand") || !strcmp(name, "pandn") ||
                                                      !strcmp(name, "por") || !strcmp(name, "pxor"))) {
        // AVX-512 names the element size of the bitwise operations and moves: vpandd, vmovdqa64.
        mnemonic += name;
        mnemonic += d.VexW ? 'q' : 'd';
    } else if (d.Encoding == ENC_EVEX && !d.VexW && !strcmp(name, "vbroadcastsd")) {
        mnemonic += "vbroadcastf32x2";  // EVEX.W0: two singles
    } else if (d.Encoding == ENC_EVEX && !vexOnly && (!strcmp(name, "movdqa") || !strcmp(name, "movdqu"))) {
        mnemonic += name;
        mnemonic += d.VexW ? "64" : "32";
    } else if (d.Encoding == ENC_EVEX && d.VexW && !(form->EvexFields & (EF_W0 | EF_W1)) && WidensByW(name, vexOnly)) {
        mnemonic += name;
        WidenedByW(mnemonic);
    } else if (d.Encoding == ENC_VEX && d.VexW && (!strcmp(name, "vpsllvd") || !strcmp(name, "vpsrlvd") ||
                                                   !strcmp(name, "vpmaskmovd"))) {
        mnemonic += name;
        WidenedByW(mnemonic);
    } else if (vexOnly && (form->VexFields & VF_VSIB) && d.VexW) {
        // W1 gathers take quadwords: vgatherdps to vgatherdpd, vpgatherdd to vpgatherdq.
        mnemonic += name;
        mnemonic[mnemonic.size() - 1] = name[1] == 'p' ? 'q' : 'd';
    } else if (vexOnly && name[0] == 'k' && d.VexW && strcmp(name, "kmovd")) {
        // VEX.W1 doubles an opmask instruction's size: kandw to kandq, kandb
        // to kandd, kshiftrb to kshiftrw, kshiftrd to kshiftrq, kunpckwd to
        // kunpckdq (kmovd on a general register ignores W in 32-bit mode).
        if (!strcmp(name, "kunpckwd")) {
            mnemonic += "kunpckdq";
        } else {
            mnemonic += name;
            char& size = mnemonic[mnemonic.size() - 1];
            const bool shift = !strncmp(name, "kshift", 6);
            size = shift ? (size == 'b' ? 'w' : 'q') : (size == 'w' ? 'q' : 'd');
        }
    } else {
        mnemonic += name;
    }

    bool scalar = false;
    for (uint8_t op : form->Operands)
        scalar |= op == OP_Wss || op == OP_Wsd || op == OP_Vss || op == OP_Vsd;
    const bool evex = d.Encoding == ENC_EVEX;
    const bool rounding = evex && (d.EvexP2 & 0x10) && (d.ModRm >> 6) == 3;
    const bool narrowing = d.Encoding != ENC_LEGACY && (strstr(name, "pd2") || strstr(name, "qq2")) &&
                           !strstr(name, "2q");
    const bool widening = d.Encoding != ENC_LEGACY && (strstr(name, "ps2pd") || strstr(name, "dq2pd") ||
                                                      strstr(name, "ph2ps") || strstr(name, "ps2qq") ||
                                                      strstr(name, "ps2uqq"));
    TFormatter f{d, address, options, op16, form->Prefix > 0, scalar, (form->VexFields & VF_VSIB) != 0, rounding,
                 narrowing, widening, false, operands};
    // XOP.W1 exchanges the memory-capable source with the register one
    // (vprotb xmm1,xmm3,xmm2/m128 against W0's xmm1,xmm2/m128,xmm3).
    uint8_t order[4] = {form->Operands[0], form->Operands[1], form->Operands[2], form->Operands[3]};
    if (d.Encoding == ENC_XOP && d.VexW) {
        for (unsigned i = 1; i + 1 < 4; ++i)
            if (order[i] == OP_Wx && (order[i + 1] == OP_Hx || order[i + 1] == OP_Lx)) {
                order[i] = order[i + 1];
                order[i + 1] = OP_Wx;
                break;
            }
    }
    // Under EVEX the compares write an opmask register.
    if (evex && (form->EvexFields & EF_KDEST) && order[0] == OP_Vx) order[0] = OP_KG;
    unsigned count = 0;
    for (uint8_t op : order) {
        if (op == OP_NONE) break;
        if (d.Opcode == kOpcode3DNow && count == 2) break;
        if (count) operands += ",";
        f.Operand(op, code);
        f.destinationDone = true;
        ++count;
        // EVEX: the mask and zeroing of the destination, the rounding of the register source.
        if (evex && count == 1) {
            if (d.EvexP2 & 7) {
                operands += "{k";
                operands += (char)('0' + (d.EvexP2 & 7));
                operands += "}";
            }
            if (d.EvexP2 & 0x80) operands += "{z}";
        }
        if (rounding && (op == OP_Wx || op == OP_Wss || op == OP_Wsd || op == OP_Wq || op == OP_Wd || op == OP_Wh ||
                         op == OP_Ux || op == OP_Ed || op == OP_Ey)) {
            static const char* const kRounding[4] = {"{rn-sae}", "{rd-sae}", "{ru-sae}", "{rz-sae}"};
            operands += (form->EvexFields & EF_ER) ? kRounding[d.VexL & 3] : "{sae}";
        }
        // Under VEX the second source sits between destination and first source.
        if (count == 1 && d.Encoding != ENC_LEGACY && !vexOnly && UsesVexV(*form, d)) {
            operands += ",";
            f.Operand(OP_Hx, code);
        }
    }
    if (d.IndirectAbsolute && options && options->ReadTarget) {
        uint32_t value;
        if (options->ReadTarget(d.MemoryTarget, value, options->Context)) {
            operands += " -> ";
            Hex(operands, value);
            f.Name(value);
        }
    }
}

std::string DisassemblyLineHead(bool fault, uint32_t address, const uint8_t* bytes, unsigned count) {
    char head[80];
    int len = snprintf(head, sizeof head, "%s%08X  ", fault ? "> " : "  ", (unsigned)address);
    std::string line(head, len);
    for (unsigned i = 0; i < count && i < kLineBytes; ++i) {
        snprintf(head, sizeof head, "%02X ", bytes[i]);
        line += head;
    }
    if (count > kLineBytes) line += ".. ";
    const size_t column = 12 + 3 * kLineBytes + 3;
    if (line.size() < column) line.append(column - line.size(), ' ');
    return line;
}

}  // namespace core
}  // namespace dadAdoVuz
