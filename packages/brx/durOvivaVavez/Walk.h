// Finding a thread's frames: the frame-pointer chain and a scan of the stack
// for return addresses, each candidate checked against the code it returns
// into. Holds the unit's lock through the caller (uses Modules).
#pragma once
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

// Fills frames (at most max) innermost first and returns their number.
// currentIsReturn: the current address is itself a return address (an
// exception raised by a call), so frames below its slot on the stack belong
// to the raising machinery and are skipped. keepUnconfirmed: list unconfirmed
// candidates too. Reads at most 16 MB of stack; never faults.
int WalkStack(uint32_t current, bool currentIsReturn, uint32_t stackPointer, uint32_t stackTop,
              uint32_t framePointer, bool keepUnconfirmed, TFrame* frames, int max,
              TScanProgress progress, void* progressContext);

// The call instruction that a return address follows: its start and, when the
// call's target is known (direct, or through a readable slot), the target.
// False when the bytes before address form no call.
bool CallBefore(uint32_t address, uint32_t& callSite, uint32_t& target);

}  // namespace durOvivaVavez
