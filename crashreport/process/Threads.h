// Suspending and freezing the threads of the process (listing and opening
// them: ThreadListing.h).
#pragma once
#include <windows.h>
#include <stdint.h>
#include <string>
#include <vector>

#include "process/ThreadListing.h"

// Suspends the thread only while holding both the registry's list lock and
// the "HookTThread" mutex (2 s each at most), so that it is never suspended
// while it holds either; otherwise (or without a registry) it stays running.
void SuspendThreadSafely(HANDLE thread);

// The "HookTThread" mutex's name: "HookTThread" + the process id in hexadecimal.
std::string HookThreadMutexName();

struct TExemptThread {
    DWORD ThreadId;
    HANDLE Handle;  // SYNCHRONIZE
};
// The threads the current freeze covers, and the threads that appeared while
// an earlier exception was handled and still run. Used only by the thread
// that processes an exception (and the mail code it calls): no lock.
extern std::vector<DWORD> FrozenThreadIds;
extern std::vector<TExemptThread> ExemptThreads;

// The steps of a freeze. Never suspends the calling thread, an exempt one or
// one of the crash reporter's helpers, and resumes only the threads it
// suspended.
enum TFreezeStep {
    fsFreeze,         // suspend the other threads, listed afresh
    fsThaw,           // resume them and end the freeze (threads born meanwhile become exempt)
    fsThawForAWhile,  // resume the same threads for a while (a call that needs them running)
    fsFreezeAgain,    // suspend the threads of the freeze again after fsThawForAWhile
};
// The threads are first suspended all at once (under one hold of both locks)
// and judged together; when that cannot be done (see LastFreezeCounts), one
// at a time.
// Each thread is kept suspended only when it has really stopped (its
// registers could be read within kContextReadMs), is not inside ntdll's lock
// code (only at a system call's return), and holds none of the critical
// sections a report can meet: the loader lock, the process block's fast lock,
// any heap's lock, the stack tracer's lock and every lock in a module's data
// (ProcessLocks.h); a thread inside a call of the window system is never
// kept; a thread with windows (or waiting for messages) is not frozen at
// all: the box's window may send its windows a message and wait for the
// answer. Its registers and stack range are recorded then
// (FindFrozenThread). The threads are tried in rounds, one attempt each per
// round, until all are kept or kFreezeDeadlineMs has passed; a thread not
// caught by then is left running. Between suspensions the freezer calls
// nothing that waits on another thread without a bound, never enters the
// loader (the system's routines were looked up at the registry's attach),
// and reads memory only after checking its pages. The deadline counts from
// the call: listing and opening the threads are within it. A fault ends it
// silently, every thread it suspended resumed (the freeze runs under the
// light guard: no exception object is made).
void FreezeStep(TFreezeStep step);
// The four steps by name.
void FreezeThreads();
void ThawThreads();
void ThawThreadsForAWhile();
void FreezeThreadsAgain();
// The longest a freeze takes.
const DWORD kFreezeDeadlineMs = 1000;

// How the last freeze went: its rounds, the attempts at all pending threads
// together, how many of those could not be judged (a lock taken by a thread
// not yet written in it, or the heap probe failed), and the attempts at
// single threads (after a few unjudged attempts together). For tests and
// benchmarks.
struct TFreezeCounts {
    int Rounds, Batches, BatchesUnjudged, Single;
    int LeftRunning;   // threads not caught by the deadline, or waiting for messages
    int WindowOwners;  // threads with windows, left running
    int Faults;       // faults met (the freeze was given up: every thread resumed)
};
TFreezeCounts LastFreezeCounts();
// For tests: judge the heaps by the probe alone, as where no heap's lock can
// be found, from the next freeze on.
void SetFreezeProbesEveryHeap(bool on);
// For tests and benchmarks: catch every thread one at a time from the first
// round on.
void SetFreezeCatchesOneByOne(bool on);
// For tests: the freeze faults on purpose (a write to address 0) right after
// its count-th suspension from now on (0: never).
void SetFreezeFaultAfterSuspensions(int count);

// What the current freeze recorded of a thread it keeps suspended, at the
// moment it was found stopped and free of the report's locks.
struct TFrozenThread {
    DWORD ThreadId;
    uint32_t InstructionPointer, StackPointer, FramePointer;
    uint32_t StackTop;  // end of the memory region holding the stack pointer
};
// The record of a thread the current freeze keeps suspended; false for any
// other thread (not frozen, or no freeze). Allocates nothing. Never raises.
bool FindFrozenThread(DWORD threadId, TFrozenThread& state);
// True for the crash reporter's own helper threads that freezing leaves
// alone (the heap probe, the register readers).
bool IsFreezeHelperThread(DWORD threadId);
// The freeze's helpers: the register readers (ThreadContext.h) and the heap
// probe, which tells by locking whether a suspended thread holds a heap's
// lock when that heap's critical section cannot be found (a thread of the
// crash reporter, registered as "-"). Started when the registry is attached,
// where the system's routines are looked up too (and checked at each
// freeze), stopped when it is left.
bool StartFreezeProbe();
void StopFreezeProbe();
// One round of the heap probe (started first when it is not running): true
// when every heap of the process could be locked within waitMs, however many
// heaps there are. For tests.
bool ProbeEveryHeap(DWORD waitMs);
void AddExemptThread(DWORD threadId);
// Drops one thread from the exempt threads.
void RemoveExemptThread(DWORD threadId);
// Drops the exempt threads that have ended.
void PurgeExemptThreads();
// Closes the exempt threads' handles and empties the list (removal); closes
// the thawed threads' handles too.
void ClearExemptThreads();
// Closes the handles of the threads the last thaw resumed. A thaw leaves
// them open, so that the process goes on sooner: the handling thread calls
// this once the request is answered, a freeze before it begins, removal
// through ClearExemptThreads. Call it on the thread that freezes.
void CloseThawedHandles();
// How many handles the last thaw left open. For tests.
size_t ThawedHandlesOpen();
