#include "process/CrashThreads.h"

#include "process/CrashHelpers.h"
#include "process/ThreadRegistry.h"

volatile DWORD FreezeWatchThread = (DWORD)-1;
volatile DWORD HandlingThreadId = (DWORD)-1;
volatile DWORD OwnThreadIds[kOwnThreadIds];

struct TOwnThread {
    LPTHREAD_START_ROUTINE Routine;
    void* Parameter;
    HANDLE Running;  // set by the thread as it enters its routine
    HANDLE Thread;
};

namespace {

// The records come from a heap of their own: blocks made and released in the
// process heap at start-up would change what lies beside the program's own
// blocks there (and so what an overrun of one of them reaches).
HANDLE volatile recordHeap;
HANDLE RecordHeap() {
    if (!recordHeap) {
        HANDLE heap = HeapCreate(0, 0, 0);
        if (heap && InterlockedCompareExchangePointer((void* volatile*)&recordHeap, heap, nullptr) != nullptr)
            HeapDestroy(heap);
    }
    return recordHeap;
}

DWORD WINAPI OwnThreadStart(void* p) {
    TOwnThread* start = static_cast<TOwnThread*>(p);
    const LPTHREAD_START_ROUTINE routine = start->Routine;
    void* const parameter = start->Parameter;
    const LONG me = (LONG)GetCurrentThreadId();
    volatile LONG* entry = nullptr;
    for (volatile DWORD& id : OwnThreadIds)
        if (InterlockedCompareExchange((volatile LONG*)&id, me, 0) == 0) {
            entry = (volatile LONG*)&id;
            break;
        }
    // The record belongs to the starter from here on.
    SetEvent(start->Running);
    const DWORD result = routine(parameter);
    if (entry) InterlockedExchange(entry, 0);
    return result;
}

void Release(TOwnThread* start) {
    CloseHandle(start->Running);
    HeapFree(RecordHeap(), 0, start);
}

}  // namespace

TOwnThread* CreateOwnThread(LPTHREAD_START_ROUTINE routine, void* parameter, HANDLE& thread, DWORD& id) {
    thread = nullptr;
    id = 0;
    HANDLE heap = RecordHeap();
    auto* start = heap ? static_cast<TOwnThread*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, sizeof(TOwnThread))) : nullptr;
    if (!start) return nullptr;
    start->Routine = routine;
    start->Parameter = parameter;
    start->Running = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (start->Running) start->Thread = CreateThread(nullptr, 0, OwnThreadStart, start, CREATE_SUSPENDED, &id);
    if (!start->Thread) {
        const DWORD error = GetLastError();
        if (start->Running) CloseHandle(start->Running);
        HeapFree(heap, 0, start);
        SetLastError(error);
        id = 0;
        return nullptr;
    }
    thread = start->Thread;
    return start;
}

namespace {

// Started and not yet seen running: waited for together, so that their
// start-ups overlap.
const int kPending = 16;
TOwnThread* volatile pending[kPending];

bool Wait(TOwnThread* start, DWORD ms) {
    if (WaitForSingleObject(start->Running, ms) != WAIT_OBJECT_0) return false;
    Release(start);
    return true;
}

}  // namespace

bool RunOwnThread(TOwnThread* start, bool wait) {
    if (!start) return false;
    if (ResumeThread(start->Thread) == (DWORD)-1) {
        // Never ran: the record is not the thread's.
        Release(start);
        return false;
    }
    // Without a wait the thread reads the record when it starts: it stays
    // (a few bytes, for the few threads started that way).
    if (!wait || LoaderLockHeld()) return true;
    for (TOwnThread* volatile& slot : pending)
        if (InterlockedCompareExchangePointer((void* volatile*)&slot, start, nullptr) == nullptr) return true;
    Wait(start, kOwnThreadStartWait);  // no free slot: this one at once
    return true;
}

void WaitForOwnThreads() {
    const DWORD begin = GetTickCount();
    for (TOwnThread* volatile& slot : pending) {
        TOwnThread* start = (TOwnThread*)InterlockedExchangePointer((void* volatile*)&slot, nullptr);
        if (!start) continue;
        DWORD spent = GetTickCount() - begin;
        // One that does not start in time keeps its record (it reads it when it does).
        Wait(start, spent < kOwnThreadStartWait ? kOwnThreadStartWait - spent : 0);
    }
}

bool StartOwnThreadNoted(LPTHREAD_START_ROUTINE routine, void* parameter, const char* registryName, bool wait,
                         void (*noted)(HANDLE thread, DWORD id, void* context), void* context) {
    HANDLE thread = nullptr;
    DWORD id = 0;
    TOwnThread* start = CreateOwnThread(routine, parameter, thread, id);
    if (!start) return false;
    noted(thread, id, context);
    if (registryName) SetThreadInfo(id, thread, registryName, "", 0, 0);
    SetThreadPriority(thread, THREAD_PRIORITY_HIGHEST);
    RunOwnThread(start, wait);
    return true;
}
