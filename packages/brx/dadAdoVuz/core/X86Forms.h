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

// Whether VEX.vvvv (XOP, EVEX: the same field) names a source of the form
// in instruction d: the forms that exist only with VEX say so by their
// operands, the SSE forms gain one unless their operation has a single
// source (or, for vmovss/vmovsd, unless d is the memory form). When it names
// none, the field must be 1111 (VexV 0).
bool UsesVexV(const TForm& form, const TDecodedInstruction& d);

}  // namespace core
}  // namespace dadAdoVuz
