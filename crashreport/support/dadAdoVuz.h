// Unit dadAdoVuz of package _brx.bpl: the IA-32 disassembler the crash
// reporter walks live code with (to find where to patch) and shows the code
// around a fault with. Every routine here reads memory only through guarded
// reads: none of them faults or raises, whatever address it is given.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "BrxApi.h"

namespace dadAdoVuz {

// Why an instruction was not decoded (dvOk when it was). When several
// reasons apply, the first the decoder meets in its order of checks counts:
// the bytes running out, the opcode and its escape, the prefixes and fields,
// the operand form.
enum TDecodeVerdict : uint8_t {
    dvOk,                // a defined instruction, readable as a whole
    dvTruncated,         // it runs into memory that cannot be read
    dvTooLong,           // it would be longer than the architectural 15 bytes
    dvUndefinedOpcode,   // no instruction has this opcode (with this ModRM.reg, this
                         // VEX/XOP map or opcode, or this 3DNow! suffix)
    dvPrefixNotAllowed,  // a prefix it cannot take: LOCK outside the read-modify-write
                         // instructions with a memory destination, 66/F2/F3/LOCK
                         // before VEX, XOP or EVEX, a mandatory prefix that leaves an
                         // opcode without ModRM undefined
    dvBadOperandForm,    // a register form of an opcode defined with memory only, or
                         // the other way round (lea eax, ecx)
    dvBadField,          // a VEX, XOP or EVEX field its form does not allow (reserved
                         // EVEX bits, an unused vvvv, L, W, masking, broadcast or
                         // rounding, VSIB)
    dvUnreadable,        // not one byte at the address can be read
};

// One decoded instruction.
//
// Opcode holds the one-byte opcodes as themselves (0xE8 call rel, 0xE9 jmp
// rel, 0xEB jmp rel8, 0xC3 ret, 0xC2 ret imm16, 0xC7 mov r/m,imm, 0xFF the
// inc/dec/call/jmp/push group ...), the two-byte map as 0x0F00 | byte (0x0F85
// jne rel32), the three-byte maps as 0x0F3800 | byte and 0x0F3A00 | byte,
// 3DNow! as 0x0F0F, and XOP as 0x8F00 | byte; VEX and EVEX instructions carry
// the value of their map the same way. Prefixes never appear in Opcode: F3 C3
// (repz ret) is 0xC3 and 66 E8 (call rel16) is 0xE8 with TargetSize 2.
struct InstructionInfo {
    bool Valid;               // decoded: a defined instruction, readable as a whole
    uint32_t Opcode;          // see above; when not valid, the first byte (0 if unreadable)
    uint8_t ModRm;            // the ModRM byte, 0 when the instruction has none
    bool Relative;            // Target is encoded as a displacement from Next
    void* Target;             // where control goes: the relative target, or for
                              // call/jmp [disp32] (FF 15, FF 25) the address
                              // stored in that slot (nil when it cannot be read);
                              // nil for instructions without a known target
    unsigned char* TargetSlot;  // address of the displacement bytes that encode Target
    uint32_t TargetSize;      // their size: 1, 2 or 4 (0 when there is no target)
    unsigned char* Next;      // the following instruction; always past the address,
                              // also when not valid (by the decoded length, or 1)
    TDecodeVerdict Verdict;   // dvOk exactly when Valid; else why not
};

// What the analysis of a routine found.
struct TFunctionInfo {
    bool Valid;               // the routine could be followed to its ends
    void* CodeBegin;          // its first byte (the address analysed)
    uint32_t CodeLen;         // bytes from CodeBegin to the end of its last instruction
};

// Decodes the instruction at `address` into `info` and returns info.Valid.
// Reads at most 15 bytes from `address`; an unmapped or partly mapped
// instruction gives Valid false (dvUnreadable, dvTruncated).
BRX_API bool ParseCode(const void* address, InstructionInfo& info);

// Follows the routine at `address` through its conditional and unconditional
// jumps (a jump that leaves the code seen so far is a tail call and is not
// followed) up to its returns, and reports its extent. Not valid when an
// undecodable instruction is met on a path, or the routine is implausibly big.
BRX_API TFunctionInfo ParseFunction(const void* address);

// The disassembly text of the code around `exceptAddr`, one instruction a
// line, CR LF between lines and none after the last:
//   "> 0040123D  8B 00                    mov eax,DWORD PTR [eax]"
// (">" marks the faulting instruction; call and jump targets carry the name
// of the symbol or export there in angle brackets). `disassemblyCount` is how
// many instructions are shown before and after the faulting one (negative
// counts as 0, at most 100). With `disassemblyOption` on, the instruction
// boundaries come from a walk that starts at `start` (the routine the stack
// tracer found); when `start` is nil, beyond the fault or does not meet the
// fault on a boundary, and always with the option off, the instructions before
// the fault are found by resynchronising backwards from the fault itself.
// `text` is set to the empty text when the faulting instruction cannot be
// read. Returns ParseFunction(start) (or of exceptAddr when start is nil).
BRX_API TFunctionInfo ParseFunctionEx(const void* start, std::string& text, const void* exceptAddr,
                                      int disassemblyCount = 5, bool disassemblyOption = true);

// Copies `count` bytes from `source` to `destination` unless some byte of
// the source cannot be read (not committed, no access, guard page), in which
// case it returns false; `destination` may then be partly written.
BRX_API bool TryRead(const void* source, void* destination, size_t count);

// The routine that a call through an import finally reaches, given the import
// jump's destination: on the NT family the destination itself; on Windows
// 95/98/Me, behind a debugger's "push imm32; ret/jmp" stub, the pushed address.
BRX_API void* SolveW9xDebugMode(void* importJumpDestination);

// Names code addresses for ParseFunctionEx ("module!symbol+0x12"); returns
// false when it has no name. Must not raise; may be called on the reporting
// thread while other threads are suspended, so it takes no lock.
typedef bool (*TSymbolNameProc)(const void* address, std::string& name);

// Lets the stack tracer supply names from its own symbol tables; nil restores
// the default. Names it does not give come from the module's export table.
BRX_API void SetSymbolNameProc(TSymbolNameProc proc);

}  // namespace dadAdoVuz

extern "C" {
// Initialisation and finalisation of the unit, in unit-table order (before
// the stack tracer, which hands it its symbol-name source when it
// initialises). Further calls after the first of each only count; the last
// finalisation drops a symbol-name source still set. Never raise.
BRX_API void dadAdoVuz_Initialization();
BRX_API void dadAdoVuz_Finalization();
// How many times the unit is initialised and not yet finalised.
BRX_API int dadAdoVuz_InitCount();
}
