#include "process/ThreadContext.h"
#include <string.h>
#include "process/CrashThreads.h"
#include "process/CrashConstants.h"
#include "process/CrashNotes.h"

namespace {

enum : LONG { rsEmpty, rsIdle, rsBusy, rsLost, rsStarting };

// As many threads as one request reads.
const LONG kBatch = 32;

// One reader thread and its own request. Everything it touches lives here,
// so a reader given up in the middle of a request writes only into its slot.
struct TReader {
    volatile LONG State;
    HANDLE Thread, Request, Done;  // auto-reset events; Done: the whole request answered
    volatile DWORD Id;
    // The request: copies of the caller's handles, closed by the reader, and
    // what it read of each, in order; Progress counts the answered ones.
    HANDLE Targets[kBatch];
    CONTEXT Contexts[kBatch];
    BOOL Ok[kBatch];
    size_t Index[kBatch];  // the caller's position of each
    volatile LONG Count, Progress, Cancel;
    bool Borrowed;  // the targets are the caller's handles: not closed here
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
        const LONG n = r.Count;
        for (LONG i = 0; i < n; ++i) {
            r.Ok[i] = FALSE;
            // Given up: the rest of the request is asked of another reader.
            if (!r.Cancel) {
                memset(&r.Contexts[i], 0, sizeof r.Contexts[i]);
                r.Contexts[i].ContextFlags = CONTEXT_FULL;
                r.Ok[i] = GetThreadContext(r.Targets[i], &r.Contexts[i]);
            }
            if (!r.Borrowed) CloseHandle(r.Targets[i]);
            r.Targets[i] = nullptr;
            InterlockedExchange(&r.Progress, i + 1);
        }
        SetEvent(r.Done);
    }
}

// Makes the slot's thread; the slot is rsStarting (owned by the caller).
// `wait`: return once the thread runs (not while other threads are frozen).
bool StartReader(TReader& r, bool wait) {
    r.Stop = 0;
    r.Request = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    r.Done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // Not registered: the freeze knows its readers by their ids.
    const bool started = r.Request && r.Done && StartOwnThread(ReaderLoop, &r, nullptr, wait, [&](HANDLE thread, DWORD id) {
        r.Thread = thread;
        r.Id = id;
    });
    if (!started) {
        if (r.Request) CloseHandle(r.Request);
        if (r.Done) CloseHandle(r.Done);
        r.Request = r.Done = nullptr;
        r.Thread = nullptr;
    }
    return started;
}

// An idle reader, now busy: a given-up one that has answered meanwhile, an
// idle one, or a new one in an empty slot. Nil when none can be had.
TReader* ClaimReader(bool mayStart) {
    for (TReader& r : readers)
        if (InterlockedCompareExchange(&r.State, rsBusy, rsIdle) == rsIdle) return &r;
    for (TReader& r : readers)
        if (r.State == rsLost && WaitForSingleObject(r.Done, 0) == WAIT_OBJECT_0 &&
            InterlockedCompareExchange(&r.State, rsBusy, rsLost) == rsLost)
            return &r;
    for (TReader& r : readers) {
        if (!mayStart) break;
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

void ReadThreadContextsBounded(const HANDLE* threads, CONTEXT* contexts, TContextRead* results, size_t count,
                               DWORD timeoutMs, bool mayStart, bool borrow) {
    HANDLE self = GetCurrentProcess();
    for (size_t at = 0; at < count;) {
        TReader* r = ClaimReader(mayStart);
        if (!r) {
            AddCrashNote(cnContextNotRead, cnrNoReader, (DWORD)(uintptr_t)threads[at]);
            for (; at < count; ++at) results[at] = crTimedOut;
            return;
        }
        LONG n = 0;
        r->Borrowed = borrow;
        for (; at < count && n < kBatch; ++at) {
            if (borrow) {
                r->Targets[n] = threads[at];
            } else if (!DuplicateHandle(self, threads[at], self, &r->Targets[n], THREAD_GET_CONTEXT, FALSE, 0)) {
                results[at] = crFailed;
                AddCrashNote(cnContextNotRead, cnrNotCopied, (DWORD)(uintptr_t)threads[at]);
                continue;
            }
            r->Index[n++] = at;
        }
        if (!n) {
            r->State = rsIdle;
            continue;
        }
        r->Count = n;
        r->Progress = 0;
        r->Cancel = 0;
        SetEvent(r->Request);
        // Each thread is given timeoutMs from the answer before it.
        LONG seen = 0;
        DWORD since = GetTickCount();
        bool lost = false;
        for (;;) {
            DWORD waited = GetTickCount() - since;
            DWORD slice = waited >= timeoutMs ? 0 : timeoutMs - waited < 5 ? timeoutMs - waited : 5;
            const bool done = WaitForSingleObject(r->Done, slice) == WAIT_OBJECT_0;
            const LONG progress = InterlockedCompareExchange(&r->Progress, 0, -1);  // a full barrier
            for (; seen < progress; ++seen) {
                const size_t k = r->Index[seen];
                results[k] = r->Ok[seen] ? crRead : crFailed;
                if (r->Ok[seen]) contexts[k] = r->Contexts[seen];
                else AddCrashNote(cnContextNotRead, cnrRefused, (DWORD)(uintptr_t)threads[k]);
                since = GetTickCount();
            }
            if (done) break;
            if (GetTickCount() - since >= timeoutMs) {
                lost = true;
                break;
            }
        }
        if (lost && seen >= n) {
            // Every thread answered meanwhile; Done is set right after the
            // last answer (or the reader is given up all the same).
            if (WaitForSingleObject(r->Done, timeoutMs) == WAIT_OBJECT_0) {
                r->State = rsIdle;
            } else {
                r->State = rsLost;
            }
            continue;
        }
        if (lost) {
            // Its Done stays to be seen by ClaimReader when it finally answers;
            // the threads after the one it waits for go to another reader.
            r->Cancel = 1;
            results[r->Index[seen]] = crTimedOut;
            AddCrashNote(cnContextNotRead, cnrNoAnswer, (DWORD)(uintptr_t)threads[r->Index[seen]]);
            at = r->Index[seen] + 1;
            r->State = rsLost;
        } else {
            r->State = rsIdle;
        }
    }
}

TContextRead ReadThreadContextBounded(HANDLE thread, CONTEXT& context, DWORD timeoutMs, bool mayStart) {
    TContextRead result = crTimedOut;
    ReadThreadContextsBounded(&thread, &context, &result, 1, timeoutMs, mayStart, false);
    return result;
}

bool IsContextReader(DWORD threadId) {
    if (!threadId) return false;
    for (const TReader& r : readers)
        if (r.State != rsEmpty && r.Id == threadId) return true;
    return false;
}

void StartContextReaders(bool wait) {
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
        r.State = StartReader(r, wait) ? rsIdle : rsEmpty;
        if (r.State == rsIdle) ++idle;
    }
}

void StopContextReaders() {
    for (TReader& r : readers) {
        if (InterlockedCompareExchange(&r.State, rsStarting, rsIdle) != rsIdle) continue;
        r.Stop = 1;
        SetEvent(r.Request);
        if (WaitForSingleObject(r.Thread, OwnThreadStopWaitMs) != WAIT_OBJECT_0) TerminateThread(r.Thread, 0);
        CloseHandle(r.Thread);
        CloseHandle(r.Request);
        CloseHandle(r.Done);
        r.Thread = r.Request = r.Done = nullptr;
        r.Id = 0;
        r.State = rsEmpty;
    }
}
