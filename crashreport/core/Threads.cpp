#include "core/Threads.h"
#include <tlhelp32.h>
#include <winternl.h>
#include <stddef.h>
#include <string.h>
#include <memory>
#include <string>
#include "core/CrashThreads.h"
#include "core/ProcessLocks.h"
#include "core/ThreadContext.h"
#include "core/ThreadRegistry.h"
#include "System.h"
#include "verUduzore.h"

std::vector<DWORD> FrozenThreadIds;
std::vector<TExemptThread> ExemptThreads;

namespace {

HMODULE Kernel32() { return GetModuleHandleA("kernel32.dll"); }

template <class F>
F Proc(HMODULE m, const char* name) {
    return m ? (F)(void*)GetProcAddress(m, name) : nullptr;
}

bool Contains(const std::vector<DWORD>& v, DWORD id) {
    for (DWORD x : v)
        if (x == id) return true;
    return false;
}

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

std::vector<DWORD> EnumThreadsToolhelp() {
    typedef HANDLE(WINAPI * TSnapshot)(DWORD, DWORD);
    typedef BOOL(WINAPI * TWalk)(HANDLE, THREADENTRY32*);
    std::vector<DWORD> ids;
    HMODULE k = Kernel32();
    TSnapshot snapshot = Proc<TSnapshot>(k, "CreateToolhelp32Snapshot");
    TWalk first = Proc<TWalk>(k, "Thread32First"), next = Proc<TWalk>(k, "Thread32Next");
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
    typedef LONG(WINAPI * TQuery)(ULONG, void*, ULONG, ULONG*);
    std::vector<DWORD> ids;
    TQuery query = Proc<TQuery>(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation");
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
        OSVERSIONINFOA v;
        v.dwOSVersionInfoSize = sizeof v;
        GetVersionExA(&v);
        const size_t threadIds = v.dwMajorVersion >= 5 ? kThreadIdsAt : kThreadIdsAtNt4;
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
    if (!GetProcAddress(Kernel32(), "CreateToolhelp32Snapshot")) return tlNtQuery;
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
        if (!ids.empty() || !GetProcAddress(Kernel32(), "CreateToolhelp32Snapshot")) return ids;
    }
    return EnumThreadsToolhelp();
}

bool EnumThreadsUsesSystemInformation() {
    for (int call = 0; threadListing == tlUndecided && call < kListingChoices; ++call) EnumThreads();
    return threadListing == tlNtQuery;
}

namespace {
HANDLE OpenThreadByIdUnguarded(DWORD threadId, DWORD access) {
    typedef HANDLE(WINAPI * TOpenThread)(DWORD, BOOL, DWORD);
    if (TOpenThread openThread = Proc<TOpenThread>(Kernel32(), "OpenThread"))
        return openThread(access, FALSE, threadId);
    // Systems without OpenThread: ntdll's NtOpenThread with a client id.
    typedef LONG(WINAPI * TNtOpenThread)(HANDLE*, DWORD, void*, void*);
    TNtOpenThread ntOpen = Proc<TNtOpenThread>(GetModuleHandleA("ntdll.dll"), "NtOpenThread");
    if (!ntOpen) return nullptr;
    DWORD attributes[6] = {24, 0, 0, 0, 0, 0};
    DWORD clientId[2] = {0, threadId};
    HANDLE h = nullptr;
    return ntOpen(&h, access, attributes, clientId) == 0 ? h : nullptr;
}
}  // namespace

HANDLE OpenThreadById(DWORD threadId, DWORD access) {
    HANDLE h = nullptr;
    System::TryExcept([&] { h = OpenThreadByIdUnguarded(threadId, access); }, [&](System::TObject*) { h = nullptr; });
    return h;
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
// compose a report: it allocates, asks the loader about modules, reads files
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
struct THeapProbe {
    HANDLE Thread, Request, Done;
    DWORD Id;
    volatile LONG Requested, Completed, Stop;  // rounds asked for and finished
    volatile LONG Listed;                      // the last round that could list the heaps
    // The heap handles, in memory of the probe's own (VirtualAlloc takes no
    // heap's lock), grown when the process has more heaps than it holds.
    HANDLE* Heaps;
    DWORD Capacity;
};
THeapProbe probe;

// Locks and unlocks every heap of the process; false when they could not be
// listed. A count beyond the buffer comes back with nothing written: the
// list is asked for again with room for that many.
bool LockEveryHeap() {
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD n = probe.Capacity ? GetProcessHeaps(probe.Capacity, probe.Heaps) : 0;
        if (probe.Capacity && n == 0) return false;
        if (probe.Capacity && n <= probe.Capacity) {
            for (DWORD i = 0; i < n; ++i)
                if (HeapLock(probe.Heaps[i])) HeapUnlock(probe.Heaps[i]);
            return true;
        }
        // Room for the heaps counted and for a few made meanwhile.
        DWORD capacity = (n > 1024 ? n : 1024) + 64;
        HANDLE* heaps = (HANDLE*)VirtualAlloc(nullptr, capacity * sizeof(HANDLE), MEM_COMMIT, PAGE_READWRITE);
        if (!heaps) return false;
        if (probe.Heaps) VirtualFree(probe.Heaps, 0, MEM_RELEASE);
        probe.Heaps = heaps;
        probe.Capacity = capacity;
    }
    return false;
}

DWORD WINAPI ProbeHeaps(void*) {
    while (!probe.Stop) {
        WaitForSingleObject(probe.Request, INFINITE);
        LONG round = probe.Requested;
        if (!probe.Stop && LockEveryHeap()) probe.Listed = round;
        probe.Completed = round;
        SetEvent(probe.Done);
    }
    return 0;
}

}  // namespace

bool StartFreezeProbe() {
    StartContextReaders();
    if (probe.Thread) return true;
    probe.Stop = 0;
    probe.Request = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    probe.Done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // Room for the usual number of heaps, made before any thread is suspended.
    probe.Capacity = 1024;
    probe.Heaps = (HANDLE*)VirtualAlloc(nullptr, probe.Capacity * sizeof(HANDLE), MEM_COMMIT, PAGE_READWRITE);
    if (!probe.Heaps) probe.Capacity = 0;
    TOwnThread* start =
        probe.Request && probe.Done ? CreateOwnThread(ProbeHeaps, nullptr, probe.Thread, probe.Id) : nullptr;
    if (!start) {
        if (probe.Request) CloseHandle(probe.Request);
        if (probe.Done) CloseHandle(probe.Done);
        if (probe.Heaps) VirtualFree(probe.Heaps, 0, MEM_RELEASE);
        probe = THeapProbe{};
        return false;
    }
    SetThreadPriority(probe.Thread, THREAD_PRIORITY_HIGHEST);
    SetThreadInfo(probe.Id, probe.Thread, "-", "", 0, 0);  // one of the crash reporter's own threads
    RunOwnThread(start);
    return true;
}

void StopFreezeProbe() {
    StopContextReaders();
    if (!probe.Thread) return;
    probe.Stop = 1;
    SetEvent(probe.Request);
    if (WaitForSingleObject(probe.Thread, 1000) != WAIT_OBJECT_0) TerminateThread(probe.Thread, 0);
    SetThreadInfo(probe.Id, 0, "", "", 0, 0);
    CloseHandle(probe.Thread);
    CloseHandle(probe.Request);
    CloseHandle(probe.Done);
    if (probe.Heaps) VirtualFree(probe.Heaps, 0, MEM_RELEASE);
    probe = THeapProbe{};
}

namespace {

// A free lock is had in microseconds; the probe runs at the highest priority.
const DWORD kProbeMs = 5;


DWORD Remaining(DWORD deadline) {
    LONG left = (LONG)(deadline - GetTickCount());
    return left > 0 ? (DWORD)left : 0;
}

// True when every heap of the process could be locked just now (within waitMs).
bool HeapsFree(DWORD waitMs = kProbeMs) {
    if (!probe.Thread) return true;  // no probe: nothing more can be known
    LONG round = InterlockedIncrement(&probe.Requested);
    SetEvent(probe.Request);
    DWORD start = GetTickCount();
    while (probe.Completed < round) {
        DWORD waited = GetTickCount() - start;
        if (waited >= waitMs || WaitForSingleObject(probe.Done, waitMs - waited) != WAIT_OBJECT_0) break;
    }
    // Heaps that could not be listed are not known to be free.
    return probe.Completed >= round && probe.Listed >= round;
}

// Waits (until the deadline at most) for the probe to finish every round asked for.
void WaitForProbe(DWORD deadline) {
    while (probe.Thread && probe.Completed < probe.Requested && Remaining(deadline))
        WaitForSingleObject(probe.Done, Remaining(deadline) < 50 ? Remaining(deadline) : 50);
}

// The threads the current freeze has suspended (and must resume: no
// others), with what was recorded of each.
struct TKeptThread {
    HANDLE Handle;
    TFrozenThread State;
};
std::vector<TKeptThread> suspendedByFreeze;
TProcessLocks freezeLocks;

void ResumeSuspended() {
    for (const TKeptThread& t : suspendedByFreeze) {
        ResumeThread(t.Handle);
        CloseHandle(t.Handle);
    }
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
// could be read in time) and holds none of the locks. Fills the record.
bool StoppedAtSafeMoment(HANDLE h, DWORD id, DWORD deadline, TFrozenThread& state, bool& unreadable) {
    if (!ReadStoppedThread(h, id, deadline, state, unreadable)) return false;
    if (!SafeInstructionPointer(freezeLocks, state.InstructionPointer) || !LocksFreeOf(freezeLocks, id)) return false;
    if (freezeLocks.HeapsUnknown && !HeapsFree()) return false;
    return true;
}

// ---- Catching the threads ----------------------------------------------------
// The threads not caught yet, opened before the first suspension (opening
// asks the loader), and what one attempt over all of them found.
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
    for (size_t i = 0; i < pending.size() && Remaining(deadline); ++i) {
        TKeptThread& t = pending[i];
        const DWORD id = t.State.ThreadId;
        DWORD wait = Remaining(deadline) < 2000 ? Remaining(deadline) : 2000;
        bool unreadable = false, suspended = SuspendWithLocks(t.Handle, hookMutex, wait);
        ++counts.Single;
        if (suspended && StoppedAtSafeMoment(t.Handle, id, deadline, t.State, unreadable)) {
            outcome[i] = atKept;
            continue;
        }
        // It holds a lock the freezer needs, or has not stopped yet: it goes
        // on for a moment, and is tried again next round. Its locks could
        // not be had, or it cannot be read: left running.
        if (suspended) ResumeThread(t.Handle);
        t.State.ThreadId = id;
        if (!suspended || unreadable) outcome[i] = atDrop;
    }
    SettlePending();
}

// One attempt at every pending thread at once: all suspended under one hold
// of the two locks, then (each has stopped once its registers are read) the
// locks judged once for the whole set, the heaps probed once when some
// heap's lock is unknown. A thread found stopped at a safe moment and owning
// none of the locks is kept; an owner is resumed and tried again. When the
// set cannot be judged (a lock taken by a thread not yet written in it, or
// the probe could not lock every heap) every thread is resumed, and false
// comes back.
bool CatchTogether(HANDLE hookMutex, DWORD deadline) {
    const size_t n = pending.size();
    outcome.assign(n, atRetry);
    ++counts.Batches;
    // Readers ready before any suspension (none is started while the
    // threads are suspended and not judged).
    StartContextReaders();
    HANDLE listLock = ThreadRegistry ? ThreadRegistry->ListMutex : nullptr;
    DWORD wait = Remaining(deadline) < 2000 ? Remaining(deadline) : 2000;
    DWORD listWait = listLock ? WaitForSingleObject(listLock, wait) : WAIT_FAILED;
    DWORD hookWait = hookMutex && listWait == WAIT_OBJECT_0 ? WaitForSingleObject(hookMutex, wait) : WAIT_FAILED;
    const bool locked = listWait == WAIT_OBJECT_0 && hookWait == WAIT_OBJECT_0;
    // outcome: atDrop until suspended (and when never suspended).
    for (size_t i = 0; i < n; ++i)
        outcome[i] = locked && SuspendThread(pending[i].Handle) != (DWORD)-1 ? atRetry : atDrop;
    if (hookWait == WAIT_OBJECT_0 || hookWait == WAIT_ABANDONED) ReleaseMutex(hookMutex);
    if (listWait == WAIT_OBJECT_0 || listWait == WAIT_ABANDONED) ReleaseMutex(listLock);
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
        if (read == crFailed) {
            outcome[i] = atDrop;
            ResumeThread(t.Handle);
        } else if (read == crRead && RecordStoppedThread(context, id, t.State) &&
                   SafeInstructionPointer(freezeLocks, t.State.InstructionPointer)) {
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
        ResumeThread(pending[i].Handle);
    }
    SettlePending();
    return judged;
}

// After this many attempts together that could not be judged, the threads
// left are caught one at a time.
const int kTogetherAttempts = 3;

void FreezeThreadsUnguarded(bool freeze, bool refresh) {
    DWORD self = GetCurrentThreadId();
    if (!freeze) {
        ResumeSuspended();
        if (refresh) {
            for (DWORD id : EnumThreads())
                if (!Contains(FrozenThreadIds, id)) AddExemptThread(id);
            FrozenThreadIds.clear();
        }
        return;
    }
    if (refresh) FrozenThreadIds = EnumThreads();
    if (!suspendedByFreeze.empty()) return;  // already frozen
    const DWORD deadline = GetTickCount() + kFreezeDeadlineMs;
    counts = TFreezeCounts{};
    StartFreezeProbe();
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
    for (DWORD id : FrozenThreadIds) {
        if (id == self || IsFreezeHelperThread(id) || IsExempt(id)) continue;
        HANDLE h = OpenThreadById(id, THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION);
        if (h) pending.push_back({h, {id, 0, 0, 0, 0}});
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
        if (freezeLocks.HeapsUnknown) WaitForProbe(deadline);
        Sleep(round < 10 ? 0 : 1);
    }
    for (const TKeptThread& t : pending) CloseHandle(t.Handle);
    pending.clear();
    if (hookMutex) CloseHandle(hookMutex);
}
}  // namespace

TFreezeCounts LastFreezeCounts() { return counts; }
void SetFreezeProbesEveryHeap(bool on) { probeEveryHeap = on; }
void SetFreezeCatchesOneByOne(bool on) { catchOneByOne = on; }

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
    System::TryExcept([&] { FreezeThreadsUnguarded(freeze, refresh); }, [](System::TObject*) {});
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

void ClearExemptThreads() {
    for (const TExemptThread& t : ExemptThreads) CloseHandle(t.Handle);
    ExemptThreads.clear();
}
