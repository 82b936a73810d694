// The crash reporter's own long-running threads: their ids, which the report
// leaves out, and how they are started.
#pragma once
#include <windows.h>

// (DWORD)-1 while the thread was never started; the hang watcher's id
// becomes 0 once it was stopped.
extern volatile DWORD FreezeWatchThread;  // the hang watcher
extern volatile DWORD HandlingThreadId;   // the thread that processes exception requests

// The ids of the crash reporter's own threads that run now (0: a free
// entry): each enters its id as it starts and clears it as its routine
// returns. Read by the guardian from outside, which leaves them out of its
// report as the report leaves them out here.
const int kOwnThreadIds = 32;
extern volatile DWORD OwnThreadIds[kOwnThreadIds];

// One of the crash reporter's threads being started.
struct TOwnThread;

// Makes a thread for routine(parameter), suspended (as CreateThread with
// CREATE_SUSPENDED); its handle and id in thread and id. Nil when it could
// not be made (thread nil, GetLastError tells why). Never raises.
TOwnThread* CreateOwnThread(LPTHREAD_START_ROUTINE routine, void* parameter, HANDLE& thread, DWORD& id);

// Lets the thread run. With `wait`, WaitForOwnThreads returns only once it
// has entered its routine: a process that ends (ExitProcess) while one of
// its threads is still in its start-up can crash under Wine (the new thread
// takes the end-of-process signal before its thread segment is set). No
// wait while some thread holds the loader lock, or without `wait` (a thread
// started while others are frozen: a suspended thread may hold what a
// start-up needs). Takes over the record. True when the thread was resumed.
bool RunOwnThread(TOwnThread* start, bool wait = true);
// Waits until the threads run with `wait` have entered their routines, all
// together at most kOwnThreadStartWait ms. Never raises.
void WaitForOwnThreads();
const DWORD kOwnThreadStartWait = 2000;

// The whole start of one of the crash reporter's threads: made suspended
// (CreateOwnThread), its handle and id given to `noted` before it can run
// (the starter keeps them where the thread and its peers look for them),
// registered under registryName in the thread registry when that is not
// nil ("-": one of the crash reporter's own, left out of the reports), set
// to the highest priority (above the threads it serves: a loaded machine
// must not starve it), then run (RunOwnThread, with `wait`). False when it
// could not be made: nothing noted, GetLastError tells why. Never raises.
bool StartOwnThreadNoted(LPTHREAD_START_ROUTINE routine, void* parameter, const char* registryName, bool wait,
                         void (*noted)(HANDLE thread, DWORD id, void* context), void* context);
template <class F>
bool StartOwnThread(LPTHREAD_START_ROUTINE routine, void* parameter, const char* registryName, bool wait, F noted) {
    return StartOwnThreadNoted(
        routine, parameter, registryName, wait,
        [](HANDLE thread, DWORD id, void* context) { (*static_cast<F*>(context))(thread, id); }, &noted);
}
