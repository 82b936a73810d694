// Fuzzing of the decoder: random and mutated byte sequences, placed so that
// the last given byte is the last readable one before a PAGE_NOACCESS page.
// Any read beyond what the decoder was given faults and fails the run.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "X86Decoder.h"
#include "dadAdoVuz.h"

using namespace dadAdoVuz::core;

#include "PageEdge.h"

namespace {


// The invariants every decode must keep, whatever the bytes.
void CheckInvariants(const uint8_t* code, size_t available, const TDecodedInstruction& d, uint32_t address) {
    ASSERT_GE(d.Length, 1u);
    ASSERT_LE(d.Length, kMaxInstructionLength);
    if (d.Valid) {
        ASSERT_LE(d.Length, available);
        if (d.Relative) {
            ASSERT_EQ(d.TargetOffset + d.TargetSize, d.Length);  // the displacement comes last
        }
        // The verdict depends only on the bytes taken: given exactly those,
        // the decoder says the same.
        TDecodedInstruction again;
        ASSERT_TRUE(Decode(code, d.Length, address, again));
        ASSERT_EQ(again.Length, d.Length);
        ASSERT_EQ(again.Opcode, d.Opcode);
        ASSERT_EQ(again.Target, d.Target);
    }
}

void DecodeAtEdge(PageEdge& edge, const uint8_t* bytes, size_t n, bool format) {
    uint8_t* p = edge.Tail(n);
    memcpy(p, bytes, n);
    TDecodedInstruction d;
    const uint32_t address = 0x7b600000;
    Decode(p, n, address, d);
    CheckInvariants(p, n, d, address);
    if (format) {
        std::string m, o;
        FormatInstruction(d, p, address, nullptr, m, o);
        ASSERT_FALSE(m.empty());
    }
}

// The code section of kernelbase.dll: real code of some size (nil text when
// the module is not loaded or its code is too small to sample).
struct TCode {
    const uint8_t* text;
    uint32_t size;
};
TCode KernelbaseCode() {
    const uint8_t* module = reinterpret_cast<const uint8_t*>(GetModuleHandleA("kernelbase.dll"));
    if (!module) return {nullptr, 0};
    const IMAGE_NT_HEADERS32* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(
        module + reinterpret_cast<const IMAGE_DOS_HEADER*>(module)->e_lfanew);
    if (nt->OptionalHeader.SizeOfCode <= 4096) return {nullptr, 0};
    return {module + nt->OptionalHeader.BaseOfCode, nt->OptionalHeader.SizeOfCode};
}

TEST(DecoderFuzz, RandomBytesAtThePageEdge) {
    PageEdge edge;
    ASSERT_TRUE(edge.ok());
    TRandom rnd{0x2545F491};
    uint8_t bytes[kMaxInstructionLength];
    for (int i = 0; i < 4000000; ++i) {
        const size_t n = 1 + rnd.Next() % kMaxInstructionLength;
        for (size_t k = 0; k < n; ++k) bytes[k] = (uint8_t)rnd.Next();
        // Bias towards the interesting first bytes: prefixes and escapes.
        if (rnd.Next() % 4 == 0) {
            static const uint8_t firsts[] = {0x0F, 0x66, 0x67, 0xF2, 0xF3, 0xC4, 0xC5, 0x62, 0x8F, 0xD9, 0xFF};
            bytes[0] = firsts[rnd.Next() % sizeof firsts];
        }
        DecodeAtEdge(edge, bytes, n, i % 16 == 0);
        if (HasFatalFailure()) {
            std::ostringstream s;
            for (size_t k = 0; k < n; ++k) s << std::hex << (int)bytes[k] << " ";
            FAIL() << "input: " << s.str();
        }
    }
}

TEST(DecoderFuzz, MutatedSystemCode) {
    // Real code of kernelbase as the seed, mutated a few bytes at a time.
    const TCode kernelbase = KernelbaseCode();
    ASSERT_NE(kernelbase.text, nullptr);
    const uint8_t* text = kernelbase.text;
    const uint32_t size = kernelbase.size;
    PageEdge edge;
    ASSERT_TRUE(edge.ok());
    TRandom rnd{0x9E3779B9};
    uint8_t bytes[kMaxInstructionLength];
    for (int i = 0; i < 1000000; ++i) {
        const size_t n = 1 + rnd.Next() % kMaxInstructionLength;
        memcpy(bytes, text + rnd.Next() % (size - 16), n);
        for (int m = rnd.Next() % 3; m >= 0; --m) bytes[rnd.Next() % n] = (uint8_t)rnd.Next();
        DecodeAtEdge(edge, bytes, n, i % 16 == 0);
        if (HasFatalFailure()) return;
    }
}

TEST(DecoderFuzz, LiveParseCodeNeverFaults) {
    // ParseCode reads live memory: an instruction that runs into the
    // inaccessible page is not valid, one that ends before it is.
    PageEdge edge;
    ASSERT_TRUE(edge.ok());
    TRandom rnd{12345};
    for (int i = 0; i < 200000; ++i) {
        const size_t n = 1 + rnd.Next() % kMaxInstructionLength;
        uint8_t* p = edge.Tail(n);
        for (size_t k = 0; k < n; ++k) p[k] = (uint8_t)rnd.Next();
        dadAdoVuz::InstructionInfo info;
        dadAdoVuz::ParseCode(p, info);
        ASSERT_GT(info.Next, p);
        ASSERT_LE(info.Next, p + kMaxInstructionLength);
        TDecodedInstruction d;
        Decode(p, n, (uint32_t)p, d);
        // Every member, valid or not: one that runs into the page is what the
        // decoder makes of the bytes before it.
        ASSERT_EQ(info.Valid, d.Valid) << "live and buffer decoding disagree";
        ASSERT_EQ(info.Next, p + d.Length);
        ASSERT_EQ(info.Opcode, d.Opcode);
        ASSERT_EQ(info.ModRm, d.ModRm);
        ASSERT_EQ(info.Relative, d.Valid && d.Relative);
        if (info.Relative) {
            ASSERT_EQ(info.Target, reinterpret_cast<void*>(d.Target));
            ASSERT_EQ(info.TargetSlot, p + d.TargetOffset);
            ASSERT_EQ(info.TargetSize, d.TargetSize);
        }
    }
}

// Every member of two decodes of the same instruction, by name.
void ExpectSameDecode(const TDecodedInstruction& a, const TDecodedInstruction& b, const std::string& input) {
#define ORQ_SAME(m) EXPECT_EQ(a.m, b.m) << #m " of " << input
    ORQ_SAME(Valid); ORQ_SAME(Length); ORQ_SAME(Opcode); ORQ_SAME(Map); ORQ_SAME(OpcodeByte);
    ORQ_SAME(OpcodeOffset); ORQ_SAME(Prefixes); ORQ_SAME(Segment); ORQ_SAME(MandatoryPrefix);
    ORQ_SAME(Encoding); ORQ_SAME(VexL); ORQ_SAME(VexV); ORQ_SAME(HasModRm); ORQ_SAME(ModRm);
    ORQ_SAME(ModRmOffset); ORQ_SAME(HasSib); ORQ_SAME(Sib); ORQ_SAME(DispOffset); ORQ_SAME(DispSize);
    ORQ_SAME(Disp); ORQ_SAME(ImmOffset); ORQ_SAME(ImmSize); ORQ_SAME(Imm2Size); ORQ_SAME(Imm);
    ORQ_SAME(Imm2); ORQ_SAME(Relative); ORQ_SAME(IndirectAbsolute); ORQ_SAME(TargetOffset);
    ORQ_SAME(TargetSize); ORQ_SAME(Target); ORQ_SAME(MemoryTarget); ORQ_SAME(Verdict);
#undef ORQ_SAME
}

std::string Hex(const uint8_t* bytes, size_t n) {
    std::ostringstream s;
    for (size_t k = 0; k < n; ++k) s << std::hex << (int)bytes[k] << " ";
    return s.str();
}

TEST(DecoderFuzz, EveryMemberIsTheSameWhateverFollowsTheInstruction) {
    // With all 15 bytes given, common instructions take the decoder's short
    // path; given exactly their own bytes, the general one. Both must fill
    // every member alike, for random bytes and for real code.
    const TCode kernelbase = KernelbaseCode();
    ASSERT_NE(kernelbase.text, nullptr);
    const uint8_t* text = kernelbase.text;
    const uint32_t size = kernelbase.size;
    PageEdge edge;
    ASSERT_TRUE(edge.ok());
    TRandom rnd{0x0BADC0DE};
    uint8_t bytes[kMaxInstructionLength];
    int compared = 0;
    for (int i = 0; i < 1000000; ++i) {
        if (i % 2) {
            for (uint8_t& b : bytes) b = (uint8_t)rnd.Next();
        } else {
            memcpy(bytes, text + rnd.Next() % (size - 16), sizeof bytes);
        }
        const uint32_t address = 0x7b600000 + rnd.Next() % 0x10000;
        TDecodedInstruction whole, exact;
        if (!Decode(bytes, sizeof bytes, address, whole)) continue;
        uint8_t* p = edge.Tail(whole.Length);
        memcpy(p, bytes, whole.Length);
        Decode(p, whole.Length, address, exact);
        ExpectSameDecode(whole, exact, Hex(bytes, whole.Length));
        if (HasFailure()) return;
        ++compared;
    }
    EXPECT_GT(compared, 500000);  // real code is mostly valid: the comparison ran
}

TEST(DecoderFuzz, CorpusOfOnceFailingInputs) {
    // One input a line: hex bytes, "#" comments. Each is decoded at the page
    // edge and checked against its expected text when the line gives one
    // after "=".
    const char* dir = getenv("ORQ_DISASM_CORPUS");
    ASSERT_NE(dir, nullptr) << "ORQ_DISASM_CORPUS is not set";
    std::ifstream in(std::string(dir) + "\\decoder.txt");
    ASSERT_TRUE(in.good()) << dir;
    PageEdge edge;
    ASSERT_TRUE(edge.ok());
    std::string line;
    int cases = 0;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const size_t eq = line.find('=');
        std::istringstream hex(line.substr(0, eq));
        std::vector<uint8_t> bytes;
        unsigned v;
        while (hex >> std::hex >> v) bytes.push_back((uint8_t)v);
        ASSERT_FALSE(bytes.empty()) << line;
        ASSERT_LE(bytes.size(), kMaxInstructionLength) << line;
        DecodeAtEdge(edge, bytes.data(), bytes.size(), true);
        if (eq != std::string::npos) {
            TDecodedInstruction d;
            Decode(bytes.data(), bytes.size(), 0x401000, d);
            std::string m, o;
            FormatInstruction(d, bytes.data(), 0x401000, nullptr, m, o);
            std::string want = line.substr(eq + 1);
            while (!want.empty() && want[0] == ' ') want.erase(0, 1);
            EXPECT_EQ(o.empty() ? m : m + " " + o, want) << line;
        }
        ++cases;
    }
    EXPECT_GT(cases, 0);
}

}  // namespace
