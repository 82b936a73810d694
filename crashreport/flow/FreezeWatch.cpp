// Hang detection: the watcher thread, its probe and the main thread's answer.
#include "flow/FreezeWatch.h"

#include "System.h"
#include "process/CrashThreads.h"
#include "flow/HandlingFlow.h"
#include "process/ThreadRegistry.h"
#include "process/CrashConstants.h"
#include "settings/CrashReportSettings.h"
#include "vuzAzore.h"

namespace {

// Ten missed probes, one every freezeTimeout / 10 ms, make a hang.
const LONG kMissedForReport = 10;

// State of this module's watcher. Written by Start and Stop, which the
// installer calls in the main thread; read by the watcher and by the
// threads that pause it.
HWND probeWindow;
UINT probeMessage;
DWORD freezeTimeout;             // as it was when the watcher started
HANDLE volatile watcherHandle;   // taken out (swapped to 0) before it is closed
HANDLE stopEvent;                // manual reset: tells the watcher to end
bool stopEventOrphaned;          // Stop ran on the watcher itself: the watcher closes the event

// The missed-probe count: written by the watcher, reset by others, no lock.
volatile LONG missedProbes;
// Pauses in force, and a number that changes with every pause and resume:
// a round that saw either change is not counted.
volatile LONG pauseCount;
volatile LONG pauseEpoch;

DWORD FirstInterval() {
    // Below 10 ms the division gives 0, and a probe that must be answered in
    // no time at all is missed every time: at least 1 ms.
    DWORD interval = freezeTimeout / kMissedForReport;
    return interval ? interval : 1;
}

// Empties the watcher's queue; true when an answer was among the messages.
bool TakeAnswers() {
    bool answered = false;
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (!msg.hwnd && msg.message == WM_NULL && msg.wParam == FreezeProbeAnswer &&
            msg.lParam == (LPARAM)FreezeProbeAnswer)
            answered = true;
    }
    return answered;
}

void ProbeLoop(HANDLE stop) {
    DWORD interval = FirstInterval();
    for (;;) {
        const LONG epoch = pauseEpoch;
        const bool paused = pauseCount > 0;
        if (!paused) PostMessageA(probeWindow, probeMessage, 0, 0);
        if (WaitForSingleObject(stop, interval) != WAIT_TIMEOUT) return;
        const bool answered = TakeAnswers();
        // A pause that began or ended during the round makes it no evidence.
        if (paused || pauseCount > 0 || epoch != pauseEpoch) continue;
        if (answered) {
            InterlockedExchange(&missedProbes, 0);
            interval = FirstInterval();
            continue;
        }
        if (InterlockedIncrement(&missedProbes) < kMissedForReport) continue;
        DispatchException(true, nullptr, nullptr, true, 0, 0, nullptr);
        InterlockedExchange(&missedProbes, 0);
        interval += interval / 2;
    }
}

DWORD WINAPI WatcherThread(void* parameter) {
    HANDLE stop = (HANDLE)parameter;
    // A thread has a message queue only once it asks for one; an answer
    // posted before that is lost (and counted as a miss).
    MSG msg;
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);

    // One watcher per process: wait here while another module's watcher runs.
    HANDLE watchMutex = ThreadRegistry ? ThreadRegistry->WatchMutex : nullptr;
    bool owned = false;
    if (watchMutex) {
        HANDLE objects[2] = {stop, watchMutex};
        DWORD wait = WaitForMultipleObjects(2, objects, FALSE, INFINITE);
        // An abandoned mutex is ours all the same: its last watcher was ended.
        owned = wait == WAIT_OBJECT_0 + 1 || wait == WAIT_ABANDONED_0 + 1;
        if (!owned) watchMutex = nullptr;
    }
    if (!watchMutex || owned) {
        System::TryFinally([&] { ProbeLoop(stop); },
                           [&] {
                               if (owned) ReleaseMutex(watchMutex);
                           });
    }
    if (stopEventOrphaned) {
        stopEventOrphaned = false;
        CloseHandle(stop);
    }
    return 0;
}

}  // namespace

bool StartFreezeWatch() {
    if (probeWindow || CrashReportSettings.freezeTimeout <= 0) return false;
    HWND window = vuzAzore::MsgHandlerWindow(0);
    if (!window) return false;
    // Without a number of its own the probe would be WM_NULL, which nobody
    // answers: every probe would be a miss. Detection stays off.
    UINT message = vuzAzore::AddMsgHandler(&AnswerFreezeProbe, 0, 0);
    if (!message) return false;
    probeWindow = window;
    probeMessage = message;
    freezeTimeout = (DWORD)CrashReportSettings.freezeTimeout;
    missedProbes = 0;
    pauseCount = 0;
    stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!stopEvent) return false;  // the handler stays until Stop, as with a thread not made
    // Suspended until its id is known: the first answer goes to that id.
    if (!StartOwnThread(&WatcherThread, stopEvent, "-", true, [](HANDLE thread, DWORD id) {
            FreezeWatchThread = id;
            watcherHandle = thread;
        })) {
        CloseHandle(stopEvent);
        stopEvent = nullptr;
        return false;
    }
    return true;
}

void StopFreezeWatch() {
    if (!probeWindow) return;
    vuzAzore::DelMsgHandler(&AnswerFreezeProbe, 0, 0);
    HANDLE thread = (HANDLE)InterlockedExchangePointer((void* volatile*)&watcherHandle, nullptr);
    const DWORD id = FreezeWatchThread;
    if (thread) {
        if (GetCurrentThreadId() == id) {
            // Its own report ended in a removal: it leaves its loop once that
            // returns, and closes the event itself.
            stopEventOrphaned = true;
            SetEvent(stopEvent);
        } else {
            SetEvent(stopEvent);
            // It may be inside a report that does not come back soon; a
            // terminated watcher leaves WatchMutex abandoned, which the next
            // watcher takes all the same.
            if (WaitForSingleObject(thread, OwnThreadStopWaitMs) == WAIT_TIMEOUT) {
                TerminateThread(thread, 0);
                WaitForSingleObject(thread, OwnThreadStopWaitMs);
            }
            CloseHandle(stopEvent);
        }
        CloseHandle(thread);
        SetThreadInfo(id, 0, "", "", 0, 0);
        FreezeWatchThread = 0;
    } else if (stopEvent) {
        CloseHandle(stopEvent);
    }
    stopEvent = nullptr;
    probeWindow = nullptr;
    probeMessage = 0;
}

void PauseFreezeWatch(bool pause) {
    if (!watcherHandle || GetCurrentThreadId() == FreezeWatchThread) return;
    if (pause) {
        InterlockedIncrement(&pauseCount);
    } else {
        // Never below 0, should a resume come without its pause.
        LONG count = pauseCount;
        while (count > 0) {
            LONG seen = InterlockedCompareExchange(&pauseCount, count - 1, count);
            if (seen == count) break;
            count = seen;
        }
        InterlockedExchange(&missedProbes, 0);
    }
    InterlockedIncrement(&pauseEpoch);
}

void ResetFreezeWatchCounter() { InterlockedExchange(&missedProbes, 0); }

void AnswerFreezeProbe(HWND, UINT, WPARAM wParam, LPARAM, LRESULT& result) {
    if (wParam) {
        PostMessageA((HWND)wParam, WM_NULL, FreezeProbeAnswer, (LPARAM)FreezeProbeAnswer);
    } else {
        DWORD watcher = FreezeWatchThread;
        if (watcher && watcher != (DWORD)-1)
            PostThreadMessageA(watcher, WM_NULL, FreezeProbeAnswer, (LPARAM)FreezeProbeAnswer);
    }
    result = (LRESULT)FreezeProbeAnswer;
}

HWND FreezeProbeWindow() { return probeWindow; }
UINT FreezeProbeMessage() { return probeMessage; }

bool PostFreezeProbe(HWND box) {
    HWND window = probeWindow;
    UINT message = probeMessage;
    if (!window || !message) return false;
    return PostMessageA(window, message, (WPARAM)box, 0) != 0;
}
