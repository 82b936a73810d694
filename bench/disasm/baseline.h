// The baseline that bench_disasm measures the live decoder against in the
// same run: the previous decoder and ParseCode route (baseline.cpp).
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "X86Decoder.h"
#include "dadAdoVuz.h"

namespace dadAdoVuz {
namespace core {
namespace before {
bool Decode(const uint8_t* code, size_t available, uint32_t address, TDecodedInstruction& out);
}  // namespace before
}  // namespace core
namespace before {
// The old route: the decoder under one guard, the import slot under another.
bool ParseCode(const void* address, InstructionInfo& info);
}  // namespace before
}  // namespace dadAdoVuz
