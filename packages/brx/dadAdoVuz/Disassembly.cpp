// The disassembly text of the report: the instructions around the fault,
// with boundaries taken from the routine's start when it is known, or found
// by resynchronising backwards from the fault.
#include <stdio.h>

#include <vector>

#include "ProcessView.h"
#include "Live.h"
#include "dadAdoVuz.h"

namespace dadAdoVuz {

namespace {

const int kMaxContext = 100;              // instructions before/after the fault at most
const uint32_t kMaxAnchoredWalk = 0x10000;  // bytes walked from the routine start at most

bool NameForText(uint32_t address, std::string& name, void*) {
    return NameCodeAddress(address, name);
}

bool ReadSlot(uint32_t slot, uint32_t& value, void*) {
    return ProcessView::Read(slot, 4, &value);
}

void AppendLine(std::string& text, uint32_t address, bool fault) {
    core::TDecodedInstruction d;
    DecodeLive(address, d);
    unsigned char bytes[core::kMaxInstructionLength];
    unsigned n = d.Length;
    while (n && !ProcessView::Read(address, n, bytes)) --n;
    std::string line = core::DisassemblyLineHead(fault, address, bytes, n);
    std::string mnemonic, operands;
    core::TFormatOptions options{NameForText, nullptr, ReadSlot};
    if (n == d.Length) core::FormatInstruction(d, bytes, address, &options, mnemonic, operands);
    else mnemonic = "??";
    line += mnemonic;
    if (!operands.empty()) {
        line += " ";
        line += operands;
    }
    if (!text.empty()) text += "\r\n";
    text += line;
}

// Up to `count` instruction addresses that end exactly at `fault`, walking
// from `start`; false when the walk does not meet the fault on a boundary.
bool WalkFromStart(uint32_t start, uint32_t fault, int count, std::vector<uint32_t>& before) {
    before.clear();
    uint32_t a = start;
    while (a < fault && fault - start <= kMaxAnchoredWalk) {
        core::TDecodedInstruction d;
        if (!DecodeLive(a, d)) return false;
        before.push_back(a);
        if ((int)before.size() > count) before.erase(before.begin());
        a += d.Length;
    }
    return a == fault;
}

// Instructions before the fault without a known start: the earliest start
// point within reach whose valid instructions run exactly into the fault
// (x86 code resynchronises after a few instructions, so a long chain that
// lands on the fault is almost always the real one).
void Resynchronise(uint32_t fault, int count, std::vector<uint32_t>& before) {
    before.clear();
    const uint32_t reach = (uint32_t)count * 8;
    for (uint32_t back = reach; back > 0; --back) {
        if (back > fault) continue;
        std::vector<uint32_t> chain;
        if (WalkFromStart(fault - back, fault, count, chain)) {
            before.swap(chain);
            return;
        }
    }
}

}  // namespace

TFunctionInfo ParseFunctionEx(const void* start, std::string& text, const void* exceptAddr, int disassemblyCount,
                              bool disassemblyOption) {
    text.clear();
    const TFunctionInfo info = ParseFunction(start ? start : exceptAddr);
    const int count = disassemblyCount < 0 ? 0 : disassemblyCount > kMaxContext ? kMaxContext : disassemblyCount;
    const uint32_t fault = reinterpret_cast<uint32_t>(exceptAddr);
    unsigned char first;
    if (!ProcessView::Read(reinterpret_cast<uint32_t>(exceptAddr), 1, &first)) return info;

    std::vector<uint32_t> before;
    const uint32_t s = reinterpret_cast<uint32_t>(start);
    const bool anchored = disassemblyOption && start && s <= fault && WalkFromStart(s, fault, count, before);
    if (!anchored) Resynchronise(fault, count, before);

    for (uint32_t a : before) AppendLine(text, a, false);
    AppendLine(text, fault, true);
    uint32_t a = fault;
    for (int i = 0; i < count; ++i) {
        core::TDecodedInstruction d;
        if (!DecodeLive(a, d) && d.Length == 1) {
            unsigned char probe;
            if (!ProcessView::Read(a, 1, &probe)) break;
        }
        a += d.Length;
        unsigned char probe;
        if (!ProcessView::Read(a, 1, &probe)) break;
        AppendLine(text, a, false);
    }
    return info;
}

}  // namespace dadAdoVuz
