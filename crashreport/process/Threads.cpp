#include "process/Threads.h"
#include <algorithm>
#include <tlhelp32.h>
#include <winternl.h>
#include <stddef.h>
#include <string.h>
#include <memory>
#include <string>
#include "ProcessView.h"
#include "process/CrashThreads.h"
#include "process/PlatformCalls.h"
#include "process/ProcessLocks.h"
#include "process/ThreadContext.h"
#include "process/ThreadRegistry.h"
#include "process/CrashConstants.h"
#include "process/CrashNotes.h"
#include "System.h"
#include "verUduzore.h"

std::vector<DWORD> FrozenThreadIds;
std::vector<TExemptThread> ExemptThreads;

namespace {

bool IsExempt(DWORD id) {
    for (const TExemptThread& t : ExemptThreads)
        if (t.ThreadId == id) return true;
    return false;
}

}  // namespace


std::string HookThreadMutexName() {
    return "HookTThread" + verUduzore::IntToHexEx((uint32_t)GetCurrentProcessId(), 1, '0');
}

namespace {
// The name, made once: suspending must not allocate (a thread suspended a
// moment ago may hold the heap's lock).
const char* HookThreadMutexNameOnce() {
    static std::string name = HookThreadMutexName();
    return name.c_str();
}
}  // namespace

namespace {

// Suspends the thread when both locks are had within waitMs each; says
// whether it did. hookMutex: a handle of "HookTThread" (or nil: made here).
bool SuspendWithLocks(HANDLE thread, HANDLE hookMutex, DWORD waitMs) {
    HANDLE listLock = ThreadRegistry ? ThreadRegistry->ListMutex : nullptr;
    const bool ownHook = !hookMutex;
    if (ownHook) hookMutex = CreateMutexA(nullptr, FALSE, HookThreadMutexNameOnce());
    // An abandoned mutex is owned all the same (and so released below), but it
    // does not count as obtained: its last owner ended inside it.
    DWORD listWait = listLock ? WaitForSingleObject(listLock, waitMs) : WAIT_FAILED;
    DWORD hookWait = hookMutex && listWait == WAIT_OBJECT_0 ? WaitForSingleObject(hookMutex, waitMs) : WAIT_FAILED;
    bool suspended = listWait == WAIT_OBJECT_0 && hookWait == WAIT_OBJECT_0 && SuspendThread(thread) != (DWORD)-1;
    if (hookWait == WAIT_OBJECT_0 || hookWait == WAIT_ABANDONED) ReleaseMutex(hookMutex);
    if (listWait == WAIT_OBJECT_0 || listWait == WAIT_ABANDONED) ReleaseMutex(listLock);
    if (ownHook && hookMutex) CloseHandle(hookMutex);
    return suspended;
}

// ---- Safe moments ----------------------------------------------------------
// While the other threads are suspended, the freezing thread goes on to
// compose a report: it allocates, reads the loader's list, reads files
// (the process block's fast lock) and traces stacks (the tracer's lock). A
// thread suspended while it held one of those locks would make it wait for
// ever. So once a suspended thread has really stopped (SuspendThread returns
// before it does; reading its registers waits for it), the freeze checks
// that it holds none of them; if it does, the freeze resumes it, lets it run
// a moment, and tries again, within a deadline.
//
// The locks are critical sections found before the first suspension, and
// judged by their fields. Only when some heap's lock cannot be found are the
// heaps tried by locking them, by the probe: a thread of this module that
// is never frozen (a lock held by a suspended thread blocks it, not the
// freezer).
//
// The window system's locks (under Wine, window and drawing calls run in the
// process) are not critical sections of any module's data: a thread stopped
// inside a window call is never kept. A thread that waits for messages is
// left running at once: it has windows, and the exception box's window may
// send them a message (its activation deactivates theirs) and wait for the
// answer.
struct TProbe {
    HANDLE Thread, Request, Done;
    DWORD Id;
    volatile LONG Requested, Completed, Stop;  // rounds asked for and finished
    volatile LONG Listed;                      // the last round whose answer holds
};
TProbe probe;

// The heap handles, in memory of the probe's own (VirtualAlloc takes no
// heap's lock), grown when the process has more heaps than it holds.
HANDLE* probeHeaps;
DWORD probeCapacity;

// Locks and unlocks every heap of the process; false when they could not be
// listed. A count beyond the buffer comes back with nothing written: the
// list is asked for again with room for that many.
bool LockEveryHeap() {
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD n = probeCapacity ? GetProcessHeaps(probeCapacity, probeHeaps) : 0;
        if (probeCapacity && n == 0) return false;
        if (probeCapacity && n <= probeCapacity) {
            for (DWORD i = 0; i < n; ++i)
                if (HeapLock(probeHeaps[i])) HeapUnlock(probeHeaps[i]);
            return true;
        }
        // Room for the heaps counted and for a few made meanwhile.
        DWORD capacity = (n > 1024 ? n : 1024) + 64;
        HANDLE* heaps = (HANDLE*)VirtualAlloc(nullptr, capacity * sizeof(HANDLE), MEM_COMMIT, PAGE_READWRITE);
        if (!heaps) return false;
        if (probeHeaps) VirtualFree(probeHeaps, 0, MEM_RELEASE);
        probeHeaps = heaps;
        probeCapacity = capacity;
    }
    return false;
}

DWORD WINAPI ProbeLoop(void* p) {
    TProbe& pr = *static_cast<TProbe*>(p);
    while (!pr.Stop) {
        WaitForSingleObject(pr.Request, INFINITE);
        LONG round = pr.Requested;
        if (!pr.Stop && LockEveryHeap()) pr.Listed = round;
        pr.Completed = round;
        SetEvent(pr.Done);
    }
    return 0;
}

void ClosePrompts(TProbe& pr) {
    if (pr.Request) CloseHandle(pr.Request);
    if (pr.Done) CloseHandle(pr.Done);
    pr.Request = pr.Done = nullptr;
}

// Starts the probe's thread (a thread of the crash reporter, never frozen).
// wait: as RunOwnThread's (not during a freeze).
bool StartProbe(TProbe& pr, bool wait) {
    if (pr.Thread) return true;
    pr.Stop = 0;
    pr.Request = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    pr.Done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    const bool started = pr.Request && pr.Done && StartOwnThread(ProbeLoop, &pr, "-", wait, [&](HANDLE thread, DWORD id) {
        pr.Thread = thread;
        pr.Id = id;
    });
    if (!started) {
        ClosePrompts(pr);
        pr = TProbe{};
    }
    return started;
}

void StopProbe(TProbe& pr) {
    if (!pr.Thread) return;
    pr.Stop = 1;
    SetEvent(pr.Request);
    if (WaitForSingleObject(pr.Thread, OwnThreadStopWaitMs) != WAIT_OBJECT_0) TerminateThread(pr.Thread, 0);
    SetThreadInfo(pr.Id, 0, "", "", 0, 0);
    CloseHandle(pr.Thread);
    ClosePrompts(pr);
    pr = TProbe{};
}

// The helpers; wait: as RunOwnThread's.
bool StartFreezeHelpers(bool wait) {
    StartContextReaders(wait);
    if (!probeHeaps) {
        // Room for the usual number of heaps, made before any thread is suspended.
        probeHeaps = (HANDLE*)VirtualAlloc(nullptr, 1024 * sizeof(HANDLE), MEM_COMMIT, PAGE_READWRITE);
        probeCapacity = probeHeaps ? 1024 : 0;
    }
    return StartProbe(probe, wait);
}

}  // namespace

TRegistryCompanions RegistryCompanions = {StartFreezeProbe, StopFreezeProbe};

bool StartFreezeProbe() {
    // The system's routines are looked up here, at the registry's attach,
    // never once a freeze has begun.
    PreparePlatformCalls();
    return StartFreezeHelpers(true);
}

void StopFreezeProbe() {
    StopContextReaders();
    StopProbe(probe);
    if (probeHeaps) VirtualFree(probeHeaps, 0, MEM_RELEASE);
    probeHeaps = nullptr;
    probeCapacity = 0;
}

namespace {

// A free lock is had in microseconds; the probe runs at the highest priority.
const DWORD kProbeMs = 5;


DWORD Remaining(DWORD deadline) {
    LONG left = (LONG)(deadline - GetTickCount());
    return left > 0 ? (DWORD)left : 0;
}

// True when the probe finished a round just now (within waitMs) whose
// answer holds. Without a probe nothing more can be known: true.
bool ProbeAnswers(TProbe& pr, DWORD waitMs) {
    if (!pr.Thread) return true;
    LONG round = InterlockedIncrement(&pr.Requested);
    SetEvent(pr.Request);
    DWORD start = GetTickCount();
    while (pr.Completed < round) {
        DWORD waited = GetTickCount() - start;
        if (waited >= waitMs || WaitForSingleObject(pr.Done, waitMs - waited) != WAIT_OBJECT_0) break;
    }
    return pr.Completed >= round && pr.Listed >= round;
}

// True when every heap of the process could be locked just now (within waitMs).
bool HeapsFree(DWORD waitMs = kProbeMs) { return ProbeAnswers(probe, waitMs); }

// Waits (until the deadline at most) for the probe to finish every round asked for.
void WaitForProbe(TProbe& pr, DWORD deadline) {
    while (pr.Thread && pr.Completed < pr.Requested && Remaining(deadline))
        WaitForSingleObject(pr.Done, Remaining(deadline) < 50 ? Remaining(deadline) : 50);
}

// ---- The freeze's state -------------------------------------------------------
// A thread the current freeze has suspended (and must resume: no others),
// or one it has not caught yet, with what was recorded of it.
struct TKeptThread {
    HANDLE Handle;
    TFrozenThread State;
    bool Suspended;  // by this freeze, now (for a thread not caught yet)
};
enum TAttempt : unsigned char { atKept, atRetry, atDrop };

// Everything a freeze works with, from its start to its thaw, in one place.
// Its buffers are sized at the freeze's start, before the first suspension
// (from then on a heap's lock may belong to a thread suspended a moment
// ago); only the freezing thread (the one that handles an exception, or
// the mail call it makes) touches it.
struct TFreezeState {
    // The threads kept suspended, with their records.
    std::vector<TKeptThread> Kept;
    // The locks the threads are judged by, found before the first suspension.
    TProcessLocks Locks;
    // The two locks while the freeze holds them, so that a fault in the
    // middle gives them back.
    HANDLE HeldListLock, HeldHookMutex;
    // The handles of the threads the last thaw resumed, closed once the
    // handling is over (CloseThawedHandles): closing them in the thaw made
    // it cost twice the resumes, with every other thread of the process
    // waiting for the request's answer meanwhile.
    std::vector<HANDLE> ThawedHandles;
    // The threads not caught yet, opened before the first suspension, and
    // what one attempt over all of them found.
    std::vector<TKeptThread> Pending;
    std::vector<TAttempt> Outcome;
    // One attempt together: the candidates' ids and whether each holds a
    // lock, the handles read and what each read gave.
    std::vector<DWORD> BatchIds;
    std::unique_ptr<bool[]> BatchHolds;
    std::unique_ptr<CONTEXT[]> BatchContexts;
    std::vector<HANDLE> BatchHandles;
    std::vector<TContextRead> BatchReads;
    size_t BatchCapacity;
    TFreezeCounts Counts;
    // For tests and benchmarks: the heaps judged by the probe alone; every
    // thread caught one at a time; a fault made on purpose after this many
    // suspensions (0: none).
    bool ProbeEveryHeap, CatchOneByOne;
    LONG FaultAfterSuspensions;
};
TFreezeState freezeState;

void Release(HANDLE& held) {
    if (held) ReleaseMutex(held);
    held = nullptr;
}

// Takes the mutex within waitMs; the result of the wait. An abandoned mutex
// is owned all the same (and so released later), but does not count as
// obtained: its last owner ended inside it.
DWORD Take(HANDLE mutex, DWORD waitMs, HANDLE& held) {
    DWORD wait = mutex ? WaitForSingleObject(mutex, waitMs) : WAIT_FAILED;
    if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) held = mutex;
    return wait;
}


// Every thread goes on first; its handle is closed after all were resumed,
// now (closeNow) or by CloseThawedHandles.
void ResumeSuspended(TFreezeState& f, bool closeNow) {
    for (const TKeptThread& t : f.Kept) ResumeThread(t.Handle);
    for (const TKeptThread& t : f.Kept)
        if (closeNow) CloseHandle(t.Handle);
        else f.ThawedHandles.push_back(t.Handle);
    f.Kept.clear();
}

// Records a stopped thread's registers with its stack's end; false when the
// stack's region cannot be asked about.
bool RecordStoppedThread(const CONTEXT& context, DWORD id, TFrozenThread& state) {
    MEMORY_BASIC_INFORMATION mbi;
    if (VirtualQuery((void*)(uintptr_t)context.Esp, &mbi, sizeof mbi) != sizeof mbi) return false;
    state.ThreadId = id;
    state.InstructionPointer = context.Eip;
    state.StackPointer = context.Esp;
    state.FramePointer = context.Ebp;
    state.StackTop = (uint32_t)((uintptr_t)mbi.BaseAddress + mbi.RegionSize);
    return true;
}

DWORD ReadLimit(DWORD deadline) { return Remaining(deadline) < kContextReadMs ? Remaining(deadline) : kContextReadMs; }

// Reads a suspended thread's registers (bounded) and records them.
// unreadable: the system refused (the thread is gone, or no right). Calls
// nothing that waits on another thread but the bounded read.
bool ReadStoppedThread(HANDLE h, DWORD id, DWORD deadline, TFrozenThread& state, bool& unreadable) {
    CONTEXT context;
    TContextRead read = ReadThreadContextBounded(h, context, ReadLimit(deadline));
    unreadable = read == crFailed;
    return read == crRead && RecordStoppedThread(context, id, state);
}

// Whether a suspended thread can be kept: it has stopped (its registers
// could be read in time), is not inside the system's lock code or a window
// call, and holds none of the locks. Fills the record. leave: it is not to be
// tried again (it cannot be read, or it waits for messages: it has windows).
bool StoppedAtSafeMoment(const TFreezeState& f, HANDLE h, DWORD id, DWORD deadline, TFrozenThread& state, bool& leave) {
    if (!ReadStoppedThread(h, id, deadline, state, leave)) return false;
    const TStopPlace place = StopPlaceOf(f.Locks, state.InstructionPointer);
    if (place == spWaitsForMessages) leave = true;
    if (place == spSafe && WaitsForCriticalSection(f.Locks, state.StackPointer, state.StackTop)) {
        leave = true;
        return false;
    }
    if (place != spSafe || !LocksFreeOf(f.Locks, id)) return false;
    return !f.Locks.HeapsUnknown || HeapsFree();
}

// ---- Catching the threads ----------------------------------------------------

bool Suspend(TFreezeState& f, TKeptThread& t) {
    t.Suspended = SuspendThread(t.Handle) != (DWORD)-1;
    if (t.Suspended && f.FaultAfterSuspensions && --f.FaultAfterSuspensions == 0) *(volatile int*)nullptr = 0;
    return t.Suspended;
}

void Resume(TKeptThread& t) {
    if (t.Suspended) ResumeThread(t.Handle);
    t.Suspended = false;
}

// Ends one attempt: keeps, retries or drops each pending thread as outcome
// says (a thread to retry or drop was resumed already).
void SettlePending(TFreezeState& f) {
    size_t w = 0;
    for (size_t i = 0; i < f.Pending.size(); ++i) {
        if (f.Outcome[i] == atKept) f.Kept.push_back(f.Pending[i]);
        else if (f.Outcome[i] == atDrop) CloseHandle(f.Pending[i].Handle);
        else f.Pending[w++] = f.Pending[i];
    }
    f.Pending.resize(w);
}

// One attempt at every pending thread, one at a time: each is suspended under
// the two locks and kept at once when it may be, so the threads suspended
// before it hold none of the locks either.
void CatchOneByOne(TFreezeState& f, HANDLE hookMutex, DWORD deadline) {
    f.Outcome.assign(f.Pending.size(), atRetry);
    HANDLE listLock = ThreadRegistry ? ThreadRegistry->ListMutex : nullptr;
    for (size_t i = 0; i < f.Pending.size() && Remaining(deadline); ++i) {
        TKeptThread& t = f.Pending[i];
        const DWORD id = t.State.ThreadId;
        DWORD wait = Remaining(deadline) < RegistryLockWaitMs ? Remaining(deadline) : RegistryLockWaitMs;
        DWORD listWait = Take(listLock, wait, f.HeldListLock);
        DWORD hookWait = listWait == WAIT_OBJECT_0 ? Take(hookMutex, wait, f.HeldHookMutex) : WAIT_FAILED;
        bool suspended = listWait == WAIT_OBJECT_0 && hookWait == WAIT_OBJECT_0 && Suspend(f, t);
        Release(f.HeldHookMutex);
        Release(f.HeldListLock);
        ++f.Counts.Single;
        bool leave = false;
        if (suspended && StoppedAtSafeMoment(f, t.Handle, id, deadline, t.State, leave)) {
            f.Outcome[i] = atKept;
            continue;
        }
        // It holds a lock the freezer needs, or has not stopped yet: it goes
        // on for a moment, and is tried again next round. Its locks could
        // not be had, it cannot be read or it waits for messages: left running.
        Resume(t);
        t.State.ThreadId = id;
        if (!suspended || leave) f.Outcome[i] = atDrop;
    }
    SettlePending(f);
}

// One attempt at every pending thread at once: all suspended under one hold
// of the two locks, then (each has stopped once its registers are read) the
// locks judged once for the whole set, the heaps probed once when some
// heap's lock is unknown. A thread found waiting for messages is left
// running (it has windows). A thread found stopped at a safe moment and
// owning none of the locks is kept; an owner is resumed and tried again.
// When the set cannot be judged (a lock taken by a thread not yet written in
// it, or the probe could not lock every heap) every thread is resumed, and
// false comes back.
bool CatchTogether(TFreezeState& f, HANDLE hookMutex, DWORD deadline) {
    const size_t n = f.Pending.size();
    f.Outcome.assign(n, atRetry);
    ++f.Counts.Batches;
    HANDLE listLock = ThreadRegistry ? ThreadRegistry->ListMutex : nullptr;
    DWORD wait = Remaining(deadline) < RegistryLockWaitMs ? Remaining(deadline) : RegistryLockWaitMs;
    DWORD listWait = Take(listLock, wait, f.HeldListLock);
    DWORD hookWait = listWait == WAIT_OBJECT_0 ? Take(hookMutex, wait, f.HeldHookMutex) : WAIT_FAILED;
    const bool locked = listWait == WAIT_OBJECT_0 && hookWait == WAIT_OBJECT_0;
    // outcome: atDrop until suspended (and when never suspended).
    for (size_t i = 0; i < n; ++i) f.Outcome[i] = locked && Suspend(f, f.Pending[i]) ? atRetry : atDrop;
    Release(f.HeldHookMutex);
    Release(f.HeldListLock);
    if (!locked) {
        // The locks could not be had: every thread is left running. A lock
        // whose last owner ended inside it is had all the same but does not
        // count; it is ours to take again now: only the thread tried first is
        // left running for it (as when the threads are tried one by one),
        // the others are tried again.
        if (listWait == WAIT_ABANDONED || hookWait == WAIT_ABANDONED)
            for (size_t i = 1; i < n; ++i) f.Outcome[i] = atRetry;
        SettlePending(f);
        return true;
    }
    // Registers (no reader is started now: the threads are not judged yet),
    // each thread's stopping place, and who the candidates are.
    size_t reads = 0;
    for (size_t i = 0; i < n; ++i)
        if (f.Outcome[i] != atDrop) f.BatchHandles[reads++] = f.Pending[i].Handle;
    if (Remaining(deadline))
        ReadThreadContextsBounded(f.BatchHandles.data(), f.BatchContexts.get(), f.BatchReads.data(), reads,
                                  ReadLimit(deadline), false, true);
    else
        for (size_t k = 0; k < reads; ++k) f.BatchReads[k] = crTimedOut;
    size_t candidates = 0;
    for (size_t i = 0, k = 0; i < n; ++i) {
        if (f.Outcome[i] == atDrop) continue;
        TKeptThread& t = f.Pending[i];
        const DWORD id = t.State.ThreadId;
        const TContextRead read = f.BatchReads[k];
        const CONTEXT& context = f.BatchContexts[k++];
        const TStopPlace place = read == crRead && RecordStoppedThread(context, id, t.State)
                                     ? StopPlaceOf(f.Locks, t.State.InstructionPointer)
                                     : spInSystemCode;
        // A thread waiting for messages (it has windows) or for a critical
        // section (its owner would hand it to a frozen waiter) is left running.
        if (read == crFailed || place == spWaitsForMessages ||
            (place == spSafe && WaitsForCriticalSection(f.Locks, t.State.StackPointer, t.State.StackTop))) {
            if (read == crFailed) AddCrashNote(cnThreadLeftRunning, id, lrContextRefused);
            f.Outcome[i] = atDrop;
            Resume(t);
        } else if (place == spSafe) {
            f.Outcome[i] = atKept;  // so far
            f.BatchIds[candidates] = id;
            f.BatchHolds[candidates++] = false;
        }
        t.State.ThreadId = id;
    }
    bool judged = FindLockHolders(f.Locks, f.BatchIds.data(), candidates, f.BatchHolds.get());
    if (judged && f.Locks.HeapsUnknown && candidates) judged = HeapsFree();
    if (!judged) ++f.Counts.BatchesUnjudged;
    if (!judged) AddCrashNote(cnLocksNotJudged, (DWORD)candidates);
    for (size_t i = 0, c = 0; i < n; ++i) {
        if (f.Outcome[i] == atDrop) continue;
        if (f.Outcome[i] == atKept) {
            const bool holds = f.BatchHolds[c++];
            if (judged && !holds) continue;
        }
        f.Outcome[i] = atRetry;
        Resume(f.Pending[i]);
    }
    SettlePending(f);
    return judged;
}

// After this many attempts together that could not be judged, the threads
// left are caught one at a time.
const int kTogetherAttempts = 3;

void Thaw(TFreezeState& f, bool refresh) {
    ResumeSuspended(f, false);
    if (refresh) {
        // The threads that appeared during the handling: those listed now and
        // not when the freeze began (looked up in a sorted copy: the lists
        // are as long as the process has threads).
        std::vector<DWORD> before = FrozenThreadIds;
        std::sort(before.begin(), before.end());
        for (DWORD id : EnumThreads())
            if (!std::binary_search(before.begin(), before.end(), id)) AddExemptThread(id);
        FrozenThreadIds.clear();
    }
}

void Freeze(TFreezeState& f, bool refresh) {
    // The deadline counts from here: listing, opening, suspending and judging
    // all end within it (a round under way may overrun it by one bounded
    // wait, kProbeMs or kWindowProbeMs).
    const DWORD deadline = GetTickCount() + kFreezeDeadlineMs;
    DWORD self = GetCurrentThreadId();
    CloseThawedHandles();  // left by a thaw of the mail call's
    if (refresh) FrozenThreadIds = EnumThreads();
    if (!f.Kept.empty()) return;  // already frozen
    f.Counts = TFreezeCounts{};
    // Helpers that are missing are started without waiting for their
    // start-up (it takes the loader's lock).
    StartFreezeHelpers(false);
    // Everything that allocates or may wait comes first: from the first
    // suspension on, a heap's lock or the loader lock may belong to a thread
    // suspended a moment ago (until it is found not to).
    CollectProcessLocks(f.Locks);
    if (f.ProbeEveryHeap) {
        f.Locks.Count = f.Locks.HeapLocksFrom;
        f.Locks.HeapsUnknown = true;
    }
    HANDLE hookMutex = CreateMutexA(nullptr, FALSE, HookThreadMutexNameOnce());
    const size_t most = FrozenThreadIds.size();
    f.Kept.reserve(most);
    f.Pending.clear();
    f.Pending.reserve(most);
    f.Outcome.reserve(most);
    f.BatchIds.resize(most);
    f.BatchHandles.resize(most);
    f.BatchReads.resize(most);
    if (f.BatchCapacity < most) {
        f.BatchHolds.reset(new bool[most]);
        f.BatchContexts.reset(new CONTEXT[most]);
        f.BatchCapacity = most;
    }
    for (DWORD id : FrozenThreadIds) {
        if (!Remaining(deadline)) break;
        if (id == self || IsFreezeHelperThread(id) || IsExempt(id)) continue;
        HANDLE h = OpenThreadById(id, THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION);
        if (h) f.Pending.push_back({h, {id, 0, 0, 0, 0}, false});
    }
    // A thread with windows is left running: the exception box's window
    // may send its windows a message (showing the box deactivates theirs)
    // and would wait for the answer for ever. One listing of the desktop's
    // windows tells them all, made after the opening so that it is as close
    // to the first suspension as it can be (a thread may make its first
    // window meanwhile).
    const std::vector<DWORD> windowOwners = ThreadsOwningWindows();
    size_t w = 0;
    for (size_t i = 0; i < f.Pending.size(); ++i) {
        if (std::binary_search(windowOwners.begin(), windowOwners.end(), f.Pending[i].State.ThreadId)) {
            ++f.Counts.WindowOwners;
            CloseHandle(f.Pending[i].Handle);
        } else {
            f.Pending[w++] = f.Pending[i];
        }
    }
    f.Pending.resize(w);
    // Rounds over the threads not caught yet, one attempt each: all together
    // first; one at a time once the set could not be judged a few times. A
    // thread that holds a lock for long costs the others nothing; it, and
    // every thread not caught when the deadline has passed, stays running.
    int unjudged = f.CatchOneByOne ? kTogetherAttempts : 0;
    for (int round = 0; !f.Pending.empty() && Remaining(deadline); ++round) {
        if (unjudged < kTogetherAttempts) {
            if (!CatchTogether(f, hookMutex, deadline)) ++unjudged;
        } else {
            CatchOneByOne(f, hookMutex, deadline);
        }
        ++f.Counts.Rounds;
        if (f.Pending.empty()) break;
        if (f.Locks.HeapsUnknown) WaitForProbe(probe, deadline);
        Sleep(round < 10 ? 0 : 1);
    }
    f.Counts.LeftRunning = (int)f.Pending.size();
    for (const TKeptThread& t : f.Pending) AddCrashNote(cnThreadLeftRunning, t.State.ThreadId, lrDeadline);
    for (const TKeptThread& t : f.Pending) CloseHandle(t.Handle);
    f.Pending.clear();
    if (hookMutex) CloseHandle(hookMutex);
}

// After a fault anywhere in a freeze: the locks given back, every thread
// the freeze suspended resumed (those kept too: what was recorded of them
// cannot be trusted), every handle closed.
void AbandonFreeze(TFreezeState& f) {
    Release(f.HeldHookMutex);
    Release(f.HeldListLock);
    for (TKeptThread& t : f.Pending) {
        Resume(t);
        CloseHandle(t.Handle);
    }
    f.Pending.clear();
    ResumeSuspended(f, true);
    ++f.Counts.Faults;
}

struct TFreezeCall {
    TFreezeState& State;
    TFreezeStep Step;
};

void FreezeBody(void* p) {
    const TFreezeCall& call = *static_cast<TFreezeCall*>(p);
    switch (call.Step) {
        case fsFreeze: Freeze(call.State, true); break;
        case fsFreezeAgain: Freeze(call.State, false); break;
        case fsThaw: Thaw(call.State, true); break;
        case fsThawForAWhile: Thaw(call.State, false); break;
    }
}
}  // namespace

TFreezeCounts LastFreezeCounts() { return freezeState.Counts; }
void SetFreezeProbesEveryHeap(bool on) { freezeState.ProbeEveryHeap = on; }
void SetFreezeCatchesOneByOne(bool on) { freezeState.CatchOneByOne = on; }
void SetFreezeFaultAfterSuspensions(int count) { freezeState.FaultAfterSuspensions = count; }

bool FindFrozenThread(DWORD threadId, TFrozenThread& state) {
    for (const TKeptThread& t : freezeState.Kept)
        if (t.State.ThreadId == threadId) {
            state = t.State;
            return true;
        }
    return false;
}

bool IsFreezeHelperThread(DWORD threadId) {
    return threadId && (threadId == probe.Id || IsContextReader(threadId));
}

void SuspendThreadSafely(HANDLE thread) { SuspendWithLocks(thread, nullptr, RegistryLockWaitMs); }

bool ProbeEveryHeap(DWORD waitMs) { return StartFreezeProbe() && HeapsFree(waitMs); }

void FreezeStep(TFreezeStep step) {
    // Under the light guard: a fault's exception object would name the
    // module (the loader's lock), and a fault must not leave threads
    // suspended and unrecorded.
    TFreezeCall call{freezeState, step};
    if (!ProcessView::GuardedCall(FreezeBody, &call)) AbandonFreeze(freezeState);
}

void FreezeThreads() { FreezeStep(fsFreeze); }
void ThawThreads() { FreezeStep(fsThaw); }
void ThawThreadsForAWhile() { FreezeStep(fsThawForAWhile); }
void FreezeThreadsAgain() { FreezeStep(fsFreezeAgain); }

void AddExemptThread(DWORD threadId) {
    HANDLE h = OpenThreadById(threadId, SYNCHRONIZE);
    if (h) ExemptThreads.push_back({threadId, h});
}

namespace {
template <class F>
void DropExemptThreadsWhere(F drop) {
    for (size_t i = ExemptThreads.size(); i-- > 0;) {
        if (drop(ExemptThreads[i])) {
            CloseHandle(ExemptThreads[i].Handle);
            ExemptThreads[i] = ExemptThreads.back();
            ExemptThreads.pop_back();
        }
    }
}
}  // namespace

void RemoveExemptThread(DWORD threadId) {
    DropExemptThreadsWhere([&](const TExemptThread& t) { return t.ThreadId == threadId; });
}

void PurgeExemptThreads() {
    DropExemptThreadsWhere([](const TExemptThread& t) { return WaitForSingleObject(t.Handle, 0) != WAIT_TIMEOUT; });
}

size_t ThawedHandlesOpen() { return freezeState.ThawedHandles.size(); }

void CloseThawedHandles() {
    for (HANDLE h : freezeState.ThawedHandles) CloseHandle(h);
    freezeState.ThawedHandles.clear();
}

void ClearExemptThreads() {
    CloseThawedHandles();
    for (const TExemptThread& t : ExemptThreads) CloseHandle(t.Handle);
    ExemptThreads.clear();
}
