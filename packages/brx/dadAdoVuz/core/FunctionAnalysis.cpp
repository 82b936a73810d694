// Routine extent by a worklist over basic blocks. Forward unconditional
// jumps are kept pending until the other paths are known, because whether
// such a jump stays inside the routine (to its epilogue) or leaves it (a tail
// call) can only be told by where the routine's other code ends.
#include "FunctionAnalysis.h"

#include <algorithm>
#include <vector>

namespace dadAdoVuz {
namespace core {

namespace {

bool EndsPath(const TDecodedInstruction& d) {
    if (d.Map == 0) {
        switch (d.OpcodeByte) {
            case 0xC2: case 0xC3: case 0xCA: case 0xCB: case 0xCF:  // returns
            case 0xE9: case 0xEB: case 0xEA:                        // jumps
            case 0xCC: case 0xF4:                                   // int3, hlt
                return true;
            case 0xFF: return ((d.ModRm >> 3) & 7) == 4 || ((d.ModRm >> 3) & 7) == 5;  // jmp r/m
            default: return false;
        }
    }
    return d.Opcode == (kMap0F | 0x0B);  // ud2
}

bool IsConditional(const TDecodedInstruction& d) {
    if (!d.Relative) return false;
    if (d.Map == 0) return (d.OpcodeByte >= 0x70 && d.OpcodeByte <= 0x7F) || (d.OpcodeByte >= 0xE0 && d.OpcodeByte <= 0xE3);
    return d.Map == 1 && d.OpcodeByte >= 0x80 && d.OpcodeByte <= 0x8F;
}

bool IsJump(const TDecodedInstruction& d) {
    return d.Relative && d.Map == 0 && (d.OpcodeByte == 0xE9 || d.OpcodeByte == 0xEB);
}

}  // namespace

TFunctionExtent AnalyseFunction(uint32_t start, TDecodeAt decode, void* context) {
    TFunctionExtent r{false, start, 0};
    std::vector<uint32_t> work{start}, pending;
    std::vector<std::pair<uint32_t, uint32_t>> seen;  // instruction ranges decoded, unsorted
    uint32_t end = start;
    unsigned count = 0;
    bool ok = true;
    auto visited = [&](uint32_t a) {
        for (const auto& s : seen)
            if (a >= s.first && a < s.second) return true;
        return false;
    };
    for (;;) {
        while (!work.empty() && ok) {
            uint32_t a = work.back();
            work.pop_back();
            while (!visited(a)) {
                TDecodedInstruction d;
                if (!decode(a, d, context) || ++count > kMaxFunctionInstructions) {
                    ok = false;
                    break;
                }
                const uint32_t next = a + d.Length;
                // Merge with the range this block has grown so far.
                if (!seen.empty() && seen.back().second == a) seen.back().second = next;
                else seen.push_back({a, next});
                end = std::max(end, next);
                if (end - start > kMaxFunctionSpan) {
                    ok = false;
                    break;
                }
                const bool inside = d.Target >= start && d.Target - start < kMaxFunctionSpan;
                if (IsConditional(d) && inside) work.push_back(d.Target);
                if (IsJump(d) && inside) pending.push_back(d.Target);
                if (EndsPath(d)) break;
                a = next;
            }
        }
        if (!ok) break;
        // Pending jumps that land within the code seen so far are part of it.
        bool more = false;
        for (size_t i = 0; i < pending.size();) {
            if (pending[i] <= end) {
                work.push_back(pending[i]);
                pending[i] = pending.back();
                pending.pop_back();
                more = true;
            } else {
                ++i;
            }
        }
        if (!more) break;
    }
    r.Valid = ok && count > 0;
    r.Length = end - start;
    return r;
}

}  // namespace core
}  // namespace dadAdoVuz
