// Reading another thread's registers with a time limit.
//
// Under Wine, GetThreadContext of a thread that was suspended while it waited
// for a lock can wait for ever (the thread never gets to hand its registers
// over). So the call is made by a reader thread of the crash reporter and the
// caller waits for its answer a bounded time. A reader that does not answer
// in time is given up (it keeps its own copy of the handle and its own
// buffer, so it can finish harmlessly later); the next read takes another
// one, and a given-up reader that has since answered is taken again.
#pragma once
#include <windows.h>

// How long the report waits for one thread's registers.
const DWORD kContextReadMs = 200;

enum TContextRead {
    crRead,      // context holds the thread's CONTEXT_FULL registers
    crFailed,    // the system refused (no right, the thread is gone)
    crTimedOut,  // no answer in time, or no reader to be had
};

// Reads the registers (CONTEXT_FULL) of the thread behind handle (which needs
// THREAD_GET_CONTEXT), waiting at most timeoutMs. Allocates nothing and takes
// no lock, so it may be called while other threads are suspended; when no
// reader is idle it starts one (CreateThread), unless mayStart is false (a
// new thread allocates: the caller may have suspended threads not yet known
// to hold no heap's lock), when it gives crTimedOut at once. Thread-safe.
// Never raises.
TContextRead ReadThreadContextBounded(HANDLE thread, CONTEXT& context, DWORD timeoutMs, bool mayStart = true);

// The same for several threads (one request to a reader for up to 32 of
// them): results[i] and contexts[i] for threads[i]; each thread is given
// timeoutMs from the answer about the one before it. borrow: the reader
// uses the caller's handles as they are, not copies (a server call less
// each, twice). A reader given up may then still use a handle after the
// caller has closed it: it fails, or reads some other thread into the
// reader's own buffer, which nobody looks at; only for threads that are
// suspended, where the read waits only for the thread to stop.
void ReadThreadContextsBounded(const HANDLE* threads, CONTEXT* contexts, TContextRead* results, size_t count,
                               DWORD timeoutMs, bool mayStart = true, bool borrow = false);

// True for the reader threads (the crash reporter's own: never frozen, never
// shown in a report).
bool IsContextReader(DWORD threadId);

// Starts two readers ahead of need (the registry's attach and each freeze
// do, so that no thread has to be started while others are suspended), and
// stops the idle ones (detach; given-up readers are left to end with the
// process). wait: as RunOwnThread's (false from within a freeze, which
// must not wait for a new thread's start-up: it takes the loader's lock).
void StartContextReaders(bool wait = true);
void StopContextReaders();
