// Finding a thread's frames: the frame-pointer chain and a scan of the stack
// for return addresses, each candidate checked against the code it returns
// into. The walk reads through a TWalkSource, so the same code walks this
// process (under the unit's lock, held by the caller) and recorded images.
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace durOvivaVavez {

enum TFrameKind : uint8_t {
    fkCurrent,      // the current address: not a return address
    fkChain,        // found by the frame-pointer chain
    fkCall,         // found by the scan: its call leads to the start of the routine of the frame above
    fkIndirect,     // found by the scan: an indirect call (target unknown) proven from outside: the chain frame
                    // above is its routine's own, or (beyond the chain) its own caller is proven
    fkUnconfirmed   // found by the scan only: follows a call, but that call is not proven to lead there
};

struct TFrame {
    uint32_t Address;   // the current address, or a return address
    uint32_t Slot;      // where the return address lies on the stack (0 for the current address)
    uint32_t CallSite;  // the call instruction before a return address (0 when unknown)
    TFrameKind Kind;
};

// Called while scanning with the bytes scanned since the last call.
typedef void (*TScanProgress)(void* context, uint32_t bytes);

// What a walk reads: the memory of the stack and the code, and the modules'
// code ranges and routines. The live tracer gives this process (LiveWalk.cpp);
// the tests give recorded stack images with their code.
struct TWalkSource {
    // Copies count bytes at address; false when they cannot all be read.
    bool (*Read)(void* context, uint32_t address, void* out, size_t count);
    // The address lies in an executable section of a module.
    bool (*IsCode)(void* context, uint32_t address);
    // Lowest and highest code address of all modules (a quick filter).
    void (*CodeBounds)(void* context, uint32_t& lo, uint32_t& hi);
    // The routine around address, in a module: with a symbol table its start
    // (exact true); without one the lowest address it can start at (the
    // nearest export below, or 64 KB below, not below the module). False
    // when the address is in no module.
    bool (*Routine)(void* context, uint32_t address, uint32_t& start, bool& exact);
    void* Context;
};

// Fills frames (at most max) innermost first and returns their number.
// currentIsReturn: the current address is itself a return address (an
// exception raised by a call), so frames below its slot on the stack belong
// to the raising machinery and are skipped. keepUnconfirmed: list unconfirmed
// candidates too. Reads at most 16 MB of stack; never faults.
// A function of the source and the start state only (not thread-safe: one
// walk at a time).
int WalkStack(const TWalkSource& source, uint32_t current, bool currentIsReturn, uint32_t stackPointer,
              uint32_t stackTop, uint32_t framePointer, bool keepUnconfirmed, TFrame* frames, int max,
              TScanProgress progress, void* progressContext);

// The source over this process: its memory through the process view (the
// stack range [stackLo, stackHi) read without a page check when it was found
// readable as a whole) and the tracer's module table (Modules.h).
struct TLiveWalk {
    uint32_t StackLo, StackHi;
    bool FastStack;
};
TWalkSource LiveWalkSource(TLiveWalk& live, uint32_t stackLo, uint32_t stackHi);

}  // namespace durOvivaVavez
