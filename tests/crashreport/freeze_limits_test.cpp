// What bounds a freeze: its deadline whatever other threads do, no wait for
// the loader's lock held by a running thread (freeze, report, thaw), threads
// inside a window call never kept, and a fault in the middle of a freeze
// leaving no thread suspended.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "process/ProcessLocks.h"
#include "process/ThreadRegistry.h"
#include "process/Threads.h"
#include "process/CrashNotes.h"
#include "report/BugReport.h"
#include "test_threads.h"

namespace {

class FreezeLimits : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(AttachThreadRegistry(), raCreated); }
    void TearDown() override {
        SetFreezeFaultAfterSuspensions(0);
        SetFreezeCatchesOneByOne(false);
        ClearExemptThreads();
        DetachThreadRegistry();
    }
};

using testthreads::Spinner;

// Holds the loader's lock (a running thread: the freeze cannot keep it)
// until released, or 15 s at most; says whether it had to let go by itself.
struct LoaderLockHolder {
    HANDLE held = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    volatile LONG timedOut = 0;
    DWORD id = 0;
    HANDLE thread = nullptr;
    static DWORD WINAPI Run(void* p) {
        LoaderLockHolder* h = (LoaderLockHolder*)p;
        CRITICAL_SECTION* lock = (CRITICAL_SECTION*)LoaderLockSection();
        EnterCriticalSection(lock);
        SetEvent(h->held);
        // Awake now and then, as a thread loading a library would be.
        DWORD start = GetTickCount();
        while (WaitForSingleObject(h->release, 1) == WAIT_TIMEOUT)
            if (GetTickCount() - start > 15000) {
                h->timedOut = 1;
                break;
            }
        LeaveCriticalSection(lock);
        return 0;
    }
    LoaderLockHolder() {
        thread = CreateThread(nullptr, 0, Run, this, 0, &id);
        WaitForSingleObject(held, 10000);
    }
    // Lets go; true when it had not let go by itself before.
    bool Release() {
        SetEvent(release);
        WaitForSingleObject(thread, 20000);
        return !timedOut;
    }
    ~LoaderLockHolder() {
        SetEvent(release);
        WaitForSingleObject(thread, 20000);
        CloseHandle(thread);
        CloseHandle(held);
        CloseHandle(release);
    }
};

// The slack a freeze may take past its deadline: the last round's bounded
// waits. A deadline made twice as long is caught.
const DWORD kSlackMs = kFreezeDeadlineMs / 2;

}  // namespace

// The loader's lock held for seconds by a thread that keeps running: the
// freeze lists, opens and judges without it and gives up on the holder at
// its deadline; the report is composed and the thaw done before the holder
// lets go.
TEST_F(FreezeLimits, ALoaderLockHeldByARunningThreadCostsTheDeadlineAndNoMore) {
    Spinner other;
    std::string report;
    DWORD freezeMs, composeMs;
    {
        LoaderLockHolder holder;
        DWORD start = GetTickCount();
        FreezeThreads();
        freezeMs = GetTickCount() - start;
        TFrozenThread state;
        EXPECT_FALSE(FindFrozenThread(holder.id, state)) << "kept inside the loader's lock";
        EXPECT_TRUE(FindFrozenThread(other.id, state)) << "the others are frozen all the same";
        EXPECT_GE(LastFreezeCounts().LeftRunning, 1);
        start = GetTickCount();
        ComposeBugReport(false, nullptr, nullptr, GetCurrentThreadId(), 0, 0, false, report);
        composeMs = GetTickCount() - start;
        ThawThreads();
        EXPECT_FALSE(other.Suspended());
        EXPECT_TRUE(holder.Release()) << "freeze, report and thaw waited for the loader's lock (freeze " << freezeMs
                                      << " ms, report " << composeMs << " ms)";
    }
    EXPECT_LE(freezeMs, kFreezeDeadlineMs + kSlackMs) << "the freeze ran past its deadline";
    EXPECT_NE(report.find("m\xf3" "dulos:"), std::string::npos) << report;
    EXPECT_NE(report.find("kernel32.dll"), std::string::npos) << "the module list, from the loader's list";
}

// The thread the freeze could not keep (it holds the loader's lock to the
// deadline) leaves a note that says so and why; the thread it kept, none.
TEST_F(FreezeLimits, AThreadLeftRunningAtTheDeadlineLeavesItsNote) {
    Spinner other;
    LoaderLockHolder holder;
    const DWORD before = CrashNotesWritten();
    FreezeThreads();
    TFrozenThread state;
    const bool holderKept = FindFrozenThread(holder.id, state);
    ThawThreads();
    EXPECT_TRUE(holder.Release());
    ASSERT_FALSE(holderKept) << "kept inside the loader's lock";
    std::vector<TCrashNote> notes(CrashNoteRingSize);
    notes.resize(CopyNewestCrashNotes(notes.data(), notes.size()));
    int forHolder = 0, forOther = 0;
    for (const TCrashNote& n : notes) {
        if (n.Serial <= before || n.Code != cnThreadLeftRunning) continue;
        if (n.A == holder.id) {
            ++forHolder;
            EXPECT_EQ(n.B, (DWORD)lrDeadline);
            EXPECT_EQ(n.ThreadId, GetCurrentThreadId()) << "written by the freezing thread";
        }
        if (n.A == other.id) ++forOther;
    }
    EXPECT_EQ(forHolder, 1) << "one note for the thread left running";
    EXPECT_EQ(forOther, 0) << "a note for a thread that was kept";
}

// A thread the freeze cannot catch (it runs, holding the loader's lock) is
// tried for one second from the call, and no longer: a freeze that gave up
// sooner would leave threads running that a second more catches; one that
// tried longer keeps the failing program waiting. The lower bound allows
// for the tick's granularity.
TEST_F(FreezeLimits, AThreadThatCannotBeCaughtIsTriedForOneSecond) {
    const DWORD kDeadlineMs = 1000, kTickMs = 16, kLateMs = 500;
    Spinner other;
    DWORD freezeMs;
    bool keptHolder;
    {
        LoaderLockHolder holder;
        const DWORD start = GetTickCount();
        FreezeThreads();
        freezeMs = GetTickCount() - start;
        TFrozenThread state;
        keptHolder = FindFrozenThread(holder.id, state);
        ThawThreads();
        EXPECT_TRUE(holder.Release());
    }
    EXPECT_FALSE(keptHolder);
    EXPECT_GE(freezeMs + kTickMs, kDeadlineMs) << "the freeze gave up before its deadline";
    EXPECT_LE(freezeMs, kDeadlineMs + kLateMs) << "the freeze went on past its deadline";
}

// A fault after the first, the third suspension of a set, or in the middle
// of catching threads one at a time: every thread is running again, none is
// recorded as frozen, the locks are free, and the next freeze works.
TEST_F(FreezeLimits, AFaultInTheMiddleOfAFreezeLeavesNoThreadSuspended) {
    struct Case {
        const char* label;
        int faultAfter;
        bool oneByOne;
    } cases[] = {{"first of a set", 1, false}, {"third of a set", 3, false}, {"one at a time", 2, true}};
    Spinner a, b, c, d;
    Spinner* spinners[] = {&a, &b, &c, &d};
    for (const Case& k : cases) {
        SetFreezeCatchesOneByOne(k.oneByOne);
        SetFreezeFaultAfterSuspensions(k.faultAfter);
        FreezeThreads();
        EXPECT_EQ(LastFreezeCounts().Faults, 1) << k.label;
        for (Spinner* s : spinners) {
            TFrozenThread state;
            EXPECT_FALSE(s->Suspended()) << k.label << ": thread " << s->id << " left suspended";
            EXPECT_FALSE(FindFrozenThread(s->id, state)) << k.label;
        }
        // The registry's list lock and "HookTThread" were given back: another
        // thread gets them at once.
        struct Probe {
            static DWORD WINAPI Run(void*) {
                HANDLE hook = CreateMutexA(nullptr, FALSE, HookThreadMutexName().c_str());
                DWORD list = WaitForSingleObject(ThreadRegistry->ListMutex, 0);
                if (list == WAIT_OBJECT_0) ReleaseMutex(ThreadRegistry->ListMutex);
                DWORD hooked = WaitForSingleObject(hook, 0);
                if (hooked == WAIT_OBJECT_0) ReleaseMutex(hook);
                CloseHandle(hook);
                return list == WAIT_OBJECT_0 && hooked == WAIT_OBJECT_0;
            }
        };
        HANDLE probe = CreateThread(nullptr, 0, Probe::Run, nullptr, 0, nullptr);
        ASSERT_EQ(WaitForSingleObject(probe, 5000), WAIT_OBJECT_0);
        DWORD free = 0;
        GetExitCodeThread(probe, &free);
        CloseHandle(probe);
        EXPECT_EQ(free, 1u) << k.label << ": a lock left taken";
        ThawThreads();
        // Without the fault the same freeze keeps them.
        SetFreezeFaultAfterSuspensions(0);
        FreezeThreads();
        EXPECT_EQ(LastFreezeCounts().Faults, 0) << k.label;
        for (Spinner* s : spinners) EXPECT_TRUE(s->Suspended()) << k.label;
        ThawThreads();
        for (Spinner* s : spinners) EXPECT_FALSE(s->Suspended()) << k.label;
    }
}

namespace {

// A window of its own, painted without pause, or left waiting for messages.
struct WindowThread {
    volatile LONG stop = 0, paints = 0;
    bool paint;
    HWND window = nullptr;
    DWORD id = 0;
    HANDLE thread = nullptr, ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    static DWORD WINAPI Run(void* p) {
        WindowThread* w = (WindowThread*)p;
        w->window = CreateWindowExA(0, "STATIC", "", WS_POPUP | WS_VISIBLE, 0, 0, 120, 80, nullptr, nullptr, nullptr,
                                    nullptr);
        SetEvent(w->ready);
        MSG msg;
        if (!w->paint) {
            while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
            DestroyWindow(w->window);
            return 0;
        }
        HBRUSH brush = CreateSolidBrush(RGB(10, 200, 30));
        while (!w->stop) {
            HDC dc = GetDC(w->window);
            RECT r = {0, 0, 120, 80};
            FillRect(dc, &r, brush);
            Rectangle(dc, 5, 5, 100, 60);
            ReleaseDC(w->window, dc);
            InterlockedIncrement(&w->paints);
            while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
        }
        DeleteObject(brush);
        DestroyWindow(w->window);
        return 0;
    }
    explicit WindowThread(bool paint) : paint(paint) {
        thread = CreateThread(nullptr, 0, Run, this, 0, &id);
        WaitForSingleObject(ready, 10000);
    }
    ~WindowThread() {
        stop = 1;
        PostThreadMessageA(id, WM_QUIT, 0, 0);
        WaitForSingleObject(thread, 10000);
        CloseHandle(thread);
        CloseHandle(ready);
    }
};

// Draws into a bitmap of its own without pause: window system calls, no window.
struct MemoryPainter {
    volatile LONG stop = 0, paints = 0;
    DWORD id = 0;
    HANDLE thread = nullptr;
    static DWORD WINAPI Run(void* p) {
        MemoryPainter* m = (MemoryPainter*)p;
        HDC screen = GetDC(nullptr);
        HDC dc = CreateCompatibleDC(screen);
        HBITMAP bitmap = CreateCompatibleBitmap(screen, 64, 64);
        ReleaseDC(nullptr, screen);
        HGDIOBJ old = SelectObject(dc, bitmap);
        while (!m->stop) {
            Rectangle(dc, 1, 1, 60, 60);
            PatBlt(dc, 0, 0, 64, 64, WHITENESS);
            InterlockedIncrement(&m->paints);
        }
        SelectObject(dc, old);
        DeleteObject(bitmap);
        DeleteDC(dc);
        return 0;
    }
    MemoryPainter() { thread = CreateThread(nullptr, 0, Run, this, 0, &id); }
    ~MemoryPainter() {
        stop = 1;
        WaitForSingleObject(thread, 10000);
        CloseHandle(thread);
    }
};

TProcessLocks places;

}  // namespace

// Threads with windows (painting, or waiting for messages) are left running,
// and a thread without windows that draws is kept, if at all, only outside
// the window system's calls; the freezing thread makes, shows and paints a
// window of its own meanwhile (showing it deactivates the others').
TEST_F(FreezeLimits, NoThreadIsKeptInsideAWindowCall) {
    WindowThread painter1(true), painter2(true), waiter(false);
    MemoryPainter drawer;
    CollectProcessLocks(places);
    ASSERT_NE(places.Win32uLo, 0u) << "the window system's stubs are known";
    int drawerKept = 0;
    for (int cycle = 0; cycle < 20; ++cycle) {
        FreezeThreads();
        for (WindowThread* w : {&painter1, &painter2, &waiter}) {
            TFrozenThread state;
            EXPECT_FALSE(FindFrozenThread(w->id, state)) << "a thread with windows frozen";
        }
        EXPECT_GE(LastFreezeCounts().WindowOwners, 3);
        TFrozenThread state;
        if (FindFrozenThread(drawer.id, state)) {
            ++drawerKept;
            EXPECT_EQ(StopPlaceOf(places, state.InstructionPointer), spSafe)
                << "kept inside a window call at " << std::hex << state.InstructionPointer;
        }
        HWND own = CreateWindowExA(0, "STATIC", "box", WS_POPUP | WS_VISIBLE, 200, 0, 100, 60, nullptr, nullptr,
                                   nullptr, nullptr);
        EXPECT_NE(own, nullptr);
        UpdateWindow(own);
        HDC dc = GetDC(own);
        Rectangle(dc, 1, 1, 50, 30);
        ReleaseDC(own, dc);
        DestroyWindow(own);
        ThawThreads();
    }
    EXPECT_GT(drawerKept, 0) << "a drawing thread without windows is frozen between its calls";
    EXPECT_GT(painter1.paints + painter2.paints + drawer.paints, 0);
}
