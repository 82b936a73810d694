// Declarations shared by the files of the live layer of dadAdoVuz.
#pragma once
#include <stdint.h>

#include "X86Decoder.h"

namespace dadAdoVuz {

// Decodes the instruction at a process address through the guard; an
// unreadable instruction gives Valid false and Length 1.
bool DecodeLive(uint32_t address, core::TDecodedInstruction& out);

// The name of a code address: the stack tracer's, if it gave one, else
// "module!export+0x12" from the export table of the module holding it.
bool NameCodeAddress(uint32_t address, std::string& name);

}  // namespace dadAdoVuz
