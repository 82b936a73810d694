// The pure IA-32 instruction decoder of unit dadAdoVuz: works over a byte
// buffer with the address the bytes live at, never over live memory, and
// calls nothing of the system. The live layer (dadAdoVuz.cpp) and the tests
// use it directly.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <string>

namespace dadAdoVuz {
namespace core {

// No instruction is longer than this; the decoder never looks further.
const unsigned kMaxInstructionLength = 15;

// Opcode values as the walks see them: the one-byte opcodes as themselves
// (0xE8 call, 0xC3 ret ...), the two-byte map as 0x0Fxx (0x0F85 jne rel32),
// the three-byte maps as 0x0F38xx and 0x0F3Axx, the 3DNow! instructions as
// 0x0F0F (their suffix byte is the immediate). VEX, XOP and EVEX encoded
// instructions carry the value of their map in the same way. Prefixes are
// never part of the value: F3 C3 is 0xC3, 66 E8 is 0xE8 (see OperandSize16).
enum : uint32_t { kMap0F = 0x0F00, kMap0F38 = 0x0F3800, kMap0F3A = 0x0F3A00, kOpcode3DNow = 0x0F0F };

enum TPrefix : uint16_t {
    PFX_OPSIZE = 0x01, PFX_ADSIZE = 0x02, PFX_LOCK = 0x04, PFX_REP = 0x08, PFX_REPNE = 0x10,
    PFX_SEG = 0x20,
};

enum TEncoding : uint8_t { ENC_LEGACY, ENC_VEX, ENC_XOP, ENC_EVEX };

// Why a decode was refused, or vOk. When several reasons apply, the first
// one the decoder meets in its order of checks counts: the bytes running
// out, then the opcode and its escape, then the prefixes and fields it
// has read, then the operand form.
enum TVerdict : uint8_t {
    vOk,                // a defined instruction, whole within the bytes given
    vTruncated,         // it needs more bytes than were given (fewer than 15)
    vTooLong,           // it needs more than the architectural 15 bytes
    vUndefinedOpcode,   // no instruction has this opcode (with this ModRM.reg, this
                        // VEX/XOP map or opcode, or this 3DNow! suffix)
    vPrefixNotAllowed,  // a prefix the instruction cannot take: LOCK outside the
                        // read-modify-write instructions with a memory destination,
                        // 66/F2/F3/LOCK before VEX, XOP or EVEX, a mandatory prefix
                        // that leaves an opcode without ModRM undefined
    vBadOperandForm,    // a register form of an opcode defined with memory only,
                        // or the other way round (lea eax, ecx)
    vBadField,          // a VEX, XOP or EVEX field the form does not allow: reserved
                        // EVEX bits, vvvv naming an unused register, L, W, masking,
                        // broadcast or rounding, VSIB
    vUnreadable,        // not one byte could be read (the live layer only)
};

struct TDecodedInstruction {
    bool Valid;            // a defined instruction, whole within the bytes given
    uint8_t Length;        // bytes taken; at least 1 even when not valid
    // (In what was padding before Opcode, so that the members below keep the
    // places they had.)
    uint8_t VexW;          // VEX.W / XOP.W / EVEX.W (0 for the two-byte VEX)
    uint8_t EvexP2;        // EVEX: the byte of z, L'L, b, V' and aaa as encoded; 0 otherwise
    uint32_t Opcode;       // see the opcode values above
    uint8_t Map;           // 0 one-byte, 1 0F, 2 0F38, 3 0F3A (3DNow!: 1), 4 to 6 the XOP maps 8, 9, 0A
    uint8_t OpcodeByte;    // the last opcode byte
    uint8_t OpcodeOffset;  // offset of OpcodeByte
    uint16_t Prefixes;     // TPrefix bits
    uint8_t Segment;       // the segment prefix byte (0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65) or 0
    uint8_t MandatoryPrefix;  // 0 none, 1 66, 2 F3, 3 F2 (VEX: its pp field)
    uint8_t Encoding;      // TEncoding
    uint8_t VexL;          // VEX.L / EVEX.L'L
    uint8_t VexV;          // the register that VEX.vvvv names (already inverted)
    bool HasModRm;
    uint8_t ModRm;
    uint8_t ModRmOffset;
    bool HasSib;
    uint8_t Sib;
    uint8_t DispOffset, DispSize;  // displacement of the memory operand
    int32_t Disp;
    uint8_t ImmOffset, ImmSize;    // first immediate (or relative displacement)
    uint8_t Imm2Size;              // second immediate (enter, far pointers)
    uint8_t Verdict;               // TVerdict: vOk exactly when Valid (in what was padding)
    uint32_t Imm, Imm2;
    // Relative transfers: Target = address of the next instruction + the
    // displacement at TargetOffset (TargetSize 1, 2 or 4 bytes); with a 16-bit
    // operand size the target is cut to 16 bits, as the processor does.
    bool Relative;
    // Near indirect call or jump through an absolute memory operand (FF 15,
    // FF 25: [disp32] without base and index, an import stub's jmp): Target
    // stays 0 here, MemoryTarget is the address of the 4 bytes that hold the
    // destination, and TargetOffset/TargetSize describe the disp32.
    bool IndirectAbsolute;
    uint8_t TargetOffset, TargetSize;
    uint32_t Target;
    uint32_t MemoryTarget;
};

// Decodes the instruction at `code` (which lives at `address`); `available`
// is how many bytes may be read there (only the first 15 are ever read).
// Always fills `out` and returns out.Valid; out.Verdict tells why it is not
// valid. An instruction that would need bytes beyond `available` is not
// valid and has Length 1 (vTruncated, or vTooLong past 15 bytes); any other
// refusal has the length its ModRM and immediates suggest.
bool Decode(const uint8_t* code, size_t available, uint32_t address, TDecodedInstruction& out);

#if defined(__i386__)
#define ORQ_DECODE_REGISTERS __attribute__((regparm(3)))
#else
#define ORQ_DECODE_REGISTERS
#endif

// Decode with 15 bytes available, for a caller on a decoding walk's critical
// path: the arguments come in registers (eax, edx, ecx on i386) and the
// result has the length in bits 0-7 and out.Valid in bit 8, so that neither
// goes through memory. Fills `out` as Decode does.
uint32_t ORQ_DECODE_REGISTERS DecodeFifteen(const uint8_t* code, uint32_t address, TDecodedInstruction& out);

// Names a code address for the disassembly text ("kernel32.dll!Sleep"); an
// empty name or false when it has none. Must not raise.
typedef bool (*TNameAddress)(uint32_t address, std::string& name, void* context);

struct TFormatOptions {
    TNameAddress NameAddress;  // may be nil
    void* Context;
    // Reads the 4-byte destination stored at an indirect call or jump's
    // memory operand, so that it can be named; may be nil.
    bool (*ReadTarget)(uint32_t slot, uint32_t& value, void* context);
};

// Intel syntax: the mnemonic with its prefixes ("rep stos", "lock cmpxchg")
// and the operands ("DWORD PTR [ebp-0x8],0x0"). A not valid instruction
// gives "(bad)" and no operands.
void FormatInstruction(const TDecodedInstruction& insn, const uint8_t* code, uint32_t address,
                       const TFormatOptions* options, std::string& mnemonic, std::string& operands);

// The start of a disassembly line: "> " for the faulting instruction (else
// two blanks), the address, the first kLineBytes of its count bytes (a longer
// instruction ends its byte column in ".."), blanks to the mnemonic's column.
const unsigned kLineBytes = 10;
std::string DisassemblyLineHead(bool fault, uint32_t address, const uint8_t* bytes, unsigned count);

}  // namespace core
}  // namespace dadAdoVuz
