// The baseline of bench_disasm: the decoder and the ParseCode route as they
// were before the decoder got its short path and ParseCode its single guard
// (frozen from commit c54485e's parent), so that the bench can measure the
// new code beside the old in one run. Timing only: nothing here is tested
// or used by the product.
#include "baseline.h"

#include <string.h>

#include "Guard.h"
#include "X86Tables.h"

// Runs body(context). DecodeLive takes a zero result to mean that body did not finish, and then
// discards whatever it had written.
extern "C" int dadAdoVuz_GuardedCall(void (*body)(void*), void* context);

namespace dadAdoVuz {
namespace core {
namespace before {

namespace {

// Builds the value from single bytes, so p needs no alignment: 78 56 34 12 with size 4 gives
// 0x12345678. The caller checks beforehand that size bytes are available; a size other than 1, 2
// or 4 gives 0.
inline uint32_t ReadLe(const uint8_t* p, unsigned size) {
    switch (size) {
        case 1: return p[0];
        case 2: return (uint32_t)p[0] | (uint32_t)p[1] << 8;
        case 4: return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
        default: return 0;
    }
}

// Widens a value of 1 or 2 bytes with its sign: 0xFB of size 1 becomes -5. A larger size is taken
// as a full 32-bit value.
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
        // Register forms (mod 3) keep 0, having neither SIB nor displacement. ModRM 44 is mod 1,
        // rm 4 and gets 0x11: a SIB byte and one displacement byte. ModRM 05 is mod 0, rm 5 and
        // gets 4.
        for (unsigned m = 0; m < 256; ++m) {
            const unsigned mod = m >> 6, rm = m & 7;
            if (mod == 3) continue;
            const unsigned disp = mod == 1 ? 1 : mod == 2 ? 4 : (rm == 5 ? 4 : 0);
            info[m] = (uint8_t)(disp | (rm == 4 ? 0x10 : 0));
        }
    }
};
constexpr TModRmTable kModRm32;

// The immediate bytes an opcode's length kind asks for.
inline unsigned ImmediateSize(unsigned kind, const TDecodedInstruction& o, unsigned& second) {
    // Reads the prefixes and, for F6/F7, the ModRM byte from o, so Decode has to store both before
    // it calls this. The second size covers opcodes with two immediates: a far pointer has an
    // offset of 2 or 4 bytes and then a 2-byte selector, enter a word and then a byte.
    const bool op16 = (o.Prefixes & PFX_OPSIZE) != 0;
    second = 0;
    switch (kind) {
        case IMM_B: case IMM_REL8: return 1;
        case IMM_W: return 2;
        case IMM_Z: case IMM_RELZ: return op16 ? 2 : 4;
        case IMM_MOFFS: return (o.Prefixes & PFX_ADSIZE) ? 2 : 4;
        case IMM_FARPTR: second = 2; return op16 ? 2 : 4;
        case IMM_ENTER: second = 1; return 2;
        case IMM_GROUP3:  // F6/F7: only test (/0, /1) has an immediate
            if (((o.ModRm >> 3) & 7) > 1) return 0;
            return o.OpcodeByte == 0xF6 ? 1 : (op16 ? 2 : 4);
        default: return 0;
    }
}

}  // namespace

// Fills o and returns its Valid flag. False has two forms: a complete but invalid encoding keeps
// its measured Length, while one cut off by the limit is reduced to Length 1. Length is thus at
// least 1 either way, and a caller can step on. Bytes are read only as the encoding asks for them,
// never beyond available.
bool Decode(const uint8_t* code, size_t available, uint32_t address, TDecodedInstruction& o) {
    memset(&o, 0, sizeof o);
    const size_t limit = available < kMaxInstructionLength ? available : kMaxInstructionLength;
    size_t p = 0;
    uint16_t prefixes = 0;
    // Uses the numbering of the VEX pp field (1 for 66, 2 for F3, 3 for F2), so MandatoryPrefix
    // means the same for legacy and VEX encodings.
    uint8_t lastRep = 0;
    uint8_t b;
    for (;;) {
        if (p >= limit) goto truncated;
        b = code[p];
        if (!(kLengthFlags[0][b] & F_PREFIX)) break;
        switch (b) {
            case 0x66: prefixes |= PFX_OPSIZE; break;
            case 0x67: prefixes |= PFX_ADSIZE; break;
            case 0xF0: prefixes |= PFX_LOCK; break;
            case 0xF2: prefixes |= PFX_REPNE; lastRep = 3; break;
            case 0xF3: prefixes |= PFX_REP; lastRep = 2; break;
            // The remaining prefix bytes are the segment overrides; when several are present the
            // last one stays in Segment.
            default: prefixes |= PFX_SEG; o.Segment = b; break;
        }
        ++p;
    }
    o.Prefixes = prefixes;
    // F2/F3 select SSE forms before 66 does; the last of F2 and F3 counts.
    o.MandatoryPrefix = lastRep ? lastRep : ((prefixes & PFX_OPSIZE) ? 1 : 0);
    {
        // The braces around this part end the scope of its initialised variables before the
        // truncated label, since a goto may not jump forward past an initialisation into its
        // scope.
        unsigned map = 0;
        uint8_t flags = kLengthFlags[0][b];
        unsigned extraImm = 0;  // XOP map 0A carries an imm32
        ++p;
        if (b == 0x0F) {
            if (p >= limit) goto truncated;
            b = code[p++];
            map = 1;
            if (b == 0x38 || b == 0x3A) {
                map = b == 0x38 ? 2 : 3;
                if (p >= limit) goto truncated;
                b = code[p++];
            }
            flags = kLengthFlags[map][b];
        } else if (flags & F_SPECIAL) {
            // C4/C5/62 are VEX/EVEX only in their register form (les, lds and
            // bound need memory); 8F is XOP when its map field is 8 or more.
            if (p >= limit) goto truncated;
            // Only looked at, with p left in place: if the byte turns out to belong to les, lds,
            // bound or pop, it is the ModRM byte and is read again further down.
            const uint8_t n = code[p];
            flags = F_MODRM;
            if ((b == 0xC4 || b == 0xC5 || b == 0x62) && (n & 0xC0) == 0xC0) {
                o.Encoding = b == 0x62 ? ENC_EVEX : ENC_VEX;
                uint8_t last;  // the byte holding vvvv, L and pp
                if (b == 0xC5) {
                    map = 1;
                    last = n;
                    p += 1;
                } else if (b == 0xC4) {
                    if (p + 1 >= limit) goto truncated;
                    map = n & 0x1F;
                    last = code[p + 1];
                    p += 2;
                } else {
                    if (p + 2 >= limit) goto truncated;
                    map = n & 0x03;
                    last = code[p + 1];
                    o.VexL = (code[p + 2] >> 5) & 3;
                    p += 3;
                }
                if (b != 0x62) o.VexL = (last >> 2) & 1;
                // The register field is stored inverted. In C5 F8 77 the byte F8 gives VexV 0,
                // VexL 0 and no mandatory prefix; opcode 77 then takes no ModRM, so the Length is
                // 3.
                o.VexV = (~last >> 3) & 15;
                o.MandatoryPrefix = last & 3;
                if (p >= limit) goto truncated;
                b = code[p++];
                if (map < 1 || map > 3) {
                    // Marked invalid, but given map 1 so that the table lookups below stay in
                    // range and a length still comes out.
                    flags = F_MODRM | F_INVALID;
                    map = 1;
                } else {
                    flags = kLengthFlags[map][b];
                    if (map == 1 && b == 0x77) flags = 0;  // vzeroupper/vzeroall
                    else if (!(flags & F_INVALID)) flags |= F_MODRM;
                }
            } else if (b == 0x8F && (n & 0x1F) >= 8) {
                // The map test tells the two uses of 8F apart: pop has 0 in the ModRM reg field,
                // so its low five bits stay below 8.
                o.Encoding = ENC_XOP;
                if (p + 1 >= limit) goto truncated;
                const unsigned xmap = n & 0x1F;
                const uint8_t last = code[p + 1];
                o.VexL = (last >> 2) & 1;
                o.VexV = (~last >> 3) & 15;
                o.MandatoryPrefix = last & 3;
                p += 2;
                if (p >= limit) goto truncated;
                b = code[p++];
                // Map 8 adds an immediate byte, map 9 none, map 10 four bytes through extraImm,
                // and higher maps are invalid. Map is then set to 1 for the table lookups; the
                // 0x8F00 in Opcode still marks the instruction as XOP.
                flags = F_MODRM | (xmap == 8 ? IMM_B : 0) | (xmap > 10 ? F_INVALID : 0);
                if (xmap == 10) extraImm = 4;
                map = 1;
            }
        }
        o.Map = (uint8_t)map;
        o.OpcodeByte = b;
        o.OpcodeOffset = (uint8_t)(p - 1);
        bool valid = !(flags & F_INVALID);
        if (o.Encoding == ENC_XOP) {
            o.Opcode = 0x8F00 | b;
        } else if (map == 0) {
            o.Opcode = b;
        } else if (map == 1) {
            o.Opcode = (b == 0x0F && o.Encoding == ENC_LEGACY) ? (uint32_t)kOpcode3DNow : (kMap0F | b);
        } else {
            o.Opcode = (map == 2 ? kMap0F38 : kMap0F3A) | b;
        }

        if (flags & F_MODRM) {
            if (p >= limit) goto truncated;
            const uint8_t modrm = code[p];
            o.HasModRm = true;
            o.ModRm = modrm;
            o.ModRmOffset = (uint8_t)p++;
            const unsigned mod = modrm >> 6;
            unsigned disp = 0;
            if (mod != 3) {
                if (prefixes & PFX_ADSIZE) {
                    const unsigned rm = modrm & 7;
                    // 16-bit addressing has no SIB byte, and its form without a base register is
                    // mod 0 with rm 6, followed by two displacement bytes.
                    disp = (mod == 0 && rm == 6) ? 2 : mod == 1 ? 1 : mod == 2 ? 2 : 0;
                } else {
                    const uint8_t info = kModRm32.info[modrm];
                    disp = info & 7;
                    if (info & 0x10) {
                        if (p >= limit) goto truncated;
                        o.HasSib = true;
                        o.Sib = code[p++];
                        // Base 5 under mod 0 means no base register but a disp32. In 8B 04 8D 00
                        // 10 40 00 the ModRM byte announces only a SIB; the SIB byte 8D then adds
                        // the four bytes, for a Length of 7.
                        if (mod == 0 && (o.Sib & 7) == 5) disp = 4;
                    }
                }
                if (disp) {
                    if (p + disp > limit) goto truncated;
                    o.DispOffset = (uint8_t)p;
                    o.DispSize = (uint8_t)disp;
                    o.Disp = SignExtend(ReadLe(code + p, disp), disp);
                    p += disp;
                }
            }
            // One bit for each allowed value of the reg field: bits 0-7 for memory forms, bits
            // 8-15 for register forms. ModRM C8 is mod 3, reg 1 and tests bit 9. A rejected form
            // loses only its validity; decoding goes on so that Length is still right.
            const uint16_t mask = kRegMask[map][b];
            if (o.Encoding == ENC_LEGACY && mask != 0xFFFF &&
                !((mask >> (((modrm >> 3) & 7) + (mod == 3 ? 8 : 0))) & 1))
                valid = false;
        }

        const unsigned kind = flags & F_IMM;
        unsigned second = 0;
        unsigned imm = ImmediateSize(kind, o, second) + extraImm;
        if (imm) {
            // Both immediates are checked together before either is read, so the second needs no
            // check of its own.
            if (p + imm + second > limit) goto truncated;
            o.ImmOffset = (uint8_t)p;
            o.ImmSize = (uint8_t)imm;
            o.Imm = ReadLe(code + p, imm);
            p += imm;
            if (second) {
                o.Imm2Size = (uint8_t)second;
                o.Imm2 = ReadLe(code + p, second);
                p += second;
            }
        }
        o.Length = (uint8_t)p;

        const uint32_t next = address + (uint32_t)p;
        // xbegin (C7 F8) carries a branch displacement under an opcode whose other forms hold a
        // plain immediate, so its length kind alone would not show it as relative.
        const bool xbegin = map == 0 && b == 0xC7 && o.ModRm == 0xF8;
        if (o.Encoding == ENC_LEGACY && (kind == IMM_REL8 || kind == IMM_RELZ || xbegin)) {
            o.Relative = true;
            o.TargetOffset = o.ImmOffset;
            o.TargetSize = o.ImmSize;
            // Counted from the end of the instruction: E8 FB FF FF FF at 0x401000 has next
            // 0x401005 and displacement -5, so Target is 0x401000. The sum wraps at 32 bits, as
            // addresses do.
            o.Target = next + (uint32_t)SignExtend(o.Imm, o.ImmSize);
            if (o.ImmSize == 2) o.Target &= 0xFFFF;  // a 16-bit operand size cuts EIP to 16 bits
        } else if (o.Encoding == ENC_LEGACY && map == 0 && b == 0xFF && !(prefixes & PFX_ADSIZE) &&
                   (o.ModRm == 0x15 || o.ModRm == 0x25)) {
            // FF 15 and FF 25 call or jump through a pointer at a fixed address. Only that address
            // is recorded here; ParseCode reads the pointer itself.
            o.IndirectAbsolute = true;
            o.TargetOffset = o.DispOffset;
            o.TargetSize = 4;
            o.MemoryTarget = (uint32_t)o.Disp;
        }
        o.Valid = valid;
        return valid;
    }

truncated:
    {
        // Everything but the prefixes is cleared, so no half-decoded field remains. They are
        // stored only once the prefix run has ended: a lone 66 with nothing after it comes back
        // with Prefixes 0, Opcode 0x66 and Length 1.
        const uint16_t keepPrefixes = o.Prefixes;
        memset(&o, 0, sizeof o);
        o.Prefixes = keepPrefixes;
        o.Length = 1;
        o.Opcode = available ? code[0] : 0;
        return false;
    }
}

}  // namespace before
}  // namespace core

namespace before {

namespace {

// Packs the arguments and the result pointer together, because the guarded call hands its body a
// single pointer.
struct TDecodeJob {
    uint32_t address;
    core::TDecodedInstruction* out;
};

// Offers the full instruction limit without knowing how much of it is readable, and so has to run
// under the guarded call. As Decode reads only what it needs, a short instruction at the end of a
// page does not touch the next one.
__attribute__((noinline)) void DecodeBody(void* context) {
    TDecodeJob& j = *static_cast<TDecodeJob*>(context);
    core::before::Decode(reinterpret_cast<const uint8_t*>(j.address), core::kMaxInstructionLength, j.address, *j.out);
}

bool DecodeLive(uint32_t address, core::TDecodedInstruction& out) {
    TDecodeJob job{address, &out};
    if (!dadAdoVuz_GuardedCall(DecodeBody, &job)) {
        // Decode may have stopped after filling part of out, so it is cleared. Length 1 lets the
        // caller move on by a byte, as after a truncated instruction.
        memset(&out, 0, sizeof out);
        out.Length = 1;
        return false;
    }
    return out.Valid;
}

}  // namespace

bool ParseCode(const void* address, InstructionInfo& info) {
    const uint32_t a = reinterpret_cast<uint32_t>(address);
    core::TDecodedInstruction d;
    // The result can be ignored because d.Valid holds the same answer on each path.
    DecodeLive(a, d);
    info.Valid = d.Valid;
    info.Opcode = d.Opcode;
    info.ModRm = d.ModRm;
    info.Relative = d.Valid && d.Relative;
    info.Target = nullptr;
    info.TargetSlot = nullptr;
    info.TargetSize = 0;
    // Set for invalid code too and at least one byte ahead, so a loop that follows Next keeps
    // moving.
    info.Next = reinterpret_cast<unsigned char*>(a + d.Length);
    if (!d.Valid) return false;
    if (d.Relative || d.IndirectAbsolute) {
        // Points into the instruction at the bytes that hold the displacement or the pointer's
        // address, not at the destination.
        info.TargetSlot = reinterpret_cast<unsigned char*>(a + d.TargetOffset);
        info.TargetSize = d.TargetSize;
    }
    if (d.Relative) {
        info.Target = reinterpret_cast<void*>(d.Target);
    } else if (d.IndirectAbsolute) {
        uint32_t value;
        // The pointer lies outside the decoded bytes and may be unreadable, so it is copied under
        // a guard of its own. If that fails, Target stays null while TargetSlot is set and the
        // function still returns true.
        if (GuardedCopy(reinterpret_cast<const void*>(d.MemoryTarget), &value, 4))
            info.Target = reinterpret_cast<void*>(value);
    }
    return true;
}

}  // namespace before
}  // namespace dadAdoVuz
