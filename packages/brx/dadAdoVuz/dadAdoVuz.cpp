// The live-memory layer of unit dadAdoVuz: decoding at process addresses
// through guarded reads, safe copies and the routine analysis.
#include "dadAdoVuz.h"
#include "ProcessView.h"

#include <string.h>
#include <windows.h>

#include "FunctionAnalysis.h"
#include "Guard.h"
#include "Live.h"
#include "X86Decoder.h"

extern "C" int dadAdoVuz_GuardedCall(void (*body)(void*), void* context);

namespace dadAdoVuz {

namespace {

struct TDecodeJob {
    uint32_t address;
    core::TDecodedInstruction* out;
};

// Decodes straight from live memory inside the guard: the decoder reads
// byte by byte only what the instruction needs, so an instruction that ends
// just before an unmapped page decodes, and one that runs into it faults
// here and is reported not valid.
__attribute__((noinline)) void DecodeBody(void* context) {
    TDecodeJob& j = *static_cast<TDecodeJob*>(context);
    core::Decode(reinterpret_cast<const uint8_t*>(j.address), core::kMaxInstructionLength, j.address, *j.out);
}

}  // namespace

bool DecodeLive(uint32_t address, core::TDecodedInstruction& out) {
    TDecodeJob job{address, &out};
    if (!dadAdoVuz_GuardedCall(DecodeBody, &job)) {
        memset(&out, 0, sizeof out);
        out.Length = 1;
        return false;
    }
    return out.Valid;
}

namespace {

struct TParseJob {
    uint32_t address;
    InstructionInfo* info;
    volatile bool decoded;  // set once only the import slot is left to read
};

// ParseCode's whole work under one guard: decoding, filling the record and,
// for call/jmp [disp32], reading the slot. A fault before `decoded` is set
// means the instruction itself could not be read; after it, only the slot.
__attribute__((noinline)) void ParseBody(void* context) {
    TParseJob& j = *static_cast<TParseJob*>(context);
    InstructionInfo& info = *j.info;
    core::TDecodedInstruction d;
    core::Decode(reinterpret_cast<const uint8_t*>(j.address), core::kMaxInstructionLength, j.address, d);
    info.Valid = d.Valid;
    info.Opcode = d.Opcode;
    info.ModRm = d.ModRm;
    info.Relative = d.Valid && d.Relative;
    info.Target = nullptr;
    info.TargetSlot = nullptr;
    info.TargetSize = 0;
    info.Next = reinterpret_cast<unsigned char*>(j.address + d.Length);
    if (!d.Valid) return;
    if (d.Relative || d.IndirectAbsolute) {
        info.TargetSlot = reinterpret_cast<unsigned char*>(j.address + d.TargetOffset);
        info.TargetSize = d.TargetSize;
    }
    if (d.Relative) {
        info.Target = reinterpret_cast<void*>(d.Target);
    } else if (d.IndirectAbsolute) {
        j.decoded = true;
        asm volatile("" ::: "memory");  // the record is complete in memory before the slot may fault
        info.Target = reinterpret_cast<void*>(*reinterpret_cast<const volatile uint32_t*>(d.MemoryTarget));
    }
}

}  // namespace

bool ParseCode(const void* address, InstructionInfo& info) {
    TParseJob job{reinterpret_cast<uint32_t>(address), &info, false};
    if (!dadAdoVuz_GuardedCall(ParseBody, &job) && !job.decoded) {
        info.Valid = false;
        info.Opcode = 0;
        info.ModRm = 0;
        info.Relative = false;
        info.Target = nullptr;
        info.TargetSlot = nullptr;
        info.TargetSize = 0;
        info.Next = reinterpret_cast<unsigned char*>(job.address + 1);
    }
    return info.Valid;
}

bool TryRead(const void* source, void* destination, size_t count) {
    // Every page is checked first: a read of a guard page would be caught, but
    // it would also clear the guard and so break another thread's stack growth.
    return ProcessView::Read(reinterpret_cast<uint32_t>(source), count, destination, ProcessView::rcPages);
}

void* SolveW9xDebugMode(void* importJumpDestination) {
    // Windows 95/98/Me under a debugger put "push routine; ret"-style stubs
    // above 2 GB in front of imported routines; the NT family never does.
    if (!(GetVersion() & 0x80000000)) return importJumpDestination;
    const uintptr_t a = reinterpret_cast<uintptr_t>(importJumpDestination);
    unsigned char stub[5];
    if (a > 0x80000000u && TryRead(importJumpDestination, stub, sizeof stub) && stub[0] == 0x68) {
        uint32_t routine;
        memcpy(&routine, stub + 1, 4);
        return reinterpret_cast<void*>(routine);
    }
    return importJumpDestination;
}

namespace {

bool DecodeForAnalysis(uint32_t address, core::TDecodedInstruction& out, void*) {
    return DecodeLive(address, out);
}

}  // namespace

TFunctionInfo ParseFunction(const void* address) {
    TFunctionInfo r{false, const_cast<void*>(address), 0};
    if (!address) return r;
    const core::TFunctionExtent e =
        core::AnalyseFunction(reinterpret_cast<uint32_t>(address), DecodeForAnalysis, nullptr);
    r.Valid = e.Valid;
    r.CodeLen = e.Length;
    return r;
}

}  // namespace dadAdoVuz
