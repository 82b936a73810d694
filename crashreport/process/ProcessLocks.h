// The locks that composing a report may need and that a suspended thread must
// not hold: the loader lock, the process block's fast lock (FastPebLock),
// every heap's lock, the stack tracer's own lock, and every other critical
// section kept in a module's data (the loader's directory lock that
// GetModuleHandle and LoadLibrary take, the window system's, the C library's).
// They are found before any thread is suspended, and then judged by reading
// their fields only (no call that could wait).
#pragma once
#include <windows.h>
#include <stdint.h>

// The calling process's block (fs:[0x30]).
const char* ProcessEnvironmentBlock();
const RTL_CRITICAL_SECTION* LoaderLockSection();
const RTL_CRITICAL_SECTION* FastPebLockSection();

// True when the section is owned by threadId, or when its lock count says it
// is taken while no owner is recorded yet (a thread between taking it and
// writing its id: it may be threadId). Reads the fields under a guard; an
// unreadable section counts as free.
bool LockBusyFor(const RTL_CRITICAL_SECTION* cs, DWORD threadId);

// True when some thread owns the section now (owner and recursion count set).
bool LockOwned(const RTL_CRITICAL_SECTION* cs);

// The critical section a heap locks itself with, found in the heap's header
// (the section's debug record points back at it); nil when not found.
const RTL_CRITICAL_SECTION* FindHeapLock(HANDLE heap);

// The locks of one freeze, gathered before the first suspension.
struct TProcessLocks {
    static const int kMax = 8192;
    const RTL_CRITICAL_SECTION* Locks[kMax];
    int Count;
    bool HeapsUnknown;    // a heap whose lock was not found (or too many heaps): ask by locking
    bool ModulesUnknown;  // more sections or modules than the tables hold (some are not judged)
    int HeapLocksFrom;    // Locks[HeapLocksFrom..Count) are the heaps' own
    uint32_t NtdllLo, NtdllHi;  // ntdll's image
    uint32_t Win32uLo, Win32uHi;  // the window system's call stubs (0 where there are none)
    uint32_t MessageWaitReturns[4];  // see TPlatformCalls
    uint32_t EnterCriticalSectionLo, EnterCriticalSectionHi;  // see TPlatformCalls
};
void CollectProcessLocks(TProcessLocks& locks);
// For tests: whether CollectProcessLocks scans the modules' data for
// sections (on until a test turns it off), so that the locks it names
// itself can be checked on their own.
void SetProcessLocksScanModules(bool on);
// True when none of the locks is busy for threadId (see LockBusyFor).
bool LocksFreeOf(const TProcessLocks& locks, DWORD threadId);
// The same judgement for a whole set of threads at once, every lock read
// once: holds[i] tells whether ids[i] owns one of the locks. False when a
// lock is taken with no owner recorded yet: its taker may be any of them, so
// none can be judged (holds is then left as it is). Allocates nothing.
bool FindLockHolders(const TProcessLocks& locks, const DWORD* ids, size_t count, bool* holds);
// Where a suspended thread stopped, for the freeze's judgement.
enum TStopPlace {
    spSafe,          // outside the system's code, or in ntdll where a system call returns
    spInSystemCode,  // elsewhere in ntdll: it may be halfway through taking or leaving a
                     // lock (a critical section between its fields, a slim lock, a wait
                     // queue's spin lock) that no field tells about yet; or outside
                     // any code the program can run (the host's side of a system call)
    spInWindowCall,  // inside a system call of the window system: under Wine that runs in
                     // the process, under locks of its own that no scan finds (the window
                     // system's, the display's), and the thread may hold them
    spWaitsForMessages,  // inside the window system's message wait: a thread with windows
};
TStopPlace StopPlaceOf(const TProcessLocks& locks, uint32_t eip);
// Whether a stopped thread is waiting for a critical section (a return into
// RtlEnterCriticalSection among the first words of its stack, [esp, stackTop)).
// Such a thread is not kept: the section's owner, if it runs, hands the
// section to a waiter as it leaves it, and a frozen waiter never takes it up,
// so the section would stay taken for every other thread.
bool WaitsForCriticalSection(const TProcessLocks& locks, uint32_t esp, uint32_t stackTop);
