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

namespace dadAdoVuz {

static_assert(dvOk == (int)core::vOk && dvTruncated == (int)core::vTruncated && dvTooLong == (int)core::vTooLong &&
                  dvUndefinedOpcode == (int)core::vUndefinedOpcode &&
                  dvPrefixNotAllowed == (int)core::vPrefixNotAllowed &&
                  dvBadOperandForm == (int)core::vBadOperandForm && dvBadField == (int)core::vBadField &&
                  dvUnreadable == (int)core::vUnreadable,
              "the verdicts are the decoder's own");

namespace {

// The careful decode once the quick one faulted: the bytes up to the end of
// the page are copied out and decoded on their own, so an instruction that
// ends just before an unreadable page decodes and one that runs into it is
// not valid (it needs bytes it was not given). Nothing readable: not valid,
// all zero but the verdict (unreadable), length 1.
__attribute__((noinline, cold)) bool DecodeAtPageEnd(uint32_t address, core::TDecodedInstruction& out) {
    unsigned char bytes[core::kMaxInstructionLength];
    const unsigned n = ReadInstructionBytesToPageEnd(reinterpret_cast<const void*>(address), bytes);
    if (!n) {
        memset(&out, 0, sizeof out);
        out.Length = 1;
        out.Verdict = core::vUnreadable;
        return false;
    }
    return core::Decode(bytes, n, address, out);
}

// The length in bits 0-7 and the verdict in bit 8, as DecodeFifteen gives them.
inline uint32_t DecodeGuarded(uint32_t address, core::TDecodedInstruction& out) {
    const uint32_t r = dadAdoVuz_GuardedDecode(address, &out);
    if (__builtin_expect(r != 0, 1)) return r & 0x1FF;
    const bool valid = DecodeAtPageEnd(address, out);
    return out.Length | (valid ? 0x100u : 0u);
}

}  // namespace

bool DecodeLive(uint32_t address, core::TDecodedInstruction& out) {
    return DecodeGuarded(address, out) & 0x100;
}

bool ParseCode(const void* address, InstructionInfo& info) {
    const uint32_t a = reinterpret_cast<uint32_t>(address);
    core::TDecodedInstruction d;
    const uint32_t r = DecodeGuarded(a, d);
    const bool valid = r & 0x100;
    info.Valid = valid;
    info.Opcode = d.Opcode;
    info.ModRm = d.ModRm;
    info.Relative = valid && d.Relative;
    info.Target = nullptr;
    info.TargetSlot = nullptr;
    info.TargetSize = 0;
    info.Next = reinterpret_cast<unsigned char*>(a + (r & 0xFF));
    info.Verdict = static_cast<TDecodeVerdict>(d.Verdict);
    if (!valid) return false;
    if (d.Relative || d.IndirectAbsolute) {
        info.TargetSlot = reinterpret_cast<unsigned char*>(a + d.TargetOffset);
        info.TargetSize = d.TargetSize;
        if (d.Relative) {
            info.Target = reinterpret_cast<void*>(d.Target);
        } else {
            uint32_t destination;
            if (ReadDword(reinterpret_cast<const void*>(d.MemoryTarget), destination))
                info.Target = reinterpret_cast<void*>(destination);
        }
    }
    return true;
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
