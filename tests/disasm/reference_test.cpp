// The decoder against the reference decoder it replaced (reference/): the
// same result, member by member, for random bytes, for mutated system code
// and at every byte offset of kernelbase's code, with every length given.
#include <gtest/gtest.h>
#include <windows.h>

#include <sstream>
#include <string>

#include "X86Decoder.h"

using namespace dadAdoVuz::core;

namespace dadAdoVuz {
namespace reference {
bool DecodeReference(const uint8_t* code, size_t available, uint32_t address, core::TDecodedInstruction& o);
}  // namespace reference
}  // namespace dadAdoVuz

namespace {

struct TRandom {
    uint32_t state;
    uint32_t Next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
};

std::string Hex(const uint8_t* bytes, size_t n) {
    std::ostringstream s;
    for (size_t k = 0; k < n; ++k) s << std::hex << (int)bytes[k] << " ";
    return s.str();
}

// Returns the name of the first member that differs, or nullptr.
const char* FirstDifference(const TDecodedInstruction& a, const TDecodedInstruction& b) {
#define ORQ_SAME(m) \
    if (a.m != b.m) return #m;
    ORQ_SAME(Valid) ORQ_SAME(Length) ORQ_SAME(Opcode) ORQ_SAME(Map) ORQ_SAME(OpcodeByte) ORQ_SAME(OpcodeOffset)
    ORQ_SAME(Prefixes) ORQ_SAME(Segment) ORQ_SAME(MandatoryPrefix) ORQ_SAME(Encoding) ORQ_SAME(VexL) ORQ_SAME(VexV)
    ORQ_SAME(HasModRm) ORQ_SAME(ModRm) ORQ_SAME(ModRmOffset) ORQ_SAME(HasSib) ORQ_SAME(Sib) ORQ_SAME(DispOffset)
    ORQ_SAME(DispSize) ORQ_SAME(Disp) ORQ_SAME(ImmOffset) ORQ_SAME(ImmSize) ORQ_SAME(Imm2Size) ORQ_SAME(Imm)
    ORQ_SAME(Imm2) ORQ_SAME(Relative) ORQ_SAME(IndirectAbsolute) ORQ_SAME(TargetOffset) ORQ_SAME(TargetSize)
    ORQ_SAME(Target) ORQ_SAME(MemoryTarget)
#undef ORQ_SAME
    return nullptr;
}

// Decodes with both, with the given length and with every shorter one.
void Compare(const uint8_t* bytes, size_t n, uint32_t address) {
    for (size_t k = n; k + 1 > 0; --k) {
        TDecodedInstruction fast, ref;
        Decode(bytes, k, address, fast);
        dadAdoVuz::reference::DecodeReference(bytes, k, address, ref);
        const char* diff = FirstDifference(fast, ref);
        ASSERT_EQ(diff, nullptr) << diff << " differs for " << Hex(bytes, k) << "(" << k << " bytes given)";
        if (k == 0) break;
    }
}

TEST(DecoderReference, RandomBytes) {
    TRandom rnd{0x1B873593};
    uint8_t bytes[kMaxInstructionLength + 1];
    for (int i = 0; i < 300000; ++i) {
        for (auto& b : bytes) b = (uint8_t)rnd.Next();
        if (rnd.Next() % 2 == 0) {
            // Prefixes, escapes and VEX openings, where the paths branch most.
            static const uint8_t firsts[] = {0x0F, 0x66, 0x67, 0xF2, 0xF3, 0xC4, 0xC5, 0x62, 0x8F, 0xF6, 0xF7, 0xFF, 0x26, 0x64};
            const int k = 1 + rnd.Next() % 4;
            for (int j = 0; j < k; ++j) bytes[j] = firsts[rnd.Next() % sizeof firsts];
        }
        Compare(bytes, sizeof bytes, rnd.Next());
        if (HasFatalFailure()) return;
    }
}

TEST(DecoderReference, EveryOffsetOfSystemCode) {
    const uint8_t* base = reinterpret_cast<const uint8_t*>(GetModuleHandleA("kernelbase.dll"));
    ASSERT_NE(base, nullptr);
    const IMAGE_NT_HEADERS32* nt =
        reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const uint8_t* text = base + nt->OptionalHeader.BaseOfCode;
    const uint32_t size = nt->OptionalHeader.SizeOfCode;
    ASSERT_GT(size, 4096u);
    // Every offset, not only instruction starts: data and mid-instruction
    // bytes make the odd encodings real code seldom has.
    for (uint32_t off = 0; off + 16 < size; ++off) {
        Compare(text + off, kMaxInstructionLength + 1, (uint32_t)(uintptr_t)(text + off));
        if (HasFatalFailure()) return;
    }
}

TEST(DecoderReference, MutatedSystemCode) {
    const uint8_t* base = reinterpret_cast<const uint8_t*>(GetModuleHandleA("kernelbase.dll"));
    ASSERT_NE(base, nullptr);
    const IMAGE_NT_HEADERS32* nt =
        reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const uint8_t* text = base + nt->OptionalHeader.BaseOfCode;
    const uint32_t size = nt->OptionalHeader.SizeOfCode;
    TRandom rnd{0x85EBCA6B};
    uint8_t bytes[kMaxInstructionLength + 1];
    for (int i = 0; i < 200000; ++i) {
        memcpy(bytes, text + rnd.Next() % (size - 16), sizeof bytes);
        for (int m = rnd.Next() % 3; m >= 0; --m) bytes[rnd.Next() % sizeof bytes] = (uint8_t)rnd.Next();
        Compare(bytes, sizeof bytes, rnd.Next());
        if (HasFatalFailure()) return;
    }
}

}  // namespace
