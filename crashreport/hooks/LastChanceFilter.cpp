// The process-wide last-chance filter.
#include "hooks/LastChanceFilter.h"

#include "System.h"
#include "process/CrashThreads.h"
#include "process/ThreadRegistry.h"
#include "process/Threads.h"
#include "process/CrashConstants.h"
#include "hooks/RuntimeHooks.h"

namespace {

LPTOP_LEVEL_EXCEPTION_FILTER previousFilter;
bool filterInstalled;

// Whose exception this filter reports: a thread of the program that no hook
// of ours caught it on. The main thread has the top-level hook (which lets a
// system exception without an object go on to the system after reporting
// it); the crash reporter's own threads must not wait for a flow that they
// serve themselves.
bool ReportedHere(const EXCEPTION_POINTERS* info) {
    const DWORD me = GetCurrentThreadId();
    if (!info || !info->ExceptionRecord) return false;
    if (me == System_MainThreadID) return false;
    if (me == HandlingThreadId || me == FreezeWatchThread || IsFreezeHelperThread(me)) return false;
    if (info->ExceptionRecord == ReportedSystemException) return false;
    return true;
}

// The oldest registration of the thread's exception chain: the system's own
// thread start, whose handler calls this filter. Unwinding up to it runs the
// finally parts of every frame of the thread.
void* OutermostRegistration() {
    System::TExceptionRegistration* frame;
    __asm__ volatile("movl %%fs:0, %0" : "=r"(frame));
    if (!frame || frame == (void*)-1) return nullptr;
    while (frame->Next && frame->Next != (void*)-1) frame = frame->Next;
    return frame;
}

LONG PassOn(EXCEPTION_POINTERS* info) {
    LPTOP_LEVEL_EXCEPTION_FILTER previous = previousFilter;
    return previous ? previous(info) : EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void InstallLastChanceFilter() {
    if (filterInstalled) return;
    previousFilter = SetUnhandledExceptionFilter(&LastChanceFilter);
    filterInstalled = true;
}

void RemoveLastChanceFilter() {
    if (!filterInstalled) return;
    LPTOP_LEVEL_EXCEPTION_FILTER current = SetUnhandledExceptionFilter(previousFilter);
    // Set after ours by someone else: theirs stays (it may call ours in turn,
    // which then passes everything on).
    if (current != &LastChanceFilter) SetUnhandledExceptionFilter(current);
    filterInstalled = false;
}

LONG WINAPI LastChanceFilter(EXCEPTION_POINTERS* info) {
    if (!filterInstalled || !ReportedHere(info)) return PassOn(info);
    void* frame = OutermostRegistration();
    if (!frame) return PassOn(info);
    EXCEPTION_RECORD* record = info->ExceptionRecord;
    // Reported with its object: ReportUnhandled ends the thread there.
    ReportAtTopLevel(record, frame);
    // Reported as a system exception: the thread ends as one whose exception
    // was reported by the thread hooks' wrapper.
    SetThreadName(GetCurrentThreadId(), "");
    ExitThread(ReportedThreadExitCode);
}
