// The hang watcher against this program's main thread, which blocks (Sleep),
// answers (pumps its messages) or pauses the watcher, as each case needs.
// Reports go to the recording dispatcher. Timings are printed as figures;
// the checks are on counts, order and lower bounds of the spacing (a
// watcher can be late on a busy machine, never early).
#include <gtest/gtest.h>
#include <windows.h>
#include <stdio.h>

#include "process/CrashThreads.h"
#include "flow/FreezeWatch.h"
#include "process/ThreadRegistry.h"
#include "process/Threads.h"
#include "process/CrashConstants.h"
#include "dispatch_recorder.h"
#include "report/BugReport.h"
#include "settings/CrashReportSettings.h"
#include "verUduzore.h"
#include "vuzAzore.h"

namespace {

class Environment : public ::testing::Environment {
    void SetUp() override { ASSERT_EQ(AttachThreadRegistry(), raCreated); }
    void TearDown() override { DetachThreadRegistry(); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

// Keeps the main thread answering for ms milliseconds.
void Pump(DWORD ms) {
    const DWORD start = GetTickCount();
    for (;;) {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        DWORD elapsed = GetTickCount() - start;
        if (elapsed >= ms) return;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, ms - elapsed, QS_ALLINPUT);
    }
}

bool ThreadRuns(DWORD id) {
    for (DWORD t : EnumThreads())
        if (t == id) return true;
    return false;
}

class FreezeWatch : public ::testing::Test {
protected:
    void SetUp() override {
        CrashReportSettings.freezeTimeout = 1000;
        recorder::Clear();
        recorder::HoldCalls(false);
    }
    void TearDown() override {
        recorder::HoldCalls(false);
        StopFreezeWatch();
        Pump(50);
    }
    // Started, and answering for a moment so that the count starts at 0.
    void Start() {
        ASSERT_TRUE(StartFreezeWatch());
        Pump(300);
        recorder::Clear();
    }
};

TEST_F(FreezeWatch, ZeroOrNegativeTimeoutStartsNothing) {
    for (int32_t timeout : {0, -1}) {
        CrashReportSettings.freezeTimeout = timeout;
        const size_t threadsBefore = EnumThreads().size();
        EXPECT_FALSE(StartFreezeWatch()) << timeout;
        EXPECT_EQ(EnumThreads().size(), threadsBefore) << timeout;
        EXPECT_EQ(FreezeProbeWindow(), nullptr);
        EXPECT_EQ(FreezeProbeMessage(), 0u);
        // No probe handler was registered.
        EXPECT_FALSE(vuzAzore::DelMsgHandler(&AnswerFreezeProbe, 0, 0)) << timeout;
        StopFreezeWatch();  // and stopping what was never started does nothing
    }
}

TEST_F(FreezeWatch, StartRegistersTheWatcherAndStopEndsIt) {
    ASSERT_TRUE(StartFreezeWatch());
    EXPECT_FALSE(StartFreezeWatch()) << "a second start in the same module";
    const DWORD id = FreezeWatchThread;
    ASSERT_NE(id, 0u);
    ASSERT_NE(id, (DWORD)-1);
    EXPECT_TRUE(ThreadRuns(id));
    EXPECT_NE(FreezeProbeWindow(), nullptr);
    EXPECT_NE(FreezeProbeMessage(), 0u);
    // Registered as "-": hidden from reports, shown only when forced.
    EXPECT_EQ(GetThreadName(id, false), "");
    HANDLE thread = OpenThreadById(id, SYNCHRONIZE | THREAD_QUERY_INFORMATION);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_HIGHEST);

    StopFreezeWatch();
    EXPECT_EQ(WaitForSingleObject(thread, 2000), WAIT_OBJECT_0) << "the watcher still runs";
    CloseHandle(thread);
    EXPECT_EQ(FreezeWatchThread, 0u);
    EXPECT_EQ(FreezeProbeWindow(), nullptr);
    EXPECT_EQ(GetThreadName(id, false), "thread " + verUduzore::IntToHexEx(id, 1, '0')) << "its entry stayed";
    EXPECT_FALSE(vuzAzore::DelMsgHandler(&AnswerFreezeProbe, 0, 0)) << "the probe handler stayed";
}

TEST_F(FreezeWatch, BlockedMainThreadIsReportedAtGrowingIntervals) {
    Start();
    const double blocked = recorder::Now();
    Sleep(6000);
    Pump(2000);  // answering again: the first interval is back, no more reports
    StopFreezeWatch();
    std::vector<TDispatchRecord> r = recorder::Records();
    ASSERT_GE(r.size(), 2u) << "expected reports at about 1, 2.5 and 4.75 s of a 6 s block";
    ASSERT_LE(r.size(), 3u);
    for (const TDispatchRecord& x : r) {
        EXPECT_TRUE(x.Frozen);
        EXPECT_TRUE(x.CanContinue);
        EXPECT_EQ(x.ExceptObject, nullptr);
        EXPECT_EQ(x.ExceptAddr, nullptr);
        EXPECT_EQ(x.ReportOut, nullptr);
        EXPECT_EQ(x.ExceptEsp, 0u);
        EXPECT_EQ(x.ExceptEbp, 0u);
        EXPECT_NE(x.ThreadId, GetCurrentThreadId());
        EXPECT_LT(x.Seconds - blocked, 6.3) << "a report after the main thread answered again";
    }
    // Ten intervals of 100 ms, then of 150 and 225 ms: the last probe before
    // the block may be missed too, so the first report comes at 0.9 s at the earliest.
    const double first = r[0].Seconds - blocked;
    EXPECT_GE(first, 0.88);
    const double gap1 = r[1].Seconds - r[0].Seconds;
    EXPECT_GE(gap1, 1.45);
    double gap2 = 0;
    if (r.size() > 2) {
        gap2 = r[2].Seconds - r[1].Seconds;
        EXPECT_GE(gap2, 2.2);
    }
    printf("[figures] first report %.3f s after the block (1.0 expected); spacing %.3f s (1.5), %.3f s (2.25); "
           "ratios %.3f, %.3f\n",
           first, gap1, gap2, gap1 / first, gap2 ? gap2 / first : 0.0);
}

TEST_F(FreezeWatch, ABlockShorterThanTheTimeoutIsNotReported) {
    Start();
    Sleep(850);
    Pump(1500);
    EXPECT_EQ(recorder::Records().size(), 0u);
}

TEST_F(FreezeWatch, NothingIsCountedWhilePaused) {
    Start();
    PauseFreezeWatch(true);
    Sleep(3000);
    PauseFreezeWatch(false);
    Pump(1500);
    EXPECT_EQ(recorder::Records().size(), 0u) << "a pause around a 3 s block";

    // Pauses nest: one resume of two leaves the watcher paused.
    PauseFreezeWatch(true);
    PauseFreezeWatch(true);
    PauseFreezeWatch(false);
    Sleep(1500);
    Pump(300);
    EXPECT_EQ(recorder::Records().size(), 0u) << "still paused once";
    PauseFreezeWatch(false);
    Pump(300);
    const double blocked = recorder::Now();
    Sleep(1500);
    Pump(300);
    std::vector<TDispatchRecord> r = recorder::Records();
    ASSERT_EQ(r.size(), 1u) << "after the last resume it watches again";
    printf("[figures] report %.3f s into a 1.5 s block after the pauses\n", r[0].Seconds - blocked);
}

// A request of another thread while the main thread is blocked: the misses
// before the pause do not count after it.
DWORD WINAPI PauseForAWhile(void*) {
    Sleep(500);
    PauseFreezeWatch(true);
    Sleep(400);
    PauseFreezeWatch(false);
    return 0;
}
TEST_F(FreezeWatch, ResumeStartsTheCountAfresh) {
    Start();
    HANDLE pauser = CreateThread(nullptr, 0, &PauseForAWhile, nullptr, 0, nullptr);
    ASSERT_NE(pauser, nullptr);
    Sleep(1600);  // about 5 misses, the pause, then 7: never 10 in a row
    Pump(300);
    WaitForSingleObject(pauser, 5000);
    CloseHandle(pauser);
    EXPECT_EQ(recorder::Records().size(), 0u);
}

TEST_F(FreezeWatch, ASmallTimeoutProbesEveryMillisecondWithoutFalseHangs) {
    CrashReportSettings.freezeTimeout = 5;
    Start();
    Pump(2000);
    EXPECT_EQ(recorder::Records().size(), 0u) << "reports against a main thread that answers";
    // It does watch: a short block is reported, again and again.
    Sleep(300);
    Pump(200);
    StopFreezeWatch();
    size_t reports = recorder::Records().size();
    EXPECT_GE(reports, 1u);
    printf("[figures] freezeTimeout 5: %u reports during a 300 ms block\n", (unsigned)reports);
}

// A hang box posts the probe with its window handle from its own thread.
struct TBoxThread {
    HWND window = nullptr;
    HANDLE ready, answered;
    volatile LONG answers = 0;
    static LRESULT CALLBACK Proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
        if (msg == WM_NULL && wp == FreezeProbeAnswer && (WPARAM)lp == FreezeProbeAnswer) {
            TBoxThread* self = (TBoxThread*)GetWindowLongPtrA(w, GWLP_USERDATA);
            InterlockedIncrement(&self->answers);
            SetEvent(self->answered);
            return 0;
        }
        return DefWindowProcA(w, msg, wp, lp);
    }
    static DWORD WINAPI Body(void* p) {
        TBoxThread* self = (TBoxThread*)p;
        WNDCLASSA wc = {};
        wc.lpfnWndProc = Proc;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = "FreezeWatchTestBox";
        RegisterClassA(&wc);
        self->window = CreateWindowExA(0, wc.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                       wc.hInstance, nullptr);
        SetWindowLongPtrA(self->window, GWLP_USERDATA, (LONG_PTR)self);
        PostMessageA(FreezeProbeWindow(), FreezeProbeMessage(), (WPARAM)self->window, 0);
        SetEvent(self->ready);
        MSG msg;
        while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
        DestroyWindow(self->window);
        return 0;
    }
};

TEST_F(FreezeWatch, TheBoxsProbeIsAnsweredToItsWindow) {
    Start();
    TBoxThread box;
    box.ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    box.answered = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD boxThreadId = 0;
    HANDLE thread = CreateThread(nullptr, 0, &TBoxThread::Body, &box, 0, &boxThreadId);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(box.ready, 10000), WAIT_OBJECT_0);
    // The main thread answers once it gets to its messages.
    const DWORD start = GetTickCount();
    while (WaitForSingleObject(box.answered, 0) == WAIT_TIMEOUT && GetTickCount() - start < 10000) Pump(20);
    EXPECT_EQ(box.answers, 1);
    // Sent instead of posted, the probe's result is the answer.
    EXPECT_EQ(SendMessageA(FreezeProbeWindow(), FreezeProbeMessage(), (WPARAM)box.window, 0), (LRESULT)FreezeProbeAnswer);
    PostThreadMessageA(boxThreadId, WM_QUIT, 0, 0);
    EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(box.answers, 2);
    CloseHandle(thread);
    CloseHandle(box.ready);
    CloseHandle(box.answered);
    UnregisterClassA("FreezeWatchTestBox", GetModuleHandleA(nullptr));
}

TEST_F(FreezeWatch, StopEndsAWatcherThatIsInsideAReport) {
    Start();
    recorder::HoldCalls(true);
    Sleep(1300);  // reported, and the report does not come back
    Pump(100);
    ASSERT_EQ(recorder::Records().size(), 1u);
    const DWORD id = FreezeWatchThread;
    HANDLE thread = OpenThreadById(id, SYNCHRONIZE);
    ASSERT_NE(thread, nullptr);
    const double before = recorder::Now();
    StopFreezeWatch();
    const double took = recorder::Now() - before;
    EXPECT_EQ(WaitForSingleObject(thread, 2000), WAIT_OBJECT_0);
    CloseHandle(thread);
    recorder::HoldCalls(false);
    printf("[figures] stop of a watcher held in a report took %.3f s (1 s wait, then terminated)\n", took);

    // WatchMutex was left abandoned; the next watcher takes it all the same.
    recorder::Clear();
    Start();
    Sleep(1300);
    Pump(100);
    EXPECT_EQ(recorder::Records().size(), 1u);
}

TEST_F(FreezeWatch, OneWatcherPerProcessAndTheOtherTakesOver) {
    HMODULE peer = LoadLibraryA("freezewatch_peer.dll");
    ASSERT_NE(peer, nullptr);
    auto peerStart = (int (*)())GetProcAddress(peer, "PeerStart");
    auto peerStop = (void (*)())GetProcAddress(peer, "PeerStop");
    auto peerReports = (int (*)())GetProcAddress(peer, "PeerReports");
    auto peerClear = (void (*)())GetProcAddress(peer, "PeerClear");
    auto peerWatcher = (DWORD(*)())GetProcAddress(peer, "PeerWatcher");
    ASSERT_TRUE(peerStart && peerStop && peerReports && peerClear && peerWatcher);

    Start();
    ASSERT_EQ(peerStart(), (int)raJoined);
    EXPECT_NE(peerWatcher(), FreezeWatchThread);
    EXPECT_TRUE(ThreadRuns(peerWatcher()));
    Pump(300);
    peerClear();
    recorder::Clear();
    Sleep(1500);
    Pump(300);
    EXPECT_EQ(recorder::Records().size(), 1u) << "the first watcher";
    EXPECT_EQ(peerReports(), 0) << "the second watcher probed meanwhile";

    StopFreezeWatch();
    Pump(300);
    recorder::Clear();
    Sleep(1500);
    Pump(300);
    EXPECT_EQ(recorder::Records().size(), 0u);
    EXPECT_EQ(peerReports(), 1) << "the second watcher did not take over";

    peerStop();
    FreeLibrary(peer);
}

}  // namespace
