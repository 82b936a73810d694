// The dispatcher, the handling thread and the handling flow of one request.
#include "flow/HandlingFlow.h"

#include "System.h"
#include "box/ExceptionBox.h"
#include "process/CrashHelpers.h"
#include "process/CrashThreads.h"
#include "flow/FlowRoutines.h"
#include "flow/GuardianLink.h"
#include "process/HeapCheck.h"
#include "process/ProcessLocks.h"
#include "process/ThreadRegistry.h"
#include "process/Threads.h"
#include "process/CrashNotes.h"
#include "report/FileNames.h"
#include "settings/CrashReportSettings.h"

int64_t ExceptionTimes[ExceptionHistorySize];
bool webExtensionMode;

namespace {

HANDLE PipeRead, PipeWrite, HandlingThread;
// Set while this thread runs the flow itself (no handling thread, or the
// loader lock held): a problem raised meanwhile is not reported again, as
// one raised in the handling thread is not. A slot of the system's, not a
// __thread variable: MinGW emulates those with a block that libgcc takes
// from msvcrt's calloc at a thread's first use, and that first use can come
// while the C run-time's heap is damaged.
const DWORD HandlingHereSlot = TlsAlloc();
bool HandlingHere() {
    if (HandlingHereSlot == TLS_OUT_OF_INDEXES) return false;
    DWORD error = GetLastError();  // TlsGetValue clears it
    bool here = TlsGetValue(HandlingHereSlot) != nullptr;
    SetLastError(error);
    return here;
}
void SetHandlingHere(bool here) {
    if (HandlingHereSlot != TLS_OUT_OF_INDEXES) TlsSetValue(HandlingHereSlot, here ? (void*)1 : nullptr);
}

const TCrashReportSettings& S() { return CrashReportSettings; }

void CloseHandleVar(HANDLE& h) {
    HANDLE old = h;
    h = nullptr;
    if (old) CloseHandle(old);
}

// Reads an object's class name; false when that faults (a dangling or
// foreign pointer handed in as the exception object).
bool ReadableObject(System::TObject* obj) {
    bool ok = true;
    System::TryExcept([&] { (void)System_TObject_ClassName(obj->ClassType).size(); },
                      [&](System::TObject*) { ok = false; });
    return ok;
}

// The code the screenshot routine takes for a screenshotMode value.
uint8_t ScreenshotCode(int32_t mode) {
    switch (mode) {
        case 4: return 1;
        case 51200: return 2;
        case 102400: return 3;
        case 204800: return 4;
        case 307200: return 5;
        default: return 0;
    }
}

// The screenshot routine of the program: (code, string variable), register convention.
typedef void(REG* TScreenshotRoutine)(uint8_t code, std::string& screenshot);

void BusinessErrorBox(System::TObject* obj) {
    std::string caption = ExtractFileNameStr(GetModuleFileNameStr(ReporterModule()));
    std::string text = GetExceptMessage(obj);
    MessageBoxA(nullptr, text.c_str(), caption.c_str(), MB_ICONERROR | MB_OK);
}

// Steps 3 to 9 of the flow: history, screenshot, report, save, mail,
// presentation and the automatic action.
void HandleReport(const TExceptionRequest& r) {
    // A damaged heap of the C run-time is left for the reserve before
    // anything is composed; a process with a damaged heap is closed after
    // its report, as one that cannot go on (its next allocation, or the end
    // of the failing thread, could fault again, or hang on the lock of a heap
    // whose code faulted).
    const bool heapsDamaged = ProcessHeapsDamaged();
    for (int i = ExceptionHistorySize - 1; i > 0; --i) ExceptionTimes[i] = ExceptionTimes[i - 1];
    ExceptionTimes[0] = NowInSeconds();

    std::string screenshot;
    // The program's routine failing costs the screenshot, not the report.
    if (S().screenshotMode > 0 && S().screenshotRoutine)
        System::TryExcept(
            [&] { ((TScreenshotRoutine)(uintptr_t)S().screenshotRoutine)(ScreenshotCode(S().screenshotMode), screenshot); },
            [&](System::TObject*) { screenshot.clear(); });

    std::string report;
    bool showProgress = S().showBox && !webExtensionMode;
    FlowRoutines.Compose(r.Frozen != 0, r.ExceptObject, r.ExceptAddr, r.ThreadId, r.ExceptEsp, r.ExceptEbp,
                         showProgress, report);
    if (S().autoSave && FlowRoutines.Save) FlowRoutines.Save(report, nullptr, true);
    // Composed (and saved where saving is on): the guardian's deadline ends
    // here, the box's time is the user's.
    GuardianRequestSaved(r.ThreadId);
    if (S().autoMail && FlowRoutines.Mail) FlowRoutines.Mail(report, screenshot, nullptr, true);

    bool canContinue = r.CanContinue != 0 && !heapsDamaged;
    bool boxDecided = false;
    if (S().showBox) {
        if (!webExtensionMode) {
            if (FlowRoutines.Present) {
                FlowRoutines.Present(r.Frozen != 0, r.ExceptObject, r.ExceptAddr, report, screenshot, canContinue);
                boxDecided = true;
            }
        } else if (r.ReportOut) {
            *r.ReportOut = report;
        }
    }
    bool consoleOnly = S().consoleOutput && System_IsConsole;
    if (!boxDecided || !S().showBox || webExtensionMode || consoleOnly) {
        if (AutoRuleMet(S().autoClose) || (!canContinue && !AutoRuleMet(S().autoRestart)))
            FlowRoutines.Close();
        else if (AutoRuleMet(S().autoRestart))
            FlowRoutines.Restart();
    } else if (!canContinue) {
        // The presentation returned without ending the process for a problem
        // the program cannot go on from: close, or the failing thread ends
        // and leaves a process without a window behind.
        FlowRoutines.Close();
    }
    if (FlowRoutines.ResetWatch) FlowRoutines.ResetWatch();
}

void ProcessRequest(const TExceptionRequest& r) {
    if (InheritsFromName(r.ExceptObject, "TBrolvexError")) {
        BusinessErrorBox(r.ExceptObject);
        if (!r.CanContinue) FlowRoutines.Close();
        return;
    }
    PurgeExemptThreads();
    bool freeze = !r.Frozen && S().freezeThreads && ReporterIsMainExecutable();
    // The main thread keeps its windows alive while it waits for its request
    // (WaitPumping), and is left running: under Wine a thread stopped inside
    // a window call can hold the display's lock, which the exception box's
    // window needs, and the box would never appear. Its section comes from
    // the problem's own registers.
    const bool pumping = freeze && r.ThreadId == System_MainThreadID && r.ThreadId != GetCurrentThreadId();
    if (pumping) AddExemptThread(r.ThreadId);
    if (freeze) FlowRoutines.Freeze(fsFreeze);
    System::TryFinally([&] { HandleReport(r); },
                       [&] {
                           GuardianAwaitDump();
                           if (freeze) FlowRoutines.Freeze(fsThaw);
                           if (pumping) RemoveExemptThread(r.ThreadId);
                       });
}

// The first box of the process opens as fast as the next: what it would
// make first is made here, before the first request (this thread presents
// the box), off the program's start-up and never inside a freeze.
__attribute__((noinline)) void PrepareFirstBox() {
    if (S().showBox && !webExtensionMode && !(S().consoleOutput && System_IsConsole))
        System::TryExcept([] { PrepareBoxWindows(); }, [](System::TObject*) { NoteSwallowedFault(npBoxPreparation); });
}

DWORD WINAPI HandlingThreadMain(void*) {
    PrepareFirstBox();
    for (;;) {
        TExceptionRequest r;
        DWORD have = 0;
        // A request is one write, but a pipe read may return less: collect
        // the 36 bytes so that the stream never goes out of step.
        while (have < sizeof r) {
            DWORD got = 0;
            if (!ReadFile(PipeRead, (char*)&r + have, sizeof r - have, &got, nullptr) || got == 0) return 0;
            have += got;
        }
        if (!r.DoneEvent) return 0;
        GuardianRequestStarted(r.ThreadId);
        ProcessException(r);
        SetEvent(r.DoneEvent);
        PostThreadMessageA(r.ThreadId, WM_NULL, 0, 0);
        CloseThawedHandles();
        // Between requests, with every thread running again: the notes of
        // this one go to the debugger.
        WriteCrashNotesToDebugger();
    }
}

// The main thread waits for its request while it keeps its windows alive. A
// quit message is remembered and posted again when the request is done: the
// handling thread may still read the request, so the wait goes on.
void WaitPumping(HANDLE done) {
    bool quit = false;
    WPARAM quitCode = 0;
    for (;;) {
        if (WaitForSingleObject(done, 0) != WAIT_TIMEOUT) break;
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                quit = true;
                quitCode = msg.wParam;
                continue;
            }
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        MsgWaitForMultipleObjects(1, &done, FALSE, INFINITE, QS_ALLINPUT);
    }
    if (quit) PostQuitMessage((int)quitCode);
}

// The loader lock (or the process block's lock) owned by this very thread,
// which then must not wait for another. One that a thread starting or ending
// at this moment owns is no reason to run the flow here, beside the handling
// thread: two flows at once freeze each other.
bool LoaderLockHeldHere() {
    const DWORD me = GetCurrentThreadId();
    bool held = false;
    System::TryExcept(
        [&] {
            for (const RTL_CRITICAL_SECTION* cs : {LoaderLockSection(), FastPebLockSection()})
                if (cs && (DWORD)(uintptr_t)cs->OwningThread == me && cs->RecursionCount > 0) held = true;
        },
        [&](System::TObject*) { held = false; });
    return held;
}

bool IsHandlingThread() {
    DWORD id = HandlingThreadId;
    return HandlingHere() || (id != (DWORD)-1 && id == GetCurrentThreadId());
}

void Dispatch(bool frozen, System::TObject* obj, void* addr, bool canContinue, DWORD esp, DWORD ebp,
              std::string* reportOut) {
    if (IsHandlingThread()) return;
    if (!obj) {
        if (System::TRaiseFrame* frame = System_RaiseList()) {
            obj = frame->ExceptObject;
            if (!addr) addr = frame->ExceptAddr;
        }
    }
    if (obj && !ReadableObject(obj)) obj = nullptr;
    if (InheritsFromName(obj, "EAbort")) {
        if (!canContinue) FlowRoutines.Close();
        return;
    }
    TExceptionRequest r = {};
    r.ThreadId = GetCurrentThreadId();
    r.Frozen = frozen ? 1 : 0;
    r.ExceptObject = obj;
    r.ExceptAddr = addr;
    r.CanContinue = canContinue ? 1 : 0;
    r.ExceptEsp = esp;
    r.ExceptEbp = ebp;
    r.ReportOut = reportOut;
    r.DoneEvent = LoaderLockHeldHere() ? nullptr : CreateEventA(nullptr, TRUE, FALSE, nullptr);

    if (FlowRoutines.PauseWatch) FlowRoutines.PauseWatch(true);
    // Lives on this stack until the request is done: the guardian's minidump
    // reads the problem's record and registers from here.
    TGuardianException guardianException;
    const int guardianSlot = GuardianRequestQueued(guardianException, frozen, obj, addr, esp, ebp);
    System::TryFinally(
        [&] {
            HANDLE pipe = PipeWrite;
            DWORD written = 0;
            // Without an event, a handling thread or a whole write, the
            // request is handled here: a problem is never dropped unreported.
            if (!r.DoneEvent || !pipe || !HandlingThread ||
                !WriteFile(pipe, &r, sizeof r, &written, nullptr) || written != sizeof r) {
                GuardianRequestStarted(r.ThreadId);
                ProcessException(r);
                CloseThawedHandles();
            } else if (r.ThreadId == System_MainThreadID) {
                WaitPumping(r.DoneEvent);
            } else {
                WaitForSingleObject(r.DoneEvent, INFINITE);
            }
        },
        [&] {
            if (r.DoneEvent) CloseHandle(r.DoneEvent);
            GuardianRequestDone(guardianSlot);
            if (FlowRoutines.PauseWatch) FlowRoutines.PauseWatch(false);
        });
    if (S().resetFpu) ReinitFpu();
}

}  // namespace

void ProcessException(const TExceptionRequest& request) {
    bool outer = !HandlingHere();
    SetHandlingHere(true);
    // Threads may be frozen from here on: the notes stay in the ring.
    HoldCrashNoteOutput(true);
    // A flow that fails before the report is saved (the handling thread's
    // own stack overflowed, say) leaves the report to the guardian, if any.
    if (System::TryExcept([&] { ProcessRequest(request); }, [](System::TObject*) { NoteSwallowedFault(npRequest); }))
        GuardianRequestFailed(request.ThreadId);
    HoldCrashNoteOutput(false);
    if (outer) SetHandlingHere(false);
}

void DispatchException(bool frozen, System::TObject* exceptObject, void* exceptAddr, bool canContinue,
                       DWORD exceptEsp, DWORD exceptEbp, std::string* reportOut) {
    System::TryExcept([&] { Dispatch(frozen, exceptObject, exceptAddr, canContinue, exceptEsp, exceptEbp, reportOut); },
                      [](System::TObject*) { NoteSwallowedFault(npHandlingDispatch); });
}

int64_t NowInSeconds() {
    SYSTEMTIME st;
    FILETIME ft;
    GetSystemTime(&st);
    SystemTimeToFileTime(&st, &ft);
    int64_t ticks = (int64_t)(((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime);
    return ticks / 10000000;
}

bool AutoRuleMet(int32_t value) {
    uint32_t v = (uint32_t)value;
    if (v <= 1) return v == 1;
    int64_t now = NowInSeconds();
    for (int i = ExceptionHistorySize - 1; i >= 0; --i) {
        if (ExceptionTimes[i] == 0) return false;
        if (now - ExceptionTimes[i] > (int64_t)(uint64_t)v) return false;
    }
    return true;
}

void ReinitFpu() {
    static const uint16_t controlWord = 0x1332;
    __asm__ volatile("fninit\n\tfldcw %0" : : "m"(controlWord));
}

bool StartHandlingThread() {
    HANDLE rd = nullptr, wr = nullptr;
    if (!CreatePipe(&rd, &wr, nullptr, 0)) return false;
    const bool started = StartOwnThread(HandlingThreadMain, nullptr, "-", true, [&](HANDLE thread, DWORD id) {
        PipeRead = rd;
        PipeWrite = wr;
        HandlingThread = thread;
        HandlingThreadId = id;
    });
    if (!started) {
        CloseHandle(rd);
        CloseHandle(wr);
    }
    return started;
}

void StopHandlingThread() {
    if (HandlingThreadId == (DWORD)-1 || !HandlingThread) return;
    DWORD id = HandlingThreadId;
    ResumeThread(HandlingThread);  // a freeze may have left it suspended
    if (!LoaderLockHeld()) {
        TExceptionRequest stop = {};
        DWORD written = 0;
        if (WriteFile(PipeWrite, &stop, sizeof stop, &written, nullptr) && written == sizeof stop)
            WaitForSingleObject(HandlingThread, 500);
    }
    CloseHandleVar(PipeWrite);
    // The closed pipe ends the thread's read too. Terminating it is the last
    // resort, after a bounded wait: a thread only just started may still be
    // in its start-up notifications, holding the loader lock, and a thread
    // terminated there leaves that lock taken for the rest of the process.
    if (WaitForSingleObject(HandlingThread, LoaderLockHeld() ? 0 : 5000) != WAIT_OBJECT_0)
        TerminateThread(HandlingThread, 0);
    HandlingThreadId = (DWORD)-1;
    CloseHandleVar(HandlingThread);
    CloseHandleVar(PipeRead);
    SetThreadInfo(id, nullptr, "", "", 0, 0);
}
