// The live layer of dadAdoVuz in _brx.bpl: guarded reads, ParseCode on
// mapped and unmapped memory, routine analysis and the disassembly text.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "dadAdoVuz.h"

using namespace dadAdoVuz;

namespace {

const size_t kPage = 4096;

// Three pages: [0] read-write code, [1] no access, [2] guard page.
class Pages : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, 3 * kPage, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
        ASSERT_NE(base_, nullptr);
        DWORD old;
        ASSERT_TRUE(VirtualProtect(base_ + kPage, kPage, PAGE_NOACCESS, &old));
        ASSERT_TRUE(VirtualProtect(base_ + 2 * kPage, kPage, PAGE_READWRITE | PAGE_GUARD, &old));
        memset(base_, 0xCC, kPage);
    }
    void TearDown() override { VirtualFree(base_, 0, MEM_RELEASE); }
    uint8_t* Code(const std::vector<uint8_t>& bytes, size_t at = 0) {
        memcpy(base_ + at, bytes.data(), bytes.size());
        return base_ + at;
    }
    uint8_t* base_ = nullptr;
};

TEST_F(Pages, TryReadCopiesReadableMemory) {
    const char src[] = "readable";
    char dst[sizeof src] = {};
    EXPECT_TRUE(TryRead(src, dst, sizeof src));
    EXPECT_STREQ(dst, "readable");
    EXPECT_TRUE(TryRead(nullptr, dst, 0));
}

TEST_F(Pages, TryReadRefusesWhatCannotBeRead) {
    char dst[16];
    struct {
        const char* label;
        const void* source;
        size_t count;
    } cases[] = {
        {"nil", nullptr, 4},
        {"no-access page", base_ + kPage, 4},
        {"running into the no-access page", base_ + kPage - 2, 4},
        {"guard page", base_ + 2 * kPage, 4},
        {"kernel half", reinterpret_cast<const void*>(0xFFFF0000), 4},
        {"wrapping range", reinterpret_cast<const void*>(0xFFFFFFF0), 32},
    };
    for (const auto& c : cases) EXPECT_FALSE(TryRead(c.source, dst, c.count)) << c.label;
    EXPECT_TRUE(TryRead(base_ + kPage - 2, dst, 2)) << "the readable part alone";
    // The guard page keeps its guard: another thread's stack would still grow.
    MEMORY_BASIC_INFORMATION mbi;
    ASSERT_TRUE(VirtualQuery(base_ + 2 * kPage, &mbi, sizeof mbi));
    EXPECT_TRUE(mbi.Protect & PAGE_GUARD);
}

TEST_F(Pages, ParseCodeFillsEveryMember) {
    uint8_t* call = Code({0xE8, 0x0B, 0x00, 0x00, 0x00});
    InstructionInfo info;
    ASSERT_TRUE(ParseCode(call, info));
    EXPECT_EQ(info.Opcode, 0xE8u);
    EXPECT_TRUE(info.Relative);
    EXPECT_EQ(info.Target, call + 16);
    EXPECT_EQ(info.TargetSlot, call + 1);
    EXPECT_EQ(info.TargetSize, 4u);
    EXPECT_EQ(info.Next, call + 5);

    uint8_t* store = Code({0xC7, 0x40, 0x04, 0x78, 0x56, 0x34, 0x12}, 64);
    ASSERT_TRUE(ParseCode(store, info));
    EXPECT_EQ(info.Opcode, 0xC7u);
    EXPECT_EQ(info.ModRm, 0x40);
    EXPECT_FALSE(info.Relative);
    EXPECT_EQ(info.Target, nullptr);
    EXPECT_EQ(info.Next, store + 7);
}

TEST_F(Pages, IndirectJumpTargetIsTheSlotContent) {
    // jmp [slot] with a readable slot, then with a slot in the no-access page.
    uint32_t* slot = reinterpret_cast<uint32_t*>(base_ + 256);
    *slot = 0x12345678;
    const uint32_t s = reinterpret_cast<uint32_t>(slot);
    uint8_t* jmp = Code({0xFF, 0x25, (uint8_t)s, (uint8_t)(s >> 8), (uint8_t)(s >> 16), (uint8_t)(s >> 24)});
    InstructionInfo info;
    ASSERT_TRUE(ParseCode(jmp, info));
    EXPECT_EQ(info.Opcode, 0xFFu);
    EXPECT_FALSE(info.Relative);
    EXPECT_EQ(info.Target, reinterpret_cast<void*>(0x12345678));
    EXPECT_EQ(info.TargetSlot, jmp + 2);
    EXPECT_EQ(info.TargetSize, 4u);

    const uint32_t bad = reinterpret_cast<uint32_t>(base_ + kPage + 8);
    uint8_t* call = Code({0xFF, 0x15, (uint8_t)bad, (uint8_t)(bad >> 8), (uint8_t)(bad >> 16), (uint8_t)(bad >> 24)}, 32);
    ASSERT_TRUE(ParseCode(call, info));
    EXPECT_EQ(info.Target, nullptr);
    EXPECT_EQ(info.TargetSlot, call + 2);
}

TEST_F(Pages, UnreadableInstructionsAreNotValid) {
    InstructionInfo info;
    EXPECT_FALSE(ParseCode(nullptr, info));
    EXPECT_EQ(info.Next, reinterpret_cast<unsigned char*>(1));
    EXPECT_FALSE(ParseCode(base_ + kPage, info));
    // A call whose displacement runs into the no-access page.
    uint8_t* split = Code({0xE8, 0x00}, kPage - 2);
    EXPECT_FALSE(ParseCode(split, info));
    EXPECT_EQ(info.Next, split + 1);
    // A ret as the last readable byte decodes.
    uint8_t* ret = Code({0xC3}, kPage - 1);
    EXPECT_TRUE(ParseCode(ret, info));
    EXPECT_EQ(info.Opcode, 0xC3u);
}

// The verdict of the live decode: what the pure decoder says of readable
// bytes, and whether the address could be read at all.
TEST_F(Pages, ParseCodeTellsWhyItRefuses) {
    struct {
        const char* label;
        const void* address;
        TDecodeVerdict verdict;
    } cases[] = {
        {"ret", Code({0xC3}, 16), dvOk},
        {"undefined D6", Code({0xD6}, 32), dvUndefinedOpcode},
        {"lock nop", Code({0xF0, 0x90}, 48), dvPrefixNotAllowed},
        {"lea eax,ecx", Code({0x8D, 0xC1}, 64), dvBadOperandForm},
        {"a call that runs into the no-access page", Code({0xE8, 0x00}, kPage - 2), dvTruncated},
        {"the no-access page", base_ + kPage, dvUnreadable},
        {"the guard page", base_ + 2 * kPage, dvUnreadable},
        {"nil", nullptr, dvUnreadable},
    };
    for (const auto& c : cases) {
        InstructionInfo info;
        info.Verdict = dvBadField;  // not a verdict of any case: each must be written
        EXPECT_EQ(ParseCode(c.address, info), c.verdict == dvOk) << c.label;
        EXPECT_EQ((int)info.Verdict, (int)c.verdict) << c.label;
    }
}

TEST_F(Pages, ParseCodeOnAGuardPageKeepsTheGuard) {
    // Another thread's stack grows through its guard page: decoding there is
    // not valid, and the page is still a guard page afterwards, each time.
    InstructionInfo info;
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(ParseCode(base_ + 2 * kPage, info));
        EXPECT_EQ(info.Next, base_ + 2 * kPage + 1);
        MEMORY_BASIC_INFORMATION mbi;
        ASSERT_TRUE(VirtualQuery(base_ + 2 * kPage, &mbi, sizeof mbi));
        EXPECT_TRUE(mbi.Protect & PAGE_GUARD) << "pass " << i;
    }
}

TEST_F(Pages, ParseCodeAtThePageEndReadsOnOnlyWhenNeeded) {
    // The last bytes of the code page, followed by the no-access page: an
    // instruction that fits decodes, one that needs the next page does not.
    struct {
        const char* label;
        std::vector<uint8_t> bytes;
        bool valid;
    } cases[] = {
        {"mov r32,imm32 in the last 5 bytes", {0xB8, 1, 2, 3, 4}, true},
        {"mov r32,imm32 one byte short", {0xB8, 1, 2, 3}, false},
        {"prefixed sse in the last 4 bytes", {0x66, 0x0F, 0x6F, 0xC1}, true},
        {"lea with sib and disp32 cut", {0x8D, 0x84, 0x24, 0x00, 0x01}, false},
    };
    for (const auto& c : cases) {
        uint8_t* at = Code(c.bytes, kPage - c.bytes.size());
        InstructionInfo info;
        EXPECT_EQ(ParseCode(at, info), c.valid) << c.label;
        EXPECT_EQ(info.Next, c.valid ? at + c.bytes.size() : at + 1) << c.label;
    }
}

TEST_F(Pages, ParseCodeBeforeAGuardPageKeepsTheGuard) {
    // Code that ends where another thread's stack guard begins: the decode
    // that touches the guard page is redone from the bytes before it, so an
    // instruction that fits decodes, one that needs the guard page's bytes is
    // what the decoder makes of the bytes before it, and the guard stays.
    DWORD old;
    ASSERT_TRUE(VirtualProtect(base_ + kPage, kPage, PAGE_EXECUTE_READWRITE, &old));
    struct {
        const char* label;
        std::vector<uint8_t> bytes;
        bool valid;
        uint32_t opcode;
    } cases[] = {
        {"ret as the last byte", {0xC3}, true, 0xC3},
        {"call rel32 in the last 5 bytes", {0xE8, 0, 0, 0, 0}, true, 0xE8},
        {"call rel32 running into the guard page", {0xE8, 0, 0}, false, 0xE8},
        {"0F escape as the last byte", {0x0F}, false, 0x0F},
    };
    for (const auto& c : cases) {
        uint8_t* at = Code(c.bytes, 2 * kPage - c.bytes.size());
        InstructionInfo info;
        EXPECT_EQ(ParseCode(at, info), c.valid) << c.label;
        EXPECT_EQ(info.Opcode, c.opcode) << c.label;
        EXPECT_EQ(info.Next, c.valid ? at + c.bytes.size() : at + 1) << c.label;
        MEMORY_BASIC_INFORMATION mbi;
        ASSERT_TRUE(VirtualQuery(base_ + 2 * kPage, &mbi, sizeof mbi));
        EXPECT_TRUE(mbi.Protect & PAGE_GUARD) << c.label;
    }
}

TEST_F(Pages, ParseFunctionFollowsTheRoutine) {
    struct {
        const char* label;
        std::vector<uint8_t> code;
        bool valid;
        uint32_t length;
    } cases[] = {
        {"straight", {0x55, 0x89, 0xE5, 0x5D, 0xC3}, true, 5},
        // je over a block that jumps back to the shared epilogue
        {"branches", {0x85, 0xC0, 0x74, 0x03, 0x40, 0xEB, 0x01, 0x48, 0xC3}, true, 9},
        // test; je +1; ret; then the je target jumps to the epilogue right
        // after the code seen so far
        {"forward jump to the epilogue", {0x85, 0xC0, 0x74, 0x01, 0xC3, 0xEB, 0x00, 0xC3}, true, 8},
        // the same jump over a gap: the gap says it leaves the routine
        {"forward jump over a gap", {0x85, 0xC0, 0x74, 0x01, 0xC3, 0xEB, 0x01, 0x90, 0xC3}, true, 7},
        // a tail jump far beyond the code seen so far is not followed
        {"tail call", {0x31, 0xC0, 0xE9, 0x00, 0x01, 0x00, 0x00}, true, 7},
        {"undefined instruction", {0x31, 0xC0, 0x0F, 0x04}, false, 0},
    };
    for (const auto& c : cases) {
        memset(base_, 0xCC, kPage);
        uint8_t* f = Code(c.code, 512);
        const TFunctionInfo r = ParseFunction(f);
        EXPECT_EQ(r.Valid, c.valid) << c.label;
        EXPECT_EQ(r.CodeBegin, f) << c.label;
        if (c.valid) {
            EXPECT_EQ(r.CodeLen, c.length) << c.label;
        }
    }
    EXPECT_FALSE(ParseFunction(base_ + kPage).Valid);
    EXPECT_FALSE(ParseFunction(nullptr).Valid);
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t p = 0;
    while (p <= text.size() && !text.empty()) {
        size_t e = text.find("\r\n", p);
        lines.push_back(text.substr(p, e == std::string::npos ? std::string::npos : e - p));
        if (e == std::string::npos) break;
        p = e + 2;
    }
    return lines;
}

// A routine of twelve one- and two-byte instructions; the fault is the 7th.
const std::vector<uint8_t> kRoutine = {0x55, 0x89, 0xE5, 0x53, 0x56, 0x31, 0xC0, 0x8B, 0x00, 0x40, 0x5E,
                                       0x5B, 0x5D, 0x31, 0xD2, 0xC3};

TEST_F(Pages, DisassemblyMarksTheFaultWithContext) {
    uint8_t* f = Code(kRoutine, 128);
    uint8_t* fault = f + 7;  // mov eax,[eax]
    for (bool option : {true, false}) {
        std::string text = "stale";
        const TFunctionInfo r = ParseFunctionEx(f, text, fault, 3, option);
        EXPECT_TRUE(r.Valid);
        const std::vector<std::string> lines = Lines(text);
        ASSERT_EQ(lines.size(), 7u) << text;
        char addr[16];
        snprintf(addr, sizeof addr, "%08X", (unsigned)(uintptr_t)fault);
        EXPECT_EQ(lines[3].substr(0, 10), std::string("> ") + addr) << text;
        EXPECT_NE(lines[3].find("8B 00"), std::string::npos) << text;
        EXPECT_NE(lines[3].find("mov eax,DWORD PTR [eax]"), std::string::npos) << text;
        EXPECT_NE(lines[2].find("xor eax,eax"), std::string::npos) << text;
        EXPECT_NE(lines[4].find("inc eax"), std::string::npos) << text;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (i != 3) {
                EXPECT_EQ(lines[i].substr(0, 2), "  ") << text;
            }
        }
        EXPECT_EQ(text.find("\r\n", text.size() - 2), std::string::npos) << "no line break after the last line";
    }
}

TEST_F(Pages, DisassemblyOfUnreadableCodeIsEmpty) {
    std::string text = "stale";
    ParseFunctionEx(nullptr, text, base_ + kPage, 5, true);
    EXPECT_EQ(text, "");
    // The lines after the fault stop before the inaccessible page.
    uint8_t* f = Code({0x90, 0x90, 0x90}, kPage - 3);
    ParseFunctionEx(f, text, f + 1, 5, true);
    EXPECT_EQ(Lines(text).size(), 3u) << text;
}

// The one address the tracer's seam names (the test's own page): a routine
// of the package may lie at a page's start too.
const void* tracerNamed;
bool NameForTest(const void* address, std::string& name) {
    if (address != tracerNamed) return false;
    name = "TracerName";
    return true;
}

TEST_F(Pages, CallTargetsAreNamed) {
    // A call to the real TryRead in _brx.bpl, named by the package's exports,
    // and a call to the test's page, which the tracer's seam names.
    HMODULE brx = GetModuleHandleA("_brx.bpl");
    ASSERT_NE(brx, nullptr);
    FARPROC tryRead = GetProcAddress(brx, "_ZN9dadAdoVuz7TryReadEPKvPvj");
    ASSERT_NE(tryRead, nullptr);
    uint8_t* f = base_ + 64;
    auto rel = [&](uint8_t* at, const void* target) {
        const int32_t d = (int32_t)((uintptr_t)target - (uintptr_t)(at + 5));
        at[0] = 0xE8;
        memcpy(at + 1, &d, 4);
    };
    rel(f, reinterpret_cast<void*>(tryRead));
    rel(f + 5, base_);
    f[10] = 0xC3;
    std::string text;
    ParseFunctionEx(f, text, f, 2, true);
    EXPECT_NE(text.find("<_brx.bpl!_ZN9dadAdoVuz7TryReadEPKvPvj>"), std::string::npos) << text;
    tracerNamed = base_;
    SetSymbolNameProc(NameForTest);
    ParseFunctionEx(f, text, f, 2, true);
    SetSymbolNameProc(nullptr);
    EXPECT_NE(text.find("<TracerName>"), std::string::npos) << text;
    EXPECT_NE(text.find("<_brx.bpl!"), std::string::npos) << "names the tracer lacks come from exports: " << text;
}

// The unit's entries: they count; the name source stays set through an
// inner finalisation and is dropped by the last one.
TEST_F(Pages, UnitEntriesCountAndTheLastFinalisationDropsTheNameSource) {
    uint8_t* f = Code({0x90, 0x90, 0x90, 0x90, 0x90, 0xC3}, 64);
    const int32_t d = (int32_t)((uintptr_t)base_ - (uintptr_t)(f + 5));
    f[0] = 0xE8;
    memcpy(f + 1, &d, 4);
    const int before = dadAdoVuz_InitCount();
    dadAdoVuz_Initialization();
    dadAdoVuz_Initialization();
    EXPECT_EQ(dadAdoVuz_InitCount(), before + 2);
    SetSymbolNameProc(NameForTest);
    std::string text;
    dadAdoVuz_Finalization();
    EXPECT_EQ(dadAdoVuz_InitCount(), before + 1);
    ParseFunctionEx(f, text, f, 1, true);
    EXPECT_NE(text.find("<TracerName>"), std::string::npos) << text;
    for (int i = 0; i <= before; ++i) dadAdoVuz_Finalization();
    dadAdoVuz_Finalization();  // one more than there were initialisations
    EXPECT_EQ(dadAdoVuz_InitCount(), 0);
    ParseFunctionEx(f, text, f, 1, true);
    EXPECT_EQ(text.find("<TracerName>"), std::string::npos) << text;
    SetSymbolNameProc(nullptr);
}

TEST(SolveW9xDebugMode, IsTheDestinationOnTheNtFamily) {
    int routine = 0;
    EXPECT_EQ(SolveW9xDebugMode(&routine), &routine);
    EXPECT_EQ(SolveW9xDebugMode(nullptr), nullptr);
}

}  // namespace
