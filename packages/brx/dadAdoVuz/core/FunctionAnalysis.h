// The extent of a routine, found by following its control flow. Pure: the
// instructions come from a decode callback, so that the same analysis runs
// over live memory (through guarded reads) and over test buffers.
#pragma once
#include <stdint.h>

#include "X86Decoder.h"

namespace dadAdoVuz {
namespace core {

// Decodes the instruction at `address`; false when it cannot be read or is
// not valid (out then says why as Decode does).
typedef bool (*TDecodeAt)(uint32_t address, TDecodedInstruction& out, void* context);

struct TFunctionExtent {
    bool Valid;         // every path ended at a return, a jump out or a stop
    uint32_t Begin;     // the start address
    uint32_t Length;    // end of the furthest instruction reached - Begin
};

// Limits that keep the analysis bounded on garbage.
const uint32_t kMaxFunctionSpan = 0x100000;
const unsigned kMaxFunctionInstructions = 50000;

// Follows the routine at `start`: conditional jumps (and loops, jecxz) into
// [start, start + kMaxFunctionSpan) are followed; an unconditional relative
// jump is followed only when its target lies within the code seen so far
// (to its end included), otherwise it is a tail call. Paths end at returns,
// jumps, int3, ud2 and hlt.
TFunctionExtent AnalyseFunction(uint32_t start, TDecodeAt decode, void* context);

}  // namespace core
}  // namespace dadAdoVuz
