// The recording DispatchException of the thread-hook test programs.
#include "dispatch_recorder.h"

#include "System.h"
#include "flow/HandlingFlow.h"

namespace {
CRITICAL_SECTION lock;
// Exists for its side effect: the initializer prepares the lock during static initialization,
// before main runs.
bool lockReady = [] { InitializeCriticalSection(&lock); return true; }();
volatile LONG count = 0;
TDispatchCall last;
}  // namespace

void DispatchException(bool frozen, System::TObject* exceptObject, void* exceptAddr, bool canContinue,
                       DWORD exceptEsp, DWORD exceptEbp, std::string* reportOut) {
    // Read on the calling thread, whose current exception is wanted, and before the lock is taken.
    System::TObject* current = System_ExceptObject();
    TDispatchCall c{GetCurrentThreadId(), frozen, exceptObject, exceptAddr, canContinue, exceptEsp, exceptEbp,
                    reportOut, current ? System_TObject_ClassName(current->ClassType) : std::string()};
    EnterCriticalSection(&lock);
    last = c;
    InterlockedIncrement(&count);
    LeaveCriticalSection(&lock);
}

LONG DispatchCount() { return count; }

TDispatchCall LastDispatch() {
    EnterCriticalSection(&lock);
    // The copy is made under the lock because the structure holds a string that another thread may
    // be assigning.
    TDispatchCall c = last;
    LeaveCriticalSection(&lock);
    return c;
}
