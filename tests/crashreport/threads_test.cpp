// Listing, opening and freezing threads.
#include <gtest/gtest.h>
#include <windows.h>
#include <algorithm>
#include "process/CrashHelpers.h"
#include "process/ThreadRegistry.h"
#include "process/Threads.h"
#include "process/ProcessLocks.h"
#include "durOvivaVavez.h"
#include "test_threads.h"

namespace {

using testthreads::Spinner;

bool Has(const std::vector<DWORD>& v, DWORD id) { return std::find(v.begin(), v.end(), id) != v.end(); }

// Gives each freezing test a registry of its own. SetUp insists on raCreated, so a registry still
// attached from an earlier test stops the test at once; TearDown also clears the exempt threads,
// which would otherwise carry over.
class Freezing : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(AttachThreadRegistry(), raCreated); }
    void TearDown() override {
        ClearExemptThreads();
        DetachThreadRegistry();
    }
};

}  // namespace

TEST(EnumThreads, BothWaysListTheSameThreads) {
    Spinner a, b;
    std::vector<DWORD> toolhelp = EnumThreadsToolhelp(), nt = EnumThreadsNtQuery();
    for (DWORD id : {GetCurrentThreadId(), a.id, b.id}) {
        EXPECT_TRUE(Has(toolhelp, id)) << id;
        EXPECT_TRUE(Has(nt, id)) << id;
    }
    // Vector equality compares position by position, and the two listings need not come in the
    // same order.
    std::sort(toolhelp.begin(), toolhelp.end());
    std::sort(nt.begin(), nt.end());
    EXPECT_EQ(toolhelp, nt);
}

TEST(OpenThreadById, OpensLiveThreadsOnly) {
    HANDLE h = OpenThreadById(GetCurrentThreadId(), SYNCHRONIZE);
    EXPECT_NE(h, nullptr);
    if (h) CloseHandle(h);
    EXPECT_EQ(OpenThreadById(0x7FFFFFF0, SYNCHRONIZE), nullptr);
}

TEST(LoaderLock, HeldInsideDllMainOnly) {
    EXPECT_FALSE(LoaderLockHeld());
    HMODULE peer = LoadLibraryA("registry_peer.dll");
    ASSERT_NE(peer, nullptr);
    // LoadLibraryA returns only after the DLL's entry point has run, so what was seen in there is
    // fetched afterwards through an export.
    auto inDllMain = (int (*)())(void*)GetProcAddress(peer, "PeerLoaderLockInDllMain");
    EXPECT_EQ(inDllMain(), 1);
    FreeLibrary(peer);
    EXPECT_FALSE(LoaderLockHeld());
}

TEST_F(Freezing, SuspendsOthersButNeverTheCallerAndResumesThem) {
    Spinner a, b;
    FreezeThreads();
    EXPECT_TRUE(a.Suspended());
    EXPECT_TRUE(b.Suspended());
    EXPECT_TRUE(Has(FrozenThreadIds, a.id));
    ThawThreads();
    EXPECT_TRUE(a.Running());
    EXPECT_TRUE(b.Running());
    EXPECT_TRUE(FrozenThreadIds.empty());
}

// The thaw resumes every thread at once and leaves the handles it resumed
// them with for CloseThawedHandles (the handling thread calls it once the
// request is answered): none is leaked, whichever way the freeze ends.
TEST_F(Freezing, TheThawResumesEveryThreadAndItsHandlesAreClosedAfterwards) {
    struct Case {
        const char* label;
        bool closeAfterThaw;  // else the next freeze closes them
    };
    const Case cases[] = {{"closed after the answer", true}, {"closed by the next freeze", false}};
    Spinner a, b, c;
    for (const Case& k : cases) {
        FreezeThreads();
        ASSERT_TRUE(a.Suspended() && b.Suspended() && c.Suspended()) << k.label;
        ThawThreads();
        EXPECT_TRUE(a.Running() && b.Running() && c.Running()) << k.label;
        // This thread's own helpers are not frozen: the three spinners at least.
        EXPECT_GE(ThawedHandlesOpen(), 3u) << k.label;
        if (k.closeAfterThaw) {
            CloseThawedHandles();
        } else {
            FreezeThreads();
            EXPECT_TRUE(a.Suspended()) << k.label;
            EXPECT_EQ(ThawedHandlesOpen(), 0u) << k.label << ": closed as the freeze began";
            ThawThreads();
            CloseThawedHandles();
        }
        EXPECT_EQ(ThawedHandlesOpen(), 0u) << k.label;
    }
    // A fault in the middle of a freeze resumes and closes at once.
    SetFreezeFaultAfterSuspensions(2);
    FreezeThreads();
    SetFreezeFaultAfterSuspensions(0);
    EXPECT_EQ(ThawedHandlesOpen(), 0u);
    EXPECT_TRUE(a.Running() && b.Running() && c.Running());
}

// The mail system's call: the same threads thawed for a while and suspended
// again, with the list of the freeze kept until its end.
TEST_F(Freezing, ThawsTheSameThreadsForAWhileAndSuspendsThemAgain) {
    Spinner a, b;
    FreezeThreads();
    ASSERT_TRUE(a.Suspended());
    const std::vector<DWORD> frozen = FrozenThreadIds;
    ThawThreadsForAWhile();
    EXPECT_TRUE(a.Running());
    EXPECT_TRUE(b.Running());
    EXPECT_EQ(FrozenThreadIds, frozen);
    FreezeThreadsAgain();
    EXPECT_TRUE(a.Suspended());
    EXPECT_TRUE(b.Suspended());
    TFrozenThread state;
    EXPECT_TRUE(FindFrozenThread(b.id, state));
    ThawThreads();
    EXPECT_TRUE(a.Running());
    EXPECT_TRUE(b.Running());
    EXPECT_TRUE(FrozenThreadIds.empty());
}

TEST_F(Freezing, AThreadBornDuringHandlingIsExemptUntilItEnds) {
    Spinner old;
    FreezeThreads();
    Spinner* born = new Spinner;  // appears while the others are frozen
    ThawThreads();
    ASSERT_EQ(ExemptThreads.size(), 1u);
    EXPECT_EQ(ExemptThreads[0].ThreadId, born->id);

    PurgeExemptThreads();  // still running: stays exempt
    FreezeThreads();
    EXPECT_TRUE(born->Running());
    EXPECT_TRUE(old.Suspended());
    ThawThreads();

    delete born;  // ends
    PurgeExemptThreads();
    EXPECT_TRUE(ExemptThreads.empty());
}

TEST_F(Freezing, AListLockHeldElsewhereLeavesEveryThreadRunning) {
    struct Holder {
        HANDLE taken = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        static DWORD WINAPI Hold(void* p) {
            Holder* h = (Holder*)p;
            WaitForSingleObject(ThreadRegistry->ListMutex, INFINITE);
            SetEvent(h->taken);
            WaitForSingleObject(h->release, INFINITE);
            ReleaseMutex(ThreadRegistry->ListMutex);
            return 0;
        }
    } h;
    HANDLE holder = CreateThread(nullptr, 0, Holder::Hold, &h, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(h.taken, 10000), WAIT_OBJECT_0);
    Spinner a;  // born after the holder: listed after it
    FreezeThreads();
    EXPECT_FALSE(a.Suspended());
    EXPECT_TRUE(a.Running());
    ThawThreads();
    SetEvent(h.release);
    WaitForSingleObject(holder, 10000);
    CloseHandle(holder);
    CloseHandle(h.taken);
    CloseHandle(h.release);
}

namespace {
// Ends while it owns the mutex, which makes the system mark it abandoned: the next wait gets
// ownership, but returns WAIT_ABANDONED instead of WAIT_OBJECT_0.
DWORD WINAPI TakeAndEnd(void* mutex) { return WaitForSingleObject((HANDLE)mutex, INFINITE); }
}  // namespace

// A lock whose owner ended inside it is had all the same (and let go), but
// it does not count: the thread is not suspended that time.
TEST_F(Freezing, AnAbandonedLockDoesNotCountAsObtained) {
    // Creating a named mutex that exists opens the same object, so this handle reaches the one
    // used under that name. Keeping it open to the end also keeps the object, and its abandoned
    // state, alive between the steps.
    HANDLE hook = CreateMutexA(nullptr, FALSE, HookThreadMutexName().c_str());
    const struct { const char* label; HANDLE mutex; } cases[] = {{"list lock", ThreadRegistry->ListMutex},
                                                                 {"HookTThread", hook}};
    for (const auto& c : cases) {
        HANDLE taker = CreateThread(nullptr, 0, TakeAndEnd, c.mutex, 0, nullptr);
        ASSERT_EQ(WaitForSingleObject(taker, 10000), WAIT_OBJECT_0) << c.label;
        CloseHandle(taker);
        Spinner a;
        // This first call meets the abandoned state and uses it up by letting the mutex go; the
        // second call below then obtains it normally and suspends.
        SuspendThreadSafely(a.thread);
        EXPECT_FALSE(a.Suspended()) << c.label << ": suspended under an abandoned lock";
        SuspendThreadSafely(a.thread);
        EXPECT_TRUE(a.Suspended()) << c.label << ": the lock is free again";
        ResumeThread(a.thread);
    }
    CloseHandle(hook);
}

// Freezing under a list lock whose owner ended inside it: the lock does not
// count for one attempt (one thread is left running for it), and is had for
// the others.
TEST_F(Freezing, AnAbandonedListLockCostsTheFreezeOneThreadAtMost) {
    HANDLE taker = CreateThread(nullptr, 0, TakeAndEnd, ThreadRegistry->ListMutex, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(taker, 10000), WAIT_OBJECT_0);
    CloseHandle(taker);
    Spinner a, b, c;
    FreezeThreads();
    int kept = 0;
    TFrozenThread state;
    for (DWORD id : {a.id, b.id, c.id}) kept += FindFrozenThread(id, state);
    EXPECT_GE(kept, 2);
    ThawThreads();
    EXPECT_TRUE(a.Running());
    EXPECT_TRUE(b.Running());
    EXPECT_TRUE(c.Running());
}

namespace {
// A thread that takes a lock and leaves it in a loop, about half its time
// inside.
struct LockCycler {
    void (*take)(void*);
    void (*leave)(void*);
    void* lock;
    volatile LONG stop = 0;
    DWORD id = 0;
    HANDLE thread = nullptr;
    static DWORD WINAPI Run(void* p) {
        LockCycler* t = (LockCycler*)p;
        while (!t->stop) {
            t->take(t->lock);
            for (volatile int k = 0; k < 20000; ++k) {}
            t->leave(t->lock);
            for (volatile int k = 0; k < 20000; ++k) {}
        }
        return 0;
    }
    LockCycler(void (*take)(void*), void (*leave)(void*), void* lock) : take(take), leave(leave), lock(lock) {
        thread = CreateThread(nullptr, 0, Run, this, 0, &id);
    }
    ~LockCycler() {
        stop = 1;
        WaitForSingleObject(thread, 10000);
        CloseHandle(thread);
    }
};

// Takes and leaves the loader lock.
struct LoaderLockTaker : LockCycler {
    static void Take(void* l) { EnterCriticalSection((CRITICAL_SECTION*)l); }
    static void Leave(void* l) { LeaveCriticalSection((CRITICAL_SECTION*)l); }
    LoaderLockTaker() : LockCycler(Take, Leave, (void*)LoaderLockSection()) {}
};
}  // namespace

// The freeze keeps a thread that takes the loader lock only at a moment when
// it holds it not; and it does keep it at such a moment.
TEST_F(Freezing, KeepsAThreadOnlyWhileItHoldsNotTheLoaderLock) {
    LoaderLockTaker taker;
    int kept = 0;
    for (int i = 0; i < 10; ++i) {
        FreezeThreads();
        TFrozenThread state;
        if (FindFrozenThread(taker.id, state)) {
            ++kept;
            EXPECT_FALSE(LockBusyFor(LoaderLockSection(), taker.id)) << "kept inside the loader lock";
        }
        ThawThreads();
    }
    EXPECT_GT(kept, 0);
}

// A plain TEST, so no fixture attaches a registry. It relies on the Freezing tests having detached
// theirs.
TEST(SuspendThreadSafely, WithoutARegistryNothingIsSuspended) {
    ASSERT_EQ(ThreadRegistry, nullptr);
    Spinner a;
    SuspendThreadSafely(a.thread);
    EXPECT_TRUE(a.Running());
}

namespace {

// Must be initialised before a ProgramData holder starts and deleted only after it has ended; each
// test that uses it does both.
CRITICAL_SECTION programLock;  // a lock in this program's own data

DWORD WINAPI WaitForever(void* event) { return WaitForSingleObject(event, INFINITE); }

// A thread that holds one lock until told to let go, then waits.
struct Holder {
    enum TKind { PrivateHeap, ProgramData, Tracer };
    TKind kind;
    HANDLE heap;
    HANDLE held = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD id = 0;
    HANDLE thread = nullptr;
    static DWORD WINAPI Run(void* p) {
        Holder* h = (Holder*)p;
        CRITICAL_SECTION* tracer = (CRITICAL_SECTION*)durOvivaVavez::TracerLockSection();
        switch (h->kind) {
        case PrivateHeap: HeapLock(h->heap); break;
        case ProgramData: EnterCriticalSection(&programLock); break;
        case Tracer: EnterCriticalSection(tracer); break;
        }
        SetEvent(h->held);
        WaitForSingleObject(h->release, INFINITE);
        // Let go on the same thread that took it, as critical sections and heap locks demand of
        // their owner.
        switch (h->kind) {
        case PrivateHeap: HeapUnlock(h->heap); break;
        case ProgramData: LeaveCriticalSection(&programLock); break;
        case Tracer: LeaveCriticalSection(tracer); break;
        }
        return 0;
    }
    // The events are member initialisers and so exist before the thread starts. Waiting for held
    // means that the lock is already taken when the constructor returns.
    Holder(TKind k, HANDLE privateHeap) : kind(k), heap(privateHeap) {
        thread = CreateThread(nullptr, 0, Run, this, 0, &id);
        WaitForSingleObject(held, 10000);
    }
    ~Holder() {
        SetEvent(release);
        // The thread is waited for before the events are closed, because it may still be using
        // release.
        WaitForSingleObject(thread, 10000);
        CloseHandle(thread);
        CloseHandle(held);
        CloseHandle(release);
    }
};

}  // namespace

TEST_F(Freezing, KeepsNoThreadThatHoldsALockOfTheReportAndRecordsTheOthers) {
    InitializeCriticalSection(&programLock);
    HANDLE heap = HeapCreate(0, 0, 0);
    {
        Holder heapHolder(Holder::PrivateHeap, heap), dataHolder(Holder::ProgramData, nullptr),
            tracerHolder(Holder::Tracer, nullptr);
        Spinner spinner;
        HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        DWORD waiterId;
        // Held by nobody: the waiter has its own wait (the freeze retries
        // it until it stops at a safe moment).
        HANDLE waiter = CreateThread(nullptr, 0, WaitForever, never, 0, &waiterId);
        FreezeThreads();
        TFrozenThread state;
        const struct { const char* label; DWORD id; } holders[] = {
            {"private heap's lock", heapHolder.id}, {"lock in a module's data", dataHolder.id},
            {"the tracer's lock", tracerHolder.id}};
        for (const auto& h : holders) {
            EXPECT_TRUE(Has(FrozenThreadIds, h.id)) << h.label;
            EXPECT_FALSE(FindFrozenThread(h.id, state)) << h.label << ": kept though it holds the lock";
        }
        for (DWORD id : {spinner.id, waiterId}) {
            ASSERT_TRUE(FindFrozenThread(id, state)) << "a thread that holds nothing is kept";
            EXPECT_EQ(state.ThreadId, id);
            EXPECT_NE(state.InstructionPointer, 0u);
            EXPECT_LT(state.StackPointer, state.StackTop);
            EXPECT_LE(state.StackTop - state.StackPointer, 1u << 20) << "the stack's used part";
        }
        EXPECT_TRUE(spinner.Suspended());
        ThawThreads();
        EXPECT_FALSE(FindFrozenThread(spinner.id, state)) << "the record ends with the freeze";
        EXPECT_TRUE(spinner.Running());
        SetEvent(never);
        WaitForSingleObject(waiter, 10000);
        CloseHandle(waiter);
        CloseHandle(never);
    }
    HeapDestroy(heap);
    DeleteCriticalSection(&programLock);
}

// A lock is busy for its owner only, but while it is taken with no owner written it could be
// anyone's, so it is busy for both ids. With no owner, a negative count is told by its low bit: -2
// has it clear and is taken, -5 has it set and is free.
TEST(ProcessLocks, ABusyLockIsTheOwnersOrOneBeingTakenWithNoOwnerYet) {
    const DWORD me = 0x1234, other = 0x5678;
    struct TCase {
        const char* label;
        LONG lockCount, recursion;
        DWORD owner;
        bool busyForMe, busyForOther;
    } cases[] = {
        {"free", -1, 0, 0, false, false},
        {"owned by me", 0, 1, me, true, false},
        {"owned by me, others waiting", 2, 3, me, true, false},
        {"taken, no owner written yet (counting up)", 0, 0, 0, true, true},
        {"taken, no owner written yet (low bit clear)", -2, 0, 0, true, true},
        {"free with waiters being woken (low bit set)", -5, 0, 0, false, false},
    };
    for (const TCase& c : cases) {
        // Filled in by hand and never entered, so states that last only an instant in a real lock
        // can be judged at leisure.
        RTL_CRITICAL_SECTION cs = {};
        cs.LockCount = c.lockCount;
        cs.RecursionCount = c.recursion;
        // Despite its HANDLE type this field holds the owner's thread id.
        cs.OwningThread = (HANDLE)(UINT_PTR)c.owner;
        EXPECT_EQ(LockBusyFor(&cs, me), c.busyForMe) << c.label;
        EXPECT_EQ(LockBusyFor(&cs, other), c.busyForOther) << c.label;
    }
    EXPECT_FALSE(LockBusyFor(nullptr, me));
}

TEST(ProcessLocks, EveryHeapsLockIsFoundAndToldBusyForItsHolderOnly) {
    HANDLE heaps[64];
    DWORD n = GetProcessHeaps(64, heaps);
    ASSERT_GT(n, 0u);
    // GetProcessHeaps returns the total even when it exceeds the buffer, so the loop may index the
    // array only once n is known to fit.
    ASSERT_LE(n, 64u);
    for (DWORD i = 0; i < n; ++i) EXPECT_NE(FindHeapLock(heaps[i]), nullptr) << "heap " << i;
    HANDLE heap = HeapCreate(0, 0, 0);
    const RTL_CRITICAL_SECTION* lock = FindHeapLock(heap);
    ASSERT_NE(lock, nullptr);
    {
        Holder holder(Holder::PrivateHeap, heap);
        EXPECT_TRUE(LockBusyFor(lock, holder.id));
        EXPECT_FALSE(LockBusyFor(lock, GetCurrentThreadId()));
    }
    EXPECT_FALSE(LockBusyFor(lock, GetCurrentThreadId()));
    HeapDestroy(heap);
    // The process's own locks are among those a freeze judges.
    static TProcessLocks locks;
    CollectProcessLocks(locks);
    // Captures by reference and reads Count at each call, so it also sees the second collection
    // further down.
    auto judged = [&](const void* cs) { return std::find(locks.Locks, locks.Locks + locks.Count, cs) != locks.Locks + locks.Count; };
    EXPECT_TRUE(judged(LoaderLockSection()));
    EXPECT_TRUE(judged(FastPebLockSection()));
    EXPECT_TRUE(judged(durOvivaVavez::TracerLockSection()));
    EXPECT_TRUE(judged(FindHeapLock(GetProcessHeap())));
    InitializeCriticalSection(&programLock);
    // Collected again because programLock was not yet initialised the first time.
    CollectProcessLocks(locks);
    EXPECT_TRUE(judged(&programLock)) << "a lock in this program's data";
    DeleteCriticalSection(&programLock);
    EXPECT_FALSE(locks.HeapsUnknown);
}

// The locks named one by one are on the list by themselves: with the scan
// of the modules' data on, the loader's lock is found in ntdll's data
// anyway, so only with it off does the list show that each one is named.
// A lock in this program's data shows that the scan is off.
TEST(ProcessLocks, TheLocksNamedOneByOneAreJudgedWithoutTheModuleScan) {
    InitializeCriticalSection(&programLock);
    static TProcessLocks locks;
    SetProcessLocksScanModules(false);
    CollectProcessLocks(locks);
    SetProcessLocksScanModules(true);
    auto judged = [&](const void* cs) { return std::find(locks.Locks, locks.Locks + locks.Count, cs) != locks.Locks + locks.Count; };
    const struct { const char* label; const void* lock; bool expected; } cases[] = {
        {"the loader's lock", LoaderLockSection(), true},
        {"the process block's fast lock", FastPebLockSection(), true},
        {"the stack tracer's lock", durOvivaVavez::TracerLockSection(), true},
        {"the process heap's lock", FindHeapLock(GetProcessHeap()), true},
        {"a lock in this program's data (found by the scan only)", &programLock, false},
    };
    for (const auto& c : cases) {
        ASSERT_NE(c.lock, nullptr) << c.label;
        EXPECT_EQ(judged(c.lock), c.expected) << c.label;
    }
    CollectProcessLocks(locks);
    EXPECT_TRUE(judged(&programLock)) << "the scan is back on";
    DeleteCriticalSection(&programLock);
}

// More heaps than the probe's first buffer holds (a process that loads many
// modules with dbghelp has one heap per module): every one is locked, the
// last ones too, and a heap held by another thread is told.
TEST(HeapProbe, LocksEveryHeapHoweverManyThereAre) {
    std::vector<HANDLE> made;
    for (int i = 0; i < 1200; ++i) {
        HANDLE h = HeapCreate(0, 4096, 65536);
        ASSERT_NE(h, nullptr) << i;
        made.push_back(h);
    }
    HANDLE heaps[1];
    // The count comes back in full though the buffer takes one handle. It exceeds 1200 because the
    // process's default heap adds to those made here.
    ASSERT_GT(GetProcessHeaps(1, heaps), 1200u);
    EXPECT_TRUE(ProbeEveryHeap(10000));
    {
        Holder last(Holder::PrivateHeap, made.back());
        EXPECT_FALSE(ProbeEveryHeap(300)) << "a heap beyond the first thousand is held";
    }
    // With the holder gone the same probe succeeds again, so a failed one does not spoil those
    // that follow.
    EXPECT_TRUE(ProbeEveryHeap(10000));
    // Comes before the heaps that the probe goes through are destroyed.
    StopFreezeProbe();
    for (HANDLE h : made) HeapDestroy(h);
}

// The system-information listing, which EnumThreads prefers, gives the same
// threads as the Toolhelp snapshot and in the same order, with threads that
// have ended among them and more threads than one record page holds.
TEST(EnumThreads, TheFasterListingGivesTheSnapshotsThreadsInItsOrder) {
    std::vector<Spinner*> spinners;
    for (int i = 0; i < 40; ++i) spinners.push_back(new Spinner);
    for (int i = 0; i < 40; i += 3) {  // some gone again, leaving gaps
        delete spinners[i];
        spinners[i] = nullptr;
    }
    std::vector<DWORD> toolhelp, nt;
    // The test's own threads only change between the two listings while a
    // spinner is still ending: a few tries.
    for (int attempt = 0; attempt < 5; ++attempt) {
        toolhelp = EnumThreadsToolhelp();
        nt = EnumThreadsNtQuery();
        if (toolhelp == nt) break;
        Sleep(50);
    }
    EXPECT_EQ(nt, toolhelp);
    EXPECT_TRUE(EnumThreadsUsesSystemInformation());
    std::vector<DWORD> listed = EnumThreads();
    for (Spinner* s : spinners)
        if (s) {
            EXPECT_TRUE(Has(listed, s->id));
            delete s;
        }
}

namespace {
// Takes and leaves a private heap's lock (as a thread that allocates all the
// time); the heap is made before the thread and destroyed after it.
struct TPrivateHeap {
    HANDLE heap = HeapCreate(0, 0, 0);
    ~TPrivateHeap() { HeapDestroy(heap); }
};
struct HeapLockTaker : TPrivateHeap, LockCycler {
    static void Take(void* h) { HeapLock((HANDLE)h); }
    static void Leave(void* h) { HeapUnlock((HANDLE)h); }
    HeapLockTaker() : LockCycler(Take, Leave, heap) {}
};
}  // namespace

// With the heaps judged by the probe alone (as where their locks cannot be
// found), a freeze whose probe over all threads together fails goes on one
// thread at a time: a thread that takes a heap's lock all the time is kept
// only at a moment when it holds it not, and the others are kept all the same.
TEST_F(Freezing, WhenTheProbeOverAllThreadsFailsTheHolderIsFoundOneAtATime) {
    HeapLockTaker taker;
    const RTL_CRITICAL_SECTION* lock = FindHeapLock(taker.heap);
    ASSERT_NE(lock, nullptr) << "the test tells the holder by the heap's lock";
    std::vector<Spinner*> others;
    for (int i = 0; i < 8; ++i) others.push_back(new Spinner);
    SetFreezeProbesEveryHeap(true);
    int fellBack = 0, takerKept = 0;
    for (int i = 0; i < 20 && (fellBack == 0 || takerKept == 0); ++i) {
        FreezeThreads();
        TFreezeCounts counts = LastFreezeCounts();
        TFrozenThread state;
        if (counts.BatchesUnjudged > 0) ++fellBack;
        if (FindFrozenThread(taker.id, state)) {
            ++takerKept;
            EXPECT_FALSE(LockBusyFor(lock, taker.id)) << "kept while it holds the heap's lock";
        }
        for (Spinner* s : others) EXPECT_TRUE(FindFrozenThread(s->id, state)) << "a thread that holds nothing";
        ThawThreads();
    }
    SetFreezeProbesEveryHeap(false);
    EXPECT_GT(fellBack, 0) << "the probe over all threads found the heap held";
    EXPECT_GT(takerKept, 0);
    for (Spinner* s : others) delete s;
}

// A thread that holds a heap's lock for long is not kept, and costs the
// others nothing: they are kept in the first attempt at all of them.
TEST_F(Freezing, AThreadHoldingAHeapsLockIsLeftOutWhileTheOthersAreFrozenTogether) {
    HANDLE heap = HeapCreate(0, 0, 0);
    {
        Holder holder(Holder::PrivateHeap, heap);
        std::vector<Spinner*> others;
        for (int i = 0; i < 16; ++i) others.push_back(new Spinner);
        FreezeThreads();
        TFrozenThread state;
        EXPECT_FALSE(FindFrozenThread(holder.id, state));
        for (Spinner* s : others) {
            EXPECT_TRUE(FindFrozenThread(s->id, state));
            EXPECT_TRUE(s->Suspended());
        }
        TFreezeCounts counts = LastFreezeCounts();
        EXPECT_GE(counts.Batches, 1);
        EXPECT_EQ(counts.Single, 0) << "the holder was told by the lock's owner, not by trying threads one by one";
        ThawThreads();
        for (Spinner* s : others) delete s;
    }
    HeapDestroy(heap);
}
