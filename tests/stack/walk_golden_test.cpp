// The stack walker over recorded stack images: a small code image with known
// routines and calls, and stacks laid out by hand (frame-pointer chains,
// chains lost in code without frame pointers, stale return addresses
// between live frames, a loop in the chain, a stack pointer at the stack's
// end). No live threads: each case is a table row with the frames expected.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "Walk.h"

using namespace durOvivaVavez;

namespace {

const uint32_t kCodeBase = 0x00401000, kCodeSize = 0x1000;
const uint32_t kStackBase = 0x00120000, kStackSize = 0x1000, kStackTop = kStackBase + kStackSize;

// The recorded image: code, its routines (a symbol table), and one stack.
struct TImage {
    uint8_t code[kCodeSize];
    uint32_t stack[kStackSize / 4];
    std::vector<uint32_t> routines;  // starts, ascending
    TImage() {
        memset(code, 0xCC, sizeof code);
        memset(stack, 0, sizeof stack);
    }
    uint8_t* At(uint32_t address) { return code + (address - kCodeBase); }
    // A routine at start; with a frame pointer it begins push ebp; mov ebp, esp.
    void Routine(uint32_t start, bool framePointer) {
        routines.push_back(start);
        static const uint8_t fp[] = {0x55, 0x89, 0xE5}, nofp[] = {0x83, 0xEC, 0x0C};
        memcpy(At(start), framePointer ? fp : nofp, 3);
    }
    // call target (rel32) at `at`; the return address.
    uint32_t Call(uint32_t at, uint32_t target) {
        uint8_t* p = At(at);
        p[0] = 0xE8;
        int32_t rel = int32_t(target - (at + 5));
        memcpy(p + 1, &rel, 4);
        return at + 5;
    }
    // call [ebx] (an indirect call, target unknown) at `at`; the return address.
    uint32_t CallIndirect(uint32_t at) {
        At(at)[0] = 0xFF;
        At(at)[1] = 0x13;
        return at + 2;
    }
    void Put(uint32_t slot, uint32_t value) { stack[(slot - kStackBase) / 4] = value; }
};

bool ImageRead(void* context, uint32_t address, void* out, size_t count) {
    TImage& m = *static_cast<TImage*>(context);
    if (address >= kCodeBase && address + count <= kCodeBase + kCodeSize) {
        memcpy(out, m.At(address), count);
        return true;
    }
    if (address >= kStackBase && address + count <= kStackTop) {
        memcpy(out, reinterpret_cast<uint8_t*>(m.stack) + (address - kStackBase), count);
        return true;
    }
    return false;
}
bool ImageIsCode(void*, uint32_t address) { return address >= kCodeBase && address < kCodeBase + kCodeSize; }
void ImageCodeBounds(void*, uint32_t& lo, uint32_t& hi) {
    lo = kCodeBase;
    hi = kCodeBase + kCodeSize;
}
bool ImageRoutine(void* context, uint32_t address, uint32_t& start, bool& exact) {
    TImage& m = *static_cast<TImage*>(context);
    if (!ImageIsCode(nullptr, address)) return false;
    start = 0;
    for (uint32_t r : m.routines)
        if (r <= address) start = r;
    exact = start != 0;
    if (!start) start = kCodeBase;
    return true;
}

// Four routines calling each other, R0 outermost, R3 innermost (the current
// address); S a routine R1 called earlier (its return address is stale).
const uint32_t R0 = 0x401000, R1 = 0x401100, R2 = 0x401200, R3 = 0x401300, S = 0x401400;

struct TCase {
    const char* label;
    bool framePointers;
    void (*layout)(TImage& m, uint32_t& sp, uint32_t& fp);
    std::vector<uint32_t> expected;  // frame addresses, innermost first
};

void Calls(TImage& m, bool framePointers) {
    for (uint32_t r : {R0, R1, R2, R3, S}) m.Routine(r, framePointers);
    m.Call(R0 + 0x20, R1);
    m.Call(R1 + 0x20, R2);
    m.Call(R1 + 0x40, S);
    m.Call(R2 + 0x20, R3);
}

const std::vector<uint32_t> kLive = {R3 + 0x10, R2 + 0x25, R1 + 0x25, R0 + 0x25};

const TCase cases[] = {
    {"frame-pointer chain", true,
     [](TImage& m, uint32_t& sp, uint32_t& fp) {
         sp = 0x120F00;
         fp = 0x120F10;
         m.Put(0x120F10, 0x120F40), m.Put(0x120F14, R2 + 0x25);
         m.Put(0x120F40, 0x120F80), m.Put(0x120F44, R1 + 0x25);
         m.Put(0x120F80, 0x120FC0), m.Put(0x120F84, R0 + 0x25);
     },
     kLive},
    {"no frame pointers: each call proves the frame inside it", false,
     [](TImage& m, uint32_t& sp, uint32_t& fp) {
         sp = 0x120F00;
         fp = 0;
         m.Put(0x120F10, R2 + 0x25);
         m.Put(0x120F50, R1 + 0x25);
         m.Put(0x120F70, R0 + 0x25);
     },
     kLive},
    {"stale return addresses between live frames", true,
     [](TImage& m, uint32_t& sp, uint32_t& fp) {
         sp = 0x120F00;
         fp = 0x120F10;
         m.Put(0x120F08, S + 0x3);  // not after a call: no candidate at all
         m.Put(0x120F10, 0x120F40), m.Put(0x120F14, R2 + 0x25);
         m.Put(0x120F30, R1 + 0x45);  // R1's earlier call of S, finished
         m.Put(0x120F40, 0x120F80), m.Put(0x120F44, R1 + 0x25);
         m.Put(0x120F60, R1 + 0x45);  // again, above R1's live frame
         m.Put(0x120F80, 0x120FC0), m.Put(0x120F84, R0 + 0x25);
     },
     kLive},
    {"stale return addresses, no frame pointers", false,
     [](TImage& m, uint32_t& sp, uint32_t& fp) {
         sp = 0x120F00;
         fp = 0;
         m.Put(0x120F10, R2 + 0x25);
         m.Put(0x120F30, R1 + 0x45);
         m.Put(0x120F50, R1 + 0x25);
         m.Put(0x120F70, R0 + 0x25);
     },
     kLive},
    {"a loop in the frame-pointer chain", true,
     [](TImage& m, uint32_t& sp, uint32_t& fp) {
         sp = 0x120F00;
         fp = 0x120F10;
         m.Put(0x120F10, 0x120F40), m.Put(0x120F14, R2 + 0x25);
         m.Put(0x120F40, 0x120F40), m.Put(0x120F44, R1 + 0x25);  // points at itself
         m.Put(0x120F84, R0 + 0x25);
     },
     kLive},
    {"a chain that points back down the stack", true,
     [](TImage& m, uint32_t& sp, uint32_t& fp) {
         sp = 0x120F00;
         fp = 0x120F40;
         m.Put(0x120F40, 0x120F10), m.Put(0x120F44, R1 + 0x25);
         m.Put(0x120F10, 0x120F40), m.Put(0x120F14, R2 + 0x25);
         m.Put(0x120F84, R0 + 0x25);
     },
     kLive},
    {"stack pointer at the stack's end", true,
     [](TImage& m, uint32_t& sp, uint32_t& fp) {
         sp = kStackTop;
         fp = 0x120F10;
         m.Put(0x120F14, R2 + 0x25);
     },
     {R3 + 0x10}},
    {"stack pointer beyond the stack's end", true,
     [](TImage&, uint32_t& sp, uint32_t& fp) {
         sp = kStackTop + 0x100;
         fp = 0;
     },
     {R3 + 0x10}},
    {"an indirect call proven by its own caller, beyond the chain", false,
     [](TImage& m, uint32_t& sp, uint32_t& fp) {
         // R1 calls R2 through a register; R0's call of R1 proves R1 runs.
         m.CallIndirect(R1 + 0x60);
         sp = 0x120F00;
         fp = 0;
         m.Put(0x120F10, R2 + 0x25);
         m.Put(0x120F50, R1 + 0x62);
         m.Put(0x120F70, R0 + 0x25);
     },
     {R3 + 0x10, R2 + 0x25, R1 + 0x62, R0 + 0x25}},
};

std::string Hex(const std::vector<uint32_t>& v) {
    std::string s;
    char b[16];
    for (uint32_t a : v) {
        snprintf(b, sizeof b, "%08X ", unsigned(a));
        s += b;
    }
    return s;
}

TEST(WalkGolden, RecordedStacksGiveTheirKnownFrames) {
    for (const TCase& c : cases) {
        TImage* m = new TImage;
        Calls(*m, c.framePointers);
        uint32_t sp = 0, fp = 0;
        c.layout(*m, sp, fp);
        TWalkSource source{ImageRead, ImageIsCode, ImageCodeBounds, ImageRoutine, m};
        TFrame frames[32];
        int n = WalkStack(source, R3 + 0x10, false, sp, kStackTop, fp, false, frames, 32, nullptr, nullptr);
        std::vector<uint32_t> got;
        for (int i = 0; i < n; ++i) got.push_back(frames[i].Address);
        EXPECT_EQ(Hex(got), Hex(c.expected)) << c.label;
        if (n > 0) {
            EXPECT_EQ(frames[0].Kind, fkCurrent) << c.label;
        }
        delete m;
    }
}

TEST(WalkGolden, UnconfirmedCandidatesAreListedOnlyWhenAskedFor) {
    TImage* m = new TImage;
    Calls(*m, false);
    m->Put(0x120F10, R2 + 0x25);
    m->Put(0x120F30, R1 + 0x45);  // stale
    m->Put(0x120F50, R1 + 0x25);
    TWalkSource source{ImageRead, ImageIsCode, ImageCodeBounds, ImageRoutine, m};
    TFrame frames[32];
    int n = WalkStack(source, R3 + 0x10, false, 0x120F00, kStackTop, 0, true, frames, 32, nullptr, nullptr);
    std::vector<uint32_t> got;
    std::vector<TFrameKind> kinds;
    for (int i = 0; i < n; ++i) got.push_back(frames[i].Address), kinds.push_back(frames[i].Kind);
    ASSERT_EQ(Hex(got), Hex({R3 + 0x10, R2 + 0x25, R1 + 0x45, R1 + 0x25}));
    EXPECT_EQ(kinds[2], fkUnconfirmed);
    EXPECT_EQ(kinds[3], fkCall);
    EXPECT_EQ(frames[1].Slot, 0x120F10u);
    EXPECT_EQ(frames[1].CallSite, R2 + 0x20);
    delete m;
}

}  // namespace
