#include "core/ThreadContext.h"
#include <string.h>
#include "core/CrashThreads.h"

namespace {

enum : LONG { rsEmpty, rsIdle, rsBusy, rsLost, rsStarting };

// One reader thread and its own request. Everything it touches lives here,
// so a reader given up in the middle of a read writes only into its slot.
struct TReader {
    volatile LONG State;
    HANDLE Thread, Request, Done;  // auto-reset events
    volatile DWORD Id;
    HANDLE Target;                 // a copy of the caller's handle, closed by the reader
    CONTEXT Context;
    BOOL Ok;
    volatile LONG Stop;
};

// A handful: each given-up reader stays blocked until its target runs again.
const int kReaders = 8;
TReader readers[kReaders];

DWORD WINAPI ReaderLoop(void* p) {
    TReader& r = *static_cast<TReader*>(p);
    for (;;) {
        WaitForSingleObject(r.Request, INFINITE);
        if (r.Stop) return 0;
        memset(&r.Context, 0, sizeof r.Context);
        r.Context.ContextFlags = CONTEXT_FULL;
        r.Ok = GetThreadContext(r.Target, &r.Context);
        CloseHandle(r.Target);
        r.Target = nullptr;
        SetEvent(r.Done);
    }
}

// Makes the slot's thread; the slot is rsStarting (owned by the caller).
// `wait`: return once the thread runs (not while other threads are frozen).
bool StartReader(TReader& r, bool wait) {
    r.Stop = 0;
    r.Request = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    r.Done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    DWORD id = 0;
    TOwnThread* start = r.Request && r.Done ? CreateOwnThread(ReaderLoop, &r, r.Thread, id) : nullptr;
    if (!start) {
        if (r.Request) CloseHandle(r.Request);
        if (r.Done) CloseHandle(r.Done);
        r.Request = r.Done = nullptr;
        return false;
    }
    r.Id = id;
    // Above the threads it reads: a loaded machine must not starve the answer.
    SetThreadPriority(r.Thread, THREAD_PRIORITY_HIGHEST);
    RunOwnThread(start, wait);
    return true;
}

// An idle reader, now busy: a given-up one that has answered meanwhile, an
// idle one, or a new one in an empty slot. Nil when none can be had.
TReader* ClaimReader() {
    for (TReader& r : readers)
        if (InterlockedCompareExchange(&r.State, rsBusy, rsIdle) == rsIdle) return &r;
    for (TReader& r : readers)
        if (r.State == rsLost && WaitForSingleObject(r.Done, 0) == WAIT_OBJECT_0 &&
            InterlockedCompareExchange(&r.State, rsBusy, rsLost) == rsLost)
            return &r;
    for (TReader& r : readers) {
        if (InterlockedCompareExchange(&r.State, rsStarting, rsEmpty) != rsEmpty) continue;
        if (StartReader(r, false)) {
            r.State = rsBusy;
            return &r;
        }
        r.State = rsEmpty;
        return nullptr;
    }
    return nullptr;
}

}  // namespace

TContextRead ReadThreadContextBounded(HANDLE thread, CONTEXT& context, DWORD timeoutMs) {
    TReader* r = ClaimReader();
    if (!r) return crTimedOut;
    HANDLE self = GetCurrentProcess();
    if (!DuplicateHandle(self, thread, self, &r->Target, THREAD_GET_CONTEXT, FALSE, 0)) {
        r->State = rsIdle;
        return crFailed;
    }
    SetEvent(r->Request);
    if (WaitForSingleObject(r->Done, timeoutMs) != WAIT_OBJECT_0) {
        // Its Done stays to be seen by ClaimReader when it finally answers.
        r->State = rsLost;
        return crTimedOut;
    }
    bool ok = r->Ok != 0;
    if (ok) context = r->Context;
    r->State = rsIdle;
    return ok ? crRead : crFailed;
}

bool IsContextReader(DWORD threadId) {
    if (!threadId) return false;
    for (const TReader& r : readers)
        if (r.State != rsEmpty && r.Id == threadId) return true;
    return false;
}

void StartContextReaders() {
    // Two: when one is given up during a freeze, the next read need not
    // start a thread while other threads are suspended.
    int idle = 0;
    for (TReader& r : readers) {
        if (idle >= 2) return;
        if (r.State == rsIdle) {
            ++idle;
            continue;
        }
        if (InterlockedCompareExchange(&r.State, rsStarting, rsEmpty) != rsEmpty) continue;
        r.State = StartReader(r, true) ? rsIdle : rsEmpty;
        if (r.State == rsIdle) ++idle;
    }
}

void StopContextReaders() {
    for (TReader& r : readers) {
        if (InterlockedCompareExchange(&r.State, rsStarting, rsIdle) != rsIdle) continue;
        r.Stop = 1;
        SetEvent(r.Request);
        if (WaitForSingleObject(r.Thread, 1000) != WAIT_OBJECT_0) TerminateThread(r.Thread, 0);
        CloseHandle(r.Thread);
        CloseHandle(r.Request);
        CloseHandle(r.Done);
        r.Thread = r.Request = r.Done = nullptr;
        r.Id = 0;
        r.State = rsEmpty;
    }
}
