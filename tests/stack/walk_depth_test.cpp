// The stack walker on deep stacks: once it has its frames, the rest of the
// stack is not read, and the frames are those a walk of the whole stack
// gives. Recorded images: one recursive routine, 3,000 calls deep, with and
// without frame pointers, and a shallow stack in a large stack area.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "Walk.h"

using namespace durOvivaVavez;

namespace {

const uint32_t kCodeBase = 0x00401000, kCodeSize = 0x1000;
const uint32_t kStackBase = 0x00200000, kStackSize = 0x00100000, kStackTop = kStackBase + kStackSize;
const uint32_t kRoutine = 0x401100, kCall = kRoutine + 0x20, kReturn = kCall + 5, kCurrent = kRoutine + 0x10;
const uint32_t kFrameBytes = 256;

struct TImage {
    uint8_t code[kCodeSize];
    std::vector<uint32_t> stack = std::vector<uint32_t>(kStackSize / 4, 0);
    uint32_t scanned = 0;
    TImage(bool framePointers) {
        memset(code, 0xCC, sizeof code);
        static const uint8_t fp[] = {0x55, 0x89, 0xE5}, nofp[] = {0x83, 0xEC, 0x0C};
        memcpy(code + (kRoutine - kCodeBase), framePointers ? fp : nofp, 3);
        uint8_t* p = code + (kCall - kCodeBase);
        p[0] = 0xE8;  // call kRoutine: the routine calls itself
        int32_t rel = int32_t(kRoutine - kReturn);
        memcpy(p + 1, &rel, 4);
    }
    void Put(uint32_t slot, uint32_t value) { stack[(slot - kStackBase) / 4] = value; }
};

bool Read(void* context, uint32_t address, void* out, size_t count) {
    TImage& m = *static_cast<TImage*>(context);
    if (address >= kCodeBase && address + count <= kCodeBase + kCodeSize) {
        memcpy(out, m.code + (address - kCodeBase), count);
        return true;
    }
    if (address >= kStackBase && address + count <= kStackTop) {
        memcpy(out, reinterpret_cast<uint8_t*>(m.stack.data()) + (address - kStackBase), count);
        return true;
    }
    return false;
}
bool IsCode(void*, uint32_t address) { return address >= kCodeBase && address < kCodeBase + kCodeSize; }
void CodeBounds(void*, uint32_t& lo, uint32_t& hi) {
    lo = kCodeBase;
    hi = kCodeBase + kCodeSize;
}
bool Routine(void*, uint32_t address, uint32_t& start, bool& exact) {
    if (!IsCode(nullptr, address)) return false;
    exact = address >= kRoutine;
    start = exact ? kRoutine : kCodeBase;
    return true;
}
void Progress(void* context, uint32_t bytes) { static_cast<TImage*>(context)->scanned += bytes; }

// depth calls of the routine, one frame of kFrameBytes each from the stack
// pointer up: the saved frame pointer (with frame pointers) and the return
// address. The frame pointer of the innermost frame comes back.
uint32_t Lay(TImage& m, int depth, bool framePointers) {
    for (int i = 0; i < depth; ++i) {
        const uint32_t frame = kStackBase + kFrameBytes * i;
        if (framePointers) m.Put(frame, i + 1 < depth ? frame + kFrameBytes : 0);
        m.Put(frame + 4, kReturn);
    }
    return kStackBase;
}

struct TWalk {
    std::vector<TFrame> Frames;
    uint32_t Scanned;
};
TWalk Walk(bool framePointers, int depth, int max) {
    TImage m(framePointers);
    const uint32_t fp = Lay(m, depth, framePointers);
    TWalkSource source{Read, IsCode, CodeBounds, Routine, &m};
    TWalk w;
    w.Frames.resize(max);
    int n = WalkStack(source, kCurrent, false, kStackBase, kStackTop, framePointers ? fp : 0, false, w.Frames.data(), max,
                      Progress, &m);
    w.Frames.resize(n);
    w.Scanned = m.scanned;
    return w;
}

}  // namespace

TEST(WalkDepth, ADeepStackIsReadOnlyAsFarAsItsFramesAndGivesTheWholeWalksFirstFrames) {
    struct Case {
        const char* label;
        bool framePointers;
        int depth, max;
        size_t frames;     // expected
        bool wholeStack;   // read to its end
    };
    const Case cases[] = {
        {"frame-pointer chain, 3,000 deep, 256 frames", true, 3000, 256, 256, false},
        {"no frame pointers, 3,000 deep, 256 frames", false, 3000, 256, 256, false},
        {"frame-pointer chain, 10 deep in a large stack", true, 10, 256, 11, true},
        {"no frame pointers, 10 deep in a large stack", false, 10, 256, 11, true},
    };
    for (const Case& c : cases) {
        const TWalk limited = Walk(c.framePointers, c.depth, c.max);
        const TWalk whole = Walk(c.framePointers, c.depth, 4096);
        ASSERT_EQ(limited.Frames.size(), c.frames) << c.label;
        ASSERT_GE(whole.Frames.size(), limited.Frames.size()) << c.label;
        for (size_t i = 0; i < limited.Frames.size(); ++i) {
            EXPECT_EQ(limited.Frames[i].Address, whole.Frames[i].Address) << c.label << ", frame " << i;
            EXPECT_EQ(limited.Frames[i].Slot, whole.Frames[i].Slot) << c.label << ", frame " << i;
            EXPECT_EQ(limited.Frames[i].Kind, whole.Frames[i].Kind) << c.label << ", frame " << i;
        }
        EXPECT_EQ(limited.Frames[0].Address, kCurrent) << c.label;
        if (limited.Frames.size() > 1) {
            EXPECT_EQ(limited.Frames[1].Address, kReturn) << c.label;
        }
        if (c.wholeStack) {
            EXPECT_GE(limited.Scanned, kStackSize) << c.label;
        } else {  // 256 frames of 256 bytes are 64 KB: a few times that at most, not the 768 KB of the stack
            EXPECT_LE(limited.Scanned, 4 * c.max * kFrameBytes) << c.label;
        }
    }
}
