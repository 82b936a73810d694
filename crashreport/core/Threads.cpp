#include "core/Threads.h"
#include <algorithm>
#include <tlhelp32.h>
#include <winternl.h>
#include <stddef.h>
#include <string.h>
#include <memory>
#include <string>
#include "ProcessView.h"
#include "core/CrashThreads.h"
#include "core/PlatformCalls.h"
#include "core/ProcessLocks.h"
#include "core/ThreadContext.h"
#include "core/ThreadRegistry.h"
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

// The records as the oldest systems that have them know them: a thread entry
// of 28 bytes (the size asked for), and the process list of
// NtQuerySystemInformation, each process's record followed by its threads'
// (the record is 0x30 bytes shorter before Windows 2000: no I/O counters).
const DWORD kThreadEntrySize = 28;
const ULONG kSystemProcessInformation = 5;
const size_t kThreadCountAt = 4, kProcessIdAt = 0x44;
const size_t kThreadIdsAt = 0xDC, kThreadIdsAtNt4 = 0xAC, kThreadRecordSize = 64;
static_assert(sizeof(THREADENTRY32) == kThreadEntrySize, "THREADENTRY32");
static_assert(SystemProcessInformation == kSystemProcessInformation, "SystemProcessInformation");
static_assert(offsetof(SYSTEM_PROCESS_INFORMATION, NumberOfThreads) == kThreadCountAt, "NumberOfThreads");
static_assert(offsetof(SYSTEM_PROCESS_INFORMATION, UniqueProcessId) == kProcessIdAt, "UniqueProcessId");
static_assert(sizeof(SYSTEM_PROCESS_INFORMATION) + offsetof(SYSTEM_THREAD_INFORMATION, ClientId) +
                      offsetof(CLIENT_ID, UniqueThread) == kThreadIdsAt,
              "the first thread's id");
static_assert(kThreadIdsAt - kThreadIdsAtNt4 == sizeof(IO_COUNTERS), "the record without its I/O counters");
static_assert(sizeof(SYSTEM_THREAD_INFORMATION) == kThreadRecordSize, "SYSTEM_THREAD_INFORMATION");

}  // namespace

// The system's routines are looked up once, before any freeze (PlatformCalls.h).
std::vector<DWORD> EnumThreadsToolhelp() {
    std::vector<DWORD> ids;
    const TPlatformCalls& calls = PlatformCalls();
    auto snapshot = calls.CreateToolhelp32Snapshot;
    auto first = calls.Thread32First, next = calls.Thread32Next;
    if (!snapshot || !first || !next) return ids;
    HANDLE snap = snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return ids;
    THREADENTRY32 te;
    memset(&te, 0, sizeof te);
    te.dwSize = kThreadEntrySize;
    DWORD self = GetCurrentProcessId();
    for (BOOL ok = first(snap, &te); ok; ok = next(snap, &te)) {
        if (te.th32OwnerProcessID == self) ids.push_back(te.th32ThreadID);
        te.dwSize = kThreadEntrySize;
    }
    CloseHandle(snap);
    return ids;
}

std::vector<DWORD> EnumThreadsNtQuery() {
    std::vector<DWORD> ids;
    auto query = PlatformCalls().NtQuerySystemInformation;
    if (!query) return ids;
    const ULONG kProcessInformation = kSystemProcessInformation;
    ULONG needed = 0;
    query(kProcessInformation, nullptr, 0, &needed);
    char* buf = nullptr;
    LONG status = -1;
    if (needed) {
        ULONG size = needed * 2;
        buf = (char*)LocalAlloc(LMEM_ZEROINIT, size);
        if (buf) status = query(kProcessInformation, buf, size, nullptr);
    } else {
        for (ULONG size = 128 * 1024; size <= 4 * 1024 * 1024; size *= 2) {
            if (buf) LocalFree(buf);
            buf = (char*)LocalAlloc(LMEM_ZEROINIT, size);
            if (!buf) break;
            status = query(kProcessInformation, buf, size, nullptr);
            if (status == 0) break;
        }
    }
    if (buf && status == 0) {
        // Entries are not necessarily aligned: read every field by copying.
        const size_t threadIds = PlatformCalls().OldThreadRecords ? kThreadIdsAtNt4 : kThreadIdsAt;
        DWORD self = GetCurrentProcessId();
        for (size_t at = 0;;) {
            char* entry = buf + at;
            DWORD pid, count, next;
            memcpy(&pid, entry + kProcessIdAt, 4);
            memcpy(&count, entry + kThreadCountAt, 4);
            if (pid == self) {
                for (DWORD i = 0; i < count; ++i) {
                    DWORD id;
                    memcpy(&id, entry + threadIds + kThreadRecordSize * i, 4);
                    ids.push_back(id);
                }
                break;
            }
            memcpy(&next, entry, 4);
            if (next == 0) break;
            at += next;
        }
    }
    if (buf) LocalFree(buf);
    return ids;
}

namespace {
// Which listing EnumThreads uses. The system-information call lists the same
// threads as the snapshot in a fraction of its time (the snapshot copies the
// whole system's process and thread lists into a mapping of its own), but its
// records have changed shape between systems: it is taken only once both
// listings have given the same threads in the same order in this process.
enum : LONG { tlUndecided, tlNtQuery, tlToolhelp };
volatile LONG threadListing = tlUndecided;

// Threads may come and go between the two listings: a few tries at each
// of the first calls, until the listings agree or give different threads
// with nothing changing in between.
volatile LONG listingChoices;
const LONG kListingChoices = 8;

LONG ChooseThreadListing() {
    if (!PlatformCalls().CreateToolhelp32Snapshot) return tlNtQuery;
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::vector<DWORD> toolhelp = EnumThreadsToolhelp();
        std::vector<DWORD> nt = EnumThreadsNtQuery();
        if (nt.empty()) return tlToolhelp;
        if (nt == toolhelp) return tlNtQuery;
        // The same snapshot before and after a system-information listing
        // that differs from it: the two really differ.
        if (EnumThreadsToolhelp() == toolhelp) return tlToolhelp;
    }
    return InterlockedIncrement(&listingChoices) >= kListingChoices ? tlToolhelp : tlUndecided;
}
}  // namespace

std::vector<DWORD> EnumThreads() {
    LONG listing = threadListing;
    if (listing == tlUndecided) {
        listing = ChooseThreadListing();
        InterlockedExchange(&threadListing, listing);
    }
    if (listing == tlNtQuery) {  // (undecided: the snapshot this time)
        std::vector<DWORD> ids = EnumThreadsNtQuery();
        if (!ids.empty() || !PlatformCalls().CreateToolhelp32Snapshot) return ids;
    }
    return EnumThreadsToolhelp();
}

bool EnumThreadsUsesSystemInformation() {
    for (int call = 0; threadListing == tlUndecided && call < kListingChoices; ++call) EnumThreads();
    return threadListing == tlNtQuery;
}

namespace {
HANDLE OpenThreadByIdUnguarded(DWORD threadId, DWORD access) {
    const TPlatformCalls& calls = PlatformCalls();
    if (calls.OpenThread) return calls.OpenThread(access, FALSE, threadId);
    // Systems without OpenThread: ntdll's NtOpenThread with a client id.
    auto ntOpen = calls.NtOpenThread;
    if (!ntOpen) return nullptr;
    DWORD attributes[6] = {24, 0, 0, 0, 0, 0};
    DWORD clientId[2] = {0, threadId};
    HANDLE h = nullptr;
    return ntOpen(&h, access, attributes, clientId) == 0 ? h : nullptr;
}
}  // namespace

namespace {
struct TOpening {
    DWORD ThreadId, Access;
    HANDLE Handle;
};
}  // namespace

HANDLE OpenThreadById(DWORD threadId, DWORD access) {
    // Under the light guard: the freeze opens threads, and a fault's
    // exception object would name the module (the loader's lock).
    TOpening o{threadId, access, nullptr};
    if (!ProcessView::GuardedCall(
            [](void* p) {
                TOpening& o = *static_cast<TOpening*>(p);
                o.Handle = OpenThreadByIdUnguarded(o.ThreadId, o.Access);
            },
            &o))
        return nullptr;
    return o.Handle;
}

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
    TOwnThread* start = pr.Request && pr.Done ? CreateOwnThread(ProbeLoop, &pr, pr.Thread, pr.Id) : nullptr;
    if (!start) {
        ClosePrompts(pr);
        pr = TProbe{};
        return false;
    }
    SetThreadPriority(pr.Thread, THREAD_PRIORITY_HIGHEST);
    SetThreadInfo(pr.Id, pr.Thread, "-", "", 0, 0);  // one of the crash reporter's own threads
    RunOwnThread(start, wait);
    return true;
}

void StopProbe(TProbe& pr) {
    if (!pr.Thread) return;
    pr.Stop = 1;
    SetEvent(pr.Request);
    if (WaitForSingleObject(pr.Thread, 1000) != WAIT_OBJECT_0) TerminateThread(pr.Thread, 0);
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

// The threads the current freeze has suspended (and must resume: no
// others), with what was recorded of each.
struct TKeptThread {
    HANDLE Handle;
    TFrozenThread State;
    bool Suspended;  // by this freeze, now (for a thread not caught yet)
};
std::vector<TKeptThread> suspendedByFreeze;
TProcessLocks freezeLocks;

// The two locks while the freeze holds them, so that a fault in the middle
// gives them back.
HANDLE heldListLock, heldHookMutex;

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

// The handles of the threads the last thaw resumed, closed once the
// handling is over (CloseThawedHandles): closing them in the thaw made it
// cost twice the resumes, with every other thread of the process waiting
// for the request's answer meanwhile. Used by the freezing thread only.
std::vector<HANDLE> thawedHandles;

// Every thread goes on first; its handle is closed after all were resumed,
// now (closeNow) or by CloseThawedHandles.
void ResumeSuspended(bool closeNow) {
    for (const TKeptThread& t : suspendedByFreeze) ResumeThread(t.Handle);
    for (const TKeptThread& t : suspendedByFreeze)
        if (closeNow) CloseHandle(t.Handle);
        else thawedHandles.push_back(t.Handle);
    suspendedByFreeze.clear();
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
bool StoppedAtSafeMoment(HANDLE h, DWORD id, DWORD deadline, TFrozenThread& state, bool& leave) {
    if (!ReadStoppedThread(h, id, deadline, state, leave)) return false;
    const TStopPlace place = StopPlaceOf(freezeLocks, state.InstructionPointer);
    if (place == spWaitsForMessages) leave = true;
    if (place == spSafe && WaitsForCriticalSection(freezeLocks, state.StackPointer, state.StackTop)) {
        leave = true;
        return false;
    }
    if (place != spSafe || !LocksFreeOf(freezeLocks, id)) return false;
    return !freezeLocks.HeapsUnknown || HeapsFree();
}

// ---- Catching the threads ----------------------------------------------------
// The threads not caught yet, opened before the first suspension, and what
// one attempt over all of them found.
std::vector<TKeptThread> pending;
enum TAttempt : unsigned char { atKept, atRetry, atDrop };
std::vector<TAttempt> outcome;
std::vector<DWORD> batchIds;
std::unique_ptr<bool[]> batchHolds;
std::unique_ptr<CONTEXT[]> batchContexts;
std::vector<HANDLE> batchHandles;
std::vector<TContextRead> batchReads;
size_t batchCapacity;
TFreezeCounts counts;
bool probeEveryHeap, catchOneByOne;
// For tests: a fault made on purpose after this many suspensions (0: none).
LONG faultAfterSuspensions;

bool Suspend(TKeptThread& t) {
    t.Suspended = SuspendThread(t.Handle) != (DWORD)-1;
    if (t.Suspended && faultAfterSuspensions && --faultAfterSuspensions == 0) *(volatile int*)nullptr = 0;
    return t.Suspended;
}

void Resume(TKeptThread& t) {
    if (t.Suspended) ResumeThread(t.Handle);
    t.Suspended = false;
}

// Ends one attempt: keeps, retries or drops each pending thread as outcome
// says (a thread to retry or drop was resumed already).
void SettlePending() {
    size_t w = 0;
    for (size_t i = 0; i < pending.size(); ++i) {
        if (outcome[i] == atKept) suspendedByFreeze.push_back(pending[i]);
        else if (outcome[i] == atDrop) CloseHandle(pending[i].Handle);
        else pending[w++] = pending[i];
    }
    pending.resize(w);
}

// One attempt at every pending thread, one at a time: each is suspended under
// the two locks and kept at once when it may be, so the threads suspended
// before it hold none of the locks either.
void CatchOneByOne(HANDLE hookMutex, DWORD deadline) {
    outcome.assign(pending.size(), atRetry);
    HANDLE listLock = ThreadRegistry ? ThreadRegistry->ListMutex : nullptr;
    for (size_t i = 0; i < pending.size() && Remaining(deadline); ++i) {
        TKeptThread& t = pending[i];
        const DWORD id = t.State.ThreadId;
        DWORD wait = Remaining(deadline) < 2000 ? Remaining(deadline) : 2000;
        DWORD listWait = Take(listLock, wait, heldListLock);
        DWORD hookWait = listWait == WAIT_OBJECT_0 ? Take(hookMutex, wait, heldHookMutex) : WAIT_FAILED;
        bool suspended = listWait == WAIT_OBJECT_0 && hookWait == WAIT_OBJECT_0 && Suspend(t);
        Release(heldHookMutex);
        Release(heldListLock);
        ++counts.Single;
        bool leave = false;
        if (suspended && StoppedAtSafeMoment(t.Handle, id, deadline, t.State, leave)) {
            outcome[i] = atKept;
            continue;
        }
        // It holds a lock the freezer needs, or has not stopped yet: it goes
        // on for a moment, and is tried again next round. Its locks could
        // not be had, it cannot be read or it waits for messages: left running.
        Resume(t);
        t.State.ThreadId = id;
        if (!suspended || leave) outcome[i] = atDrop;
    }
    SettlePending();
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
bool CatchTogether(HANDLE hookMutex, DWORD deadline) {
    const size_t n = pending.size();
    outcome.assign(n, atRetry);
    ++counts.Batches;
    HANDLE listLock = ThreadRegistry ? ThreadRegistry->ListMutex : nullptr;
    DWORD wait = Remaining(deadline) < 2000 ? Remaining(deadline) : 2000;
    DWORD listWait = Take(listLock, wait, heldListLock);
    DWORD hookWait = listWait == WAIT_OBJECT_0 ? Take(hookMutex, wait, heldHookMutex) : WAIT_FAILED;
    const bool locked = listWait == WAIT_OBJECT_0 && hookWait == WAIT_OBJECT_0;
    // outcome: atDrop until suspended (and when never suspended).
    for (size_t i = 0; i < n; ++i) outcome[i] = locked && Suspend(pending[i]) ? atRetry : atDrop;
    Release(heldHookMutex);
    Release(heldListLock);
    if (!locked) {
        // The locks could not be had: every thread is left running. A lock
        // whose last owner ended inside it is had all the same but does not
        // count; it is ours to take again now: only the thread tried first is
        // left running for it (as when the threads are tried one by one),
        // the others are tried again.
        if (listWait == WAIT_ABANDONED || hookWait == WAIT_ABANDONED)
            for (size_t i = 1; i < n; ++i) outcome[i] = atRetry;
        SettlePending();
        return true;
    }
    // Registers (no reader is started now: the threads are not judged yet),
    // each thread's stopping place, and who the candidates are.
    size_t reads = 0;
    for (size_t i = 0; i < n; ++i)
        if (outcome[i] != atDrop) batchHandles[reads++] = pending[i].Handle;
    if (Remaining(deadline))
        ReadThreadContextsBounded(batchHandles.data(), batchContexts.get(), batchReads.data(), reads,
                                  ReadLimit(deadline), false, true);
    else
        for (size_t k = 0; k < reads; ++k) batchReads[k] = crTimedOut;
    size_t candidates = 0;
    for (size_t i = 0, k = 0; i < n; ++i) {
        if (outcome[i] == atDrop) continue;
        TKeptThread& t = pending[i];
        const DWORD id = t.State.ThreadId;
        const TContextRead read = batchReads[k];
        const CONTEXT& context = batchContexts[k++];
        const TStopPlace place = read == crRead && RecordStoppedThread(context, id, t.State)
                                     ? StopPlaceOf(freezeLocks, t.State.InstructionPointer)
                                     : spInSystemCode;
        // A thread waiting for messages (it has windows) or for a critical
        // section (its owner would hand it to a frozen waiter) is left running.
        if (read == crFailed || place == spWaitsForMessages ||
            (place == spSafe && WaitsForCriticalSection(freezeLocks, t.State.StackPointer, t.State.StackTop))) {
            outcome[i] = atDrop;
            Resume(t);
        } else if (place == spSafe) {
            outcome[i] = atKept;  // so far
            batchIds[candidates] = id;
            batchHolds[candidates++] = false;
        }
        t.State.ThreadId = id;
    }
    bool judged = FindLockHolders(freezeLocks, batchIds.data(), candidates, batchHolds.get());
    if (judged && freezeLocks.HeapsUnknown && candidates) judged = HeapsFree();
    if (!judged) ++counts.BatchesUnjudged;
    for (size_t i = 0, c = 0; i < n; ++i) {
        if (outcome[i] == atDrop) continue;
        if (outcome[i] == atKept) {
            const bool holds = batchHolds[c++];
            if (judged && !holds) continue;
        }
        outcome[i] = atRetry;
        Resume(pending[i]);
    }
    SettlePending();
    return judged;
}

// After this many attempts together that could not be judged, the threads
// left are caught one at a time.
const int kTogetherAttempts = 3;

void Thaw(bool refresh) {
    ResumeSuspended(false);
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

void Freeze(bool refresh) {
    // The deadline counts from here: listing, opening, suspending and judging
    // all end within it (a round under way may overrun it by one bounded
    // wait, kProbeMs or kWindowProbeMs).
    const DWORD deadline = GetTickCount() + kFreezeDeadlineMs;
    DWORD self = GetCurrentThreadId();
    CloseThawedHandles();  // left by a thaw of the mail call's
    if (refresh) FrozenThreadIds = EnumThreads();
    if (!suspendedByFreeze.empty()) return;  // already frozen
    counts = TFreezeCounts{};
    // Helpers that are missing are started without waiting for their
    // start-up (it takes the loader's lock).
    StartFreezeHelpers(false);
    // Everything that allocates or may wait comes first: from the first
    // suspension on, a heap's lock or the loader lock may belong to a thread
    // suspended a moment ago (until it is found not to).
    CollectProcessLocks(freezeLocks);
    if (probeEveryHeap) {
        freezeLocks.Count = freezeLocks.HeapLocksFrom;
        freezeLocks.HeapsUnknown = true;
    }
    HANDLE hookMutex = CreateMutexA(nullptr, FALSE, HookThreadMutexNameOnce());
    const size_t most = FrozenThreadIds.size();
    suspendedByFreeze.reserve(most);
    pending.clear();
    pending.reserve(most);
    outcome.reserve(most);
    batchIds.resize(most);
    batchHandles.resize(most);
    batchReads.resize(most);
    if (batchCapacity < most) {
        batchHolds.reset(new bool[most]);
        batchContexts.reset(new CONTEXT[most]);
        batchCapacity = most;
    }
    // A thread with windows is left running: the exception box's window
    // may send its windows a message (showing the box deactivates theirs)
    // and would wait for the answer for ever. One listing of the desktop's
    // windows tells them all.
    const std::vector<DWORD> windowOwners = ThreadsOwningWindows();
    for (DWORD id : FrozenThreadIds) {
        if (!Remaining(deadline)) break;
        if (id == self || IsFreezeHelperThread(id) || IsExempt(id)) continue;
        if (std::binary_search(windowOwners.begin(), windowOwners.end(), id)) {
            ++counts.WindowOwners;
            continue;
        }
        HANDLE h = OpenThreadById(id, THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION);
        if (h) pending.push_back({h, {id, 0, 0, 0, 0}, false});
    }
    // Rounds over the threads not caught yet, one attempt each: all together
    // first; one at a time once the set could not be judged a few times. A
    // thread that holds a lock for long costs the others nothing; it, and
    // every thread not caught when the deadline has passed, stays running.
    int unjudged = catchOneByOne ? kTogetherAttempts : 0;
    for (int round = 0; !pending.empty() && Remaining(deadline); ++round) {
        if (unjudged < kTogetherAttempts) {
            if (!CatchTogether(hookMutex, deadline)) ++unjudged;
        } else {
            CatchOneByOne(hookMutex, deadline);
        }
        ++counts.Rounds;
        if (pending.empty()) break;
        if (freezeLocks.HeapsUnknown) WaitForProbe(probe, deadline);
        Sleep(round < 10 ? 0 : 1);
    }
    counts.LeftRunning = (int)pending.size();
    for (const TKeptThread& t : pending) CloseHandle(t.Handle);
    pending.clear();
    if (hookMutex) CloseHandle(hookMutex);
}

// After a fault anywhere in a freeze: the locks given back, every thread
// the freeze suspended resumed (those kept too: what was recorded of them
// cannot be trusted), every handle closed.
void AbandonFreeze() {
    Release(heldHookMutex);
    Release(heldListLock);
    for (TKeptThread& t : pending) {
        Resume(t);
        CloseHandle(t.Handle);
    }
    pending.clear();
    ResumeSuspended(true);
    ++counts.Faults;
}

struct TFreezeCall {
    bool Freeze, Refresh;
};

void FreezeBody(void* p) {
    const TFreezeCall& call = *static_cast<TFreezeCall*>(p);
    if (call.Freeze) Freeze(call.Refresh);
    else Thaw(call.Refresh);
}
}  // namespace

TFreezeCounts LastFreezeCounts() { return counts; }
void SetFreezeProbesEveryHeap(bool on) { probeEveryHeap = on; }
void SetFreezeCatchesOneByOne(bool on) { catchOneByOne = on; }
void SetFreezeFaultAfterSuspensions(int count) { faultAfterSuspensions = count; }

bool FindFrozenThread(DWORD threadId, TFrozenThread& state) {
    for (const TKeptThread& t : suspendedByFreeze)
        if (t.State.ThreadId == threadId) {
            state = t.State;
            return true;
        }
    return false;
}

bool IsFreezeHelperThread(DWORD threadId) {
    return threadId && (threadId == probe.Id || IsContextReader(threadId));
}

void SuspendThreadSafely(HANDLE thread) { SuspendWithLocks(thread, nullptr, 2000); }

bool ProbeEveryHeap(DWORD waitMs) { return StartFreezeProbe() && HeapsFree(waitMs); }

void FreezeThreads(bool freeze, bool refresh) {
    // Under the light guard: a fault's exception object would name the
    // module (the loader's lock), and a fault must not leave threads
    // suspended and unrecorded.
    TFreezeCall call{freeze, refresh};
    if (!ProcessView::GuardedCall(FreezeBody, &call)) AbandonFreeze();
}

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

size_t ThawedHandlesOpen() { return thawedHandles.size(); }

void CloseThawedHandles() {
    for (HANDLE h : thawedHandles) CloseHandle(h);
    thawedHandles.clear();
}

void ClearExemptThreads() {
    CloseThawedHandles();
    for (const TExemptThread& t : ExemptThreads) CloseHandle(t.Handle);
    ExemptThreads.clear();
}
