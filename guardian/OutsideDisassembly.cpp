// The disassembly read from outside.
#include "OutsideDisassembly.h"

#include <stdio.h>

#include <vector>

#include "X86Decoder.h"

namespace guardian {

namespace {

const int kMaxContext = 100;                // instructions before/after the fault at most
const uint32_t kMaxAnchoredWalk = 0x10000;  // bytes walked from the routine start at most
const uint32_t kMaxExportDistance = 0x1000; // an export farther below names no address

// The instruction at address, from the bytes that can be read there (an
// instruction at the end of the readable code gets what is left); an
// unreadable one is not valid and has length 1.
bool Decode(const TRemoteProcess& p, uint32_t address, dadAdoVuz::core::TDecodedInstruction& out) {
    uint8_t code[dadAdoVuz::core::kMaxInstructionLength];
    size_t n = sizeof code;
    while (n && !p.Read(address, code, n)) --n;
    return dadAdoVuz::core::Decode(code, n, address, out);
}

std::string Hex(uint32_t v) {
    char b[16];
    snprintf(b, sizeof b, "0x%x", (unsigned)v);
    return b;
}

// "module!routine+0x12" from the symbol tables, else "module!export+0x12"
// or "module+0x1234" from the module's exports, as the program names them.
bool NameAddress(uint32_t address, std::string& name, void* context) {
    const TRemoteProcess& p = *static_cast<const TRemoteProcess*>(context);
    const TRemoteModule* m = p.ModuleAt(address);
    if (!m) return false;
    std::string routine, file;
    uint32_t start, line, lineStart;
    const std::string module = m->Name.empty() ? "?" : m->Name;
    if (p.Symbol(*m, address, routine, start, file, line, lineStart)) {
        name = module + "!" + routine;
        if (address != start) {
            char b[16];
            snprintf(b, sizeof b, "+0x%X", (unsigned)(address - start));
            name += b;
        }
        return true;
    }
    name = module;
    if (p.Export(*m, address, routine, start) && address - start < kMaxExportDistance) {
        name += "!" + routine;
        if (address != start) name += "+" + Hex(address - start);
    } else {
        name += "+" + Hex(address - m->Base);
    }
    return true;
}

bool ReadSlot(uint32_t slot, uint32_t& value, void* context) {
    return static_cast<const TRemoteProcess*>(context)->ReadValue(slot, value);
}

void AppendLine(const TRemoteProcess& p, std::string& text, uint32_t address, bool fault) {
    dadAdoVuz::core::TDecodedInstruction d;
    Decode(p, address, d);
    uint8_t bytes[dadAdoVuz::core::kMaxInstructionLength];
    unsigned n = d.Length;
    while (n && !p.Read(address, bytes, n)) --n;
    std::string line = dadAdoVuz::core::DisassemblyLineHead(fault, address, bytes, n);
    std::string mnemonic, operands;
    dadAdoVuz::core::TFormatOptions options{NameAddress, const_cast<TRemoteProcess*>(&p), ReadSlot};
    if (n == d.Length) dadAdoVuz::core::FormatInstruction(d, bytes, address, &options, mnemonic, operands);
    else mnemonic = "??";
    line += mnemonic;
    if (!operands.empty()) line += " " + operands;
    if (!text.empty()) text += "\r\n";
    text += line;
}

bool WalkFromStart(const TRemoteProcess& p, uint32_t start, uint32_t fault, int count, std::vector<uint32_t>& before) {
    before.clear();
    uint32_t a = start;
    while (a < fault && fault - start <= kMaxAnchoredWalk) {
        dadAdoVuz::core::TDecodedInstruction d;
        if (!Decode(p, a, d)) return false;
        before.push_back(a);
        if ((int)before.size() > count) before.erase(before.begin());
        a += d.Length;
    }
    return a == fault;
}

// The earliest start within reach whose valid instructions run exactly into
// the fault.
void Resynchronise(const TRemoteProcess& p, uint32_t fault, int count, std::vector<uint32_t>& before) {
    before.clear();
    const uint32_t reach = (uint32_t)count * 8;
    for (uint32_t back = reach; back > 0; --back) {
        if (back > fault) continue;
        std::vector<uint32_t> chain;
        if (WalkFromStart(p, fault - back, fault, count, chain)) {
            before.swap(chain);
            return;
        }
    }
}

}  // namespace

std::string OutsideDisassembly(const TRemoteProcess& p, uint32_t start, uint32_t fault, int disassemblyCount,
                               bool anchoredOption) {
    std::string text;
    const int count = disassemblyCount < 0 ? 0 : disassemblyCount > kMaxContext ? kMaxContext : disassemblyCount;
    uint8_t first;
    if (!p.Read(fault, &first, 1)) return text;
    std::vector<uint32_t> before;
    const bool anchored = anchoredOption && start && start <= fault && WalkFromStart(p, start, fault, count, before);
    if (!anchored) Resynchronise(p, fault, count, before);
    for (uint32_t a : before) AppendLine(p, text, a, false);
    AppendLine(p, text, fault, true);
    uint32_t a = fault;
    for (int i = 0; i < count; ++i) {
        dadAdoVuz::core::TDecodedInstruction d;
        uint8_t probe;
        if (!Decode(p, a, d) && d.Length == 1 && !p.Read(a, &probe, 1)) break;
        a += d.Length;
        if (!p.Read(a, &probe, 1)) break;
        AppendLine(p, text, a, false);
    }
    return text;
}

}  // namespace guardian
