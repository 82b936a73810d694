#include "dispatch_recorder.h"

#include "flow/FreezeWatch.h"
#include "flow/HandlingFlow.h"

namespace {
CRITICAL_SECTION lock;
std::vector<TDispatchRecord>* records;
HANDLE released;  // manual reset; not signalled while calls are held

struct TInit {
    TInit() {
        InitializeCriticalSection(&lock);
        records = new std::vector<TDispatchRecord>;
        // Created signalled, so calls pass straight through until HoldCalls(true) resets it.
        released = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    }
} init;
}  // namespace

namespace recorder {
double Now() {
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return (double)now.QuadPart / (double)frequency.QuadPart;
}
void Clear() {
    EnterCriticalSection(&lock);
    records->clear();
    LeaveCriticalSection(&lock);
}
std::vector<TDispatchRecord> Records() {
    EnterCriticalSection(&lock);
    std::vector<TDispatchRecord> copy = *records;
    LeaveCriticalSection(&lock);
    return copy;
}
void HoldCalls(bool hold) { hold ? ResetEvent(released) : SetEvent(released); }
}  // namespace recorder

void DispatchException(bool frozen, System::TObject* exceptObject, void* exceptAddr, bool canContinue,
                       DWORD exceptEsp, DWORD exceptEbp, std::string* reportOut) {
    PauseFreezeWatch(true);
    TDispatchRecord r{recorder::Now(), GetCurrentThreadId(), frozen, canContinue, exceptObject, exceptAddr,
                      reportOut, exceptEsp, exceptEbp};
    EnterCriticalSection(&lock);
    records->push_back(r);
    LeaveCriticalSection(&lock);
    // Outside the lock: a held call may be ended by TerminateThread.
    WaitForSingleObject(released, INFINITE);
    PauseFreezeWatch(false);
    ResetFreezeWatchCounter();
}
