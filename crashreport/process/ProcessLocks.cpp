#include "process/ProcessLocks.h"
#include <stddef.h>
#include <string.h>
#include "ProcessView.h"
#include "process/PlatformCalls.h"
#include "durOvivaVavez.h"

const char* ProcessEnvironmentBlock() { return (const char*)(UINT_PTR)ProcessView::ProcessBlock(); }

const RTL_CRITICAL_SECTION* LoaderLockSection() {
    return *(RTL_CRITICAL_SECTION* const*)(ProcessEnvironmentBlock() + ProcessView::kPebLoaderLock);
}

const RTL_CRITICAL_SECTION* FastPebLockSection() {
    return *(RTL_CRITICAL_SECTION* const*)(ProcessEnvironmentBlock() + ProcessView::kPebFastPebLock);
}

namespace {

// Reads for the scans (before any thread is suspended): under the light
// guard. Reads between suspensions check the pages first, so that they never
// fault: the run-time library's handling of a fault names the module (the
// loader lock), and a fault's dispatch is more than the freezer may do then.
bool Read(const void* address, void* out, size_t count) {
    return ProcessView::Read((uint32_t)(UINT_PTR)address, count, out, ProcessView::rcGuard);
}
bool ReadChecked(const void* address, void* out, size_t count) {
    return ProcessView::Read((uint32_t)(UINT_PTR)address, count, out, ProcessView::rcPages);
}

struct TSectionFields {
    void* DebugInfo;
    LONG LockCount, RecursionCount;
    DWORD OwningThread;
};

bool ReadSection(const RTL_CRITICAL_SECTION* cs, TSectionFields& f) {
    RTL_CRITICAL_SECTION copy;
    if (!cs || !ReadChecked(cs, &copy, sizeof copy)) return false;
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
// Readable memory as VirtualQuery tells, for the scans: a fault costs far
// more than asking (most pointer-like words of a module's data lead nowhere
// a section could be). A few regions are remembered, readable or not.
struct TRegion { uint32_t Lo, Hi; bool Readable; };
const unsigned kRegions = 64;
TRegion regions[kRegions];
unsigned regionNext;

bool ReadableAt(uint32_t address) {
    for (const TRegion& r : regions)
        if (address >= r.Lo && address < r.Hi) return r.Readable;
    MEMORY_BASIC_INFORMATION mbi;
    if (VirtualQuery((const void*)(UINT_PTR)address, &mbi, sizeof mbi) != sizeof mbi) return false;
    const DWORD readable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                           PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    TRegion r{(uint32_t)(UINT_PTR)mbi.BaseAddress, (uint32_t)(UINT_PTR)mbi.BaseAddress + (uint32_t)mbi.RegionSize,
              mbi.State == MEM_COMMIT && (mbi.Protect & readable) && !(mbi.Protect & PAGE_GUARD)};
    regions[regionNext++ % kRegions] = r;
    return r.Readable;
}

static_assert(offsetof(RTL_CRITICAL_SECTION_DEBUG, CriticalSection) == 4, "the debug record names its section at 4");

// cs: the fields as read at section.
bool NamesItselfWith(uint32_t section, const RTL_CRITICAL_SECTION& cs) {
    struct { WORD Type, BackTraceIndex; uint32_t Section; } debug;
    // The fields first: most candidates fail there, without a system call.
    const uint32_t info = (uint32_t)(UINT_PTR)cs.DebugInfo, owner = (uint32_t)(UINT_PTR)cs.OwningThread;
    if (info < 0x10000 || info == 0xFFFFFFFF || cs.RecursionCount < 0 || cs.RecursionCount > 0xFFFF ||
        owner > 0xFFFFFF || (cs.RecursionCount == 0 && owner != 0) || cs.LockCount > 0xFFFF)
        return false;
    if (!ReadableAt(info)) return false;
    return Read(cs.DebugInfo, &debug, sizeof debug) && debug.Type == 0 && debug.Section == section;
}

bool NamesItself(uint32_t section) {
    RTL_CRITICAL_SECTION cs;
    return section >= 0x10000 && Read((const void*)(UINT_PTR)section, &cs, sizeof cs) && NamesItselfWith(section, cs);
}

const RTL_CRITICAL_SECTION* ScanHeapHeader(HANDLE heap) {
    // The header is small; its section is either in it, or pointed to from it
    // (a lock record of its own). Either way the section's debug record names
    // the section: RTL_CRITICAL_SECTION_DEBUG.CriticalSection at offset 4.
    const uint32_t kHeader = 0x800;
    static uint32_t words[kHeader / 4];  // the freezing thread alone uses it
    const uint32_t base = (uint32_t)(UINT_PTR)heap;
    if (!base || !Read(heap, words, sizeof words)) return nullptr;
    for (uint32_t i = 0; i + 6 <= kHeader / 4; ++i)
        if (words[i] >= 0x10000 && words[i + 2] <= 0xFFFF && NamesItself(base + 4 * i)) return (const RTL_CRITICAL_SECTION*)(UINT_PTR)(base + 4 * i);
    for (uint32_t i = 0; i < kHeader / 4; ++i) {
        uint32_t v = words[i];
        if (v >= base && v < base + 0x10000 && !(v & 3) && NamesItself(v)) return (const RTL_CRITICAL_SECTION*)(UINT_PTR)v;
    }
    return nullptr;
}

// The sections kept in the modules' own data (the loader's directory lock,
// the window system's lock, the C library's locks, ...), found by scanning
// each module's writable sections at every freeze (a module may initialise
// a lock of its own at any time).
struct TModuleLocks { uint32_t Base, Size, Stamp, First, Count; };
const unsigned kMaxModuleLocks = 4096, kMaxScannedModules = 256;
const RTL_CRITICAL_SECTION* moduleLocks[kMaxModuleLocks];
unsigned moduleLockCount;
TModuleLocks scannedModules[kMaxScannedModules];
unsigned scannedModuleCount;


void ScanRange(uint32_t lo, uint32_t hi) {
    static uint32_t words[1024];
    for (uint32_t page = lo & ~3u; page + 24 <= hi; page += 4096 - 32) {
        uint32_t n = hi - page < 4096 ? (hi - page) / 4 : 1024;
        if (n < 6 || !Read((const void*)(UINT_PTR)page, words, n * 4)) continue;
        // Overlapping chunks (32 bytes) so that a section across a chunk's end is seen whole.
        for (uint32_t i = 0; i + 6 <= n && i < (4096 - 32) / 4; ++i) {
            uint32_t info = words[i];
            if (info < 0x10000 || (info & 3) || words[i + 2] > 0xFFFF || words[i + 3] > 0xFFFFFF) continue;
            // The section's fields are the words read already.
            static_assert(sizeof(RTL_CRITICAL_SECTION) == 6 * 4, "a section of six words");
            RTL_CRITICAL_SECTION cs;
            memcpy(&cs, &words[i], sizeof cs);
            if (!NamesItselfWith(page + 4 * i, cs) || moduleLockCount >= kMaxModuleLocks) continue;
            moduleLocks[moduleLockCount++] = (const RTL_CRITICAL_SECTION*)(UINT_PTR)(page + 4 * i);
        }
    }
}

// The section of resources, which holds no variable: Wine's own modules
// mark it writable, and it is most of their writable memory (megabytes).
// Only a section of that name that holds the resource directory counts.
bool HoldsTheResources(const ProcessView::TImageHeaders& image, const IMAGE_SECTION_HEADER& sh) {
    const IMAGE_DATA_DIRECTORY& dir = image.Nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_RESOURCE];
    if (image.Nt.OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_RESOURCE || !dir.VirtualAddress)
        return false;
    return memcmp(sh.Name, ".rsrc\0\0\0", 8) == 0 && dir.VirtualAddress >= sh.VirtualAddress &&
           dir.VirtualAddress - sh.VirtualAddress < sh.Misc.VirtualSize;
}

// Scans the module at base (or takes what an earlier scan found); adds its
// sections to locks.
void AddModuleLocks(uint32_t base, TProcessLocks& locks) {
    ProcessView::TImageHeaders image;
    if (!ProcessView::ReadImageHeaders(base, image)) return;
    if (scannedModuleCount >= kMaxScannedModules) {
        locks.ModulesUnknown = true;
        return;
    }
    TModuleLocks* known = &scannedModules[scannedModuleCount++];
    *known = {base, image.Nt.OptionalHeader.SizeOfImage, image.Nt.FileHeader.TimeDateStamp, moduleLockCount, 0};
    for (unsigned i = 0; i < image.SectionCount; ++i) {
        IMAGE_SECTION_HEADER sh;
        if (!ProcessView::ReadImageSection(image, i, sh)) break;
        if (!(sh.Characteristics & IMAGE_SCN_MEM_WRITE) || (sh.Characteristics & IMAGE_SCN_MEM_EXECUTE)) continue;
        if (HoldsTheResources(image, sh)) continue;
        ScanRange(base + sh.VirtualAddress, base + sh.VirtualAddress + sh.Misc.VirtualSize);
    }
    known->Count = moduleLockCount - known->First;
    for (uint32_t i = 0; i < known->Count; ++i)
        if (locks.Count < TProcessLocks::kMax) locks.Locks[locks.Count++] = moduleLocks[known->First + i];
        else locks.ModulesUnknown = true;
}

bool scanModules = true;

// Every module of the loader's list.
void AddAllModuleLocks(TProcessLocks& locks) {
    scannedModuleCount = moduleLockCount = 0;
    memset(regions, 0, sizeof regions);
    ProcessView::ForEachLoadedModule(
        [](uint32_t base, uint32_t, uint32_t, void* context) {
            if (base) AddModuleLocks(base, *static_cast<TProcessLocks*>(context));
            return true;
        },
        &locks);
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
    locks.HeapsUnknown = locks.ModulesUnknown = false;
    auto add = [&](const void* cs) {
        if (cs && locks.Count < TProcessLocks::kMax) locks.Locks[locks.Count++] = (const RTL_CRITICAL_SECTION*)cs;
    };
    add(LoaderLockSection());
    add(FastPebLockSection());
    add(durOvivaVavez::TracerLockSection());
    if (scanModules) AddAllModuleLocks(locks);
    // The system's images, looked up before (no loader call here).
    const TPlatformCalls& calls = PlatformCalls();
    locks.NtdllLo = calls.NtdllLo;
    locks.NtdllHi = calls.NtdllHi;
    locks.Win32uLo = calls.Win32uLo;
    locks.Win32uHi = calls.Win32uHi;
    static_assert(sizeof locks.MessageWaitReturns == sizeof calls.MessageWaitReturns, "the message waits");
    memcpy(locks.MessageWaitReturns, calls.MessageWaitReturns, sizeof locks.MessageWaitReturns);
    locks.EnterCriticalSectionLo = calls.EnterCriticalSectionLo;
    locks.EnterCriticalSectionHi = calls.EnterCriticalSectionHi;
    locks.HeapLocksFrom = locks.Count;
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

void SetProcessLocksScanModules(bool on) { scanModules = on; }

bool LocksFreeOf(const TProcessLocks& locks, DWORD threadId) {
    for (int i = 0; i < locks.Count; ++i)
        if (LockBusyFor(locks.Locks[i], threadId)) return false;
    return true;
}

bool FindLockHolders(const TProcessLocks& locks, const DWORD* ids, size_t count, bool* holds) {
    // The sections lie in a few pages (module data, heap headers): each page
    // is asked about once here, not once per lock and thread.
    const unsigned kPages = 32;
    uint32_t page[kPages];
    bool readable[kPages];
    unsigned pages = 0, next = 0;
    auto pageReadable = [&](uint32_t p) {
        for (unsigned k = 0; k < pages; ++k)
            if (page[k] == p) return readable[k];
        bool ok = ProcessView::ReadableRange(p, p + 4096);
        unsigned slot = pages < kPages ? pages++ : next++ % kPages;
        page[slot] = p;
        readable[slot] = ok;
        return ok;
    };
    for (int i = 0; i < locks.Count; ++i) {
        const uint32_t at = (uint32_t)(UINT_PTR)locks.Locks[i];
        const uint32_t first = at & ~4095u, last = (at + sizeof(RTL_CRITICAL_SECTION) - 1) & ~4095u;
        if (!pageReadable(first) || (last != first && !pageReadable(last))) continue;  // unreadable: free
        RTL_CRITICAL_SECTION copy;
        if (!ProcessView::Read(at, sizeof copy, &copy, ProcessView::rcGuard)) continue;
        const DWORD owner = (DWORD)(UINT_PTR)copy.OwningThread;
        if (owner == 0) {
            if (TakenByCount(copy.LockCount)) return false;
            continue;
        }
        if (copy.RecursionCount <= 0) continue;
        for (size_t k = 0; k < count; ++k)
            if (ids[k] == owner) holds[k] = true;
    }
    return true;
}

namespace {
// Code the program can run: committed, executable memory. Under Wine a thread
// stopped on the system's own side (a library of the host, outside every
// mapping the process knows of) shows an instruction pointer there: it is
// inside a system call, in whatever locks that side holds.
bool ProgramCodeAt(uint32_t eip) {
    MEMORY_BASIC_INFORMATION mbi;
    if (VirtualQuery((const void*)(UINT_PTR)eip, &mbi, sizeof mbi) != sizeof mbi) return false;
    const DWORD executable = PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    return mbi.State == MEM_COMMIT && (mbi.Protect & executable) && !(mbi.Protect & PAGE_GUARD);
}
}  // namespace

TStopPlace StopPlaceOf(const TProcessLocks& locks, uint32_t eip) {
    const bool inNtdll = eip >= locks.NtdllLo && eip < locks.NtdllHi;
    const bool inWindowSystem = eip >= locks.Win32uLo && eip < locks.Win32uHi;
    if (!inNtdll && !inWindowSystem) return ProgramCodeAt(eip) ? spSafe : spInSystemCode;
    unsigned char b[8];
    const bool atReturn = ReadChecked((const void*)(UINT_PTR)(eip - 7), b, 8) && IsSystemCallReturn(b);
    if (inNtdll) return atReturn ? spSafe : spInSystemCode;
    // The window system's stubs do nothing but call the system: a thread
    // anywhere in them is about to enter or has just left a call.
    for (uint32_t wait : locks.MessageWaitReturns)
        if (wait && eip == wait) return spWaitsForMessages;
    return spInWindowCall;
}

bool WaitsForCriticalSection(const TProcessLocks& locks, uint32_t esp, uint32_t stackTop) {
    if (!locks.EnterCriticalSectionLo) return false;
    // The wait's own frames are small: the return lies within the first
    // 64 words (fewer where the stack ends sooner).
    uint32_t words[64];
    uint32_t n = stackTop > esp ? (stackTop - esp) / 4 : 0;
    if (n > 64) n = 64;
    if (!n || !ReadChecked((const void*)(UINT_PTR)esp, words, n * 4)) return false;
    for (uint32_t i = 0; i < n; ++i)
        if (words[i] > locks.EnterCriticalSectionLo && words[i] < locks.EnterCriticalSectionHi) return true;
    return false;
}

