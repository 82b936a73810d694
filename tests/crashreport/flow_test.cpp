// The handling flow in process, with its collaborators replaced by recorders:
// what reaches the report, in which thread, in what order, and what ends the
// program.
#include <gtest/gtest.h>
#include <windows.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "Sysutils.h"
#include "process/CrashThreads.h"
#include "flow/FlowRoutines.h"
#include "flow/HandlingFlow.h"
#include "process/Threads.h"
#include "process/CrashConstants.h"
#include "process/CrashNotes.h"
#include "report/FileNames.h"
#include "settings/CrashReportSettings.h"

// Drives DispatchException through the real handling thread, with the routines in FlowRoutines
// swapped for recorders that write to R. The Flow fixture installs the recorders and settings,
// clears the history in ExceptionTimes and then starts the thread. A test calls Report, which
// returns when the request is done, and then looks at the composed requests and the order of the
// calls. Tests that need something to happen in the middle of a request hang it on
// R.duringCompose, which Compose runs in whichever thread handles the request. The classes
// declared first are the exception types the flow has to tell apart.
ORQ_CLASS_VAR(, Test_TBrolvexError);
struct TBrolvexError : Sysutils::Exception {
    ORQ_CLASS(TBrolvexError, Sysutils::Exception, Test_TBrolvexError);
    using Exception::Exception;
};
ORQ_IMPLEMENT_CLASS(TBrolvexError, Test_TBrolvexError);
ORQ_CLASS_VAR(, Test_TMyBusinessError);
// Raised in place of its base, so the test also shows that a descendant is recognised as a
// business error.
struct TMyBusinessError : TBrolvexError {
    ORQ_CLASS(TMyBusinessError, TBrolvexError, Test_TMyBusinessError);
    using TBrolvexError::TBrolvexError;
};
ORQ_IMPLEMENT_CLASS(TMyBusinessError, Test_TMyBusinessError);
ORQ_CLASS_VAR(, Test_Tbrolvexerror);
// Has the name of TBrolvexError in other letter case but does not descend from it.
struct Tbrolvexerror : Sysutils::Exception {
    ORQ_CLASS(Tbrolvexerror, Sysutils::Exception, Test_Tbrolvexerror);
    using Exception::Exception;
};
ORQ_IMPLEMENT_CLASS(Tbrolvexerror, Test_Tbrolvexerror);
ORQ_CLASS_VAR(, Test_EMyAbort);
// A descendant of EAbort, to show that the flow does not look for the exact class alone.
struct EMyAbort : Sysutils::EAbort {
    ORQ_CLASS(EMyAbort, Sysutils::EAbort, Test_EMyAbort);
    using EAbort::EAbort;
};
ORQ_IMPLEMENT_CLASS(EMyAbort, Test_EMyAbort);

namespace {

// The arguments of one Compose call. ComposingThread is the thread that ran Compose, while
// ThreadId is the one the report is about; they differ when the handling thread does the work.
struct TComposed {
    DWORD ComposingThread;
    DWORD ThreadId;
    System::TObject* Object;
    void* Addr;
    bool Frozen;
    DWORD Esp, Ebp;
};

// What the replaced collaborators saw; reset by each test.
struct TRecord {
    // Both vectors are filled from several threads and are written under RecordLock.
    std::vector<TComposed> composed;
    std::vector<std::string> calls;  // "freeze", "thaw", "save", "present", "close", "restart", "reset"
    // The number of threads inside Compose at this moment. Each one that enters while another is
    // inside adds to overlaps, so 0 overlaps means strictly one after the other.
    std::atomic<int> inFlight{0};
    std::atomic<int> overlaps{0};
    // Makes each Compose last longer, so that requests made together really have to wait for each
    // other.
    DWORD composeSleepMs = 0;
    // Called in the middle of a request, after the freeze and before the report is recorded. Null
    // means nothing extra happens.
    void (*duringCompose)() = nullptr;
} R;
// Exists only between SetUp and TearDown, so no recorder may run outside a Flow test.
CRITICAL_SECTION RecordLock;

void Note(const char* what) {
    EnterCriticalSection(&RecordLock);
    R.calls.push_back(what);
    LeaveCriticalSection(&RecordLock);
}

// The sleep and the hook run outside RecordLock, so a hook can make calls that are noted
// themselves. The request is recorded after the hook, so one whose hook faults leaves no entry in
// R.composed.
void Compose(bool frozen, System::TObject* obj, void* addr, DWORD tid, DWORD esp, DWORD ebp, bool,
             std::string& report) {
    // fetch_add returns the count before this thread came in; anything but 0 means another one is
    // still composing.
    if (R.inFlight.fetch_add(1) != 0) R.overlaps++;
    if (R.composeSleepMs) Sleep(R.composeSleepMs);
    if (R.duringCompose) R.duringCompose();
    EnterCriticalSection(&RecordLock);
    R.composed.push_back({GetCurrentThreadId(), tid, obj, addr, frozen, esp, ebp});
    LeaveCriticalSection(&RecordLock);
    report = "report";
    R.inFlight--;
}
// The exempt threads when the freeze begins: those it leaves running.
std::vector<DWORD> exemptAtFreeze;
// Both freeze steps are noted as "freeze" and the others as "thaw". The exempt threads are copied
// at the freeze because the list no longer holds the reporter once its report is done.
void Freeze(TFreezeStep step) {
    const bool freeze = step == fsFreeze || step == fsFreezeAgain;
    Note(freeze ? "freeze" : "thaw");
    if (!freeze) return;
    exemptAtFreeze.clear();
    for (const TExemptThread& t : ExemptThreads) exemptAtFreeze.push_back(t.ThreadId);
}
// The flow is expected to save with automatic set. Any other save is noted as "save?", which makes
// the exact lists of calls fail.
bool Save(const std::string&, HWND, bool automatic) { Note(automatic ? "save" : "save?"); return true; }
void Present(bool, System::TObject*, void*, const std::string&, const std::string&, bool) { Note("present"); }
// Returns like any other routine, so the lists also show what the flow does after a close: "reset"
// and "thaw" still follow.
void Close() { Note("close"); }
void Restart() { Note("restart"); }
void Reset() { Note("reset"); }

class Flow : public ::testing::Test {
protected:
    // Copied when the fixture is constructed, before SetUp changes anything, so TearDown can put
    // back what was there.
    TCrashReportSettings saved = CrashReportSettings;
    TFlowRoutines savedRoutines = FlowRoutines;
    void SetUp() override {
        // Must come before the handling thread starts, since every recorder that notes a call
        // enters this lock.
        InitializeCriticalSection(&RecordLock);
        R.composed.clear();
        R.calls.clear();
        R.overlaps = 0;
        R.composeSleepMs = 0;
        R.duringCompose = nullptr;
        // Filled by position, so the order must follow the fields of TFlowRoutines. The two left
        // null are not expected to be called under the settings of these tests.
        FlowRoutines = {Compose, Freeze, Save, nullptr, Present, nullptr, Reset, Close, Restart};
        // The settings most tests want: no box, one automatic save and no rule that ends the
        // program. Tests of the box or the rules change them after this.
        CrashReportSettings.showBox = Off;
        CrashReportSettings.autoSave = On;
        CrashReportSettings.autoClose = 0;
        CrashReportSettings.autoRestart = 0;
        CrashReportSettings.resetFpu = Off;
        // With an empty history, a slot 0 that is still 0 after a report means the exception was
        // not counted.
        for (int64_t& t : ExceptionTimes) t = 0;
        // Started last, so the thread finds the recorders and settings in place.
        ASSERT_TRUE(StartHandlingThread());
    }
    void TearDown() override {
        // The thread is stopped first: until then it could still use the routines, the settings
        // and the lock taken away below.
        StopHandlingThread();
        FlowRoutines = savedRoutines;
        CrashReportSettings = saved;
        DeleteCriticalSection(&RecordLock);
    }
    // Reads without the lock, so it is meant for after Report has returned, when nothing is being
    // noted.
    static std::vector<std::string> Calls() { return R.calls; }
};

// The address and the two stack values are made up and need not be readable, as the recorder just
// stores them. A null obj stands for a problem without an exception object.
void Report(System::TObject* obj, bool canContinue) {
    DispatchException(false, obj, (void*)0x401234, canContinue, 0x12F000, 0x12F010, nullptr);
}

}  // namespace

// Every field starts 4 bytes after the one before it, and the last, at 32, ends at 36. Inserting,
// moving or widening a field shifts the offsets after it, and the rows of those fields fail.
TEST(ExceptionRequest, TheThirtySixBytesOfThePipe) {
    struct Field { const char* name; size_t offset, expected; };
    const Field fields[] = {
        {"DoneEvent", offsetof(TExceptionRequest, DoneEvent), 0},
        {"ThreadId", offsetof(TExceptionRequest, ThreadId), 4},
        {"Frozen", offsetof(TExceptionRequest, Frozen), 8},
        {"ExceptObject", offsetof(TExceptionRequest, ExceptObject), 12},
        {"ExceptAddr", offsetof(TExceptionRequest, ExceptAddr), 16},
        {"CanContinue", offsetof(TExceptionRequest, CanContinue), 20},
        {"ExceptEsp", offsetof(TExceptionRequest, ExceptEsp), 24},
        {"ExceptEbp", offsetof(TExceptionRequest, ExceptEbp), 28},
        {"ReportOut", offsetof(TExceptionRequest, ReportOut), 32},
    };
    for (const Field& f : fields) EXPECT_EQ(f.offset, f.expected) << f.name;
}

TEST_F(Flow, AnExceptionIsReportedInTheHandlingThreadBetweenFreezeAndThaw) {
    Sysutils::Exception* e = System::Create<Sysutils::Exception>("falhou");
    Report(e, true);
    // Stops the test here if nothing was composed, because the next line takes the first element.
    ASSERT_EQ(R.composed.size(), 1u);
    const TComposed& c = R.composed[0];
    EXPECT_EQ(c.ComposingThread, (DWORD)HandlingThreadId);
    EXPECT_EQ(c.ThreadId, GetCurrentThreadId());
    EXPECT_EQ(c.Object, e);
    EXPECT_EQ(c.Addr, (void*)0x401234);
    EXPECT_EQ(c.Esp, 0x12F000u);
    EXPECT_EQ(c.Ebp, 0x12F010u);
    // showBox off, can continue, no rule: saved, nothing ends the program.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"freeze", "save", "reset", "thaw"}));
    // Slot 0 is the newest entry, so the exception was added to the history.
    EXPECT_NE(ExceptionTimes[0], 0);
    // The flow leaves the object alone; whoever created it frees it.
    System::Free(e);
}

// The main thread keeps its windows alive while it waits for its report, so
// the freeze leaves it running (a window call stopped half-way can hold what
// the exception box needs); any other reporting thread is frozen.
TEST_F(Flow, TheWaitingMainThreadIsLeftRunningOtherReportingThreadsAreNot) {
    const DWORD savedMain = System_MainThreadID;
    for (bool main : {true, false}) {
        SCOPED_TRACE(main ? "main thread" : "another thread");
        // The same thread plays both parts: with the variable at 0, no running thread counts as
        // the main one.
        System_MainThreadID = main ? GetCurrentThreadId() : 0;
        R.calls.clear();
        Sysutils::Exception* e = System::Create<Sysutils::Exception>("falhou");
        Report(e, true);
        System::Free(e);
        ASSERT_EQ(Calls(), (std::vector<std::string>{"freeze", "save", "reset", "thaw"}));
        // Looks at the copy taken during the freeze, since ExemptThreads itself has changed by
        // now.
        const bool exempt = std::find(exemptAtFreeze.begin(), exemptAtFreeze.end(), GetCurrentThreadId()) !=
                            exemptAtFreeze.end();
        EXPECT_EQ(exempt, main);
        // Not exempt once the report is done: the next freeze covers it.
        for (const TExemptThread& t : ExemptThreads) EXPECT_NE(t.ThreadId, GetCurrentThreadId());
    }
    System_MainThreadID = savedMain;
}

TEST_F(Flow, EAbortAndItsDescendantsAreSilentOrCloseWhenTheyCannotContinue) {
    for (bool descendant : {false, true}) {
        for (bool canContinue : {true, false}) {
            R.calls.clear();
            // The casts give both branches one type, which the conditional operator needs.
            System::TObject* e = descendant ? (System::TObject*)System::Create<EMyAbort>("a")
                                            : (System::TObject*)System::Create<Sysutils::EAbort>("a");
            Report(e, canContinue);
            EXPECT_TRUE(R.composed.empty());
            // An abort goes through neither freeze nor save. The list is empty if the program can
            // go on, and holds nothing but "close" if it cannot.
            EXPECT_EQ(Calls(), canContinue ? std::vector<std::string>{} : std::vector<std::string>{"close"})
                << "descendant " << descendant << " canContinue " << canContinue;
            EXPECT_EQ(ExceptionTimes[0], 0);
            System::Free(e);
        }
    }
}

TEST_F(Flow, ARaiseFrameGivesTheObjectAndAddressWhenNoneIsPassed) {
    Sysutils::Exception* raised = nullptr;
    void* raisedAt = nullptr;
    // Raises for real, so that the handler runs with a raise frame in place, from which the flow
    // can take what it is not given.
    System::TryExcept([&] { System_Raise(System::Create<Sysutils::Exception>("x")); },
                      [&](System::TObject* e) {
                          raised = (Sysutils::Exception*)e;
                          // Valid while the handler runs; it is the value the report must carry as
                          // its address.
                          raisedAt = System_RaiseList()->ExceptAddr;
                          DispatchException(false, nullptr, nullptr, true, 0, 0, nullptr);
                      });
    ASSERT_EQ(R.composed.size(), 1u);
    EXPECT_EQ(R.composed[0].Object, raised);
    EXPECT_EQ(R.composed[0].Addr, raisedAt);

    // Outside a handler: nothing to take, the report has no object.
    DispatchException(false, nullptr, nullptr, true, 0, 0, nullptr);
    // R.composed is not cleared between the three calls, so the size grows by one each time and
    // the new entry is the last.
    ASSERT_EQ(R.composed.size(), 2u);
    EXPECT_EQ(R.composed[1].Object, nullptr);
    // An unreadable object is reported as none.
    DispatchException(false, (System::TObject*)0x10, nullptr, true, 0, 0, nullptr);
    ASSERT_EQ(R.composed.size(), 3u);
    EXPECT_EQ(R.composed[2].Object, nullptr);
}

namespace {
// Waits for the business-error box of the handling thread, reads its text
// and caption, and presses OK.
struct TBoxSeen { std::string caption, text; };
// Returning FALSE ends the enumeration at the first match. "#32770" is the window class of system
// dialogs, which message boxes use.
BOOL CALLBACK FindDialog(HWND w, LPARAM l) {
    char cls[32];
    GetClassNameA(w, cls, sizeof cls);
    if (strcmp(cls, "#32770") != 0) return TRUE;
    *(HWND*)l = w;
    return FALSE;
}
// Runs in a thread of its own, because the reporting thread is blocked until the box is closed.
// Its exit code is 1 when a box was found and answered, 0 when none came in 3000 rounds of 20 ms,
// about 60 seconds.
DWORD WINAPI AnswerBox(void* p) {
    TBoxSeen* seen = (TBoxSeen*)p;
    // Generous: a loaded machine can take seconds to show a box.
    for (int i = 0; i < 3000; ++i) {
        HWND box = nullptr;
        // Only the windows of the handling thread are searched, so a box shown by another thread
        // would not be found.
        EnumThreadWindows(HandlingThreadId, FindDialog, (LPARAM)&box);
        if (box) {
            char buf[256];
            GetWindowTextA(box, buf, sizeof buf);
            seen->caption = buf;
            // 0xFFFF is the control id of the text in a message box.
            HWND label = GetDlgItem(box, 0xFFFF);
            if (label) { GetWindowTextA(label, buf, sizeof buf); seen->text = buf; }
            // Posted, not sent, so this thread does not have to wait for the box to deal with it.
            PostMessageA(box, WM_COMMAND, IDOK, 0);
            return 1;
        }
        Sleep(20);
    }
    return 0;
}
}  // namespace

TEST_F(Flow, ABusinessErrorGetsItsBoxAndNothingElse) {
    std::string exeName = ExtractFileNameStr(GetModuleFileNameStr(nullptr));
    for (bool canContinue : {true, false}) {
        R.calls.clear();
        TMyBusinessError* e = System::Create<TMyBusinessError>("Cliente sem cadastro");
        TBoxSeen seen;
        // Must be started before Report, which does not come back until the box has been answered.
        HANDLE answer = CreateThread(nullptr, 0, AnswerBox, &seen, 0, nullptr);
        Report(e, canContinue);
        // Longer than the 60 seconds AnswerBox may search, so it can finish on its own. After this
        // wait, seen can be read without a lock.
        EXPECT_EQ(WaitForSingleObject(answer, 70000), WAIT_OBJECT_0);
        DWORD found = 0;
        GetExitCodeThread(answer, &found);
        CloseHandle(answer);
        EXPECT_EQ(found, 1u);
        EXPECT_EQ(seen.caption, exeName);
        EXPECT_EQ(seen.text, "Cliente sem cadastro");
        EXPECT_TRUE(R.composed.empty());
        // A business error is not counted in the history, so it cannot help to meet a close or
        // restart rule.
        EXPECT_EQ(ExceptionTimes[0], 0);
        // A business error that cannot continue closes after its box.
        EXPECT_EQ(Calls(), canContinue ? std::vector<std::string>{} : std::vector<std::string>{"close"});
        System::Free(e);
    }
    // Named like it in other letter case: an ordinary exception.
    Tbrolvexerror* other = System::Create<Tbrolvexerror>("m");
    Report(other, true);
    // The rounds above composed nothing, so this one entry belongs to the exception with the
    // similar name.
    EXPECT_EQ(R.composed.size(), 1u);
    System::Free(other);
}

namespace {
std::atomic<int> NestedReports{0};
// Reports a second problem from within Compose. If the flow took it up, Compose would run again
// and call this once more, so the counter would go past 1.
void ReportFromInsideTheFlow() {
    NestedReports++;
    DispatchException(false, nullptr, nullptr, true, 0, 0, nullptr);
}
}  // namespace

TEST_F(Flow, AProblemInsideTheFlowIsNotReportedAgain) {
    // In the handling thread, and in the reporting thread when it runs the
    // flow itself (here: no handling thread).
    for (bool handlingThread : {true, false}) {
        // The second round runs the flow in this thread, where a nested report arrives by a plain
        // nested call.
        if (!handlingThread) StopHandlingThread();
        NestedReports = 0;
        R.composed.clear();
        R.duringCompose = ReportFromInsideTheFlow;
        Report(nullptr, true);
        EXPECT_EQ(NestedReports.load(), 1) << "handling thread " << handlingThread;
        EXPECT_EQ(R.composed.size(), 1u) << "handling thread " << handlingThread;
    }
    ASSERT_TRUE(StartHandlingThread());
}

namespace {
// doneAfter becomes true if the thread found its own report among the composed ones as soon as
// Report returned.
struct TReporter { DWORD id; bool doneAfter = false; };
DWORD WINAPI ReportAndCheck(void* p) {
    TReporter* me = (TReporter*)p;
    me->id = GetCurrentThreadId();
    Report(nullptr, true);
    // Other requests may still be under way and adding to the vector, so it is read under the
    // lock.
    EnterCriticalSection(&RecordLock);
    for (const TComposed& c : R.composed) me->doneAfter |= c.ThreadId == me->id;
    LeaveCriticalSection(&RecordLock);
    return 0;
}
}  // namespace

TEST_F(Flow, ThreeThreadsAtOnceAreHandledOneAfterTheOtherEachReleasedAfterItsOwn) {
    // Three requests of 150 ms take about half a second in turn, far below the 20 seconds allowed
    // for them.
    R.composeSleepMs = 150;
    TReporter reporters[3];
    HANDLE threads[3];
    for (int i = 0; i < 3; ++i) threads[i] = CreateThread(nullptr, 0, ReportAndCheck, &reporters[i], 0, nullptr);
    EXPECT_EQ(WaitForMultipleObjects(3, threads, TRUE, 20000), WAIT_OBJECT_0);
    for (HANDLE t : threads) CloseHandle(t);
    EXPECT_EQ(R.composed.size(), 3u);
    EXPECT_EQ(R.overlaps.load(), 0);
    for (const TReporter& r : reporters) EXPECT_TRUE(r.doneAfter) << "thread " << r.id;
}

namespace {
// 77 is an answer DefWindowProcA would not give to WM_APP, so getting it back shows that this
// procedure ran. The counter is reached through the window's user data, which must be set before
// the first WM_APP.
LRESULT CALLBACK CountingProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    if (m == WM_APP) {
        ++*(int*)GetWindowLongPtrA(w, GWLP_USERDATA);
        return 77;
    }
    return DefWindowProcA(w, m, wp, lp);
}
HWND Target;
std::atomic<LRESULT> AnsweredWith{0};
std::atomic<bool> Answered{false};
// Runs in the handling thread while the main thread waits: the main thread's
// window must answer a sent message, and a quit posted meanwhile must survive.
void TalkToTheWaitingMainThread() {
    DWORD_PTR result = 0;
    // The time limit keeps the test from hanging if the main thread does not answer; Answered then
    // stays false.
    if (SendMessageTimeoutA(Target, WM_APP, 0, 0, SMTO_NORMAL, 5000, &result)) {
        AnsweredWith = (LRESULT)result;
        Answered = true;
    }
    PostThreadMessageA(System_MainThreadID, WM_QUIT, 42, 0);
    // Keeps the request open a little longer, so the waiting main thread has time to come across
    // the quit message.
    Sleep(200);
}
}  // namespace

TEST_F(Flow, TheWaitingMainThreadKeepsItsWindowsAnsweringAndAQuitIsKept) {
    // The flow keeps windows answering for the main thread, so the test would mean nothing in
    // another one.
    ASSERT_EQ(GetCurrentThreadId(), System_MainThreadID);
    WNDCLASSA wc = {};
    wc.lpfnWndProc = CountingProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "FlowTestWindow";
    RegisterClassA(&wc);
    int count = 0;
    // A message-only window: it is never shown, yet it receives sent messages in the thread that
    // created it.
    Target = CreateWindowA("FlowTestWindow", "", 0, 0, 0, 10, 10, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    ASSERT_NE(Target, nullptr);
    SetWindowLongPtrA(Target, GWLP_USERDATA, (LONG_PTR)&count);
    R.duringCompose = TalkToTheWaitingMainThread;
    Report(nullptr, true);
    EXPECT_TRUE(Answered.load());
    EXPECT_EQ(AnsweredWith.load(), 77);
    EXPECT_EQ(count, 1);
    // The quit that arrived while waiting is in the queue again, with its code.
    MSG msg;
    bool quit = false;
    // Empties the queue, so the quit does not reach a later test. PeekMessageA hands out WM_QUIT
    // like any other message.
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
        if (msg.message == WM_QUIT) quit = msg.wParam == 42;
    EXPECT_TRUE(quit);
    DestroyWindow(Target);
}

TEST_F(Flow, WithTheLoaderLockHeldTheRequestIsHandledInTheReportingThread) {
    char* peb;
    // On 32-bit Windows fs:0x30 holds the address of the process environment block, and the
    // pointer to the loader lock is at 0xA0 in it. This test therefore works in a 32-bit x86
    // program only.
    __asm__ volatile("movl %%fs:0x30, %0" : "=r"(peb));
    RTL_CRITICAL_SECTION* loaderLock = *(RTL_CRITICAL_SECTION**)(peb + 0xA0);
    // While this thread holds the lock, waiting for another thread that needs it would never end;
    // hence the flow must do the work here.
    EnterCriticalSection(loaderLock);
    Report(nullptr, true);
    LeaveCriticalSection(loaderLock);
    ASSERT_EQ(R.composed.size(), 1u);
    EXPECT_EQ(R.composed[0].ComposingThread, GetCurrentThreadId());
}

TEST_F(Flow, WithoutAHandlingThreadTheRequestIsHandledInTheReportingThread) {
    StopHandlingThread();
    // The value that stands for no handling thread.
    EXPECT_EQ(HandlingThreadId, (DWORD)-1);
    Report(nullptr, true);
    ASSERT_EQ(R.composed.size(), 1u);
    EXPECT_EQ(R.composed[0].ComposingThread, GetCurrentThreadId());
    StopHandlingThread();  // a second stop is harmless
    ASSERT_TRUE(StartHandlingThread());
}

namespace {
// The crash reporter's lines to the debugger output, caught in process.
volatile LONG noteLinesSeen;
// Holds the text of the last line caught, cut to fit if it is longer.
char noteLine[200];
// OutputDebugStringA raises this exception with the length and the address of the text as its
// parameters. The BEEF in the search text is the value NoteWhileHandled gives its note, so other
// lines are passed over.
LONG CALLBACK CatchNoteLine(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* r = info->ExceptionRecord;
    if (r->ExceptionCode == 0x40010006 /* DBG_PRINTEXCEPTION_C */ && r->NumberParameters >= 2) {
        const char* text = (const char*)r->ExceptionInformation[1];
        if (text && strstr(text, " SaveFailed a=0000BEEF ")) {
            // Copied before the counter goes up, so a thread that sees the count also finds the
            // text.
            lstrcpynA(noteLine, text, sizeof noteLine);
            InterlockedIncrement(&noteLinesSeen);
        }
    }
    // The exception is passed on, so the output takes its usual way.
    return EXCEPTION_CONTINUE_SEARCH;
}
// Stays -1 if the hook never ran, which the test can tell from the expected 0.
volatile LONG linesWhileHandled = -1;
// Adds a note and at once asks for the notes to be written. During a request the call must write
// none and return 0.
void NoteWhileHandled() {
    AddCrashNote(cnSaveFailed, 0xBEEF, 1);
    linesWhileHandled = (LONG)WriteCrashNotesToDebugger();
}
}  // namespace

// A note made while a request is handled (threads may be frozen) stays in
// the ring; the handling thread writes it to the debugger once the request
// is done.
TEST_F(Flow, TheNotesOfARequestGoToTheDebuggerOnlyAfterIt) {
    void* handler = AddVectoredExceptionHandler(1, CatchNoteLine);
    noteLinesSeen = 0;
    R.duringCompose = NoteWhileHandled;
    Report(nullptr, true);
    // The note is written after the request, possibly when Report has already returned, so the
    // test waits up to 5 seconds for it.
    const DWORD start = GetTickCount();
    while (noteLinesSeen == 0 && GetTickCount() - start < 5000) Sleep(10);
    // Removed before the checks, so a failing ASSERT cannot leave it installed.
    RemoveVectoredExceptionHandler(handler);
    EXPECT_EQ(linesWhileHandled, 0) << "written while the request was handled";
    ASSERT_EQ(noteLinesSeen, 1) << "not written after the request";
    char writer[32];
    snprintf(writer, sizeof writer, " thread=%08lX ", (unsigned long)HandlingThreadId);
    EXPECT_NE(strstr(noteLine, writer), nullptr) << noteLine << "(the note is the handling thread's)";
}

TEST_F(Flow, TheHistoryKeepsTheTenNewest) {
    // With ten slots they hold 1000 to 1009. The report moves each one down, so slot 1 gets 1000,
    // slot 9 gets 1008, and 1009 drops out.
    for (int i = 0; i < ExceptionHistorySize; ++i) ExceptionTimes[i] = 1000 + i;  // the last slot the oldest
    Report(nullptr, true);
    int64_t now = NowInSeconds();
    // Allows a few seconds between the recording and this reading of the clock.
    EXPECT_LE(now - ExceptionTimes[0], 5);
    for (int i = 1; i < ExceptionHistorySize; ++i) EXPECT_EQ(ExceptionTimes[i], 1000 + i - 1) << "slot " << i;
}

TEST(AutoRuleMet, NeverAlwaysOrTenWithinTheSpan) {
    int64_t now = NowInSeconds();
    // filled is how many slots hold a time; oldestAge, in seconds, goes into the last slot if that
    // one is filled.
    struct Case { const char* label; int32_t value; int filled; int64_t oldestAge; bool expected; };
    const Case cases[] = {
        {"0 never", 0, ExceptionHistorySize, 1, false},
        {"1 always", 1, 0, 0, true},
        {"60, ten within", 60, ExceptionHistorySize, 30, true},
        {"60, nine within", 60, ExceptionHistorySize - 1, 30, false},
        {"60, the oldest too old", 60, ExceptionHistorySize, 61, false},
        {"60, the oldest at 58 s (the clock may tick meanwhile)", 60, ExceptionHistorySize, 58, true},
        {"negative: a very long span", -5, ExceptionHistorySize, 100000000, true},
        {"negative, nine", -5, ExceptionHistorySize - 1, 10, false},
    };
    for (const Case& c : cases) {
        // The slots before the last get the ages 0 to 8, so the last one decides. With nine filled
        // it stays 0, which means no entry, and the rule for 60 is not met even though the nine
        // are recent.
        for (int i = 0; i < ExceptionHistorySize; ++i)
            ExceptionTimes[i] = i < c.filled ? now - (i == ExceptionHistorySize - 1 ? c.oldestAge : i) : 0;
        EXPECT_EQ(AutoRuleMet(c.value), c.expected) << c.label;
    }
    // These tests do not use the fixture, so they clear the history themselves.
    for (int64_t& t : ExceptionTimes) t = 0;
}

// The oldest of the ten may be as old as the span, in whole seconds of the
// system clock as the history records them: one second more and the rule is
// not met. A case whose second changed while it ran is run again.
TEST(AutoRuleMet, TheSpanIncludesItsLastSecond) {
    struct Case { const char* label; int32_t value; int64_t oldestAge; bool expected; };
    const Case cases[] = {
        {"60, the oldest 59 s old", 60, 59, true},
        {"60, the oldest exactly 60 s old", 60, 60, true},
        {"60, the oldest 61 s old", 60, 61, false},
        {"2 (the shortest span), 2 s old", 2, 2, true},
        {"2, 3 s old", 2, 3, false},
        {"2, the ten in this second", 2, 0, true},
    };
    for (const Case& c : cases) {
        bool met = false, sameSecond = false;
        for (int attempt = 0; attempt < 5 && !sameSecond; ++attempt) {
            const int64_t now = NowInSeconds();
            // Nine entries are from this very second and the tenth has the age under test.
            for (int i = 0; i < 10; ++i) ExceptionTimes[i] = now - (i == 9 ? c.oldestAge : 0);
            met = AutoRuleMet(c.value);
            // If the second changed, the rule may have seen an age one higher, 61 in place of 60,
            // and its answer would not count.
            sameSecond = NowInSeconds() == now;
        }
        ASSERT_TRUE(sameSecond) << c.label << ": the clock changed its second in each of five attempts";
        EXPECT_EQ(met, c.expected) << c.label;
    }
    for (int64_t& t : ExceptionTimes) t = 0;
}

TEST_F(Flow, WithoutTheBoxTheRulesCloseOrRestart) {
    // action is the call expected between "save" and "reset"; null means the program just goes on.
    struct Case { const char* label; int32_t autoClose, autoRestart; bool canContinue; const char* action; };
    const Case cases[] = {
        {"can continue, no rule", 0, 0, true, nullptr},
        {"cannot continue, no rule", 0, 0, false, "close"},
        {"cannot continue, restart always", 0, 1, false, "restart"},
        {"can continue, close always", 1, 1, true, "close"},
        {"can continue, restart always", 0, 1, true, "restart"},
    };
    for (const Case& c : cases) {
        R.calls.clear();
        // 0 and 1 make a rule never or always met, so the history has no part in these cases. When
        // both are 1, close wins.
        CrashReportSettings.autoClose = c.autoClose;
        CrashReportSettings.autoRestart = c.autoRestart;
        Report(nullptr, c.canContinue);
        std::vector<std::string> expected = {"freeze", "save"};
        if (c.action) expected.push_back(c.action);
        expected.push_back("reset");
        expected.push_back("thaw");
        EXPECT_EQ(Calls(), expected) << c.label;
    }
}

TEST_F(Flow, WithTheBoxThePresentationDecidesUnlessItReturnsForAProgramThatCannotGoOn) {
    CrashReportSettings.showBox = On;
    CrashReportSettings.consoleOutput = Off;
    // An always-met rule, yet the first list below has no "close", which shows that the flow does
    // not apply it after the box.
    CrashReportSettings.autoClose = 1;  // the box applies the rules itself
    Report(nullptr, true);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"freeze", "save", "present", "reset", "thaw"}));
    R.calls.clear();
    Report(nullptr, false);
    // The presentation came back although the program cannot go on, so the flow itself closes it.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"freeze", "save", "present", "close", "reset", "thaw"}));
    // A console program with console output: the text decides nothing, the rules apply.
    CrashReportSettings.consoleOutput = On;
    // The setting is tested for a console program, so this test program has to be one.
    ASSERT_TRUE(System_IsConsole);
    R.calls.clear();
    Report(nullptr, true);
    // The program could continue here; the "close" comes from autoClose, still 1 from above.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"freeze", "save", "present", "close", "reset", "thaw"}));
}

TEST_F(Flow, AFaultInsideTheFlowStillThawsAndReleasesTheReporter) {
    // Writes to address 0 in the middle of Compose; volatile keeps the compiler from dropping the
    // write.
    R.duringCompose = [] { *(volatile int*)nullptr = 1; };
    // That this call returns at all shows that the reporter was released after the fault.
    Report(nullptr, true);
    // The fault comes after the freeze and before the save, so "save" and "reset" are skipped, but
    // the threads are still thawed.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"freeze", "thaw"}));
}
