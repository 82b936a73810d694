// The bare decoder of dadAdoVuz built for the host, timed beside Debian's
// Zydis over the same bytes in the same run: the code sections of Wine's
// 32-bit system DLLs, cut at the instruction boundaries our decoder walks.
// Both decoders get the same byte pointer and the same count at every
// boundary, in the same order; each route's best pass of several, taken in
// alternation so that a change in the machine's load falls on all alike.
//
// Zydis has no length-only entry: its quickest route is
// ZydisDecoderDecodeInstruction without a context (no operands), and
// quicker still in its minimal mode (no semantic analysis); both are timed,
// and the quicker is the baseline of the ratio.
//
// Built and run by scripts/bench.sh (make bench) with the host compiler:
//   host_zydis_bench [PE file ...]
#include <Zydis/Zydis.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "X86Decoder.h"

using dadAdoVuz::core::Decode;
using dadAdoVuz::core::TDecodedInstruction;

namespace {

const char* const kDefaultModules[] = {
    "/usr/lib/i386-linux-gnu/wine/i386-windows/kernelbase.dll",
    "/usr/lib/i386-linux-gnu/wine/i386-windows/ntdll.dll",
    "/usr/lib/i386-linux-gnu/wine/i386-windows/user32.dll",
};

struct TInstruction {
    const uint8_t* code;
    uint32_t available;  // bytes up to the end of the section, at most 15
    uint32_t address;    // where it lives in the image (image base + RVA)
};

uint32_t Le32(const std::vector<uint8_t>& f, size_t at) {
    if (at + 4 > f.size()) return 0;
    return (uint32_t)f[at] | (uint32_t)f[at + 1] << 8 | (uint32_t)f[at + 2] << 16 | (uint32_t)f[at + 3] << 24;
}
uint16_t Le16(const std::vector<uint8_t>& f, size_t at) {
    if (at + 2 > f.size()) return 0;
    return (uint16_t)(f[at] | f[at + 1] << 8);
}

bool ReadFile(const char* path, std::vector<uint8_t>& out) {
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    uint8_t buffer[1 << 16];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) out.insert(out.end(), buffer, buffer + n);
    fclose(f);
    return true;
}

// Every executable section's raw bytes, walked linearly by our decoder.
bool Instructions(const std::vector<uint8_t>& file, std::vector<TInstruction>& out) {
    if (file.size() < 0x40 || file[0] != 'M' || file[1] != 'Z') return false;
    const uint32_t pe = Le32(file, 0x3C);
    if (Le32(file, pe) != 0x00004550) return false;
    const uint16_t sections = Le16(file, pe + 6), optional = Le16(file, pe + 20);
    const uint32_t imageBase = Le32(file, pe + 24 + 28);
    for (uint16_t i = 0; i < sections; ++i) {
        const size_t s = pe + 24 + optional + 40u * i;
        const uint32_t virtualSize = Le32(file, s + 8), rva = Le32(file, s + 12);
        const uint32_t rawSize = Le32(file, s + 16), raw = Le32(file, s + 20), flags = Le32(file, s + 36);
        if (!(flags & 0x20000000)) continue;  // IMAGE_SCN_MEM_EXECUTE
        uint32_t size = virtualSize && virtualSize < rawSize ? virtualSize : rawSize;
        if (raw >= file.size()) continue;
        if (size > file.size() - raw) size = (uint32_t)(file.size() - raw);
        const uint8_t* code = file.data() + raw;
        for (uint32_t off = 0; off < size;) {
            const uint32_t available = size - off < 15 ? size - off : 15;
            TDecodedInstruction d;
            Decode(code + off, available, imageBase + rva + off, d);
            out.push_back({code + off, available, imageBase + rva + off});
            off += d.Length;
        }
    }
    return true;
}

double Now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

volatile uint32_t sink;

__attribute__((noinline)) uint32_t PassOurs(const std::vector<TInstruction>& list) {
    uint32_t sum = 0;
    for (const TInstruction& i : list) {
        TDecodedInstruction d;
        Decode(i.code, i.available, i.address, d);
        sum += d.Length + d.Valid;
    }
    return sum;
}

__attribute__((noinline)) uint32_t PassZydis(const ZydisDecoder& decoder, const std::vector<TInstruction>& list) {
    uint32_t sum = 0;
    for (const TInstruction& i : list) {
        ZydisDecodedInstruction insn;
        const bool ok = ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&decoder, nullptr, i.code, i.available, &insn));
        sum += ok ? insn.length + 1u : 1u;
    }
    return sum;
}

// How the two decoders judge each boundary: both not valid, or both valid
// with the same length, agree.
struct TAgreement {
    size_t agree = 0, bothValid = 0, sameLength = 0, oursOnly = 0, zydisOnly = 0;
};
TAgreement Compare(const ZydisDecoder& decoder, const std::vector<TInstruction>& list) {
    TAgreement a;
    for (const TInstruction& i : list) {
        TDecodedInstruction d;
        const bool ours = Decode(i.code, i.available, i.address, d);
        ZydisDecodedInstruction insn;
        const bool theirs = ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&decoder, nullptr, i.code, i.available, &insn));
        if (ours && theirs) {
            ++a.bothValid;
            if (d.Length == insn.length) ++a.sameLength, ++a.agree;
        } else if (!ours && !theirs) {
            ++a.agree;
        } else if (ours) {
            ++a.oursOnly;
        } else {
            ++a.zydisOnly;
        }
    }
    return a;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> modules;
    for (int i = 1; i < argc; ++i) modules.push_back(argv[i]);
    if (modules.empty())
        for (const char* m : kDefaultModules) modules.push_back(m);
    std::vector<std::vector<uint8_t>> files(modules.size());
    std::vector<TInstruction> list;
    for (size_t i = 0; i < modules.size(); ++i) {
        if (!ReadFile(modules[i].c_str(), files[i]) || !Instructions(files[i], list)) {
            printf("%s: not a readable PE file\n", modules[i].c_str());
            return 1;
        }
    }
    ZydisDecoder plain, minimal;
    if (ZYAN_FAILED(ZydisDecoderInit(&plain, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32)) ||
        ZYAN_FAILED(ZydisDecoderInit(&minimal, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32)) ||
        ZYAN_FAILED(ZydisDecoderEnableMode(&minimal, ZYDIS_DECODER_MODE_MINIMAL, ZYAN_TRUE))) {
        printf("Zydis decoder set-up failed\n");
        return 1;
    }

    const TAgreement a = Compare(plain, list), m = Compare(minimal, list);
    printf("host decoder beside Zydis %u.%u: %zu instructions of %zu modules (Wine's 32-bit DLLs)\n",
           (unsigned)ZYDIS_VERSION_MAJOR(ZydisGetVersion()), (unsigned)ZYDIS_VERSION_MINOR(ZydisGetVersion()),
           list.size(), modules.size());
    printf("agreement: %.3f %% (both valid %zu, same length %zu; valid for us only %zu, for Zydis only %zu)\n",
           100.0 * a.agree / list.size(), a.bothValid, a.sameLength, a.oursOnly, a.zydisOnly);
    if (m.agree != a.agree || m.sameLength != a.sameLength) {
        printf("Zydis's minimal mode judges these bytes differently from its full decode\n");
        return 1;
    }
    if (a.sameLength != a.bothValid) {
        printf("a length differs where both decode: the figures below would compare different work\n");
        return 1;
    }

    const int rounds = 15;
    double ours = 1e300, zydis = 1e300, zydisMinimal = 1e300;
    for (int r = 0; r < rounds; ++r) {
        double t = Now();
        sink = PassOurs(list);
        t = Now() - t;
        if (t < ours) ours = t;
        t = Now();
        sink = PassZydis(plain, list);
        t = Now() - t;
        if (t < zydis) zydis = t;
        t = Now();
        sink = PassZydis(minimal, list);
        t = Now() - t;
        if (t < zydisMinimal) zydisMinimal = t;
    }
    const double n = (double)list.size();
    const double fastest = zydisMinimal < zydis ? zydisMinimal : zydis;
    printf("%-44s %8.2f ns/instruction  %7.1f M/s\n", "dadAdoVuz core Decode (host g++ -O2)", ours / n * 1e9,
           n / ours / 1e6);
    printf("%-44s %8.2f ns/instruction  %7.1f M/s   ratio %.2f\n", "ZydisDecoderDecodeInstruction, no operands",
           zydis / n * 1e9, n / zydis / 1e6, zydis / ours);
    printf("%-44s %8.2f ns/instruction  %7.1f M/s   ratio %.2f\n", "the same, Zydis's minimal mode",
           zydisMinimal / n * 1e9, n / zydisMinimal / 1e6, zydisMinimal / ours);
    printf("ours is %.2f times as fast as Zydis's quickest route (aim: at least 5)\n", fastest / ours);
    return 0;
}
