// Table tests of the pure decoder: lengths, opcode values, relative and
// indirect targets and mnemonics of the encodings that are easy to get wrong.
#include <gtest/gtest.h>

#include <stdio.h>

#include <ostream>
#include <string>
#include <vector>

#include "X86Decoder.h"

using namespace dadAdoVuz::core;

namespace {

// Decodes short byte sequences as if they stood at this address and compares the result with a
// table of expected lengths, opcodes, targets and texts. DecoderTable runs once per table row:
// Decode fills a TDecodedInstruction, and Text formats that together with the same bytes. Separate
// tests cover what the table does not compare, namely the position and size of the target field,
// the ModRM byte, the immediate and input that ends too early. The fixed base lets relative
// targets be worked out by hand, and its upper half is not zero, so truncation to 16 bits shows.
const uint32_t kBase = 0x401000;

// One table row: the input bytes and everything the decoder must report for them. The expectations
// of undefined encodings count too: their opcode is still compared and their text must be "(bad)".
struct TCase {
    const char* label;
    // Handed over with its exact size, so a row can end in the middle of an instruction to test
    // truncation.
    std::vector<uint8_t> bytes;
    // Includes prefixes, displacement and immediates: 66 0F 1F 84 with a SIB byte and four
    // displacement bytes gives 9. Fifteen is the longest length accepted.
    unsigned length;     // 0: not valid
    // Prefixes are left out and escape bytes kept: F3 C3 gives C3, 0F 85 gives 0F85, and 66 0F 38
    // 00 gives 0F3800. VEX and EVEX forms report the map they select in the same way, so C5 F0 58
    // gives 0F58. XOP forms give 8F followed by the opcode byte, without the map. Input with
    // nothing but prefixes reports 66.
    uint32_t opcode;
    // A relative target counts from the end of the instruction: E8 with displacement 10h is 5
    // bytes long, so it reaches 401000h + 5 + 10h = 401015h. With a 16-bit operand size only the
    // low half remains: 401014h becomes 1014h. Far transfers, jump tables with an index register
    // and plain data operands have no target here, even when an address shows in the text.
    uint32_t target;     // relative target, or the slot for [disp32] transfers; 0 none
    // Destination first, with the operand size spelled out for most memory operands. Negative
    // displacements are shown with a sign, so F8 after EBP reads [ebp-0x8].
    const char* text;    // "mnemonic operands"
};

// Joins the two parts that FormatInstruction returns. The blank is added only when there are
// operands, so "fldz" has none at its end. The bytes must be the ones d was decoded from.
std::string Text(const TDecodedInstruction& d, const std::vector<uint8_t>& bytes) {
    std::string m, o;
    FormatInstruction(d, bytes.data(), kBase, nullptr, m, o);
    return o.empty() ? m : m + " " + o;
}

// Rows are independent, so their order does not matter, but labels must stay distinct even after
// punctuation is replaced by underscores, because they become test names. Many rows come in pairs
// that differ in one detail: C4 or 62 followed by a memory ModRM byte is LES or BOUND instead of a
// vector prefix, LOCK is valid on ADD to memory but not to a register, and F7 has an immediate for
// TEST but not for NOT. A new rule in the decoder is best covered by both a valid and an undefined
// row.
const TCase kCases[] = {
    // Plain forms and ModRM/SIB/displacements.
    {"push ebp", {0x55}, 1, 0x55, 0, "push ebp"},
    {"mov ebp,esp", {0x89, 0xE5}, 2, 0x89, 0, "mov ebp,esp"},
    {"mov disp8", {0x8B, 0x45, 0x08}, 3, 0x8B, 0, "mov eax,DWORD PTR [ebp+0x8]"},
    {"negative disp8", {0x8B, 0x45, 0xF8}, 3, 0x8B, 0, "mov eax,DWORD PTR [ebp-0x8]"},
    {"sib esp base", {0x8B, 0x44, 0x24, 0x04}, 4, 0x8B, 0, "mov eax,DWORD PTR [esp+0x4]"},
    {"sib scaled index", {0x8B, 0x04, 0x88}, 3, 0x8B, 0, "mov eax,DWORD PTR [eax+ecx*4]"},
    {"sib without base", {0x8B, 0x04, 0x8D, 0x00, 0x20, 0x40, 0x00}, 7, 0x8B, 0,
     "mov eax,DWORD PTR [ecx*4+0x402000]"},
    {"absolute disp32", {0xA1, 0x00, 0x20, 0x40, 0x00}, 5, 0xA1, 0, "mov eax,ds:0x402000"},
    {"modrm disp32", {0x8B, 0x0D, 0x00, 0x20, 0x40, 0x00}, 6, 0x8B, 0, "mov ecx,DWORD PTR ds:0x402000"},
    {"mov imm to memory", {0xC7, 0x40, 0x04, 0x78, 0x56, 0x34, 0x12}, 7, 0xC7, 0,
     "mov DWORD PTR [eax+0x4],0x12345678"},
    {"fs segment", {0x64, 0xA1, 0x00, 0x00, 0x00, 0x00}, 6, 0xA1, 0, "mov eax,fs:0x0"},
    {"fs with modrm", {0x64, 0x89, 0x25, 0x00, 0x00, 0x00, 0x00}, 7, 0x89, 0, "mov DWORD PTR fs:0x0,esp"},
    {"lea", {0x8D, 0x74, 0x26, 0x00}, 4, 0x8D, 0, "lea esi,[esi+eiz*1+0x0]"},
    {"group 1 sign-extended", {0x83, 0xEC, 0x18}, 3, 0x83, 0, "sub esp,0x18"},
    {"imul three operands", {0x69, 0xC0, 0x10, 0x00, 0x00, 0x00}, 6, 0x69, 0, "imul eax,eax,0x10"},
    {"enter", {0xC8, 0x10, 0x00, 0x01}, 4, 0xC8, 0, "enter 0x10,0x1"},
    {"test group 3 has imm", {0xF7, 0xC1, 0x01, 0x00, 0x00, 0x00}, 6, 0xF7, 0, "test ecx,0x1"},
    {"not group 3 has none", {0xF7, 0xD1}, 2, 0xF7, 0, "not ecx"},
    {"ret imm16", {0xC2, 0x08, 0x00}, 3, 0xC2, 0, "ret 0x8"},
    {"repz ret keeps C3", {0xF3, 0xC3}, 2, 0xC3, 0, "repz ret"},
    // 16-bit operand and address sizes.
    {"16-bit mov imm", {0x66, 0xB8, 0x34, 0x12}, 4, 0xB8, 0, "mov ax,0x1234"},
    {"16-bit nop", {0x66, 0x90}, 2, 0x90, 0, "xchg ax,ax"},
    {"16-bit addressing", {0x67, 0x8B, 0x46, 0x02}, 4, 0x8B, 0, "mov eax,DWORD PTR [bp+0x2]"},
    {"16-bit moffs", {0x67, 0xA1, 0x34, 0x12}, 4, 0xA1, 0, "mov eax,ds:0x1234"},
    {"long nop", {0x66, 0x0F, 0x1F, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00}, 9, 0x0F1F, 0,
     "nop WORD PTR [eax+eax*1+0x0]"},
    {"prefix soup", {0xF0, 0x66, 0x2E, 0x0F, 0xB1, 0x0A}, 6, 0x0FB1, 0, "lock cmpxchg WORD PTR cs:[edx],cx"},
    {"rep stos", {0xF3, 0xAB}, 2, 0xAB, 0, "rep stos DWORD PTR es:[edi],eax"},
    {"repnz scas", {0xF2, 0xAE}, 2, 0xAE, 0, "repnz scas al,BYTE PTR es:[edi]"},
    // Relative transfers: rel8, rel32 and the 16-bit operand forms.
    {"call rel32", {0xE8, 0x10, 0x00, 0x00, 0x00}, 5, 0xE8, kBase + 0x15, "call 0x401015"},
    {"call backwards", {0xE8, 0xFB, 0xFF, 0xFF, 0xFF}, 5, 0xE8, kBase, "call 0x401000"},
    {"jmp rel32", {0xE9, 0x00, 0x01, 0x00, 0x00}, 5, 0xE9, kBase + 0x105, "jmp 0x401105"},
    {"jmp rel8", {0xEB, 0xFE}, 2, 0xEB, kBase, "jmp 0x401000"},
    {"jcc rel8", {0x74, 0x02}, 2, 0x74, kBase + 4, "je 0x401004"},
    {"jcc rel32", {0x0F, 0x85, 0x00, 0x10, 0x00, 0x00}, 6, 0x0F85, kBase + 0x1006, "jne 0x402006"},
    {"call rel16", {0x66, 0xE8, 0x10, 0x00}, 4, 0xE8, (kBase + 0x14) & 0xFFFF, "call 0x1014"},
    {"jmp rel16", {0x66, 0xE9, 0xFC, 0xFF}, 4, 0xE9, kBase & 0xFFFF, "jmp 0x1000"},
    {"jcc rel16", {0x66, 0x0F, 0x84, 0x00, 0x01}, 5, 0x0F84, (kBase + 0x105) & 0xFFFF, "je 0x1105"},
    {"loop", {0xE2, 0xFE}, 2, 0xE2, kBase, "loop 0x401000"},
    {"jcxz", {0x67, 0xE3, 0x00}, 3, 0xE3, kBase + 3, "jcxz 0x401003"},
    {"xbegin", {0xC7, 0xF8, 0x00, 0x00, 0x00, 0x00}, 6, 0xC7, kBase + 6, "xbegin 0x401006"},
    // Indirect transfers through an absolute slot.
    {"jmp [import slot]", {0xFF, 0x25, 0x00, 0x30, 0x40, 0x00}, 6, 0xFF, 0x403000,
     "jmp DWORD PTR ds:0x403000"},
    {"call [import slot]", {0xFF, 0x15, 0x00, 0x30, 0x40, 0x00}, 6, 0xFF, 0x403000,
     "call DWORD PTR ds:0x403000"},
    {"call register", {0xFF, 0xD0}, 2, 0xFF, 0, "call eax"},
    {"jmp table", {0xFF, 0x24, 0x85, 0x00, 0x30, 0x40, 0x00}, 7, 0xFF, 0, "jmp DWORD PTR [eax*4+0x403000]"},
    {"far call memory", {0xFF, 0x1D, 0x00, 0x30, 0x40, 0x00}, 6, 0xFF, 0, "call FWORD PTR ds:0x403000"},
    {"far pointer", {0x9A, 0x78, 0x56, 0x34, 0x12, 0x1B, 0x00}, 7, 0x9A, 0, "call 0x1b:0x12345678"},
    // x87 and 3DNow! escapes.
    {"fld qword", {0xDD, 0x45, 0xF8}, 3, 0xDD, 0, "fld QWORD PTR [ebp-0x8]"},
    {"fstp tbyte", {0xDB, 0x7D, 0xF0}, 3, 0xDB, 0, "fstp TBYTE PTR [ebp-0x10]"},
    {"fxch", {0xD9, 0xC9}, 2, 0xD9, 0, "fxch st(1)"},
    {"fnstsw ax", {0xDF, 0xE0}, 2, 0xDF, 0, "fnstsw ax"},
    {"faddp", {0xDE, 0xC1}, 2, 0xDE, 0, "faddp st(1),st"},
    {"fldz", {0xD9, 0xEE}, 2, 0xD9, 0, "fldz"},
    {"3dnow pfadd", {0x0F, 0x0F, 0xC1, 0x9E}, 4, 0x0F0F, 0, "pfadd mm0,mm1"},
    {"3dnow with disp", {0x0F, 0x0F, 0x40, 0x10, 0xB4}, 5, 0x0F0F, 0, "pfmul mm0,QWORD PTR [eax+0x10]"},
    // SSE with mandatory prefixes, three-byte maps.
    {"movss", {0xF3, 0x0F, 0x10, 0x45, 0x08}, 5, 0x0F10, 0, "movss xmm0,DWORD PTR [ebp+0x8]"},
    {"movsd sse", {0xF2, 0x0F, 0x11, 0x04, 0x24}, 5, 0x0F11, 0, "movsd QWORD PTR [esp],xmm0"},
    {"movdqa", {0x66, 0x0F, 0x6F, 0xC1}, 4, 0x0F6F, 0, "movdqa xmm0,xmm1"},
    {"pshufd", {0x66, 0x0F, 0x70, 0xC0, 0x1B}, 5, 0x0F70, 0, "pshufd xmm0,xmm0,0x1b"},
    {"psrldq", {0x66, 0x0F, 0x73, 0xD8, 0x08}, 5, 0x0F73, 0, "psrldq xmm0,0x8"},
    {"pshufb", {0x66, 0x0F, 0x38, 0x00, 0xC1}, 5, 0x0F3800, 0, "pshufb xmm0,xmm1"},
    {"crc32", {0xF2, 0x0F, 0x38, 0xF1, 0xC1}, 5, 0x0F38F1, 0, "crc32 eax,ecx"},
    {"palignr", {0x66, 0x0F, 0x3A, 0x0F, 0xC1, 0x08}, 6, 0x0F3A0F, 0, "palignr xmm0,xmm1,0x8"},
    {"pcmpistri", {0x66, 0x0F, 0x3A, 0x63, 0x04, 0x24, 0x0C}, 7, 0x0F3A63, 0,
     "pcmpistri xmm0,XMMWORD PTR [esp],0xc"},
    {"popcnt", {0xF3, 0x0F, 0xB8, 0xC1}, 4, 0x0FB8, 0, "popcnt eax,ecx"},
    {"endbr32", {0xF3, 0x0F, 0x1E, 0xFB}, 4, 0x0F1E, 0, "endbr32"},
    // VEX: two- and three-byte forms; C4/C5 with a memory ModRM are les/lds.
    {"vex2 vaddps", {0xC5, 0xF0, 0x58, 0xC2}, 4, 0x0F58, 0, "vaddps xmm0,xmm1,xmm2"},
    {"vex2 256-bit", {0xC5, 0xFC, 0x28, 0x00}, 4, 0x0F28, 0, "vmovaps ymm0,YMMWORD PTR [eax]"},
    {"vex3 map 0F38", {0xC4, 0xE2, 0x79, 0x18, 0x00}, 5, 0x0F3818, 0, "vbroadcastss xmm0,DWORD PTR [eax]"},
    {"vex3 map 0F3A imm", {0xC4, 0xE3, 0x7D, 0x19, 0xC1, 0x01}, 6, 0x0F3A19, 0, "vextractf128 xmm1,ymm0,0x1"},
    {"vzeroupper", {0xC5, 0xF8, 0x77}, 3, 0x0F77, 0, "vzeroupper"},
    {"les is not vex", {0xC4, 0x06}, 2, 0xC4, 0, "les eax,FWORD PTR [esi]"},
    {"andn", {0xC4, 0xE2, 0x70, 0xF2, 0xC2}, 5, 0x0F38F2, 0, "andn eax,ecx,edx"},
    // Undefined and truncated encodings.
    {"undefined 0F 04", {0x0F, 0x04}, 0, 0x0F04, 0, "(bad)"},
    {"undefined D6", {0xD6}, 0, 0xD6, 0, "(bad)"},
    {"FF /7", {0xFF, 0xF8}, 0, 0xFF, 0, "(bad)"},
    {"FE /2", {0xFE, 0x10}, 0, 0xFE, 0, "(bad)"},
    {"lea register form", {0x8D, 0xC0}, 0, 0x8D, 0, "(bad)"},
    {"undefined 0F38", {0x0F, 0x38, 0xFF, 0xC0}, 0, 0x0F38FF, 0, "(bad)"},
    {"truncated rel32", {0xE8, 0x00, 0x00}, 0, 0xE8, 0, "(bad)"},
    {"truncated modrm", {0x8B}, 0, 0x8B, 0, "(bad)"},
    {"truncated sib", {0x8B, 0x04}, 0, 0x8B, 0, "(bad)"},
    {"only prefixes", {0x66, 0x66, 0xF3}, 0, 0x66, 0, "(bad)"},
    {"fifteen prefixes", std::vector<uint8_t>(15, 0x66), 0, 0x66, 0, "(bad)"},
    // MOV to and from control and debug registers: ModRM is a register form
    // whatever mod says; CR1 and CR5 to CR7 do not exist.
    {"mov cr0 mod 1", {0x0F, 0x22, 0x45, 0x08}, 3, 0x0F22, 0, "mov cr0,ebp"},
    {"mov from dr0 mod 0 rm 5", {0x0F, 0x21, 0x05, 0x00, 0x00, 0x00, 0x00}, 3, 0x0F21, 0, "mov ebp,db0"},
    {"mov from cr4", {0x0F, 0x20, 0xE0}, 3, 0x0F20, 0, "mov eax,cr4"},
    {"mov cr1 undefined", {0x0F, 0x20, 0xC8}, 0, 0x0F20, 0, "(bad)"},
    // 0F 78 with 66 and F2: two immediates; register forms only.
    {"extrq imm", {0x66, 0x0F, 0x78, 0xC0, 0x01, 0x02}, 6, 0x0F78, 0, "extrq xmm0,0x1,0x2"},
    {"insertq imm", {0xF2, 0x0F, 0x78, 0xC1, 0x01, 0x02}, 6, 0x0F78, 0, "insertq xmm0,xmm1,0x1,0x2"},
    {"extrq memory form", {0x66, 0x0F, 0x78, 0x00, 0x01, 0x02}, 0, 0x0F78, 0, "(bad)"},
    {"vmread keeps no imm", {0x0F, 0x78, 0xC1}, 3, 0x0F78, 0, "vmread ecx,eax"},
    // Instructions of the current manuals.
    {"movdiri", {0x0F, 0x38, 0xF9, 0x08}, 4, 0x0F38F9, 0, "movdiri DWORD PTR [eax],ecx"},
    {"movdiri register form", {0x0F, 0x38, 0xF9, 0xC8}, 0, 0x0F38F9, 0, "(bad)"},
    {"movdir64b", {0x66, 0x0F, 0x38, 0xF8, 0x08}, 5, 0x0F38F8, 0, "movdir64b ecx,[eax]"},
    {"enqcmds", {0xF3, 0x0F, 0x38, 0xF8, 0x48, 0x10}, 6, 0x0F38F8, 0, "enqcmds ecx,[eax+0x10]"},
    {"enqcmd", {0xF2, 0x0F, 0x38, 0xF8, 0x08}, 5, 0x0F38F8, 0, "enqcmd ecx,[eax]"},
    {"gf2p8mulb", {0x66, 0x0F, 0x38, 0xCF, 0xC1}, 5, 0x0F38CF, 0, "gf2p8mulb xmm0,xmm1"},
    {"gf2p8affineqb", {0x66, 0x0F, 0x3A, 0xCE, 0xC1, 0x05}, 6, 0x0F3ACE, 0, "gf2p8affineqb xmm0,xmm1,0x5"},
    {"gf2p8affineinvqb", {0x66, 0x0F, 0x3A, 0xCF, 0x00, 0x05}, 6, 0x0F3ACF, 0,
     "gf2p8affineinvqb xmm0,XMMWORD PTR [eax],0x5"},
    {"xsavec", {0x0F, 0xC7, 0x20}, 3, 0x0FC7, 0, "xsavec [eax]"},
    {"xsaves", {0x0F, 0xC7, 0x68, 0x04}, 4, 0x0FC7, 0, "xsaves [eax+0x4]"},
    {"xrstors", {0x0F, 0xC7, 0x18}, 3, 0x0FC7, 0, "xrstors [eax]"},
    {"rdpid", {0xF3, 0x0F, 0xC7, 0xF8}, 4, 0x0FC7, 0, "rdpid eax"},
    {"0F C7 /2 undefined", {0x0F, 0xC7, 0x10}, 0, 0x0FC7, 0, "(bad)"},
    // EVEX (62 with a register-form byte after it) and VEX opmask instructions.
    {"evex vpblendmd", {0x62, 0xF2, 0x7D, 0x08, 0x64, 0xC1}, 6, 0x0F3864, 0, "vpblendmd xmm0,xmm0,xmm1"},
    {"evex valignd", {0x62, 0xF3, 0x7D, 0x08, 0x03, 0x40, 0x01, 0x07}, 8, 0x0F3A03, 0,
     "valignd xmm0,xmm0,XMMWORD PTR [eax+0x1],0x7"},
    {"bound is not evex", {0x62, 0x08}, 2, 0x62, 0, "bound ecx,[eax]"},
    {"kmovw", {0xC5, 0xF8, 0x90, 0xC1}, 4, 0x0F90, 0, "kmovw k0,k1"},
    {"kandw", {0xC5, 0xF4, 0x41, 0xC2}, 4, 0x0F41, 0, "kandw k0,k1,k2"},
    {"kshiftrb", {0xC4, 0xE3, 0x79, 0x30, 0xC1, 0x01}, 6, 0x0F3A30, 0, "kshiftrb k0,k1,0x1"},
    // LOCK only on read-modify-write instructions with a memory destination.
    {"lock lea", {0xF0, 0x8D, 0x00}, 0, 0x8D, 0, "(bad)"},
    {"lock add register", {0xF0, 0x01, 0xC0}, 0, 0x01, 0, "(bad)"},
    {"lock cmp", {0xF0, 0x39, 0x00}, 0, 0x39, 0, "(bad)"},
    {"lock add memory", {0xF0, 0x01, 0x00}, 3, 0x01, 0, "lock add DWORD PTR [eax],eax"},
    {"lock bts", {0xF0, 0x0F, 0xBA, 0x28, 0x03}, 5, 0x0FBA, 0, "lock bts DWORD PTR [eax],0x3"},
    {"lock bt", {0xF0, 0x0F, 0xBA, 0x20, 0x03}, 0, 0x0FBA, 0, "(bad)"},
    // XOP: reserved pp values and opcodes that XOP does not define.
    {"xop blcfill", {0x8F, 0xE9, 0x78, 0x01, 0xC8}, 5, 0x8F01, 0, "blcfill eax,eax"},
    {"xop vpcmov", {0x8F, 0xE8, 0x78, 0xA2, 0xC1, 0x10}, 6, 0x8FA2, 0, "vpcmov xmm0,xmm0,xmm1,xmm1"},
    {"xop bextr imm32", {0x8F, 0xEA, 0x78, 0x10, 0xC0, 0x01, 0x02, 0x03, 0x04}, 9, 0x8F10, 0,
     "bextr eax,eax,0x4030201"},
    {"xop reserved pp", {0x8F, 0xE9, 0x79, 0x01, 0xC8}, 0, 0x8F01, 0, "(bad)"},
    {"xop map 9 opcode 07", {0x8F, 0xE9, 0x6C, 0x07, 0xDD}, 0, 0x8F07, 0, "(bad)"},
    {"xop map 8 opcode 84", {0x8F, 0xE8, 0x78, 0x84, 0xC0, 0x00}, 0, 0x8F84, 0, "(bad)"},
    {"8F /1", {0x8F, 0x08}, 0, 0x8F, 0, "(bad)"},
    // Encodings whose prefix, ModRM.rm or form leaves them undefined.
    {"x87 D9 /2 rm 1", {0xD9, 0xD1}, 0, 0xD9, 0, "(bad)"},
    {"haddps needs a prefix", {0x0F, 0x7C, 0xC1}, 0, 0x0F7C, 0, "(bad)"},
    {"movmskps memory form", {0x0F, 0x50, 0x00}, 0, 0x0F50, 0, "(bad)"},
    {"3dnow undefined suffix", {0x0F, 0x0F, 0xC1, 0x00}, 0, 0x0F0F, 0, "(bad)"},
    {"vex clts", {0xC5, 0xF8, 0x06, 0xC0}, 0, 0x0F06, 0, "(bad)"},
    {"vex mmx form", {0xC5, 0xF8, 0xFE, 0xC1}, 0, 0x0FFE, 0, "(bad)"},
    {"vex vvvv unused", {0xC5, 0xF0, 0x28, 0xC1}, 0, 0x0F28, 0, "(bad)"},
    {"66 before vex", {0x66, 0xC5, 0xF8, 0x58, 0xC1}, 0, 0x0F58, 0, "(bad)"},
    {"vex pshufb two sources", {0xC4, 0xE2, 0x71, 0x00, 0xC2}, 5, 0x0F3800, 0, "vpshufb xmm0,xmm1,xmm2"},
    {"sixteen bytes", {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x81, 0xC0, 0x01, 0x00},
     15, 0x81, 0, "add ax,0x1"},
    {"over fifteen bytes", {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x81, 0xC0, 0x01,
                            0x00}, 0, 0x66, 0, "(bad)"},
};

// A failing case names itself: its label and bytes, not gtest's dump of the struct.
void PrintTo(const TCase& c, std::ostream* os) {
    *os << c.label << " [";
    // Room for the longest piece: a blank, two hex digits and the terminating zero.
    char hex[4];
    for (size_t i = 0; i < c.bytes.size(); ++i) {
        // The first byte gets no leading blank, so 8B 45 08 prints as [8b 45 08].
        snprintf(hex, sizeof hex, i ? " %02x" : "%02x", c.bytes[i]);
        *os << hex;
    }
    *os << "]";
}

// Holds no state of its own; each row gets a fresh object and reads its data through GetParam.
class DecoderTable : public ::testing::TestWithParam<TCase> {};

// Runs one row through Decode and Text. The checks are EXPECTs, so a wrong length does not hide a
// wrong opcode or text in the same row.
TEST_P(DecoderTable, DecodesAsTheProcessorDoes) {
    const TCase& c = GetParam();
    TDecodedInstruction d;
    const bool valid = Decode(c.bytes.data(), c.bytes.size(), kBase, d);
    // Length 0 in the row marks an encoding that must be refused. The return value and the Valid
    // field have to agree, as the next check demands.
    EXPECT_EQ(valid, c.length != 0);
    EXPECT_EQ(d.Valid, valid);
    // Skipped for refused encodings, since the decoder does not report 0 for them; see the check
    // after this one.
    if (c.length) {
        EXPECT_EQ(d.Length, c.length);
    }
    // Holds for refused bytes as well, so code that steps through memory by Length always moves
    // forward and cannot loop on a bad byte.
    EXPECT_GE(d.Length, 1u);
    // Also compared when decoding failed: E8 with only two displacement bytes is refused but still
    // reports E8.
    EXPECT_EQ(d.Opcode, c.opcode) << std::hex << d.Opcode;
    // The row has a single target column, so the flags decide which field it is compared with:
    // Target for relative transfers, MemoryTarget for a jump or call through a fixed slot, such as
    // 403000h for FF 25. With neither flag the row must hold 0, which catches a transfer whose
    // flag was not set.
    if (d.Relative) EXPECT_EQ(d.Target, c.target) << std::hex << d.Target;
    else if (d.IndirectAbsolute) EXPECT_EQ(d.MemoryTarget, c.target);
    else EXPECT_EQ(0u, c.target) << "a target was expected";
    // Formatting is tried on refused instructions too, where it must give "(bad)" and no operands.
    EXPECT_EQ(Text(d, c.bytes), c.text);
}

// Registers one test per row and names it after the row's label instead of its index, so a single
// encoding can be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Encodings, DecoderTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TCase>& info) {
                             std::string n;
                             // Test names may hold only letters, digits and underscores, so "jcc
                             // rel8" becomes "jcc_rel8". The cast to unsigned char is needed
                             // because isalnum is undefined for negative values.
                             for (const char* p = info.param.label; *p; ++p)
                                 n += isalnum((unsigned char)*p) ? *p : '_';
                             return n;
                         });

// Checks where the bytes that determine the target lie inside the instruction, and how many there
// are. The same d is used for all three instructions, so a flag left over from the previous
// decoding would show.
TEST(Decoder, RelativeSlotsDescribeTheDisplacement) {
    // The leading 90 is not decoded. It moves the call away from the start of the array, to show
    // that TargetOffset counts from the instruction: the displacement follows E8 at offset 1,
    // though it is at index 2 of the array.
    const uint8_t callRel32[] = {0x90, 0xE8, 0x01, 0x02, 0x03, 0x04};
    TDecodedInstruction d;
    ASSERT_TRUE(Decode(callRel32 + 1, 5, kBase, d));
    EXPECT_TRUE(d.Relative);
    EXPECT_EQ(d.TargetOffset, 1u);
    EXPECT_EQ(d.TargetSize, 4u);
    // For a transfer through memory the field is the slot's address, which follows the opcode and
    // ModRM bytes at offset 2.
    const uint8_t jmpSlot[] = {0xFF, 0x25, 0x00, 0x30, 0x40, 0x00};
    ASSERT_TRUE(Decode(jmpSlot, sizeof jmpSlot, kBase, d));
    // Relative was true after the call above, so Decode has to clear it.
    EXPECT_FALSE(d.Relative);
    EXPECT_TRUE(d.IndirectAbsolute);
    EXPECT_EQ(d.TargetOffset, 2u);
    EXPECT_EQ(d.TargetSize, 4u);
    // The short form has a single displacement byte right after the opcode.
    const uint8_t jcc8[] = {0x7C, 0x10};
    ASSERT_TRUE(Decode(jcc8, sizeof jcc8, kBase, d));
    EXPECT_EQ(d.TargetOffset, 1u);
    EXPECT_EQ(d.TargetSize, 1u);
}

TEST(Decoder, ModRmOfTheStoreTheStartupScanLooksFor) {
    // mov dword ptr [eax+4], handler: the scan tests ModRm 0x40 and the byte
    // 5 before the end (the disp8) for 4.
    const uint8_t store[] = {0xC7, 0x40, 0x04, 0x10, 0x20, 0x30, 0x40};
    TDecodedInstruction d;
    ASSERT_TRUE(Decode(store, sizeof store, kBase, d));
    EXPECT_EQ(d.Opcode, 0xC7u);
    // 40h is mod 1, reg 0 and rm 0: EAX as the base with an 8-bit displacement.
    EXPECT_EQ(d.ModRm, 0x40);
    // With Length 7 this is index 2. Counting back from the end skips the four immediate bytes and
    // lands on the displacement.
    EXPECT_EQ(store[d.Length - 5], 4);
    // The immediate is little-endian: 10 20 30 40 in memory reads as 40302010h.
    EXPECT_EQ(d.Imm, 0x40302010u);
}

TEST(Decoder, NeverReadsBeyondWhatItIsGiven) {
    // Every prefix of a long instruction: the short ones are truncated, never
    // read past their end (the buffer is exactly as long as given, so a
    // sanitizer-free check is that the result only depends on given bytes).
    const uint8_t full[] = {0x66, 0x0F, 0x1F, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00};
    // Starts at 0, so empty input is covered, and stops at 8, one byte short of the valid
    // instruction.
    for (size_t n = 0; n < sizeof full; ++n) {
        std::vector<uint8_t> part(full, full + n);
        part.push_back(0xCC);  // a sentinel that must not change the verdict
        TDecodedInstruction d;
        // Passes n and not part.size(), which puts the sentinel just outside the stated input. At
        // n = 8 a decoder that read one byte too far would find a complete instruction and return
        // true.
        EXPECT_FALSE(Decode(part.data(), n, kBase, d)) << n;
        // A truncated instruction reports length 1, even for n = 0, so a caller must compare the
        // length with the bytes it has left.
        EXPECT_EQ(d.Length, 1u);
    }
}

}  // namespace
