#include "core/ProcessLocks.h"
#include <string.h>
#include "dadAdoVuz.h"
#include "durOvivaVavez.h"

const char* ProcessEnvironmentBlock() {
    const char* peb;
    __asm__ volatile("movl %%fs:0x30, %0" : "=r"(peb));
    return peb;
}

const RTL_CRITICAL_SECTION* LoaderLockSection() {
    return *(RTL_CRITICAL_SECTION* const*)(ProcessEnvironmentBlock() + kPebLoaderLock);
}

const RTL_CRITICAL_SECTION* FastPebLockSection() {
    return *(RTL_CRITICAL_SECTION* const*)(ProcessEnvironmentBlock() + kPebFastPebLock);
}

namespace {

struct TSectionFields {
    void* DebugInfo;
    LONG LockCount, RecursionCount;
    DWORD OwningThread;
};

bool ReadSection(const RTL_CRITICAL_SECTION* cs, TSectionFields& f) {
    RTL_CRITICAL_SECTION copy;
    if (!cs || !dadAdoVuz::TryRead(cs, &copy, sizeof copy)) return false;
    f.DebugInfo = copy.DebugInfo;
    f.LockCount = copy.LockCount;
    f.RecursionCount = copy.RecursionCount;
    f.OwningThread = (DWORD)(UINT_PTR)copy.OwningThread;
    return true;
}

// Taken by the count: Wine and the older systems count from -1 (free) up, so
// 0 or more is taken; later systems keep "free" in the low bit (set when free).
bool TakenByCount(LONG lockCount) { return lockCount >= 0 || (lockCount & 1) == 0; }

}  // namespace

bool LockBusyFor(const RTL_CRITICAL_SECTION* cs, DWORD threadId) {
    TSectionFields f;
    if (!ReadSection(cs, f)) return false;
    if (f.OwningThread == threadId && f.RecursionCount > 0) return true;
    return f.OwningThread == 0 && TakenByCount(f.LockCount);
}

bool LockOwned(const RTL_CRITICAL_SECTION* cs) {
    TSectionFields f;
    return ReadSection(cs, f) && f.OwningThread != 0 && f.RecursionCount > 0;
}

namespace {

// The sections found in earlier freezes, checked again before each use: a
// scan of a header costs hundreds of guarded reads.
struct TKnownHeapLock { HANDLE Heap; const RTL_CRITICAL_SECTION* Lock; };
TKnownHeapLock knownHeapLocks[64];
unsigned knownHeapLockNext;

// A critical section at that address: its fields are those of one (a small
// recursion count, an owner that is a thread id, not a pointer), and its
// debug record, of the critical-section type, points back at it. (A list
// head also points at a record that points back: the fields tell them apart.)
bool NamesItself(uint32_t section) {
    RTL_CRITICAL_SECTION cs;
    struct { WORD Type, BackTraceIndex; uint32_t Section; } debug;
    if (section < 0x10000 || !dadAdoVuz::TryRead((const void*)(UINT_PTR)section, &cs, sizeof cs)) return false;
    const uint32_t info = (uint32_t)(UINT_PTR)cs.DebugInfo, owner = (uint32_t)(UINT_PTR)cs.OwningThread;
    if (info < 0x10000 || info == 0xFFFFFFFF || cs.RecursionCount < 0 || cs.RecursionCount > 0xFFFF ||
        owner > 0xFFFFFF || (cs.RecursionCount == 0 && owner != 0) || cs.LockCount > 0xFFFF)
        return false;
    return dadAdoVuz::TryRead(cs.DebugInfo, &debug, sizeof debug) && debug.Type == 0 && debug.Section == section;
}

const RTL_CRITICAL_SECTION* ScanHeapHeader(HANDLE heap) {
    // The header is small; its section is either in it, or pointed to from it
    // (a lock record of its own). Either way the section's debug record names
    // the section: RTL_CRITICAL_SECTION_DEBUG.CriticalSection at offset 4.
    const uint32_t kHeader = 0x800;
    static uint32_t words[kHeader / 4];  // the freezing thread alone uses it
    const uint32_t base = (uint32_t)(UINT_PTR)heap;
    if (!base || !dadAdoVuz::TryRead(heap, words, sizeof words)) return nullptr;
    for (uint32_t i = 0; i + 6 <= kHeader / 4; ++i)
        if (words[i] >= 0x10000 && words[i + 2] <= 0xFFFF && NamesItself(base + 4 * i)) return (const RTL_CRITICAL_SECTION*)(UINT_PTR)(base + 4 * i);
    for (uint32_t i = 0; i < kHeader / 4; ++i) {
        uint32_t v = words[i];
        if (v >= base && v < base + 0x10000 && !(v & 3) && NamesItself(v)) return (const RTL_CRITICAL_SECTION*)(UINT_PTR)v;
    }
    return nullptr;
}

}  // namespace

const RTL_CRITICAL_SECTION* FindHeapLock(HANDLE heap) {
    for (const TKnownHeapLock& k : knownHeapLocks)
        if (k.Heap == heap && k.Lock && NamesItself((uint32_t)(UINT_PTR)k.Lock)) return k.Lock;
    const RTL_CRITICAL_SECTION* lock = ScanHeapHeader(heap);
    if (lock) knownHeapLocks[knownHeapLockNext++ % 64] = {heap, lock};
    return lock;
}

void CollectProcessLocks(TProcessLocks& locks) {
    locks.Count = 0;
    locks.HeapsUnknown = false;
    auto add = [&](const void* cs) {
        if (cs && locks.Count < TProcessLocks::kMax) locks.Locks[locks.Count++] = (const RTL_CRITICAL_SECTION*)cs;
    };
    add(LoaderLockSection());
    add(FastPebLockSection());
    add(durOvivaVavez::TracerLockSection());
    static HANDLE heaps[TProcessLocks::kMax];
    DWORD n = GetProcessHeaps(TProcessLocks::kMax, heaps);
    // A count beyond the buffer comes back with nothing written.
    if (n > (DWORD)TProcessLocks::kMax) {
        locks.HeapsUnknown = true;
        return;
    }
    for (DWORD i = 0; i < n; ++i) {
        const RTL_CRITICAL_SECTION* cs = FindHeapLock(heaps[i]);
        if (!cs || locks.Count >= TProcessLocks::kMax) locks.HeapsUnknown = true;
        else add(cs);
    }
}

bool LocksFreeOf(const TProcessLocks& locks, DWORD threadId) {
    for (int i = 0; i < locks.Count; ++i)
        if (LockBusyFor(locks.Locks[i], threadId)) return false;
    return true;
}
