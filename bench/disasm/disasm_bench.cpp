// Decoding speed of dadAdoVuz over the code of a large system DLL: the live
// ParseCode (guarded reads) and the pure decoder, each beside a plain loop
// that reads the same bytes in the same run; and disassembly text in lines
// per second.
#include <windows.h>

#include <string>

#include "X86Decoder.h"
#include "dadAdoVuz.h"
#include "harness.h"

namespace {

struct TSection {
    const uint8_t* code;
    uint32_t size;
};

TSection CodeOf(const char* module) {
    const uint8_t* base = reinterpret_cast<const uint8_t*>(GetModuleHandleA(module));
    if (!base) base = reinterpret_cast<const uint8_t*>(LoadLibraryA(module));
    if (!base) return {nullptr, 0};
    const IMAGE_NT_HEADERS32* nt =
        reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    return {base + nt->OptionalHeader.BaseOfCode, nt->OptionalHeader.SizeOfCode - 16};
}

volatile uint32_t sink;

// The baseline: touch every byte of the instructions, one read each.
__attribute__((noinline)) uint32_t ReadBytes(const TSection& s) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < s.size; ++i) sum += s.code[i];
    return sum;
}

__attribute__((noinline)) uint32_t WalkParseCode(const TSection& s) {
    uint32_t count = 0;
    const unsigned char* p = s.code;
    const unsigned char* end = s.code + s.size;
    dadAdoVuz::InstructionInfo info;
    while (p < end) {
        dadAdoVuz::ParseCode(p, info);
        p = info.Next;
        ++count;
    }
    return count;
}

__attribute__((noinline)) uint32_t WalkDecode(const TSection& s) {
    uint32_t count = 0;
    for (uint32_t off = 0; off < s.size; ++count) {
        dadAdoVuz::core::TDecodedInstruction d;
        dadAdoVuz::core::Decode(s.code + off, s.size - off, (uint32_t)(uintptr_t)s.code + off, d);
        off += d.Length;
    }
    return count;
}

// Two routes' best times, taken in alternation so that a change in the
// machine's load falls on both alike.
struct TPair {
    double first, second;
};
template <class FFirst, class FSecond>
TPair Alternating(FFirst first, FSecond second, int rounds) {
    TPair best{1e300, 1e300};
    for (int r = 0; r < rounds; ++r) {
        const double a = bench::PerCall(first, 1, 1), b = bench::PerCall(second, 1, 1);
        if (a < best.first) best.first = a;
        if (b < best.second) best.second = b;
    }
    return best;
}

}  // namespace

int main() {
    const TSection s = CodeOf("kernelbase.dll");
    if (!s.code) {
        printf("kernelbase.dll not found\n");
        return 1;
    }
    const uint32_t instructions = WalkDecode(s);
    if (WalkParseCode(s) != instructions) {
        printf("ParseCode and the core decoder walk kernelbase differently\n");
        return 1;
    }
    const double base = bench::PerCall([&] { sink = ReadBytes(s); }, 3);
    const TPair walks = Alternating([&] { sink = WalkParseCode(s); }, [&] { sink = WalkDecode(s); }, 40);
    const double live = walks.first, pure = walks.second;
    printf("kernelbase.dll code: %u bytes, %u instructions\n", (unsigned)s.size, (unsigned)instructions);
    bench::Report("ParseCode over kernelbase (per pass)", live, "byte-reading loop", base);
    bench::Report("core Decode over kernelbase (per pass)", pure, "byte-reading loop", base);
    bench::Report("ParseCode over kernelbase (per pass)", live, "core Decode", pure);
    printf("ParseCode at %.2f of the core decoder's speed (same walk, same run)\n", pure / live);
    printf("ParseCode:   %.1f million instructions/s\n", instructions / live / 1e6);
    printf("core Decode: %.1f million instructions/s\n", instructions / pure / 1e6);
    printf("byte loop:   %.1f million instructions/s (same bytes, read once each)\n", instructions / base / 1e6);

    // Disassembly text: 101 lines a call (50 before the fault, 50 after).
    const unsigned char* fault = s.code + s.size / 2;
    std::string text;
    dadAdoVuz::ParseFunctionEx(nullptr, text, fault, 50, false);
    size_t lines = 1;
    for (size_t i = 0; i + 1 < text.size(); ++i) lines += text[i] == '\r' && text[i + 1] == '\n';
    const double perText = bench::PerCall([&] { dadAdoVuz::ParseFunctionEx(nullptr, text, fault, 50, false); }, 20);
    const double perWalk = bench::PerCall([&] { sink = WalkParseCode({fault - 400, 800}); }, 2000);
    bench::Report("ParseFunctionEx, 101 lines", perText, "ParseCode over 800 bytes", perWalk);
    printf("disassembly text: %.0f lines/s\n", lines / perText);
    return 0;
}
