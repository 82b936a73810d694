// The handling flow's own cost: one request's round trip through the pipe
// and the handling thread (report and presentation stubbed) beside a bare
// event set-and-wait between two threads; and the whole flow for a process
// of 64 threads (freeze, report, thaw) beside the same three steps called
// directly; and the heap check the flow makes before each report beside
// that round trip. Side by side in one run.
#include <windows.h>
#include <stdio.h>

#include <string>

#include "core/FlowRoutines.h"
#include "core/HandlingFlow.h"
#include "core/HeapCheck.h"
#include "core/ThreadRegistry.h"
#include "core/Threads.h"
#include "harness.h"
#include "report/BugReport.h"
#include "settings/CrashReportSettings.h"

TCrashReportSettings CrashReportSettings = [] {
    TCrashReportSettings s = DefaultCrashReportSettings();
    s.showBox = Off;
    s.autoSave = Off;
    return s;
}();

namespace {

void NoCompose(bool, System::TObject*, void*, DWORD, DWORD, DWORD, bool, std::string& report) { report = "r"; }
void NoFreeze(bool, bool) {}

HANDLE Ping, Pong, StopEcho;
DWORD WINAPI Echo(void*) {
    HANDLE both[2] = {Ping, StopEcho};
    while (WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0) SetEvent(Pong);
    return 0;
}

struct TTimed { long rounds; double perCall; };
DWORD WINAPI DispatchLoop(void* p) {
    TTimed* t = (TTimed*)p;
    t->perCall = bench::PerCall([] { DispatchException(false, nullptr, nullptr, true, 0, 0, nullptr); }, t->rounds);
    return 0;
}

HANDLE Release;
volatile LONG Ready;
__attribute__((noinline)) void Descend(int depth) {
    if (depth == 0) {
        InterlockedIncrement(&Ready);
        WaitForSingleObject(Release, INFINITE);
    } else {
        Descend(depth - 1);
    }
    Ready = Ready + 0;
}
DWORD WINAPI Deep(void*) {
    Descend(28);
    return 0;
}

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
    FlowRoutines.Freeze = FreezeThreads;
    for (int round = 0; round < 3; ++round) {
        double direct = bench::PerCall(
            [] {
                std::string report;
                FreezeThreads(true, true);
                ComposeBugReport(false, nullptr, nullptr, GetCurrentThreadId(), 0, 0, false, report);
                FreezeThreads(false, true);
            },
            3, 3);
        double flow = bench::PerCall([] { DispatchException(false, nullptr, nullptr, true, 0, 0, nullptr); }, 3, 3);
        bench::Report("whole flow, 64 threads", flow, "freeze+report+thaw direct", direct);
    }
    SetEvent(Release);
    WaitForMultipleObjects(64, threads, TRUE, 10000);
    StopHandlingThread();
    DetachThreadRegistry();
    return 0;
}
