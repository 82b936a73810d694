// Shared by the decoder and the formatter of unit dadAdoVuz (not part of the
// unit's interface): the text form of a decoded instruction.
#pragma once
#include "X86Decoder.h"
#include "X86Tables.h"

namespace dadAdoVuz {
namespace core {

// The most specific form of the instruction's map and opcode that exists in
// its encoding and matches its mandatory prefix, ModRM.reg, register or
// memory form and ModRM.rm; nil when there is none (the encoding is undefined).
const TForm* FindForm(const TDecodedInstruction& d);

}  // namespace core
}  // namespace dadAdoVuz
