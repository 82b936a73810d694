// The handling flow's own cost: one request's round trip through the pipe
// and the handling thread (report and presentation stubbed) beside a bare
// event set-and-wait between two threads; and the whole flow for a process
// of 64 threads (freeze, report, thaw) beside the same three steps called
// directly; and the heap check the flow makes before each report beside
// that round trip. Side by side in one run.
#include <windows.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "flow/FlowRoutines.h"
#include "flow/HandlingFlow.h"
#include "process/HeapCheck.h"
#include "process/ThreadRegistry.h"
#include "process/Threads.h"
#include "process/PlatformCalls.h"
#include "process/ProcessLocks.h"
#include "harness.h"
#include "report/BugReport.h"
#include "settings/CrashReportSettings.h"

// Filled in before main runs, so the handling thread started there finds the defaults with showBox
// and autoSave already off.
TCrashReportSettings CrashReportSettings = [] {
    TCrashReportSettings s = DefaultCrashReportSettings();
    s.showBox = Off;
    s.autoSave = Off;
    return s;
}();

namespace {

void NoCompose(bool, System::TObject*, void*, DWORD, DWORD, DWORD, bool, std::string& report) { report = "r"; }
void NoFreeze(TFreezeStep) {}

HANDLE Ping, Pong, StopEcho;
// The answering half of the bare event exchange: one Pong for each Ping. When both events are set
// the wait reports the lower index, so a pending Ping is answered before StopEcho ends the loop.
DWORD WINAPI Echo(void*) {
    HANDLE both[2] = {Ping, StopEcho};
    while (WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0) SetEvent(Pong);
    return 0;
}

struct TTimed { long rounds; double perCall; };
// Times the same request as main does, but from a second thread. The result goes back through
// main's own TTimed, which main reads only after waiting for this thread to end.
DWORD WINAPI DispatchLoop(void* p) {
    TTimed* t = (TTimed*)p;
    t->perCall = bench::PerCall([] { DispatchException(false, nullptr, nullptr, true, 0, 0, nullptr); }, t->rounds);
    return 0;
}

HANDLE Release;
volatile LONG Ready;
// 28 distinct routines, each calling the next: with Deep and the thread's
// start, 30 frames that the tracer cannot fold into one.
template <int N>
__attribute__((noinline)) void Descend() {
    Descend<N - 1>();
    Ready = Ready + 0;  // keeps the call a call, not a jump
}
template <>
__attribute__((noinline)) void Descend<0>() {
    InterlockedIncrement(&Ready);
    WaitForSingleObject(Release, INFINITE);
    Ready = Ready + 0;
}
DWORD WINAPI Deep(void*) {
    Descend<27>();
    return 0;
}

// The locks a freeze judges by (about 32 KB: not on the stack).
TProcessLocks* pieceLocks = new TProcessLocks;

}  // namespace

int main() {
    AttachThreadRegistry();
    StartHandlingThread();
    FlowRoutines.Compose = NoCompose;
    FlowRoutines.Freeze = NoFreeze;
    FlowRoutines.Save = nullptr;
    FlowRoutines.Present = nullptr;
    FlowRoutines.Close = nullptr;
    FlowRoutines.Restart = nullptr;
    const long rounds = 2000;

    Ping = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    Pong = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    StopEcho = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE echo = CreateThread(nullptr, 0, Echo, nullptr, 0, nullptr);
    for (int round = 0; round < 2; ++round) {
        double bare = bench::PerCall([] { SignalObjectAndWait(Ping, Pong, INFINITE, FALSE); }, rounds);
        TTimed t{rounds, 0};
        HANDLE worker = CreateThread(nullptr, 0, DispatchLoop, &t, 0, nullptr);
        WaitForSingleObject(worker, INFINITE);
        CloseHandle(worker);
        bench::Report("request round trip (worker thread)", t.perCall, "event set-and-wait", bare);
        double main = bench::PerCall([] { DispatchException(false, nullptr, nullptr, true, 0, 0, nullptr); }, rounds);
        bench::Report("request round trip (main thread)", main, "event set-and-wait", bare);
        double check = bench::PerCall([] { ProcessHeapsDamaged(); }, rounds);
        bench::Report("heap check of one request", check, "request round trip (worker)", t.perCall);
    }
    SetEvent(StopEcho);
    WaitForSingleObject(echo, INFINITE);

    // 64 threads 30 frames deep, the real freeze and report.
    Release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE threads[64];
    for (HANDLE& h : threads) h = CreateThread(nullptr, 0, Deep, nullptr, 0, nullptr);
    while (Ready < 64) Sleep(10);
    FlowRoutines.Compose = [](bool frozen, System::TObject* o, void* a, DWORD tid, DWORD esp, DWORD ebp, bool p,
                              std::string& r) { ComposeBugReport(frozen, o, a, tid, esp, ebp, p, r); };
    FlowRoutines.Freeze = FreezeStep;
    // The freeze alone and the thaw alone, beside suspending and resuming the
    // same 64 threads bare (no locks, no registers, no judging).
    for (int round = 0; round < 3; ++round) {
        double freeze = 1e300, thaw = 1e300;
        for (int i = 0; i < 5; ++i) {
            double t0 = bench::Now();
            FreezeThreads();
            double t1 = bench::Now();
            ThawThreads();
            double t2 = bench::Now();
            if (t1 - t0 < freeze) freeze = t1 - t0;
            if (t2 - t1 < thaw) thaw = t2 - t1;
        }
        double bare = bench::PerCall(
            [&] {
                for (HANDLE h : threads) SuspendThread(h);
                for (HANDLE h : threads) ResumeThread(h);
            },
            1, 5);
        bench::Report("freeze, 64 threads", freeze, "bare suspend+resume of 64", bare);
        bench::Report("thaw, 64 threads", thaw, "bare suspend+resume of 64", bare);
        printf("freeze %.2f ms, thaw %.2f ms\n", freeze * 1e3, thaw * 1e3);
    }
    for (int round = 0; round < 3; ++round) {
        double direct = bench::PerCall(
            [] {
                std::string report;
                FreezeThreads();
                ComposeBugReport(false, nullptr, nullptr, GetCurrentThreadId(), 0, 0, false, report);
                ThawThreads();
            },
            3, 3);
        double flow = bench::PerCall([] { DispatchException(false, nullptr, nullptr, true, 0, 0, nullptr); }, 3, 3);
        bench::Report("whole flow, 64 threads", flow, "freeze+report+thaw direct", direct);
        printf("whole flow, 64 threads x 30 distinct frames: %.2f ms (freeze, report and thaw called directly: "
               "%.2f ms)\n", flow * 1e3, direct * 1e3);
    }
    SetEvent(Release);
    WaitForMultipleObjects(64, threads, TRUE, 10000);
    for (HANDLE h : threads) CloseHandle(h);

    // The freeze and the thaw by the number of threads, each beside the bare
    // calls it makes: suspending every thread and reading its registers, and
    // resuming every thread (the same threads, 30 frames deep, at rest).
    printf("-- freeze and thaw by threads (best of 5, median of 3 rounds)\n");
    for (int n : {64, 256}) {
        ResetEvent(Release);
        Ready = 0;
        std::vector<HANDLE> many;
        for (int i = 0; i < n; ++i) many.push_back(CreateThread(nullptr, 64 * 1024, Deep, nullptr,
                                                                STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
        while (Ready < n) Sleep(10);
        std::vector<double> freezes, thaws, closes, suspends, resumes;
        for (int round = 0; round < 3; ++round) {
            double freeze = 1e300, thaw = 1e300, close = 1e300, suspend = 1e300, resume = 1e300;
            for (int i = 0; i < 5; ++i) {
                double t0 = bench::Now();
                FreezeThreads();
                double t1 = bench::Now();
                ThawThreads();
                double t2 = bench::Now();
                // What the handling thread does after the request's answer.
                CloseThawedHandles();
                double t3 = bench::Now();
                if (t1 - t0 < freeze) freeze = t1 - t0;
                if (t2 - t1 < thaw) thaw = t2 - t1;
                if (t3 - t2 < close) close = t3 - t2;
                CONTEXT c;
                t0 = bench::Now();
                for (HANDLE h : many) {
                    SuspendThread(h);
                    c.ContextFlags = CONTEXT_FULL;
                    GetThreadContext(h, &c);
                }
                t1 = bench::Now();
                for (HANDLE h : many) ResumeThread(h);
                t2 = bench::Now();
                if (t1 - t0 < suspend) suspend = t1 - t0;
                if (t2 - t1 < resume) resume = t2 - t1;
            }
            freezes.push_back(freeze), thaws.push_back(thaw), closes.push_back(close);
            suspends.push_back(suspend), resumes.push_back(resume);
        }
        for (auto* v : {&freezes, &thaws, &closes, &suspends, &resumes}) std::sort(v->begin(), v->end());
        // The pieces of the freeze's own work before its first suspension,
        // each beside the same bare suspend and context reads: where its
        // overhead over the bare calls goes.
        std::vector<double> listings, windows, windowLists, opens, locks, copies;
        // Handles such as the registry keeps of each thread (it ended?), from
        // which the freeze's could be copied instead of opened.
        std::vector<HANDLE> kept(many.size());
        for (size_t i = 0; i < many.size(); ++i)
            DuplicateHandle(GetCurrentProcess(), many[i], GetCurrentProcess(), &kept[i],
                            SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, 0);
        for (int round = 0; round < 3; ++round) {
            double listing = 1e300, window = 1e300, windowList = 1e300, open = 1e300, lock = 1e300, copy = 1e300;
            for (int i = 0; i < 5; ++i) {
                double t0 = bench::Now();
                std::vector<DWORD> ids = EnumThreads();
                double t1 = bench::Now();
                int owners = 0;
                for (DWORD id : ids) owners += ThreadOwnsWindows(id) ? 1 : 0;
                double t2 = bench::Now();
                owners += (int)ThreadsOwningWindows().size();
                windowList = std::min(windowList, bench::Now() - t2);
                t2 = bench::Now();
                std::vector<HANDLE> opened;
                for (DWORD id : ids)
                    if (HANDLE h = OpenThreadById(id, THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION))
                        opened.push_back(h);
                double t3 = bench::Now();
                for (HANDLE h : opened) CloseHandle(h);
                double t4 = bench::Now();
                CollectProcessLocks(*pieceLocks);
                double t5 = bench::Now();
                opened.clear();
                for (HANDLE k : kept) {
                    HANDLE h = nullptr;
                    if (k && DuplicateHandle(GetCurrentProcess(), k, GetCurrentProcess(), &h,
                                             THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION,
                                             FALSE, 0))
                        opened.push_back(h);
                }
                copy = std::min(copy, bench::Now() - t5);
                for (HANDLE h : opened) CloseHandle(h);
                listing = std::min(listing, t1 - t0), window = std::min(window, t2 - t1);
                open = std::min(open, t3 - t2), lock = std::min(lock, t5 - t4);
                if (owners < 0) printf("?");
            }
            listings.push_back(listing), windows.push_back(window), windowLists.push_back(windowList), opens.push_back(open), locks.push_back(lock);
            copies.push_back(copy);
        }
        for (HANDLE k : kept)
            if (k) CloseHandle(k);
        for (auto* v : {&listings, &windows, &windowLists, &opens, &locks, &copies}) std::sort(v->begin(), v->end());
        char what[64];
        wsprintfA(what, "  listing the threads, %d", n);
        bench::Report(what, listings[1], "bare suspend+context reads", suspends[1]);
        wsprintfA(what, "  asking each for windows, %d", n);
        bench::Report(what, windows[1], "bare suspend+context reads", suspends[1]);
        wsprintfA(what, "  one listing of the windows, %d", n);
        bench::Report(what, windowLists[1], "bare suspend+context reads", suspends[1]);
        wsprintfA(what, "  opening each, %d", n);
        bench::Report(what, opens[1], "bare suspend+context reads", suspends[1]);
        wsprintfA(what, "  copying kept handles, %d", n);
        bench::Report(what, copies[1], "opening each", opens[1]);
        wsprintfA(what, "  finding the locks, %d", n);
        bench::Report(what, locks[1], "bare suspend+context reads", suspends[1]);
        wsprintfA(what, "freeze, %d threads", n);
        bench::Report(what, freezes[1], "bare suspend+context reads", suspends[1]);
        wsprintfA(what, "thaw, %d threads", n);
        bench::Report(what, thaws[1], "bare resume", resumes[1]);
        wsprintfA(what, "thawed handles closed, %d threads", n);
        bench::Report(what, closes[1], "bare resume", resumes[1]);
        SetEvent(Release);
        for (HANDLE h : many) {
            WaitForSingleObject(h, 10000);
            CloseHandle(h);
        }
    }
    StopHandlingThread();
    DetachThreadRegistry();
    return 0;
}
